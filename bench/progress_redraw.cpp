// One pass's progress row on a 720x1440, 32-bit panel: the 101 whole-percent redraws of a
// pass and the blanking at its end, as the pass makes them. Run under
// valgrind --tool=callgrind to count the instructions each redraw costs (bench/README.md).
#include <cstdio>

#include "display.h"

namespace {
unsigned char panel[720 * 1440 * 4 * 2];
}

// The display's error lines first end the terminal's progress line; there is none here.
void progress_interrupt() {}

int main() {
    fb_fd = -1;  // the refresh request fails at once: only the drawing is measured
    vinfo.xres = 720;
    vinfo.yres = 1440;
    vinfo.bits_per_pixel = 32;
    finfo.line_length = 720 * 4;
    finfo.smem_len = sizeof(panel);
    text_cols = 720 / 32;
    text_rows = 1440 / 32;
    fb_mem = panel;
    if (freopen("/dev/null", "w", stderr) == nullptr) return 1;
    char text[32];
    for (int pct = 0; pct <= 100; ++pct) {
        snprintf(text, sizeof(text), "WRITE a5 %d%%", pct);
        draw_progress(text);
    }
    clear_progress();
    unsigned sum = 0;
    for (unsigned char b : panel) sum += b;
    return sum == 0 ? 0 : 2;  // the row left blank
}
