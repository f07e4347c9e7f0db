// emmc-sim's screen: the picture it leaves, panels that lie or are missing, its options.
#include <filesystem>
#include <string>
#include <vector>

#include "sim_runner.h"

namespace {

class Screen : public SimTest {
protected:
    static bool has(const std::string& text, const std::string& what) {
        return text.find(what) != std::string::npos;
    }

    // Width and height from a PNG's header; {0, 0} if it is not one.
    static std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
        // Rejects anything shorter than the signature plus the IHDR width and height (24 bytes) or
        // not starting with the eight-byte PNG signature; after the signature come IHDR's 4-byte
        // length and 4-byte type, so width sits at offset 16 and height at 20.
        if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
        auto be32 = [&](size_t at) {
            uint32_t v = 0;
            // Builds a big-endian value one byte at a time: bytes 00 00 02 d0 give 720.
            for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
            return v;
        };
        return {be32(16), be32(20)};
    }

    static std::string docs(const std::string& name) {
        // Resolves against this source file's folder, so the checked-in pictures are found only
        // while __FILE__ still names the source tree.
        return (std::filesystem::path(__FILE__).parent_path() / "../../docs" / name).string();
    }
};

TEST_F(Screen, PassingAndFailingRunsShowThePicturesInTheReadme) {
#if !EMMC_SIM_PNG
    GTEST_SKIP() << "emmc-sim built without libpng";
#endif
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* picture;
        const char* refreshes;
    } cases[] = {
        // Banners, plus the progress line at 0%, 50% and 100% of each 1 MiB pass.
        {{}, 0, "screen-pass.png", "38 refresh requests"},
        {{"--corrupt", "0x10#3"}, 255, "screen-fail.png", "22 refresh requests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        std::string png = dir + "/" + c.picture;
        std::vector<std::string> args = {"--size", "1M", "--request", "3", "--screen", png};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimRun r = sim(args);
        // The corrupted run exits 255; both runs must still print the screen summary and write the
        // picture.
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, std::string("Screen 720x1440 at 32 bits per pixel, ") + c.refreshes +
                                   "; picture in " + png + "."))
            << r.err;
        EXPECT_EQ(png_size(slurp(png)), (std::pair<uint32_t, uint32_t>{720, 1440}));
        // Refresh the README's pictures with: emmc-sim --screen docs/screen-pass.png
        EXPECT_TRUE(slurp(png) == slurp(docs(c.picture))) << "docs/" << c.picture << " is stale";
    }
}

TEST_F(Screen, PictureGoesIntoTheSandboxByDefault) {
#if !EMMC_SIM_PNG
    GTEST_SKIP() << "emmc-sim built without libpng";
#endif
    // 3328 is more than 1080 × 3 = 3240, so with 24-bit pixels each line carries padding past its
    // pixels.
    SimRun r = sim({"--size", "1M", "--request", "1", "--fb", "1080x2400x24", "--fb-layout", "rgb",
                    "--fb-line-length", "3328"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Screen is 1080*2400\n")) << r.out;
    EXPECT_TRUE(has(r.out, "fb line_length mem is 3328\n")) << r.out;
    // Without --screen the picture lands in the sandbox as screen.png; a request-1 run makes 7
    // refresh requests.
    EXPECT_TRUE(has(r.err, "7 refresh requests; picture in " + sandbox() + "/screen.png."))
        << r.err;
    EXPECT_EQ(png_size(slurp(sandbox() + "/screen.png")),
              (std::pair<uint32_t, uint32_t>{1080, 2400}));
}

TEST_F(Screen, NoFramebufferPrintsTwoLinesAndTheTestRunsOn) {
    SimRun r = sim({"--size", "1M", "--fb", "none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("failed to get fb0 info: ", 0), 0u) << r.err;
    // Index just after the first newline; with no newline npos + 1 wraps to 0 and the next check
    // fails.
    size_t second = r.err.find('\n') + 1;
    EXPECT_EQ(r.err.compare(second, 24, "failed to put fb0 info: "), 0) << r.err;
    // Standard error is a file opened write-only here: the second line still names
    // the first line's cause.
    EXPECT_EQ(r.err.substr(24, second - 24), r.err.substr(second + 24, second - 24)) << r.err;
    // Nothing after the second line may mention fb0.
    EXPECT_EQ(r.err.find("fb0", r.err.find('\n', second)), std::string::npos) << r.err;
    EXPECT_TRUE(has(r.err, "Screen: no framebuffer device.")) << r.err;
    EXPECT_TRUE(has(log(), "END of All Test")) << log();
}

TEST_F(Screen, PanelsThatCannotHoldTheirGeometryStillFinishTheRun) {
    const std::vector<std::vector<std::string>> panels = {
        {"--fb-mem", "4196"},
        {"--fb-line-length", "100000"},
        {"--fb", "720x1440x16"},
        {"--fb", "500x100"},
    };
    for (const auto& panel : panels) {
        SCOPED_TRACE(panel[0] + " " + panel[1]);
        std::vector<std::string> args = {"--size", "1M", "--request", "1"};
        args.insert(args.end(), panel.begin(), panel.end());
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Each faulty geometry still gives the same 7 refresh requests as an ordinary request-1
        // run.
        EXPECT_TRUE(has(r.err, "7 refresh requests")) << r.err;
    }
}

TEST_F(Screen, RefusedIoctlsAreReportedWithTheDevicesTexts) {
    // Failing only the third FBIOPUT_VSCREENINFO still ends with status 0; its message is the
    // first thing on standard error.
    SimRun r = sim({"--size", "1M", "--request", "1", "--fb-fail", "FBIOPUT_VSCREENINFO#3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("failed to put fb0 info: Input/output error\n", 0), 0u) << r.err;
    SimRun g = sim({"--size", "1M", "--request", "1", "--fb-fail", "FBIOGET_FSCREENINFO"});
    // A failed FBIOGET_FSCREENINFO prints its message and a blank line, and the screen size never
    // reaches standard output.
    EXPECT_EQ(g.err.rfind("failed to get fb0 info: Input/output error\n\n", 0), 0u) << g.err;
    EXPECT_FALSE(has(g.out, "Screen is")) << g.out;
}

TEST_F(Screen, BadScreenOptionsAreRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {"--fb", "720x"},           {"--fb", "720x1440x"},   {"--fb", "0x1440"},
        {"--fb", "720x1440x8"},     {"--fb-layout", "rgbq"}, {"--fb-layout", "rrgb"},
        {"--fb-fail", "FBIOBLANK"}, {"--fb-mem", "lots"},    {"--fb-yoffset", "1441"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        SimRun r = sim(args);
        // Each value is refused as a usage error with status 2 and the "emmc-sim: " prefix.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("emmc-sim: ", 0), 0u) << r.err;
    }
}

}  // namespace
