// The standard wear estimate of the simulated eMMC: the two sysfs nodes in which the
// kernel publishes DEVICE_LIFE_TIME_EST_TYP_A/_B and PRE_EOL_INFO of the EXT_CSD.
#pragma once

#include <optional>
#include <string>

namespace sim {

struct WearConfig {
    // The text of each node, exactly as the program reads it; unset: no such node
    // (an SD card, a kernel older than these nodes). The default part is early in
    // its life: type A 10%-20% used, type B 0%-10%, pre-EOL normal.
    std::optional<std::string> life_time = std::string("0x02 0x01\n");
    std::optional<std::string> pre_eol = std::string("0x01\n");
};

// Writes (or removes) both nodes in the sandbox.
void wear_setup(const WearConfig& config);

// emmc-sim options of the wear estimate: true when the option was taken.
bool wear_option(const std::string& name, const char* value, WearConfig& config);
const char* wear_usage();

}  // namespace sim
