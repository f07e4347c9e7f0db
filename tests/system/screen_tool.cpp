// The emulated phone's panel, as QEMU's screendump writes it (binary PPM):
//   screen_tool png SCREEN.ppm OUT.png
//       the same picture as a PNG
//   screen_tool check SCREEN.ppm test|pass|fail LINE2 LINE3
//       compares the banner in the middle and text rows 2 and 3 with what the program draws
//       (the committed font and banner bitmaps), pixel by pixel; exit 0 when all match
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display.h"

namespace {

// The screendump's pixels as packed RGB triples, row after row; at() returns a pointer to the red
// byte of pixel (x, y) and checks no bounds, so callers test x and y against width and height
// first, as Comparison::pixel does.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(unsigned x, unsigned y) const {
        return &rgb[(size_t(y) * width + x) * 3];
    }
};

// Accepts only a binary P6 file with maxval 255, so each pixel is exactly three bytes; the
// dimension limits bound the buffer sized below, and a file with too few pixel bytes fails while
// extra bytes after them are ignored.
bool read_ppm(const char* path, Picture& pic) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    unsigned maxval = 0;
    // The fgetc consumes the single whitespace byte that ends the header; without it every pixel
    // would be read one byte early.
    bool ok = fscanf(f, "P6 %u %u %u", &pic.width, &pic.height, &maxval) == 3 && maxval == 255 &&
              fgetc(f) != EOF && pic.width > 0 && pic.height > 0 && pic.width < 100000 &&
              pic.height < 100000;
    if (ok) {
        pic.rgb.resize(size_t(pic.width) * pic.height * 3);
        ok = fread(pic.rgb.data(), 1, pic.rgb.size(), f) == pic.rgb.size();
    }
    fclose(f);
    return ok;
}

// Uses libpng's simplified write API: the zeroed png_image with version, size and RGB format set;
// a row stride of 0 means rows are packed width*3 bytes apart, which matches Picture's layout.
bool write_png(const char* path, const Picture& pic) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = pic.width;
    image.height = pic.height;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path, 0, pic.rgb.data(), 0, nullptr) != 0;
}

// Bitmaps are packed least significant bit first: bit k sits in byte k/8 at position k%8, so k =
// 10 is bit 2 of byte 1.
bool bit(const unsigned char* image, unsigned k) {
    return (image[k >> 3] >> (k & 7)) & 1;
}

// The program writes 0xFF into the bytes its colour mask selects for a set bit and zero for
// a clear one, into 32-bit pixels whose first byte is blue: mask bit 0 blue, 1 green, 2 red.
void expected_rgb(unsigned char mask, bool set, unsigned char out[3]) {
    // A PPM pixel is red, green, blue, so the screen's blue byte (mask bit 0) lands in out[2] and
    // red (mask bit 2) in out[0]; mask 2 with a set bit gives 00 FF 00, and a clear bit gives
    // black for any mask.
    out[0] = set && (mask & 4) ? 0xFF : 0;
    out[1] = set && (mask & 2) ? 0xFF : 0;
    out[2] = set && (mask & 1) ? 0xFF : 0;
}

struct Comparison {
    long pixels = 0, wrong = 0;
    unsigned first_x = 0, first_y = 0;
    void pixel(const Picture& pic, unsigned x, unsigned y, unsigned char mask, bool set) {
        unsigned char want[3];
        expected_rgb(mask, set, want);
        ++pixels;
        // A pixel outside the picture counts as wrong without being read, so a banner or row that
        // runs off the screen fails the check.
        if (x >= pic.width || y >= pic.height || memcmp(pic.at(x, y), want, 3) != 0) {
            // The post-increment makes only the first mismatch record its position.
            if (wrong++ == 0) first_x = x, first_y = y;
        }
    }
    void report(const char* what, const Picture& pic) const {
        if (wrong == 0) {
            printf("%s: all %ld pixels as drawn\n", what, pixels);
            return;
        }
        printf("%s: %ld of %ld pixels differ; first at (%u,%u)", what, wrong, pixels, first_x,
               first_y);
        // The first mismatch may lie off the screen, where there is no pixel to show.
        if (first_x < pic.width && first_y < pic.height) {
            const unsigned char* p = pic.at(first_x, first_y);
            printf(" holding rgb %02x%02x%02x", p[0], p[1], p[2]);
        }
        printf("\n");
    }
};

