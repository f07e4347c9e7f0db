// A simulated phone with its framebuffer opened, and readers for the stored bitmaps.
#pragma once

#include <cstring>
#include <string>

#include "display.h"
#include "phone_fixture.h"

class DisplayTest : public PhoneTest {
protected:
    std::string geometry_out;  // what open_fb printed

    void TearDown() override {
        fb_mem = nullptr;  // the next test maps its own panel
        PhoneTest::TearDown();
    }

    // Builds the phone from cfg and opens its framebuffer.
    void open_screen() {
        boot();
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        int r = open_fb();
        fflush(stdout);
        geometry_out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(r, 0);
        ASSERT_NE(fb_mem, nullptr);
    }

    static void fill(unsigned char value) { memset(fb_mem, value, finfo.smem_len); }

    static const unsigned char* px(uint32_t x, uint32_t y) {
        return fb_mem + y * finfo.line_length + x * (vinfo.bits_per_pixel / 8);
    }

    // Bit (row i, column j) of glyph `ch`: bit i * 32 + j, least significant bit first.
    static bool glyph_bit(unsigned char ch, int i, int j) {
        int k = i * 32 + j;
        return (font_32x32[(ch - 32) * 128 + (k >> 3)] >> (k & 7)) & 1;
    }

    // Bit (row r, column c) of tile t of a banner.
    static bool tile_bit(const unsigned char* image, int t, int r, int c) {
        int k = r * 128 + c;
        return (image[t * 2048 + (k >> 3)] >> (k & 7)) & 1;
    }

    // Bit of a banner at image pixel (x, y), 0 <= x < 512, 0 <= y < 128.
    static bool banner_bit(const unsigned char* image, int x, int y) {
        return tile_bit(image, x / 128, y, x % 128);
    }
};
