// Status display on the Linux framebuffer: set-up, 32x32 text and banners.
#pragma once

#include <linux/fb.h>

#include <cstdint>

extern int fb_fd;
extern unsigned char* fb_mem;  // null while unmapped
extern struct fb_var_screeninfo vinfo;
extern struct fb_fix_screeninfo finfo;
extern uint32_t text_cols, text_rows;

extern const unsigned char font_32x32[91 * 128];
extern const unsigned char banner_test[8192];
extern const unsigned char banner_pass[8192];
extern const unsigned char banner_fail[8192];

// perror that leaves errno as it found it: perror may fail itself (glibc reopens a
// write-only standard error "w+", which sets EINVAL), and the next line must still
// name the real cause.
void fb_perror(const char* what);

int set_screen();
int open_fb();
// open_fb() without printing the geometry.
int map_fb();
int clear_text();
int write_assiic(int row, int col, unsigned char mask, unsigned char ch);
void print_text(int row, int col, unsigned char mask, const char* text);
int write_assiic_test(unsigned char mask, const unsigned char* image);
// The refresh request a banner draw ends with (the mapped screen only).
void refresh_screen();

// The pass's progress: a text row below the cycle line. Drawing it requests a
// refresh; blanking it does not (a banner draw follows every pass's end), and leaves
// the memory as if the row had never been drawn. Neither does anything unmapped.
inline constexpr int PROGRESS_ROW = 4;
void draw_progress(const char* text);
void clear_progress();
// Drawing elsewhere may have covered the progress row: its next draw redraws every cell.
void forget_progress_cells();
// The whole pixel memory was just zeroed: the row shows blanks, as blanked cells do.
void blank_progress_cells();