// The banner is four 128x128 tiles side by side, 512x128 pixels, each tile 2048 bytes of bits; it
// is centred, so on a 1080x2340 screen x0 is 284 and y0 is 1106.
Comparison banner(const Picture& pic, const unsigned char* image, unsigned char mask) {
    Comparison c;
    // These unsigned subtractions need width >= 512 and height >= 128, which main checks before
    // calling.
    unsigned x0 = pic.width / 2 - 256, y0 = pic.height / 2 - 64;
    for (unsigned t = 0; t < 4; ++t) {
        const unsigned char* tile = image + t * (128 * 128 / 8);
        for (unsigned r = 0; r < 128; ++r) {
            for (unsigned col = 0; col < 128; ++col) {
                c.pixel(pic, x0 + t * 128 + col, y0 + r, mask, bit(tile, r * 128 + col));
            }
        }
    }
    return c;
}

// Glyphs are 32x32 bits (128 bytes) indexed from the space character, drawn white (mask 7); row N
// starts at y = N*32 and column c at x = c*32.
Comparison text_row(const Picture& pic, unsigned row, const std::string& text) {
    Comparison c;
    // Only characters that fit whole in the width are compared: a 1080-pixel-wide screen takes 33
    // columns.
    for (unsigned col = 0; col < text.size() && (col + 1) * 32 <= pic.width; ++col) {
        unsigned char ch = static_cast<unsigned char>(text[col]);
        const unsigned char* glyph = font_32x32 + (ch - 32) * (32 * 32 / 8);
        for (unsigned i = 0; i < 32; ++i) {
            for (unsigned j = 0; j < 32; ++j) {
                c.pixel(pic, col * 32 + j, row * 32 + i, 7, bit(glyph, i * 32 + j));
            }
        }
    }
    return c;
}

int usage() {
    fprintf(stderr,
            "usage: screen_tool png SCREEN.ppm OUT.png\n"
            "       screen_tool check SCREEN.ppm test|pass|fail LINE2 LINE3\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The picture is read before the mode is known, so an unreadable PPM is reported even for an
    // unknown mode.
    if (argc < 4) return usage();
    Picture pic;
    if (!read_ppm(argv[2], pic)) {
        fprintf(stderr, "%s: not a 24-bit binary PPM\n", argv[2]);
        return 1;
    }
    std::string mode = argv[1];
    if (mode == "png" && argc == 4) {
        if (write_png(argv[3], pic)) return 0;
        fprintf(stderr, "%s: cannot write the PNG\n", argv[3]);
        return 1;
    }
    // Only png with four arguments or check with six are accepted; anything else prints the usage
    // and exits 2.
    if (mode != "check" || argc != 6) return usage();
    std::string name = argv[3];
    const unsigned char* image = name == "pass"   ? banner_pass
                                 : name == "fail" ? banner_fail
                                 : name == "test" ? banner_test
                                                  : nullptr;
    if (image == nullptr) return usage();
    for (const char* p : {argv[4], argv[5]}) {
        for (; *p; ++p) {
            // Characters below 32 would index before font_32x32; a byte of 128 or more reads
            // negative where char is signed and is rejected by the same test.
            if (*p < 32 || *p > 122) {
                fprintf(stderr, "a text character outside the font\n");
                return 2;
            }
        }
    }
    printf("screen %ux%u\n", pic.width, pic.height);
    // A screen this small could not hold the 512x128 banner, and the banner's centring arithmetic
    // would wrap.
    if (pic.width < 512 || pic.height < 128) {
        printf("too small for a banner\n");
        return 1;
    }
    // PASS is green, FAIL and TEST white.
    Comparison b = banner(pic, image, name == "pass" ? 2 : 7);
    // Text rows 2 and 3 cover y 64 to 127.
    Comparison l2 = text_row(pic, 2, argv[4]);
    Comparison l3 = text_row(pic, 3, argv[5]);
    b.report(("banner " + name).c_str(), pic);
    l2.report("text row 2", pic);
    l3.report("text row 3", pic);
    // Exit 0 only when the banner and both text rows matched in every pixel.
    return b.wrong == 0 && l2.wrong == 0 && l3.wrong == 0 ? 0 : 1;
}
