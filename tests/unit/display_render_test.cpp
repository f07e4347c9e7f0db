// Drawing: where glyph and banner bits land, the colour mask, refresh requests,
// screens too small or too shallow to draw on.
#include <climits>
#include <string>
#include <vector>

#include "display_fixture.h"

namespace {

// Every test starts on the default 720x1440, 32-bit screen with all pixel memory set to
// BACKGROUND.
class Render : public DisplayTest {
protected:
    // Neither 0 nor 0xFF, the two values drawing writes, so any byte left alone is recognisable.
    static constexpr unsigned char BACKGROUND = 0x5C;

    void SetUp() override {
        DisplayTest::SetUp();
        open_screen();
        fill(BACKGROUND);
    }

    // Checks that the cell (row, col) shows glyph ch drawn with mask over BACKGROUND.
    static void expect_cell(int row, int col, unsigned char ch, unsigned char mask) {
        for (int i = 0; i < 32; ++i) {
            for (int j = 0; j < 32; ++j) {
                // Cell (row, col) starts at pixel (col * 32, row * 32).
                const unsigned char* p = px(col * 32 + j, row * 32 + i);
                bool on = glyph_bit(ch, i, j);
                for (int b = 0; b < 3; ++b) {
                    unsigned char want = !on ? 0 : (mask >> b) & 1 ? 0xFF : BACKGROUND;
                    ASSERT_EQ(p[b], want) << "'" << ch << "' row " << i << " col " << j;
                }
                ASSERT_EQ(p[3], BACKGROUND) << "the fourth byte is never written";
            }
        }
    }

    static bool untouched_cell(int row, int col) {
        for (int i = 0; i < 32; ++i) {
            for (int j = 0; j < 32; ++j) {
                const unsigned char* p = px(col * 32 + j, row * 32 + i);
                for (int b = 0; b < 4; ++b) {
                    if (p[b] != BACKGROUND) return false;
                }
            }
        }
        return true;
    }

    // Counts bytes that differ from BACKGROUND outside the pixel rectangle [x0,x1) x [y0,y1).
    static long changed_outside(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        long n = 0;
        uint32_t bytes = vinfo.bits_per_pixel / 8;
        for (uint32_t at = 0; at < finfo.smem_len; ++at) {
            uint32_t y = at / finfo.line_length, x = (at % finfo.line_length) / bytes;
            bool inside = y >= y0 && y < y1 && x >= x0 && x < x1 && at % bytes < 3;
            if (!inside && fb_mem[at] != BACKGROUND) ++n;
        }
        return n;
    }
};

TEST_F(Render, GlyphBitsLandLeastSignificantBitFirstAlongEachRow) {
    // Decode the stored rows by hand for a glyph whose halves differ: 'F' has its
    // bar at the top right and nothing at the bottom right.
    int top_right = 0, bottom_right = 0;
    // Columns 18 to 31 are the right half; rows 0 to 7 hold the top bar and rows 17 to 31 the
    // lower part.
    for (int j = 18; j < 32; ++j) {
        for (int i = 0; i < 8; ++i) top_right += glyph_bit('F', i, j);
        for (int i = 17; i < 32; ++i) bottom_right += glyph_bit('F', i, j);
    }
    EXPECT_GT(top_right, 10);
    EXPECT_EQ(bottom_right, 0);
    for (unsigned char ch : {'A', 'F', 'g', 'Q', 'z'}) {
        // Refill before each glyph so the check sees only that glyph's bytes.
        fill(BACKGROUND);
        ASSERT_EQ(write_assiic(5, 7, 7, ch), 0);
        expect_cell(5, 7, ch, 7);
        EXPECT_EQ(changed_outside(7 * 32, 8 * 32, 5 * 32, 6 * 32), 0) << ch;
    }
}

TEST_F(Render, FontHasSerifCapitalsAboutTwentyOnePixelsTallAndABlankSpace) {
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 32; ++j) ASSERT_FALSE(glyph_bit(' ', i, j));
    }
    // 33 to 122 is the range write_assiic accepts besides the space; 31 and 123 are refused below.
    for (unsigned char ch = 33; ch <= 122; ++ch) {
        int ink = 0;
        for (int i = 0; i < 32; ++i) {
            for (int j = 0; j < 32; ++j) ink += glyph_bit(ch, i, j);
        }
        EXPECT_GT(ink, 0) << "glyph " << int(ch) << " is empty";
    }
    for (unsigned char ch : {'E', 'H', 'M', 'T'}) {
        int top = 32, bottom = -1;
        for (int i = 0; i < 32; ++i) {
            for (int j = 0; j < 32; ++j) {
                if (glyph_bit(ch, i, j)) top = std::min(top, i), bottom = std::max(bottom, i);
            }
        }
        EXPECT_NEAR(bottom - top + 1, 21, 1) << ch;
    }
}

