// Fault accounting: faults that can never be met are refused before the run, and those that never
// fired are named after it.
#pragma once

#include <cstdint>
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

}  // namespace sim
