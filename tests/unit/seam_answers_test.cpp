// The simulated phone answers the seam as the kernel does: the table the kernel
// tier compares on loop devices, held here to the kernel's recorded answers so
// that a machine without root or loop devices catches a regression too.
#include <linux/fs.h>

#include "../kernel/seam_table.h"
#include "phone_fixture.h"

namespace {

class Expect : public seam_table::Sink {
public:
    void row(const std::string& name, const std::string& answer, const char* kernel) override {
        EXPECT_EQ(answer, kernel) << name;
    }
    void differs(const std::string& name, const std::string& answer, const char*, const char* sim,
                 const char* why) override {
        EXPECT_EQ(answer, sim) << name << " (differs from the kernel on purpose: " << why << ")";
    }
};

class SeamAnswers : public PhoneTest {
protected:
    void SetUp() override {
        PhoneTest::SetUp();
        cfg.userdata_size = seam_table::USERDATA_SIZE;
        cfg.fb.present = false;
        cfg.block.secure_discard = false;  // as the loop devices the table was taken on
    }
};

TEST_F(SeamAnswers, EveryRowOfTheTableAsTheKernelAnswers) {
    boot();
    Expect expect;
    seam_table::run(expect);
}

// What no loop device can show: a partition without discard. BLKDISCARD and
// BLKSECDISCARD are refused before their range is looked at, as kernels from 5.19
// do (older ones send a secure discard down the discard path, which checks the
// range first); a partition with secure discard checks the range.
TEST_F(SeamAnswers, UnsupportedErasesAndTheRangeChecks) {
    cfg.block.discard = false;
    cfg.block.secure_discard = false;
    boot();
    int fd = os::open(seam_table::USERDATA, O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        unsigned long request;
        uint64_t start, length;
        int err;
    };
    const Case cases[] = {
        {BLKDISCARD, 0, 4096, EOPNOTSUPP},     {BLKDISCARD, 100, 512, EOPNOTSUPP},
        {BLKDISCARD, 512, 0, EOPNOTSUPP},      {BLKSECDISCARD, 0, 4096, EOPNOTSUPP},
        {BLKSECDISCARD, 100, 512, EOPNOTSUPP}, {BLKSECDISCARD, 512, 0, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        uint64_t range[2] = {c.start, c.length};
        errno = 0;
        EXPECT_EQ(os::ioctl(fd, c.request, range), -1) << c.request << " " << c.start;
        EXPECT_EQ(errno, c.err) << sim::block_request_name(c.request) << " " << c.start << "+"
                                << c.length;
    }
    os::close(fd);
}

}  // namespace
