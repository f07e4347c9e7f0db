// Framebuffer set-up: one mapping of the whole pixel memory for the whole run.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>

#include "display.h"
#include "exercise.h"
#include "kernel_abi.h"
#include "os.h"

// The activate value written below comes from kernel_abi.h; the build stops here if that header
// gives it another value.
static_assert(FB_ACTIVATE_MASK == 15);

namespace {
constexpr const char* FB_DEVICE = "/dev/graphics/fb0";
}

void fb_perror(const char* what) {
    // errno is saved because progress_interrupt may change it, so perror reports the failure that
    // led here and the caller still sees it afterwards.
    int err = errno;
    progress_interrupt();  // never glued to the terminal's progress line
    perror(what);
    errno = err;
}

int fb_fd = -1;
unsigned char* fb_mem = nullptr;
struct fb_var_screeninfo vinfo;
struct fb_fix_screeninfo finfo;
uint32_t text_cols, text_rows;

// Asks for a screen showing the start of the memory, then reads the geometry back, because the
// driver may adjust what was asked and the drawing code relies on vinfo.
int set_screen() {
    if (os::ioctl(fb_fd, FBIOGET_VSCREENINFO, &vinfo) < 0) {
        fb_perror("failed to get fb0 info");
        return -1;
    }
    // Everything is drawn at the start of the memory: show exactly that.
    vinfo.xres_virtual = vinfo.xres;
    vinfo.yres_virtual = vinfo.yres;
    vinfo.xoffset = 0;
    vinfo.yoffset = 0;
    vinfo.activate = FB_ACTIVATE_MASK;
    if (os::ioctl(fb_fd, FBIOPUT_VSCREENINFO, &vinfo) < 0) {
        fb_perror("failed to put fb0 info");
        return -1;
    }
    if (os::ioctl(fb_fd, FBIOGET_VSCREENINFO, &vinfo) < 0) {
        fb_perror("failed to get fb0 info");
        return -1;
    }
    return 0;
}

int map_fb() {
    // Drawing and clear_text test fb_mem, so any failure below leaves the display inert instead of
    // half set up.
    fb_mem = nullptr;  // unmapped until every step below has worked
    fb_fd = os::open(FB_DEVICE, O_RDWR);
    if (set_screen() < 0) {
        fb_perror("failed to put fb0 info");
        return -1;
    }
    if (os::ioctl(fb_fd, FBIOGET_FSCREENINFO, &finfo) < 0) {
        fb_perror("failed to get fb0 info");
        return -1;
    }
    // The whole pixel memory is mapped shared, so writes reach the device; pixel() bounds every
    // write by smem_len.
    void* mem = os::mmap(nullptr, finfo.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb_fd, 0);
    if (mem == MAP_FAILED) {
        fb_perror("failed to mmap framebuffer");
        return -1;
    }
    fb_mem = static_cast<unsigned char*>(mem);
    // A new mapping holds nothing known about the progress row's cells.
    forget_progress_cells();
    // Text cells are 32x32 pixels: a 720x1280 screen gives 22 columns and 40 rows.
    text_rows = vinfo.yres >> 5;
    text_cols = vinfo.xres >> 5;
    return 0;
}

int open_fb() {
    if (map_fb() < 0) return -1;
    printf("Screen is %d*%d\n", vinfo.xres, vinfo.yres);
    printf("Screen off is xoff = %d yoff = %d\n", vinfo.xoffset, vinfo.yoffset);
    printf("per pixel is %d\n", vinfo.bits_per_pixel);
    printf("Screen red-length=%d,blue-length=%d,green-length=%d\n", vinfo.red.length,
           vinfo.blue.length, vinfo.green.length);
    printf("per pixel Red_off = %d,Green_off = %d,Blue_off = %d\n", vinfo.red.offset,
           vinfo.green.offset, vinfo.blue.offset);
    printf("fb total mem is %d\n", finfo.smem_len);
    printf("fb line_length mem is %d\n", finfo.line_length);
    return 0;
}

int clear_text() {
    // Unmapped: nothing to clear, and still reported as success.
    if (fb_mem == nullptr) return 0;
    for (uint32_t i = 0; i < finfo.smem_len; ++i) fb_mem[i] = 0;
    // Records the progress row as all spaces, so the next progress draw changes only the cells
    // that differ from that.
    blank_progress_cells();
    return 0;
}