TEST_F(Render, VersionLineFillsCellsZeroToThirteenOfRowTwo) {
    print_text(2, 0, 7, "eMMC Test v0.1\n");
    const std::string text = "eMMC Test v0.1";
    for (int col = 0; col < 14; ++col) expect_cell(2, col, text[col], 7);
    // 14 cells end at x 448, and row 2 spans y 64 to 95; the newline draws nothing.
    EXPECT_EQ(changed_outside(0, 448, 64, 96), 0);
}

TEST_F(Render, CycleLineBlanksItsTrailingCell) {
    // Whatever showed in cell 13 before, the space glyph blanks it.
    for (uint32_t y = 96; y < 128; ++y) {
        // Cell 13 spans x 416 to 447; painting it white shows whether the trailing space really
        // overwrites it.
        for (uint32_t x = 416; x < 448; ++x) memset(const_cast<unsigned char*>(px(x, y)), 0xFF, 3);
    }
    print_text(3, 0, 7, "P/E cycle=5/5 \n");
    const std::string text = "P/E cycle=5/5 ";
    for (int col = 0; col < 14; ++col) expect_cell(3, col, text[col], 7);
    EXPECT_EQ(changed_outside(0, 448, 96, 128), 0);
}

TEST_F(Render, MaskSelectsBytesOfSetPixelsAndClearPixelsGoBlack) {
    for (unsigned char mask : {1, 2, 4, 5, 7}) {
        fill(BACKGROUND);
        ASSERT_EQ(write_assiic(0, 0, mask, 'W'), 0);
        expect_cell(0, 0, 'W', mask);
    }
}

TEST_F(Render, TextStopsAtNewlineAndSkipsCharactersOutsideTheFont) {
    // The two characters outside the font draw nothing but still take columns 1 and 2, so B lands
    // in column 3; the newline stops before C.
    print_text(1, 0, 7, "A\x01{B\nC");
    expect_cell(1, 0, 'A', 7);
    expect_cell(1, 3, 'B', 7);
    for (int col : {1, 2, 4}) EXPECT_TRUE(untouched_cell(1, col)) << col;
    EXPECT_EQ(changed_outside(0, 4 * 32, 32, 64), 0);
    fill(BACKGROUND);
    print_text(0, 20, 7, "xyz");  // no newline: the string's end stops it; col 22 is off the grid
    expect_cell(0, 20, 'x', 7);
    expect_cell(0, 21, 'y', 7);
    EXPECT_EQ(changed_outside(20 * 32, 22 * 32, 0, 32), 0);
    fill(BACKGROUND);
    print_text(0, INT_MAX - 1, 7, "long text far off the grid\n");  // no column overflow
    EXPECT_EQ(changed_outside(0, 0, 0, 0), 0);
}

TEST_F(Render, WriteAssiicRefusesWhatIsOffTheFontOrTheGrid) {
    struct Case {
        int row, col;
        unsigned char ch;
        int result;
    } cases[] = {
        {0, 0, 31, -1},   {0, 0, 123, -1},  {0, 0, '\n', -1}, {0, 0, 0xC3, -1}, {45, 0, 'A', -1},
        {0, 22, 'A', -1}, {-1, 0, 'A', -1}, {0, -1, 'A', -1}, {44, 21, 'z', 0}, {0, 0, ' ', 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_assiic(c.row, c.col, 7, c.ch), c.result)
            << c.row << "," << c.col << " char " << int(c.ch);
    }
    expect_cell(44, 21, 'z', 7);  // the last cell of the 22x45 grid
}

TEST_F(Render, TextNeverRequestsARefresh) {
    size_t puts = sim::fb_puts().size();
    print_text(2, 0, 7, "eMMC Test v0.1\n");
    write_assiic(3, 3, 2, 'Q');
    // Only banners request a refresh; text never does.
    EXPECT_EQ(sim::fb_puts().size(), puts);
}

TEST_F(Render, BannerCoversTheCentredRectangleAndRequestsARefresh) {
    size_t puts = sim::fb_puts().size();
    EXPECT_EQ(write_assiic_test(7, banner_test), 0);
    // 720x1440: x 104..615, y 656..783.
    EXPECT_EQ(changed_outside(104, 616, 656, 784), 0);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 512; ++x) {
            const unsigned char* p = px(104 + x, 656 + y);
            unsigned char want = banner_bit(banner_test, x, y) ? 0xFF : 0;
            ASSERT_TRUE(p[0] == want && p[1] == want && p[2] == want) << x << "," << y;
            ASSERT_EQ(p[3], BACKGROUND);
        }
    }
    ASSERT_EQ(sim::fb_puts().size(), puts + 1);
    EXPECT_EQ(sim::fb_puts().back().activate, 15u);
    EXPECT_EQ(sim::fb_puts().back().xres, 720u);
}

