// The screen through a whole run: what the phone shows at the end, in every
// pixel layout, and a run without a framebuffer.
#if EMMC_SIM_PNG
#include <png.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "display_fixture.h"

namespace {

class ScreenRun : public DisplayTest {
protected:
    Run quiet_run() {
        ::testing::internal::CaptureStderr();
        Run r = run();
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::string err;

    // Colour of the screen pixel at the first set bit of a banner.
    static std::vector<int> banner_colour(const sim::Screen& s, const unsigned char* image) {
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 512; ++x) {
                if (!tile_bit(image, x / 128, y, x % 128)) continue;
                const unsigned char* p = s.at(s.width / 2 - 256 + x, s.height / 2 - 64 + y);
                return {p[0], p[1], p[2]};
            }
        }
        return {};
    }
};

TEST_F(ScreenRun, PassingRunEndsOnGreenPassUnderTheVersionAndLastCycleLines) {
    Run r = quiet_run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(err, "");
    sim::Screen s = sim::fb_screen();
    EXPECT_EQ(banner_colour(s, banner_pass), (std::vector<int>{0, 255, 0}));
    // Text: white glyph pixels of row 2 ("eMMC Test v0.1") and row 3 ("P/E cycle=5/5 ").
    const std::string lines[] = {"eMMC Test v0.1", "P/E cycle=5/5 "};
    for (int line = 0; line < 2; ++line) {
        for (int col = 0; col < 14; ++col) {
            for (int i = 0; i < 32; ++i) {
                for (int j = 0; j < 32; ++j) {
                    const unsigned char* p = s.at(col * 32 + j, (2 + line) * 32 + i);
                    int want = glyph_bit(lines[line][col], i, j) ? 255 : 0;
                    ASSERT_TRUE(p[0] == want && p[1] == want && p[2] == want)
                        << lines[line] << " cell " << col;
                }
            }
        }
    }
    // The progress row below them is blank again, to the last byte of its memory.
    for (uint32_t y = PROGRESS_ROW * 32; y < PROGRESS_ROW * 32 + 32u; ++y) {
        for (uint32_t x = 0; x < vinfo.xres; ++x) {
            const unsigned char* p = px(x, y);
            ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) << x << "," << y;
        }
    }
    // Start-up, the start banner, five cycles, PASS; and in each of the ten passes the
    // progress line at 0% and after each of its three chunks (49%, 99%, 100%).
    EXPECT_EQ(sim::fb_puts().size(), 8u + 10 * 4);
}

TEST_F(ScreenRun, FailingRunEndsOnWhiteFail) {
    sim::Fault bad = fault(sim::Op::read, sim::Node::userdata, 0x10, 3);
    bad.effect = sim::Effect::corrupt;
    cfg.faults.push_back(bad);
    Run r = quiet_run();
    ASSERT_EQ(r.status, -1);
    sim::Screen s = sim::fb_screen();
    EXPECT_EQ(banner_colour(s, banner_fail), (std::vector<int>{255, 255, 255}));
    // No pixel of the banner rectangle is coloured: white or black only.
    for (uint32_t y = 656; y < 784; ++y) {
        for (uint32_t x = 104; x < 616; ++x) {
            const unsigned char* p = s.at(x, y);
            ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
        }
    }
}

TEST_F(ScreenRun, MaskTwoShowsInWhicheverChannelTheSecondByteCarries) {
    struct Case {
        uint32_t bpp;
        const char* layout;
        std::vector<int> pass;
    } cases[] = {
        {32, "bgra", {0, 255, 0}}, {32, "rgba", {0, 255, 0}}, {32, "rgbx", {0, 255, 0}},
        {24, "rgb", {0, 255, 0}},  {24, "bgr", {0, 255, 0}},  {32, "argb", {255, 0, 0}},
        {32, "abgr", {0, 0, 255}},
    };
    cfg.request = 1;  // one cycle is enough
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        cfg.fb.bits_per_pixel = c.bpp;
        cfg.fb.layout = c.layout;
        Run r = quiet_run();
        ASSERT_EQ(r.status, 0);
        sim::Screen s = sim::fb_screen();
        EXPECT_EQ(banner_colour(s, banner_pass), c.pass);
        cfg.request = 1;
    }
}

TEST_F(ScreenRun, PictureFileHoldsTheDecodedScreen) {
#if !EMMC_SIM_PNG
    GTEST_SKIP() << "emmc-sim built without libpng";
#else
    cfg.request = 1;
    cfg.fb.layout = "argb";
    cfg.fb.line_length = 720 * 4 + 32;
    quiet_run();
    std::string path = sim::host_path("/picture.png");
    ASSERT_TRUE(sim::fb_write_png(path));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0);
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
    sim::Screen s = sim::fb_screen();
    EXPECT_EQ(image.width, 720u);
    EXPECT_EQ(image.height, 1440u);
    EXPECT_TRUE(pixels == s.rgb);
    EXPECT_GT(std::count(pixels.begin(), pixels.end(), 255), 10000);
#endif
}

TEST_F(ScreenRun, NoFramebufferReportsOnceAndTheRunGoesOn) {
    cfg.fb.present = false;
    Run r = quiet_run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(err.rfind("failed to get fb0 info: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("\nfailed to put fb0 info: "), std::string::npos) << err;
    EXPECT_EQ(r.out.find("Screen is"), std::string::npos);
    EXPECT_NE(r.log.find("END of All Test"), std::string::npos);
    for (const sim::Call& c : sim::calls()) EXPECT_NE(c.op, sim::Op::mmap);
}

}  // namespace
