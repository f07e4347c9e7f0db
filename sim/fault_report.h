// Fault accounting: faults that can never be met are refused before the run; those that never
// fired, or fired only on calls whose result the program ignores, are named after it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "phone.h"

namespace sim {

// Refuses a fault whose offset lies beyond its partition.
void check_offsets(const Config& cfg, uint64_t userdata_size);
// Refuses two faults that would act on one call: only one of them could.
void check_faults(const Config& cfg);
// One line for each fault of the run that never fired.
std::vector<std::string> unfired_faults();

// A seam call whose result the program does not look at: a fault on it makes the call fail, and
// the run goes on exactly as without it.
struct IgnoredCall {
    Op op;
    Node node;  // Node::any: on every node
    // An MMC command (an MMC_IOC_CMD ioctl): its opcode and argument.
    uint32_t mmc_opcode = 0, mmc_arg = 0;
    const char* what = "";  // for the report: "the program does not check <what>"
};
std::span<const IgnoredCall> ignored_calls();
// The entry that a call falls under, or null. `arg`: an ioctl's argument, else null.
const IgnoredCall* ignored_call(Op op, Node node, unsigned long request, const void* arg);
// One line for each fault that fired only on calls whose result the program ignores.
std::vector<std::string> ignored_faults();

}  // namespace sim
