// No libpng for this build: the screen has no picture.
#include <cerrno>

#include "fb.h"

namespace sim {

bool fb_write_png(const std::string&) {
    errno = ENOTSUP;
    return false;
}

}  // namespace sim
