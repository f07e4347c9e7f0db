// bitmapgen: renders the 32x32 text font and the TEST/PASS/FAIL banners from
// Debian's DejaVu Serif fonts into the one-bit formats the display draws, and
// writes them as C++ sources (font_32x32.cpp, banners.cpp).
//
//   bitmapgen OUTDIR [--regular FONT.ttf] [--bold FONT.ttf]
//
// FreeType's monochrome hinted rasteriser gives crisp one-bit glyphs and is
// deterministic: the same fonts and FreeType give the same bytes on every run.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* REGULAR = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
constexpr const char* BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";
constexpr const char* RERUN =
    "cmake --build --preset dev --target bitmapgen && build/dev/tools/bitmapgen/bitmapgen "
    "src/display";

constexpr int CELL = 32;          // text cell, pixels
constexpr int FONT_CAP = 21;      // capital height in a cell
constexpr int TILE = 128;         // banner tile, pixels
constexpr int BANNER_CAP = 90;    // capital height in a banner
constexpr int BANNER_BASE = 110;  // first row under the capitals (they stand on rows 20..109)

FT_Library library;

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "bitmapgen: %s\n", what.c_str());
    exit(1);
}

// One rendered glyph: ink rows of `width` pixels, top row `top` pixels above the baseline.
struct Ink {
    int width = 0, rows = 0, left = 0, top = 0, advance = 0;
    std::vector<unsigned char> bits;  // rows * width, 1 = ink
    bool at(int r, int c) const { return bits[static_cast<size_t>(r * width + c)] != 0; }
};

Ink render(FT_Face face, unsigned ch) {
    if (FT_Load_Char(face, ch, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) {
        die("cannot render character " + std::to_string(ch));
    }
    FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    if (bm.rows > 0 && bm.pixel_mode != FT_PIXEL_MODE_MONO) die("not a one-bit bitmap");
    Ink ink;
    ink.width = static_cast<int>(bm.width);
    ink.rows = static_cast<int>(bm.rows);
    ink.left = g->bitmap_left;
    ink.top = g->bitmap_top;
    ink.advance = static_cast<int>(g->advance.x >> 6);
    ink.bits.resize(static_cast<size_t>(ink.width * ink.rows));
    for (int r = 0; r < ink.rows; ++r) {
        const unsigned char* row = bm.buffer + r * bm.pitch;
        for (int c = 0; c < ink.width; ++c) {
            ink.bits[static_cast<size_t>(r * ink.width + c)] = (row[c >> 3] >> (7 - (c & 7))) & 1;
        }
    }
    return ink;
}

FT_Face open_face(const char* path) {
    FT_Face face;
    if (FT_New_Face(library, path, 0, &face) != 0) die(std::string("cannot open font ") + path);
    return face;
}

// The smallest pixel size whose 'H' stands `cap` pixels tall.
int size_for_cap(FT_Face face, int cap) {
    for (int size = 8; size < 400; ++size) {
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
        if (render(face, 'H').rows >= cap) return size;
    }
    die("no size gives capitals of the wanted height");
}

// Sets bit (r, c) of a square one-bit image `side` pixels wide, least significant bit first.
void set_bit(unsigned char* image, int side, int r, int c) {
    int k = r * side + c;
    image[k >> 3] |= static_cast<unsigned char>(1u << (k & 7));
}

// Copies `ink` into a side x side image with its origin (baseline, pen) at (base, pen).
// Returns the number of ink pixels that fell outside.
int place(const Ink& ink, unsigned char* image, int side, int base, int pen) {
    int lost = 0;
    for (int r = 0; r < ink.rows; ++r) {
        for (int c = 0; c < ink.width; ++c) {
            if (!ink.at(r, c)) continue;
            int y = base - ink.top + r, x = pen + ink.left + c;
            if (y < 0 || y >= side || x < 0 || x >= side) {
                ++lost;
                continue;
            }
            set_bit(image, side, y, x);
        }
    }
    return lost;
}

void write_bytes(FILE* out, const unsigned char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        fprintf(out, "%s0x%02x,%s", i % 16 == 0 ? "    " : "", data[i], i % 16 == 15 ? "\n" : " ");
    }
}

FILE* open_out(const std::string& path) {
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr) die("cannot write " + path);
    return out;
}

void close_out(FILE* out, const std::string& path) {
    if (fclose(out) != 0) die("cannot write " + path);
}

