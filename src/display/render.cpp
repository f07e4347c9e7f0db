// Drawing into the mapped pixel memory: 32x32 text cells and 512x128 banners.
#include <bit>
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
void put_bytes(unsigned char* p, unsigned char mask, bool set) {
    for (int b = 0; b < 3; ++b) {
        if (!set)
            p[b] = 0;
        else if (mask & (1u << b))
            p[b] = 0xFF;
    }
}

void put_pixel(uint32_t x, uint32_t y, unsigned char mask, bool set) {
    unsigned char* p = pixel(x, y);
    if (p != nullptr) put_bytes(p, mask, set);
}

// Bits k0 .. k0+n-1 of an image as the pixels (x0, y) .. (x0+n-1, y). Addresses
// grow along the row, so one check of its last pixel covers the whole row; a row
// that leaves the mapping falls back to the check per pixel.
void put_row(uint32_t x0, uint32_t y, unsigned char mask, const unsigned char* image, uint32_t k0,
             uint32_t n) {
    unsigned char* first = pixel(x0, y);
    if (first == nullptr || pixel(x0 + n - 1, y) == nullptr) {
        for (uint32_t j = 0; j < n; ++j) put_pixel(x0 + j, y, mask, image_bit(image, k0 + j));
        return;
    }
    const uint32_t step = vinfo.bits_per_pixel / 8;
    unsigned char* p = first;
    for (uint32_t j = 0; j < n; ++j, p += step) put_bytes(p, mask, image_bit(image, k0 + j));
}

int draw_cell(int row, int col, unsigned char mask, unsigned char ch) {
    if (ch < FIRST_CHAR || ch > LAST_CHAR) return -1;
    if (row < 0 || col < 0 || uint32_t(row) >= text_rows || uint32_t(col) >= text_cols) return -1;
    if (!can_draw()) return -1;
    const unsigned char* glyph = font_32x32 + (ch - FIRST_CHAR) * (CELL * CELL / 8);
    for (uint32_t i = 0; i < CELL; ++i)
        put_row(uint32_t(col) * CELL, uint32_t(row) * CELL + i, mask, glyph, i * CELL, CELL);
    return 0;
}

}  // namespace

int write_assiic(int row, int col, unsigned char mask, unsigned char ch) {
    if (row == PROGRESS_ROW) forget_progress_cells();
    return draw_cell(row, col, mask, ch);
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
        // On a low screen the banner covers the progress row.
        if (y0 < (PROGRESS_ROW + 1) * CELL && y0 + BANNER_H > PROGRESS_ROW * CELL) {
            forget_progress_cells();
        }
        // Blank the whole rectangle first, so no trace of the previous banner stays.
        for (uint32_t y = y0; y < y0 + BANNER_H; ++y) {
            for (uint32_t x = x0; x < x0 + BANNER_W; ++x) put_pixel(x, y, mask, false);
        }
        for (uint32_t t = 0; t < BANNER_W / TILE; ++t) {
            const unsigned char* tile = image + t * (TILE * TILE / 8);
            for (uint32_t r = 0; r < TILE; ++r)
                put_row(x0 + t * TILE, y0 + r, mask, tile, r * TILE, TILE);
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

// What each of the first cells of the progress row holds, 0 where unknown: a
// redraw touches only the cells whose character changes, as a pass redraws the
// row up to a hundred times and most of it stays the same.
constexpr int KNOWN_CELLS = 64;
unsigned char progress_shown[KNOWN_CELLS];

// The mapping and geometry the cells were drawn on: another one knows nothing.
const unsigned char* shown_mem = nullptr;
uint32_t shown_line = 0, shown_bpp = 0, shown_len = 0;

void check_progress_screen() {
    if (shown_mem == fb_mem && shown_line == finfo.line_length &&
        shown_bpp == vinfo.bits_per_pixel && shown_len == finfo.smem_len)
        return;
    forget_progress_cells();
    shown_mem = fb_mem;
    shown_line = finfo.line_length;
    shown_bpp = vinfo.bits_per_pixel;
    shown_len = finfo.smem_len;
}

// Glyph row i of character ch, bit j for pixel j.
uint32_t glyph_row(unsigned char ch, uint32_t i) {
    const unsigned char* b = font_32x32 + (ch - FIRST_CHAR) * (CELL * CELL / 8) + i * (CELL / 8);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Turns a progress cell that shows `old` (drawn with mask 7) into `ch`, writing only the
// pixels whose bit differs: the bytes end as a whole draw leaves them, and the rows the two
// characters share are not written at all (a framebuffer with deferred I/O takes a page fault,
// and later a copy to the panel, for every page written).
int change_cell(int col, unsigned char old, unsigned char ch) {
    if (ch < FIRST_CHAR || ch > LAST_CHAR) return -1;
    if (uint32_t(PROGRESS_ROW) >= text_rows || uint32_t(col) >= text_cols || !can_draw()) return -1;
    const uint32_t x0 = uint32_t(col) * CELL, step = vinfo.bits_per_pixel / 8;
    for (uint32_t i = 0; i < CELL; ++i) {
        uint32_t now = glyph_row(ch, i);
        uint32_t diff = glyph_row(old, i) ^ now;
        if (diff == 0) continue;
        const uint32_t y = uint32_t(PROGRESS_ROW) * CELL + i;
        unsigned char* first = pixel(x0, y);
        bool inside = first != nullptr && pixel(x0 + CELL - 1, y) != nullptr;
        for (; diff != 0; diff &= diff - 1) {
            uint32_t j = static_cast<uint32_t>(std::countr_zero(diff));
            bool set = (now >> j) & 1;
            if (!inside) {
                put_pixel(x0 + j, y, 7, set);
                continue;
            }
            // Mask 7: a set bit is white in all three bytes, a clear one black.
            unsigned char* p = first + j * step;
            p[0] = p[1] = p[2] = set ? 0xFF : 0;
        }
    }
    return 0;
}

void progress_cell(int col, unsigned char ch) {
    unsigned char old = col < KNOWN_CELLS ? progress_shown[col] : 0;
    if (old == ch) return;
    int r = old != 0 ? change_cell(col, old, ch) : draw_cell(PROGRESS_ROW, col, 7, ch);
    if (col < KNOWN_CELLS) progress_shown[col] = r == 0 ? ch : 0;
}
}  // namespace

void forget_progress_cells() {
    memset(progress_shown, 0, sizeof(progress_shown));
}

void blank_progress_cells() {
    check_progress_screen();
    memset(progress_shown, ' ', sizeof(progress_shown));
    progress_cells = 0;
}

void draw_progress(const char* text) {
    if (fb_mem == nullptr) return;
    size_t n = strlen(text);
    int len = n < static_cast<size_t>(INT_MAX) ? static_cast<int>(n) : INT_MAX;
    check_progress_screen();
    int col = 0;
    for (const char* p = text; *p != '\0' && *p != '\n'; ++p) {
        progress_cell(col, static_cast<unsigned char>(*p));
        if (col == INT_MAX) break;
        ++col;
    }
    // A shorter text leaves no trace of a longer one.
    for (col = len; col < progress_cells; ++col) progress_cell(col, ' ');
    if (len > progress_cells) progress_cells = len;
    refresh_screen();
}

void clear_progress() {
    if (fb_mem == nullptr) return;
    check_progress_screen();
    for (int col = 0; col < progress_cells; ++col) progress_cell(col, ' ');
    progress_cells = 0;
}
