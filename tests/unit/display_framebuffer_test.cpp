// Opening the framebuffer: the printed geometry, the text grid, the screen set-up
// request, clearing, and every way the device can refuse.
#include <linux/fb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "display_fixture.h"

namespace {

class Framebuffer : public DisplayTest {};

// One panel configuration and what opening it must print and derive; cols and rows are the text
// grid, each resolution divided by the 32-pixel cell and rounded down, so 720x1440 gives 22x45 and
// 854 rows give 26.
struct GeometryCase {
    uint32_t xres, yres, bpp;
    const char* layout;
    uint32_t line_length, smem_len;  // 0: the model's default
    const char* printed;
    uint32_t cols, rows;
};

TEST_F(Framebuffer, PrintsTheGeometryAndDerivesTheTextGrid) {
    // With line_length and smem_len left at 0 the model holds two full screens: 2880 * 1440 * 2 =
    // 8294400, 960 * 854 * 2 = 1639680, 124 * 31 * 2 = 7688; a 31x31 panel is smaller than one
    // cell, so its grid is 0x0.
    const GeometryCase cases[] = {
        {720, 1440, 32, "bgra", 0, 0,
         "Screen is 720*1440\nScreen off is xoff = 0 yoff = 0\nper pixel is 32\n"
         "Screen red-length=8,blue-length=8,green-length=8\n"
         "per pixel Red_off = 16,Green_off = 8,Blue_off = 0\n"
         "fb total mem is 8294400\nfb line_length mem is 2880\n",
         22, 45},
        {1080, 2400, 24, "rgb", 3328, 3328 * 2400 + 4096,
         "Screen is 1080*2400\nScreen off is xoff = 0 yoff = 0\nper pixel is 24\n"
         "Screen red-length=8,blue-length=8,green-length=8\n"
         "per pixel Red_off = 0,Green_off = 8,Blue_off = 16\n"
         "fb total mem is 7991296\nfb line_length mem is 3328\n",
         33, 75},
        {480, 854, 16, "rgb", 0, 0,
         "Screen is 480*854\nScreen off is xoff = 0 yoff = 0\nper pixel is 16\n"
         "Screen red-length=5,blue-length=5,green-length=6\n"
         "per pixel Red_off = 11,Green_off = 5,Blue_off = 0\n"
         "fb total mem is 1639680\nfb line_length mem is 960\n",
         15, 26},
        {31, 31, 32, "rgba", 0, 0,
         "Screen is 31*31\nScreen off is xoff = 0 yoff = 0\nper pixel is 32\n"
         "Screen red-length=8,blue-length=8,green-length=8\n"
         "per pixel Red_off = 0,Green_off = 8,Blue_off = 16\n"
         "fb total mem is 7688\nfb line_length mem is 124\n",
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.xres) + "x" + std::to_string(c.yres));
        cfg.fb.xres = c.xres;
        cfg.fb.yres = c.yres;
        cfg.fb.bits_per_pixel = c.bpp;
        cfg.fb.layout = c.layout;
        cfg.fb.line_length = c.line_length;
        cfg.fb.smem_len = c.smem_len;
        // open_screen boots again from cfg, so each case starts on a new phone.
        open_screen();
        EXPECT_EQ(geometry_out, c.printed);
        EXPECT_EQ(text_cols, c.cols);
        EXPECT_EQ(text_rows, c.rows);
    }
}

TEST_F(Framebuffer, ShowsTheStartOfMemoryWhateverPanningItFinds) {
    cfg.fb.yoffset = 1440;  // a previous user left the second buffer on show
    open_screen();
    // open_fb issues exactly one set-up request, and it must ask for the top-left of the virtual
    // screen whatever offset it read.
    ASSERT_EQ(sim::fb_puts().size(), 1u);
    const fb_var_screeninfo& put = sim::fb_puts()[0];
    EXPECT_EQ(put.xres_virtual, 720u);
    EXPECT_EQ(put.yres_virtual, 1440u);
    EXPECT_EQ(put.xoffset, 0u);
    EXPECT_EQ(put.yoffset, 0u);
    EXPECT_EQ(put.activate, 15u);
    EXPECT_EQ(vinfo.yoffset, 0u);  // read back after the request
    EXPECT_NE(geometry_out.find("Screen off is xoff = 0 yoff = 0\n"), std::string::npos);
}

TEST_F(Framebuffer, ClearTextZeroesAllPixelMemoryBeyondTheVisibleScreen) {
    cfg.fb.line_length = 720 * 4 + 64;  // padded rows
    // Three padded screens plus 123 bytes that are not a whole row: clearing must reach the last
    // byte of smem_len, not stop at the 1440 visible rows or at a row boundary.
    cfg.fb.smem_len = (720 * 4 + 64) * 1440 * 3 + 123;
    open_screen();
    fill(0xA7);
    EXPECT_EQ(clear_text(), 0);
    // The pixel memory is a mapping of this sandbox file, so the zeroes must show up in the file.
    std::string mem = sim::read_file(sim::host_path("/dev/graphics/fb0"));
    ASSERT_EQ(mem.size(), cfg.fb.smem_len);
    EXPECT_EQ(mem.find_first_not_of('\0'), std::string::npos);
    // The single put is open_fb's own.
    EXPECT_TRUE(sim::fb_puts().size() == 1u) << "clearing requests no refresh";
}

// With nothing mapped, clearing is not an error.
TEST_F(Framebuffer, ClearTextWithoutAFramebufferDoesNothing) {
    fb_mem = nullptr;
    EXPECT_EQ(clear_text(), 0);
}

