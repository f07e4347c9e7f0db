// The picture of the simulated screen, written with libpng.
#include <png.h>

#include <cerrno>

#include "fb.h"

namespace sim {

bool fb_write_png(const std::string& path) {
    Screen screen = fb_screen();
    if (screen.rgb.empty()) {
        errno = EINVAL;
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.format = PNG_FORMAT_RGB;
    image.width = screen.width;
    image.height = screen.height;
    errno = 0;
    if (png_image_write_to_file(&image, path.c_str(), 0, screen.rgb.data(), 0, nullptr) == 0) {
        if (errno == 0) errno = EIO;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace sim
