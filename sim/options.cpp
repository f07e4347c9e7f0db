/*
 * Registers options whose values are held back until after parsing and then handed, in
 * command-line order, to per-option callbacks. add_value records each option's callback in one
 * process-wide map keyed by the option pointer, and take_values walks the parse order to feed
 * them, so it must run after the app has parsed. The remaining helpers turn a value into a number,
 * a size, a file's contents or a "#N" call number, throwing UsageError on refusal.
 */
#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "phone.h"

namespace sim {

namespace {

// The `take` of each option of add_value, and how many of its values were handed over.
struct Taker {
    std::function<void(const std::string&)> take;
    // Index of the next value in this option's results() to hand to `take`.
    size_t next = 0;
};

std::map<const CLI::Option*, Taker>& takers() {
    static std::map<const CLI::Option*, Taker> t;
    return t;
}

}  // namespace

void usage_error(const std::string& option, const std::string& text) {
    throw UsageError(option + ": " + text);
}

CLI::Option* add_value(CLI::App& app, const std::string& name, const std::string& value_name,
                       const std::string& help, std::function<void(const std::string&)> take) {
    CLI::Option* opt = app.add_option(name, help);
    // With TakeAll each use of the option adds one value to results(), so all uses are kept for
    // take_values.
    opt->type_name(value_name)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    takers()[opt] = Taker{std::move(take), 0};
    return opt;
}

void take_values(const CLI::App& app) {
    // Reset so that a second run starts again from each option's first value.
    for (auto& [opt, taker] : takers()) taker.next = 0;
    // parse_order() lists an option once per use: "--a x --b y --a z" gives a, b, a, so a's `take`
    // gets x, then b's gets y, then a's gets z.
    for (const CLI::Option* opt : app.parse_order()) {
        auto it = takers().find(opt);
        if (it == takers().end()) continue;
        const auto& values = opt->results();
        if (it->second.next >= values.size()) continue;
        const std::string& value = values[it->second.next++];
        // An empty value means nothing (an empty CID node comes from an empty --cid-file).
        if (value.empty()) {
            usage_error(opt->get_name(), "the value is empty (" + opt->get_type_name() + ")");
        }
        // The next option, taken for this one's value: the value was left out.
        if (value.rfind("--", 0) == 0 && value.size() > 2) {
            usage_error(opt->get_name(), "a value is missing (" + opt->get_type_name() + ")");
        }
        it->second.take(value);
    }
}

uint64_t number_value(const std::string& option, const std::string& text, uint64_t max,
                      const std::string& expected) {
    auto v = parse_number(text);
    if (!v || *v > max) usage_error(option, "'" + text + "' is not " + expected);
    return *v;
}

uint64_t size_value(const std::string& option, const std::string& text, uint64_t max,
                    const std::string& expected) {
    auto v = parse_size(text);
    if (!v || *v > max) usage_error(option, "'" + text + "' is not " + expected);
    return *v;
}

std::string file_value(const std::string& option, const std::string& path) {
    struct stat st {};
    std::ifstream in;
    // Only a regular file is opened; for a folder or device `in` stays closed and the check below
    // refuses it.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path, std::ios::binary);
    if (!in.is_open() || !in) usage_error(option, "'" + path + "' is not a readable file");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string take_nth(const std::string& option, const std::string& text, int& nth) {
    nth = 0;
    auto hash = text.find('#');
    if (hash == std::string::npos) return text;
    std::string n = text.substr(hash + 1);
    auto v = parse_number(n);
    // Zero is refused because N counts from 1; the upper bound keeps N within int.
    if (!v || *v == 0 || *v > 1000000000) {
        usage_error(option, "'#" + n + "' in '" + text +
                                "' is not a call number (#N counts matching calls from 1)");
    }
    nth = static_cast<int>(*v);
    return text.substr(0, hash);
}

}  // namespace sim
