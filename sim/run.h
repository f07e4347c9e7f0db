// The run's sandbox and its ending: the phone built before the program starts, the summary and
// the reports after it ends.
#pragma once

#include <cstdio>
#include <string>

#include "sim_options.h"

namespace sim {

// The outputs of a run, opened (not yet emptied) before it.
struct Outputs {
    FILE* calls = nullptr;
    FILE* trace = nullptr;
    FILE* screen = nullptr;
    bool picture = false;  // whether the run draws a picture of its screen
    std::string screen_path;
};

// Takes the sandbox DIR for this run alone when it exists; refuses the run when DIR is not a
// folder or another emmc-sim runs on it.
void lock_sandbox(const Given& given);
// Refuses outputs that are one file, or a file of the phone kept in the sandbox.
void check_outputs(const Config& cfg, const Given& given);
// Opens every output the options ask for, leaving what they hold; refuses the run when one
// cannot be opened.
Outputs open_outputs(const Config& cfg, const Given& given);
// Creates (or reuses) the sandbox DIR, or a temporary one, and builds the phone in it; refuses the
// run when that fails, leaving no output or sandbox it made. Then empties the outputs.
void build_sandbox(Config& cfg, const Given& given, Outputs& out);
// In a temporary sandbox the run goes on in a child; this parent removes the sandbox however the
// child ends (even killed) and ends the same way.
void run_in_child_if_temporary(const Given& given);
// Removes the sandbox when it was temporary.
void remove_temporary_sandbox(const Given& given);

// Writes the reports and the summary after the program ended with `status`; false when a report
// could not be written.
bool finish_run(const Given& given, Outputs& out, int request_before, int status);

}  // namespace sim