std::string base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void make_font(const char* font, const std::string& dir) {
    FT_Face face = open_face(font);
    int size = size_for_cap(face, FONT_CAP);
    std::vector<Ink> glyphs;
    int above = 0, below = 0;
    for (unsigned ch = 32; ch <= 122; ++ch) {
        glyphs.push_back(render(face, ch));
        const Ink& g = glyphs.back();
        if (g.rows == 0) continue;
        above = std::max(above, g.top);
        below = std::max(below, g.rows - g.top);
    }
    // The baseline that centres the tallest and deepest ink in the cell.
    int base = above + (CELL - above - below) / 2;
    if (above + below > CELL) base = CELL - below;

    std::string path = dir + "/font_32x32.cpp";
    FILE* out = open_out(path);
    fprintf(out, "// Generated by tools/bitmapgen; do not edit. Rerun: %s\n", RERUN);
    fprintf(out,
            "// %s at %d px (capitals %d px tall, baseline under row %d), one glyph of 32x32\n"
            "// pixels per character 32..122; pixel (row i, column j) is bit i * 32 + j, least\n"
            "// significant bit first.\n",
            base_name(font).c_str(), size, FONT_CAP, base - 1);
    fprintf(out, "#include \"display.h\"\n\nconst unsigned char font_32x32[91 * 128] = {\n");
    for (unsigned ch = 32; ch <= 122; ++ch) {
        const Ink& g = glyphs[ch - 32];
        unsigned char cell[CELL * CELL / 8] = {};
        int pen = (CELL - g.advance) / 2;
        int lost = place(g, cell, CELL, base, pen);
        if (lost != 0)
            fprintf(stderr, "bitmapgen: '%c' loses %d pixels at the cell edge\n", ch, lost);
        fprintf(out, "    // %u '%s'\n", ch,
                ch == '\\' ? "\\\\" : std::string(1, static_cast<char>(ch)).c_str());
        write_bytes(out, cell, sizeof(cell));
    }
    fprintf(out, "};\n");
    close_out(out, path);
    FT_Done_Face(face);
}

void make_banners(const char* font, const std::string& dir) {
    FT_Face face = open_face(font);
    int size = size_for_cap(face, BANNER_CAP);
    std::string path = dir + "/banners.cpp";
    FILE* out = open_out(path);
    fprintf(out, "// Generated by tools/bitmapgen; do not edit. Rerun: %s\n", RERUN);
    fprintf(out,
            "// %s at %d px: 512x128 banners as four 128x128 tiles, one capital centred per\n"
            "// tile on rows %d..%d; pixel (row r, column c) of a tile is bit r * 128 + c, least\n"
            "// significant bit first.\n",
            base_name(font).c_str(), size, BANNER_BASE - BANNER_CAP, BANNER_BASE - 1);
    fprintf(out, "#include \"display.h\"\n");
    for (const char* word : {"TEST", "PASS", "FAIL"}) {
        std::string name = "banner_";
        for (const char* p = word; *p; ++p) name += static_cast<char>(*p - 'A' + 'a');
        fprintf(out, "\nconst unsigned char %s[8192] = {\n", name.c_str());
        for (int t = 0; t < 4; ++t) {
            Ink g = render(face, static_cast<unsigned char>(word[t]));
            unsigned char tile[TILE * TILE / 8] = {};
            int lost = place(g, tile, TILE, BANNER_BASE, (TILE - g.width) / 2 - g.left);
            if (lost != 0) die(std::string("banner letter ") + word[t] + " does not fit its tile");
            fprintf(out, "    // tile %d: '%c'\n", t, word[t]);
            write_bytes(out, tile, sizeof(tile));
        }
        fprintf(out, "};\n");
    }
    close_out(out, path);
    FT_Done_Face(face);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    const char* regular = REGULAR;
    const char* bold = BOLD;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--regular" && i + 1 < argc)
            regular = argv[++i];
        else if (a == "--bold" && i + 1 < argc)
            bold = argv[++i];
        else if (dir.empty() && a[0] != '-')
            dir = a;
        else
            die("usage: bitmapgen OUTDIR [--regular FONT.ttf] [--bold FONT.ttf]");
    }
    if (dir.empty()) die("usage: bitmapgen OUTDIR [--regular FONT.ttf] [--bold FONT.ttf]");
    if (FT_Init_FreeType(&library) != 0) die("cannot start FreeType");
    make_font(regular, dir);
    make_banners(bold, dir);
    FT_Done_FreeType(library);
    return 0;
}
