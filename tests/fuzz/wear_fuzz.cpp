// The standard wear estimate over any text in its two kernel nodes, with every seam
// call free to fail: a line with values only for text in the kernel's exact form,
// and then exactly those values.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_phone.h"
#include "health.h"
#include "log.h"

namespace {

// The two-digit hex value at text[at], or -1.
int hex_at(const std::string& text, size_t at) {
    // Two characters must exist from at on: for a 10-byte text, at 7 passes because 7 + 2 = 9 is
    // at most 10, while at 9 fails.
    if (at + 2 > text.size()) return -1;
    if (!isxdigit(static_cast<unsigned char>(text[at])) ||
        !isxdigit(static_cast<unsigned char>(text[at + 1]))) {
        return -1;
    }
    // Both characters are hex digits here, so the result is 0 to 255; for example "3f" gives 63.
    return static_cast<int>(strtol(text.substr(at, 2).c_str(), nullptr, 16));
}

// What the line should say for a node text, or "" when the text is not the estimate.
std::string expected_life(const std::string& t) {
    // Only the exact 10-byte form "0xAA 0xBB\n" is accepted: "0x" at 0, digits at 2 and 3, " 0x"
    // at 4 to 6, digits at 7 and 8, and the newline at 9.
    if (t.size() != 10 || t.compare(0, 2, "0x") != 0 || t.compare(4, 3, " 0x") != 0 ||
        t[9] != '\n') {
        return "";
    }
    int a = hex_at(t, 2), b = hex_at(t, 7);
    if (a < 0 || b < 0) return "";
    char out[40];
    snprintf(out, sizeof(out), "type A 0x%02x (", a);
    std::string line = out;
    snprintf(out, sizeof(out), "type B 0x%02x (", b);
    // The two expected pieces are joined by '|' so that the caller can split them and look for
    // each one separately in the line.
    return line + "|" + out;
}

std::string expected_eol(const std::string& t) {
    // Only the exact 5-byte form "0xNN\n" is accepted, for example "0x01\n".
    if (t.size() != 5 || t.compare(0, 2, "0x") != 0 || t[4] != '\n') return "";
    int v = hex_at(t, 2);
    if (v < 0) return "";
    char out[40];
    snprintf(out, sizeof(out), "eMMC pre-EOL info: 0x%02x (", v);
    return out;
}

[[noreturn]] void fail(const char* what, const std::string& log) {
    fprintf(stderr, "%s\n--- log ---\n%s", what, log.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_with_file_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Bit 1 installs the life time node and bit 2 the pre-EOL node; a node that is not installed
    // must show up as not available.
    uint8_t flags = in.ConsumeIntegral<uint8_t>();
    std::string life = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 40));
    std::string eol = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 40));
    fuzz::reset();
    fuzz::clear_file(KESTFS_LOG_PATH);
    if (flags & 1) fuzz::set_file(EMMC_LIFE_TIME_NODE, life);
    if (flags & 2) fuzz::set_file(EMMC_PRE_EOL_NODE, eol);
    if (flags & 4) fuzz::set_fate(&in);  // the rest of the input fails calls

    report_emmc_wear();
    fuzz::set_fate(nullptr);

    const std::string& log = fuzz::file(KESTFS_LOG_PATH);
    if (fuzz::open_descriptors() != 0) fail("a node was left open", log);
    if (log.empty() || log.back() != '\n') fail("not whole lines", log);
    // The log ends in a newline, so find succeeds here; second holds everything after the first
    // line, possibly more than one line.
    size_t first_end = log.find('\n') + 1;
    std::string first = log.substr(0, first_end);
    std::string second = log.substr(first_end);

    const std::string na = "eMMC life time estimate: not available\n";
    // Any first line other than the not-available text is taken as a claim of values, so it must
    // come from a node text in the exact form.
    bool life_line = first != na;
    if (life_line) {
        std::string want = (flags & 1) ? expected_life(life) : "";
        if (want.empty()) fail("a value from text that is not the estimate", log);
        size_t bar = want.find('|');
        // The type A piece must start at column 25, right after "eMMC life time estimate: ", which
        // is 25 characters long.
        if (first.find(want.substr(0, bar)) != 25 ||
            first.find(want.substr(bar + 1)) == std::string::npos) {
            fail("the life time line does not show the node's values", log);
        }
    }
    // A single not-available line with nothing after it passes; a second not-available line after
    // the first fails.
    if (second.empty()) {
        if (life_line) fail("the pre-EOL line is missing", log);
    } else if (second != "eMMC pre-EOL info: not available\n") {
        std::string want = (flags & 2) ? expected_eol(eol) : "";
        if (want.empty()) fail("a pre-EOL value from text that is not one", log);
        // The line must start with the expected text, and its only newline must be the last
        // character, so it is exactly one line.
        if (second.rfind(want, 0) != 0 || second.find('\n') != second.size() - 1) {
            fail("the pre-EOL line does not show the node's value", log);
        }
    } else if (!life_line) {
        fail("a second not-available line", log);
    }
    return 0;
}
