// Drawing into the mapped pixel memory: 32x32 text cells and 512x128 banners.
#include <climits>
#include <cstdio>
#include <cstring>

#include "display.h"
#include "kernel_abi.h"
#include "os.h"

namespace {

constexpr int FIRST_CHAR = 32;
constexpr int LAST_CHAR = 122;
constexpr uint32_t CELL = 32;
constexpr uint32_t BANNER_W = 512, BANNER_H = 128, TILE = 128;

bool can_draw() {
    return fb_mem != nullptr && vinfo.bits_per_pixel >= 24;
}

// Bit k of a one-bit image, least significant bit first.
bool image_bit(const unsigned char* image, uint32_t k) {
    return (image[k >> 3] >> (k & 7)) & 1;
}

// The first byte of pixel (x, y), or null when its three bytes do not lie wholly
// inside the mapping: the driver's geometry is not trusted to fit its memory.
unsigned char* pixel(uint32_t x, uint32_t y) {
    uint64_t at = uint64_t{y} * finfo.line_length + uint64_t{x} * (vinfo.bits_per_pixel / 8);
    if (at + 3 > finfo.smem_len) return nullptr;
    return fb_mem + at;
}

// The colour-mask rule: a set bit writes 0xFF into the selected bytes and keeps
// the others; a clear bit blanks all three.
void put_pixel(uint32_t x, uint32_t y, unsigned char mask, bool set) {
    unsigned char* p = pixel(x, y);
    if (p == nullptr) return;
    for (int b = 0; b < 3; ++b) {
        if (!set)
            p[b] = 0;
        else if (mask & (1u << b))
            p[b] = 0xFF;
    }
}

}  // namespace

int write_assiic(int row, int col, unsigned char mask, unsigned char ch) {
    if (ch < FIRST_CHAR || ch > LAST_CHAR) return -1;
    if (row < 0 || col < 0 || uint32_t(row) >= text_rows || uint32_t(col) >= text_cols) return -1;
    if (!can_draw()) return -1;
    const unsigned char* glyph = font_32x32 + (ch - FIRST_CHAR) * (CELL * CELL / 8);
    for (uint32_t i = 0; i < CELL; ++i) {
        for (uint32_t j = 0; j < CELL; ++j) {
            put_pixel(uint32_t(col) * CELL + j, uint32_t(row) * CELL + i, mask,
                      image_bit(glyph, i * CELL + j));
        }
    }
    return 0;
}

void print_text(int row, int col, unsigned char mask, const char* text) {
    // Past INT_MAX no cell is on any screen: stop rather than overflow the column.
    for (const char* p = text; *p != '\0' && *p != '\n'; ++p) {
        write_assiic(row, col, mask, static_cast<unsigned char>(*p));
        if (col == INT_MAX) break;
        ++col;
    }
}

int write_assiic_test(unsigned char mask, const unsigned char* image) {
    if (fb_mem == nullptr) return 0;
    if (vinfo.xres >= BANNER_W && vinfo.yres >= BANNER_H && can_draw()) {
        uint32_t x0 = vinfo.xres / 2 - BANNER_W / 2;
        uint32_t y0 = vinfo.yres / 2 - BANNER_H / 2;
        // Blank the whole rectangle first, so no trace of the previous banner stays.
        for (uint32_t y = y0; y < y0 + BANNER_H; ++y) {
            for (uint32_t x = x0; x < x0 + BANNER_W; ++x) put_pixel(x, y, mask, false);
        }
        for (uint32_t t = 0; t < BANNER_W / TILE; ++t) {
            const unsigned char* tile = image + t * (TILE * TILE / 8);
            for (uint32_t r = 0; r < TILE; ++r) {
                for (uint32_t c = 0; c < TILE; ++c) {
                    put_pixel(x0 + t * TILE + c, y0 + r, mask, image_bit(tile, r * TILE + c));
                }
            }
        }
    }
    refresh_screen();
    return 0;
}

void refresh_screen() {
    // Some panels show the memory only after this request.
    vinfo.activate = FB_ACTIVATE_MASK;
    if (os::ioctl(fb_fd, FBIOPUT_VSCREENINFO, &vinfo) < 0) fb_perror("failed to put fb0 info");
}

namespace {
int progress_cells = 0;  // cells of the progress row drawn since it was last blank
}

void draw_progress(const char* text) {
    if (fb_mem == nullptr) return;
    size_t n = strlen(text);
    int len = n < static_cast<size_t>(INT_MAX) ? static_cast<int>(n) : INT_MAX;
    print_text(PROGRESS_ROW, 0, 7, text);
    // A shorter text leaves no trace of a longer one.
    for (int col = len; col < progress_cells; ++col) write_assiic(PROGRESS_ROW, col, 7, ' ');
    if (len > progress_cells) progress_cells = len;
    refresh_screen();
}

void clear_progress() {
    if (fb_mem == nullptr) return;
    for (int col = 0; col < progress_cells; ++col) write_assiic(PROGRESS_ROW, col, 7, ' ');
    progress_cells = 0;
}
