// A driver may report a geometry its memory cannot hold: nothing may be written
// outside the mapped memory, and everything inside is still drawn.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "display_fixture.h"

namespace {

// Pixel memory of `len` bytes ending exactly at an inaccessible page (a write past
// the end faults), with canary bytes in front of it up to another inaccessible page.
class GuardedMemory {
public:
    static constexpr unsigned char CANARY = 0xC5;

    explicit GuardedMemory(uint32_t len) : len_(len) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t body = (len + page - 1) / page * page + page;  // at least a page of canaries
        total_ = body + 2 * page;
        base_ = static_cast<unsigned char*>(
            mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_, page, PROT_NONE);
        mprotect(base_ + page + body, page, PROT_NONE);
        front_ = base_ + page;
        front_len_ = body - len;
        memset(front_, CANARY, body);
    }
    ~GuardedMemory() { munmap(base_, total_); }
    unsigned char* mem() const { return front_ + front_len_; }
    bool canaries_intact() const {
        for (size_t i = 0; i < front_len_; ++i) {
            if (front_[i] != CANARY) return false;
        }
        return true;
    }

private:
    uint32_t len_;
    size_t total_ = 0, front_len_ = 0;
    unsigned char *base_ = nullptr, *front_ = nullptr;
};

struct Lie {
    const char* name;
    uint32_t xres, yres, bpp, line_length, smem_len;
};

class Bounds : public DisplayTest {};

TEST_F(Bounds, GeometryLargerThanMemoryWritesOnlyInsideIt) {
    const Lie lies[] = {
        {"memory for 10 rows", 720, 1440, 32, 2880, 2880 * 10 + 5},
        {"memory not a whole pixel", 720, 1440, 32, 2880, 2880 * 700 + 2},
        {"rows far apart", 720, 1440, 32, 0x10000000, 5000},
        {"rows wrap 32 bits", 720, 1440, 32, 0x80000001u, 4096},
        {"huge pixels", 720, 1440, 248, 720 * 31, 100000},
        {"24 bits, short of the banner", 720, 1440, 24, 2160, 2160 * 700},
        {"one byte", 720, 1440, 32, 2880, 1},
        {"no bytes", 4096, 4096, 32, 16384, 0},
    };
    boot();  // refresh requests go to a real (simulated) panel
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.name);
        GuardedMemory guarded(lie.smem_len);
        fb_mem = guarded.mem();
        vinfo = {};
        vinfo.xres = vinfo.xres_virtual = lie.xres;
        vinfo.yres = vinfo.yres_virtual = lie.yres;
        vinfo.bits_per_pixel = lie.bpp;
        finfo = {};
        finfo.line_length = lie.line_length;
        finfo.smem_len = lie.smem_len;
        text_cols = lie.xres >> 5;
        text_rows = lie.yres >> 5;

        memset(fb_mem, 0x11, lie.smem_len);
        ::testing::internal::CaptureStderr();
        clear_text();
        for (uint32_t row = 0; row < text_rows; ++row) {
            print_text(static_cast<int>(row), 0, 7,
                       "eMMC Test v0.1 P/E cycle=5/5 WWWWWWWWWWWWWW\n");
        }
        write_assiic_test(7, banner_test);
        write_assiic_test(2, banner_pass);
        ::testing::internal::GetCapturedStderr();  // the panel refuses this geometry: fine
        EXPECT_TRUE(guarded.canaries_intact());

        // Inside, the first cell still shows its glyph where its pixels fit.
        uint32_t bytes = lie.bpp / 8;
        for (uint32_t i = 0; i < 32; ++i) {
            for (uint32_t j = 0; j < 32; ++j) {
                uint64_t at = uint64_t{i} * lie.line_length + uint64_t{j} * bytes;
                if (at + 3 > lie.smem_len) continue;
                ASSERT_EQ(fb_mem[at], glyph_bit('e', int(i), int(j)) ? 0xFF : 0) << i << "," << j;
            }
        }
        fb_mem = nullptr;
    }
}

TEST_F(Bounds, WholeRunOnAPanelWithTooLittleMemoryCompletes) {
    cfg.fb.smem_len = 4096 + 100;  // the mapping ends a page later; beyond that, nothing
    ::testing::internal::CaptureStderr();
    Run r = run();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("fb total mem is 4196\n"), std::string::npos) << r.out;
    std::string mem = sim::read_file(sim::host_path("/dev/graphics/fb0"));
    EXPECT_EQ(mem.size(), 4196u);
}

}  // namespace
