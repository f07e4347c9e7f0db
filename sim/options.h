// emmc-sim's command line: each part of the simulated phone adds its own group of options to one
// CLI::App; values are checked when they are taken, and a bad one is a usage error naming the
// option, the value and what was expected.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace sim {

// A value that cannot be meant; what() is "OPTION: what is wrong (what was expected)".
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void usage_error(const std::string& option, const std::string& text);

// Adds an option that takes one value per use and may be given more than once. `take` gets each
// value, in command-line order, when take_values() runs after parsing.
CLI::Option* add_value(CLI::App& app, const std::string& name, const std::string& value_name,
                       const std::string& help, std::function<void(const std::string&)> take);
// Hands every value given to the options of add_value to their `take`, in command-line order.
// Throws UsageError for a value that is refused.
void take_values(const CLI::App& app);

// A number: decimal or 0x hexadecimal, at most `max`. `expected` says what the option takes,
// for the error.
uint64_t number_value(const std::string& option, const std::string& text, uint64_t max,
                      const std::string& expected);
// The same with an optional K, M or G suffix, for sizes.
uint64_t size_value(const std::string& option, const std::string& text, uint64_t max,
                    const std::string& expected);
// The contents of a regular file named by an option (a folder or a device is refused).
std::string file_value(const std::string& option, const std::string& path);
// Splits "BODY#N" into BODY and N (0 when there is no '#'); N counts from 1.
std::string take_nth(const std::string& option, const std::string& text, int& nth);

}  // namespace sim
