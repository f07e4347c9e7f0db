// The address check in process on the simulated phone: what it leaves on the screen, and the
// simulated partition it relies on (an exclusive open, erases through a fake part's cells).
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "display.h"
#include "os.h"
#include "phone_fixture.h"

namespace {

class AddressCheckUnit : public PhoneTest {
protected:
    int check() {
        std::string bytes = "--erase-userdata=" + std::to_string(*cfg.userdata_size);
        std::string name = "emmc_pe_test", flag = "--address-check";
        char* argv[] = {name.data(), flag.data(), bytes.data(), nullptr};
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        int status = pe_test_cli(3, argv);
        fflush(stdout);
        out = ::testing::internal::GetCapturedStdout();
        close_log();
        return status;
    }
    std::string out;
};

}  // namespace

TEST_F(AddressCheckUnit, TheScreenShowsOnlyTheProgressRowAndEndsAsItWas) {
    boot();
    // Whatever the panel showed before: the check clears nothing and draws no banner.
    std::string fb = sim::host_path("/dev/graphics/fb0");
    std::string before(sim::read_file(fb).size(), '\x11');
    std::ofstream(fb, std::ios::binary | std::ios::in) << before;
    EXPECT_EQ(check(), 0) << out;
    std::string after = sim::read_file(fb);
    ASSERT_EQ(after.size(), before.size());
    const size_t line = finfo.line_length;
    const size_t row_lo = PROGRESS_ROW * 32 * line, row_hi = row_lo + 32 * line;
    EXPECT_EQ(after.substr(0, row_lo), before.substr(0, row_lo));
    EXPECT_EQ(after.substr(row_hi), before.substr(row_hi));
    // The progress row was drawn (a refresh request each time) and blanked: black cells where
    // it stood, nothing lit.
    EXPECT_GT(sim::fb_puts().size(), 2u);
    size_t black = 0, lit = 0;
    for (size_t i = row_lo; i < row_hi; ++i) {
        black += after[i] == '\0';
        lit += after[i] != '\0' && after[i] != '\x11';
    }
    EXPECT_GT(black, 0u);
    EXPECT_EQ(lit, 0u);
}

TEST_F(AddressCheckUnit, AnExclusiveOpenMeetsAMountOrAnotherClaim) {
    boot();
    int held = os::open(USERDATA_DEVICE, O_RDWR | O_EXCL);
    ASSERT_GE(held, 0);
    errno = 0;
    EXPECT_EQ(os::open(USERDATA_DEVICE, O_RDONLY | O_EXCL), -1);
    EXPECT_EQ(errno, EBUSY);
    int shared = os::open(USERDATA_DEVICE, O_RDONLY);  // a plain open is no claim
    EXPECT_GE(shared, 0);
    os::close(shared);
    os::close(held);
    int again = os::open(USERDATA_DEVICE, O_RDONLY | O_EXCL);
    EXPECT_GE(again, 0);
    os::close(again);

    struct Case {
        const char* table;
        bool busy;
    } cases[] = {
        {"/dev/block/by-name/userdata /data ext4 rw 0 0\n", true},
        {"rootfs / rootfs ro 0 0\n/dev/block/platform/bootdevice/by-name/userdata /data f2fs rw 0 "
         "0\n",
         true},
        {"/dev/block/by-name/userdata_a /data ext4 rw 0 0\n", false},
        {"/dev/block/dm-3 /mnt/userdata ext4 rw 0 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        cfg.mounts = sim::Mounts::text;
        cfg.mounts_text = c.table;
        boot();
        errno = 0;
        int fd = os::open(USERDATA_DEVICE, O_RDWR | O_EXCL);
        EXPECT_EQ(fd >= 0, !c.busy);
        if (c.busy) {
            EXPECT_EQ(errno, EBUSY);
        }
        if (fd >= 0) os::close(fd);
        fd = os::open(USERDATA_DEVICE, O_RDWR);
        EXPECT_GE(fd, 0);
        os::close(fd);
    }
}

TEST_F(AddressCheckUnit, ErasesOnAFakePartReachTheCellsBehindTheirRange) {
    cfg.userdata_size = 1 << 20;
    cfg.part.wrap_at = 256 << 10;
    boot();
    int fd = os::open(USERDATA_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> ones(4096, 0x5a), back(4096);
    // Address 0x40000 is cell 0, as are 0x80000 and 0xc0000.
    ASSERT_EQ(os::lseek64(fd, 0x40000, SEEK_SET), 0x40000);
    ASSERT_EQ(os::write(fd, ones.data(), ones.size()), 4096);
    ASSERT_EQ(os::lseek64(fd, 0xc0000, SEEK_SET), 0xc0000);
    ASSERT_EQ(os::read(fd, back.data(), back.size()), 4096);
    EXPECT_EQ(back, ones);
    // The size the kernel reports stays the size the part claims.
    uint64_t size = 0;
    ASSERT_EQ(os::ioctl(fd, BLKGETSIZE64, &size), 0);
    EXPECT_EQ(size, 1u << 20);
    for (unsigned long request : {BLKZEROOUT, BLKDISCARD}) {
        SCOPED_TRACE(request);
        ASSERT_EQ(os::lseek64(fd, 0x40000, SEEK_SET), 0x40000);
        ASSERT_EQ(os::write(fd, ones.data(), ones.size()), 4096);
        uint64_t range[2] = {0x80000, 0x1000};
        ASSERT_EQ(os::ioctl(fd, request, range), 0);
        ASSERT_EQ(os::lseek64(fd, 0, SEEK_SET), 0);
        ASSERT_EQ(os::read(fd, back.data(), back.size()), 4096);
        EXPECT_EQ(back, std::vector<unsigned char>(4096, 0));
    }
    // A write that crosses the wrap goes on at cell 0.
    ASSERT_EQ(os::lseek64(fd, 0x40000 - 2048, SEEK_SET), 0x40000 - 2048);
    ASSERT_EQ(os::write(fd, ones.data(), ones.size()), 4096);
    ASSERT_EQ(os::lseek64(fd, 0x400, SEEK_SET), 0x400);
    ASSERT_EQ(os::read(fd, back.data(), 1024), 1024);
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 1024),
              std::vector<unsigned char>(1024, 0x5a));
    EXPECT_EQ(os::lseek64(fd, 0, SEEK_CUR), 0x800);
    os::close(fd);
}
