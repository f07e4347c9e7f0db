#include "mmc.h"

#include <cerrno>

namespace sim {

void mmc_setup(const MmcConfig&) {}
int mmc_ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}
bool mmc_option(const std::string&, const char*, MmcConfig&) { return false; }
const char* mmc_usage() { return ""; }
std::string mmc_finish(const MmcConfig&) { return ""; }

}  // namespace sim