// One way for open_fb to fail: ioctl requests the simulated device refuses, no device at all, or a
// refused mapping; stderr_text is the exact report, not compared when the device is absent.
struct RefusalCase {
    const char* name;
    std::vector<sim::FbConfig::Failure> failures;
    bool absent, fail_mmap;
    const char* stderr_text;
};

// Runs open_fb with standard error on a file opened write-only, as a boot service's
// output is (glibc's perror then fails to reopen it "w+" and sets EINVAL); returns
// what reached the file.
std::string open_fb_with_write_only_stderr(int* result) {
    char path[] = "/tmp/emmc-unit-stderr.XXXXXX";
    int made = mkstemp(path);
    if (made < 0) return "mkstemp failed";
    ::close(made);
    // Flush first so text already buffered goes to the real standard error, not into the file.
    fflush(stderr);
    // The original descriptor is kept so it can be put back after the call.
    int saved = dup(STDERR_FILENO);
    // freopen, not dup2: it also forgets the stream's orientation, which glibc's
    // perror checks before it reopens the descriptor.
    if (freopen(path, "w", stderr) == nullptr) return "freopen failed";
    *result = open_fb();
    fflush(stderr);
    // Flush what open_fb wrote into the file before descriptor 2 points back at the saved one.
    dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Keep stderr unbuffered for the rest of the run, so later reports are not held back.
    setvbuf(stderr, nullptr, _IONBF, 0);
    // Read before unlinking, since the path is the only way back to the file.
    std::string text = sim::read_file(path);
    ::unlink(path);
    return text;
}

// The text after ": " on each line.
std::vector<std::string> causes(const std::string& err) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < err.size()) {
        size_t nl = err.find('\n', start);
        // A last line without a newline still counts; a trailing newline adds no empty entry,
        // because the loop ends once start reaches the size.
        if (nl == std::string::npos) nl = err.size();
        std::string line = err.substr(start, nl - start);
        size_t colon = line.find(": ");
        // Lines without ": " are kept whole. Example: "a: x\nb: y\n" gives {"x", "y"}.
        found.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        start = nl + 1;
    }
    return found;
}

TEST_F(Framebuffer, EachRefusalIsReportedAndLeavesTheScreenUnmapped) {
    const RefusalCase cases[] = {
        {"no device",
         {},
         true,
         false,
         "failed to get fb0 info: Inappropriate ioctl for device\n"
         "failed to put fb0 info: Inappropriate ioctl for device\n"},
        {"first get",
         {{FBIOGET_VSCREENINFO, 1}},
         false,
         false,
         "failed to get fb0 info: Input/output error\n"
         "failed to put fb0 info: Input/output error\n"},
        {"put",
         {{FBIOPUT_VSCREENINFO, 0}},
         false,
         false,
         "failed to put fb0 info: Input/output error\n"
         "failed to put fb0 info: Input/output error\n"},
        {"second get",
         {{FBIOGET_VSCREENINFO, 2}},
         false,
         false,
         "failed to get fb0 info: Input/output error\n"
         "failed to put fb0 info: Input/output error\n"},
        {"fixed info",
         {{FBIOGET_FSCREENINFO, 0}},
         false,
         false,
         "failed to get fb0 info: Input/output error\n"},
        {"mapping", {}, false, true, "failed to mmap framebuffer: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.fb.present = !c.absent;
        cfg.fb.failures = c.failures;
        // Faults are cleared each case so the mmap fault of the last case cannot leak into a later
        // one.
        cfg.faults.clear();
        if (c.fail_mmap) cfg.faults.push_back(fault(sim::Op::mmap, sim::Node::fb));
        boot();
        // A non-null value that open_fb must reset to nullptr on every failure path.
        fb_mem = reinterpret_cast<unsigned char*>(16);  // a stale mapping must not survive
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int r = open_fb();
        fflush(stdout);
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(fb_mem, nullptr);
        EXPECT_EQ(out, "") << "no geometry without a screen";
        if (c.absent) {
            // The seam's error for a call on no descriptor differs by binding; the texts do not.
            EXPECT_EQ(err.rfind("failed to get fb0 info: ", 0), 0u) << err;
            EXPECT_NE(err.find("\nfailed to put fb0 info: "), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        } else {
            EXPECT_EQ(err, c.stderr_text);
        }
        // Unmapped, a glyph write reports -1, but the banner call still returns 0 and must not
        // request a refresh.
        EXPECT_EQ(write_assiic(0, 0, 7, 'A'), -1);
        size_t puts = sim::fb_puts().size();
        EXPECT_EQ(write_assiic_test(7, banner_test), 0);
        EXPECT_EQ(sim::fb_puts().size(), puts) << "no refresh while unmapped";

        // The same refusal with a write-only standard error: every line still names
        // the cause of the failed call, not the first line's own trouble.
        boot();
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        std::string wo_err = open_fb_with_write_only_stderr(&r);
        fflush(stdout);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1);
        if (c.absent) {
            // Both lines must carry the same cause, and the same causes as the first attempt: the
            // second line must not report errno from perror's own failed reopen.
            std::vector<std::string> why = causes(wo_err);
            ASSERT_EQ(why.size(), 2u) << wo_err;
            EXPECT_EQ(why[0], why[1]) << wo_err;
            EXPECT_EQ(causes(err), why) << wo_err;
        } else {
            EXPECT_EQ(wo_err, c.stderr_text);
        }
    }
}

}  // namespace
