#include "fb.h"

#include <cerrno>

namespace sim {

void fb_setup(const FbConfig&) {}
int fb_ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}
bool fb_option(const std::string&, const char*, FbConfig&) { return false; }
const char* fb_usage() { return ""; }
std::string fb_finish(const FbConfig&) { return ""; }

}  // namespace sim
