// Status display (not yet drawn: the framebuffer stays unmapped).
#include "display.h"

// Placeholder build: open_fb and set_screen fail with -1 and every draw does nothing.
int fb_fd = -1;
unsigned char* fb_mem = nullptr;
struct fb_var_screeninfo vinfo;
struct fb_fix_screeninfo finfo;
uint32_t text_cols, text_rows;

// Sized as the renderer indexes them: 91 characters (32 to 122) of 32x32 bits, and 512x128 bits
// per banner.
const unsigned char font_32x32[91 * 128] = {};
const unsigned char banner_test[8192] = {};
const unsigned char banner_pass[8192] = {};
const unsigned char banner_fail[8192] = {};

int set_screen() { return -1; }
int open_fb() { return -1; }
int clear_text() { return 0; }
int write_assiic(int, int, unsigned char, unsigned char) { return -1; }
void print_text(int, int, unsigned char, const char*) {}
int write_assiic_test(unsigned char, const unsigned char*) { return 0; }
