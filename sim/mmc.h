// eMMC model of the simulated phone (none yet: the device is absent).
#pragma once

#include <string>

namespace sim {

struct MmcConfig {};

void mmc_setup(const MmcConfig& config);
int mmc_ioctl(int fd, unsigned long request, void* arg);
bool mmc_option(const std::string& name, const char* value, MmcConfig& config);
const char* mmc_usage();
std::string mmc_finish(const MmcConfig& config);

}  // namespace sim
