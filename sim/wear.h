// The standard wear estimate of the simulated eMMC: the two sysfs nodes in which the
// kernel publishes DEVICE_LIFE_TIME_EST_TYP_A/_B and PRE_EOL_INFO of the EXT_CSD.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace sim {

struct WearConfig {
    // The text of each node, exactly as the program reads it; unset: no such node
    // (an SD card, a kernel older than these nodes). The default part is early in
    // its life: type A 10%-20% used, type B 0%-10%, pre-EOL normal.
    std::optional<std::string> life_time = std::string("0x02 0x01\n");
    std::optional<std::string> pre_eol = std::string("0x01\n");
    // A kept phone's chip keeps what its nodes said unless an option says otherwise.
    bool keep = false;
    bool life_time_given = false, pre_eol_given = false;
};

// Writes (or removes) both nodes in the sandbox.
void wear_setup(const WearConfig& config);

// emmc-sim's options of the wear estimate, as their own group.
void wear_options(CLI::App& app, WearConfig& config);

}  // namespace sim
