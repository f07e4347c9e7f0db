// No libpng for this build: the screen has no picture.
#include <cerrno>

#include "fb.h"

namespace sim {

bool fb_can_write_png() {
    return false;
}

bool fb_write_png(const std::string&) {
    errno = ENOTSUP;
    return false;
}

bool fb_write_png(FILE*) {
    errno = ENOTSUP;
    return false;
}

}  // namespace sim
