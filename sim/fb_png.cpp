// The picture of the simulated screen, written with libpng.
#include <png.h>

#include <cerrno>

#include "fb.h"

namespace sim {

namespace {

// Decodes the current screen and hands its RGB bytes to the given libpng simplified writer. An
// empty screen fails with EINVAL, and a writer failure that set no errno becomes EIO.
template <typename Write>
bool write_png(Write write) {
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
    if (write(&image, screen.rgb.data()) == 0) {
        if (errno == 0) errno = EIO;
        // Releases libpng's internal state, which the simplified API leaves allocated after a
        // failed write.
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace

bool fb_can_write_png() {
    return true;
}

bool fb_write_png(const std::string& path) {
    return write_png([&](png_image* image, const unsigned char* rgb) {
        return png_image_write_to_file(image, path.c_str(), 0, rgb, 0, nullptr);
    });
}

bool fb_write_png(FILE* fp) {
    return write_png([&](png_image* image, const unsigned char* rgb) {
        // The stdio variant also flushes and checks the stream error, so a buffered write failure
        // shows up here and not only at fclose.
        return png_image_write_to_stdio(image, fp, 0, rgb, 0, nullptr) != 0 && fflush(fp) == 0 &&
               ferror(fp) == 0;
    });
}

}  // namespace sim
