// emmc-sim's own options (the phone, the faults, the reports) beside those of the simulated
// parts, and what a usage error does.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "phone.h"

namespace sim {

// emmc-sim's own exit statuses; otherwise it exits with the program's.
constexpr int EXIT_USAGE = 2;    // nothing ran
constexpr int EXIT_UNFIRED = 3;  // a fault never fired: the run did not test what was asked
constexpr int EXIT_OUTPUT = 4;   // a report asked for could not be written

// What the user gave, beside the configuration, and what the run must write.
struct Given {
    std::string sandbox, calls_file;
    std::string size_text, emmc_text;  // the values as given, for errors
    bool summary = true;
    bool size = false, emmc = false, cid = false, cid_node = false, mounts = false;
    // The phone program's arguments, given after "--"; none: the test itself.
    std::vector<std::string> program_args;
};

// A usage error: one line saying what is wrong, one pointing to the help.
[[noreturn]] void refuse(const std::string& text);
// The same without the pointer to the help, for a problem with the machine, not the options.
[[noreturn]] void cannot(const std::string& text);

// Parses the command line into `cfg` and `given`; prints the help and exits 0 when asked, and
// refuses (exits EXIT_USAGE) what it cannot take.
void parse_command_line(int argc, char** argv, Config& cfg, Given& given);

}  // namespace sim
