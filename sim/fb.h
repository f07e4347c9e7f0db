// Framebuffer model of the simulated phone: a panel whose geometry and pixel
// layout come from the configuration, its pixel memory a sandbox file that the
// program maps shared, and a record of every refresh request.
#pragma once

#include <linux/fb.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace sim {

struct FbConfig {
    bool present = true;  // false: no /dev/graphics/fb0
    uint32_t xres = 720, yres = 1440;
    uint32_t bits_per_pixel = 32;
    // The bytes of a pixel in memory order, e.g. "bgra": blue in byte 0, green in
    // byte 1, red in byte 2, alpha in byte 3 ("x" for a filler byte). With 16 bits
    // per pixel, "rgb" is the usual RGB565 (red in the top bits) and "bgr" its mirror.
    // "": bgra at 32 bits per pixel, bgr at 24, rgb at 16.
    std::string layout;
    uint32_t line_length = 0;  // 0: xres * bytes per pixel
    uint32_t smem_len = 0;     // 0: two screens (a double-buffered panel)
    // Initial panning, as a previous user of the panel may have left it.
    uint32_t yoffset = 0;
    // ioctl requests that fail with EIO; nth 0: every call, else only the nth.
    struct Failure {
        unsigned long request;
        int nth;
    };
    std::vector<Failure> failures;
    std::string screen;  // PNG of the screen after the run; "": DIR/screen.png
};

// The geometry the driver reports for a configuration (checked: throws on nonsense).
struct fb_var_screeninfo fb_var_of(const FbConfig& config);
struct fb_fix_screeninfo fb_fix_of(const FbConfig& config);

void fb_setup(const FbConfig& config);
int fb_ioctl(int fd, unsigned long request, void* arg);
// Every FBIOPUT_VSCREENINFO the driver received, as the program filled it in.
const std::vector<struct fb_var_screeninfo>& fb_puts();
// The visible screen now, decoded through the reported channel offsets and lengths.
struct Screen {
    uint32_t width = 0, height = 0;
    std::vector<unsigned char> rgb;  // 8-bit RGB, row after row
    const unsigned char* at(uint32_t x, uint32_t y) const {
        return &rgb[(size_t{y} * width + x) * 3];
    }
};
Screen fb_screen();
// Writes the visible screen as a PNG; false (errno set) when it cannot.
bool fb_write_png(const std::string& path);
bool fb_write_png(FILE* fp);
// Whether this build can write PNG pictures (it has libpng).
bool fb_can_write_png();

// emmc-sim's options of the framebuffer.
void fb_options(CLI::App& app, FbConfig& config);
// Before the run: a usage error (UsageError) when the options describe no possible panel.
void fb_check(const FbConfig& config);
// After the run: each --fb-fail that never made an ioctl fail, as a sentence.
std::vector<std::string> fb_unfired(const FbConfig& config);
// After the run: writes the picture of the screen to `picture` (opened before the run for
// `path`; nullptr: none) and closes it; returns a line for the summary. A picture that cannot be
// written sets `error`.
std::string fb_finish(const FbConfig& config, FILE* picture, const std::string& path,
                      std::string& error);

}  // namespace sim
