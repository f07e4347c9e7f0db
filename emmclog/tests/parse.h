// The parser over a whole text, for the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parser.h"
#include "reader.h"

namespace emmclog_test {

inline std::vector<emmclog::Run> parse(std::string_view text) {
    std::vector<emmclog::Run> runs;
    emmclog::Parser p("phone", "phone.log",
                      [&](emmclog::Run&& r) { runs.push_back(std::move(r)); });
    emmclog::parse_text(text, p);
    return runs;
}

// The line the log channel writes when it opens the log file: each run of a log starts with it.
inline const std::string START = "\n--- open kest_emmc_test_log file ok! ---\n\n";

}  // namespace emmclog_test
