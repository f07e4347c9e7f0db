// emmc-log's parser and outputs on any bytes: no crash, the same runs whatever the chunks the
// bytes arrive in, verdicts that agree with what was found, memory within the parser's caps,
// and a page in which nothing from the log can open a tag.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "parser.h"
#include "reader.h"
#include "report.h"

using namespace emmclog;

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "broken property: %s\n", what);
        abort();
    }
}

std::vector<std::string> summaries(std::string_view text, size_t chunk) {
    std::vector<std::string> out;
    Parser p("phone", "phone.log", [&](Run&& r) {
        require(r.cycles.size() <= Parser::max_cycles, "cycles capped");
        require(r.report.size() <= Parser::max_report_lines, "report capped");
        require(r.unknown_samples.size() <= Parser::max_samples, "samples capped");
        for (const Cycle& c : r.cycles)
            require(c.passes.size() <= Parser::max_passes, "passes capped");
        require(r.verdict != Verdict::fail || r.failure.has_value(), "a failure behind every fail");
        require(r.verdict != Verdict::pass || !r.failure.has_value(), "no failure in a pass");
        out.push_back(std::string(verdict_name(r.verdict)) + "|" + describe(r) + "|" +
                      std::to_string(r.unknown_lines) + "|" + std::to_string(r.report.size()) +
                      "|" + std::to_string(r.cycles.size()));
    });
    LineSplitter split(p);
    for (size_t i = 0; i < text.size(); i += chunk) split.feed(text.substr(i, chunk));
    split.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> whole = summaries(text, size == 0 ? 1 : size);
    size_t chunk = size > 0 ? data[0] % 61 + 1 : 1;
    require(summaries(text, chunk) == whole, "the same runs whatever the chunks");

    std::ostringstream table, json, csv, html;
    std::vector<std::unique_ptr<Writer>> writers;
    writers.push_back(table_writer(table, true, true));
    writers.push_back(json_writer(json));
    writers.push_back(csv_writer(csv));
    writers.push_back(html_writer(html));
    Totals totals;
    Parser p("<u>phone</u>", "phone.log", [&](Run&& r) {
        totals.add(r);
        for (auto& w : writers) w->run(r);
    });
    parse_text(text, p);
    for (auto& w : writers) w->end(totals);
    const std::string page = html.str();
    require(page.find("<u>") == std::string::npos, "the phone's name is escaped");
    // Every tag in the page is one the page writes itself.
    for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        char next = at + 1 < page.size() ? page[at + 1] : 0;
        require(next == '/' || next == '!' || (next >= 'a' && next <= 'z'),
                "a tag of the page's own");
    }
    return 0;
}