TEST_F(Render, GreenPassFullyReplacesWhiteTest) {
    write_assiic_test(7, banner_test);
    write_assiic_test(2, banner_pass);
    int green = 0;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 512; ++x) {
            const unsigned char* p = px(104 + x, 656 + y);
            // Bytes 0 and 2 must be 0 even where the green banner has ink: unlike text, a banner
            // zeroes the bytes its mask leaves out, so nothing of the white TEST remains.
            ASSERT_EQ(p[0], 0) << x << "," << y;
            ASSERT_EQ(p[2], 0) << x << "," << y;
            ASSERT_EQ(p[1], banner_bit(banner_pass, x, y) ? 0xFF : 0) << x << "," << y;
            green += p[1] != 0;
        }
    }
    // Makes sure the PASS banner is not close to empty, which would pass the checks above
    // trivially.
    EXPECT_GT(green, 4000);
}

TEST_F(Render, BannersHoldOneBoldCapitalCentredPerTileOnRowsTwentyToOneHundredNine) {
    // The tile layout, by hand: the top bar of the T in TEST on row 20 of tile 0.
    int bar = 0;
    // Four 128x128 tiles side by side, 2048 bytes each; a bar over half the tile width on row 20,
    // with column 0 still clear.
    for (int c = 0; c < 128; ++c) bar += tile_bit(banner_test, 0, 20, c);
    EXPECT_GT(bar, 60);
    EXPECT_FALSE(tile_bit(banner_test, 0, 20, 0));
    for (const unsigned char* image : {banner_test, banner_pass, banner_fail}) {
        for (int t = 0; t < 4; ++t) {
            int top = 128, bottom = -1, left = 128, right = -1;
            for (int r = 0; r < 128; ++r) {
                for (int c = 0; c < 128; ++c) {
                    if (!tile_bit(image, t, r, c)) continue;
                    top = std::min(top, r), bottom = std::max(bottom, r);
                    left = std::min(left, c), right = std::max(right, c);
                }
            }
            SCOPED_TRACE("tile " + std::to_string(t));
            EXPECT_NEAR(top, 20, 2);
            EXPECT_NEAR(bottom, 109, 2);
            // The left margin left and the right margin 127 - right differ by at most one pixel.
            EXPECT_NEAR(left, 127 - right, 1) << "centred";
        }
    }
}

struct ScreenCase {
    const char* name;
    uint32_t xres, yres, bpp;
};

// Each case sets its own geometry before opening the screen, so nothing is opened in SetUp.
class SmallScreen : public DisplayTest {};

TEST_F(SmallScreen, NoBannerOnShallowNarrowOrLowScreensButStillARefresh) {
    const ScreenCase cases[] = {
        {"16 bits per pixel", 720, 1440, 16},
        {"narrower than 512", 511, 1440, 32},
        {"lower than 128", 720, 127, 32},
        {"one pixel", 1, 1, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.fb.xres = c.xres;
        cfg.fb.yres = c.yres;
        cfg.fb.bits_per_pixel = c.bpp;
        cfg.fb.layout = "";
        open_screen();
        fill(0x33);
        size_t puts = sim::fb_puts().size();
        EXPECT_EQ(write_assiic_test(7, banner_test), 0);
        EXPECT_EQ(write_assiic_test(2, banner_pass), 0);
        print_text(0, 0, 7, "AB\n");
        // Each banner call still requests a refresh even when it draws nothing; the text adds
        // none.
        EXPECT_EQ(sim::fb_puts().size(), puts + 2);
        std::string mem = sim::read_file(sim::host_path("/dev/graphics/fb0"));
        if (c.bpp < 24) {
            EXPECT_EQ(mem.find_first_not_of('\x33'), std::string::npos) << "nothing drawn";
            EXPECT_EQ(write_assiic(0, 0, 7, 'A'), -1);
        } else {
            // Only the text drew (where the grid has a cell).
            size_t first = mem.find_first_not_of('\x33');
            // Something is drawn exactly when the grid has a cell: 511x1440 is 15x45 and 720x127
            // is 22x3, but a 1x1 panel has no cell.
            EXPECT_EQ(first == std::string::npos, text_cols == 0 || text_rows == 0);
            if (first != std::string::npos) {
                // The first changed byte must lie in the first 32 pixel rows, where row 0 of the
                // grid is.
                EXPECT_LT(first / finfo.line_length, 32u);
            }
        }
    }
}

TEST_F(SmallScreen, FailedRefreshIsReportedAndTheBannerStillDrawn) {
    // The failure hits the second put, the banner's refresh, after open_fb's own put has gone
    // through.
    cfg.fb.failures = {{FBIOPUT_VSCREENINFO, 2}};  // the first put is open_fb's own
    open_screen();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write_assiic_test(7, banner_fail), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "failed to put fb0 info: Input/output error\n");
    int white = 0;
    for (int y = 0; y < 128; ++y) {
        // A failed refresh must not stop the banner being drawn into memory.
        for (int x = 0; x < 512; ++x) white += px(104 + x, 656 + y)[0] == 0xFF;
    }
    EXPECT_GT(white, 4000);
}

}  // namespace
