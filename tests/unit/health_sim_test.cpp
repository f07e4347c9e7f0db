// The simulated MMC ioctl checks each command record as the kernel would.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <linux/mmc/ioctl.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "health_fixture.h"
#include "os.h"

namespace {

class MmcKernelChecks : public HealthTest {};

// Each case boots a new phone whose chip has mid 0x88, applies one change to a well-formed
// single-block read, and sends it through the simulated ioctl. It then expects the errno in err,
// and for a refusal an untouched buffer. The trace must still hold exactly one record carrying
// that result and the sent opcode.
TEST_F(MmcKernelChecks, MalformedRecordsAreRefusedBeforeTheChip) {
    // Static so the capture-less lambda below can take its address; the simulated chip's answer
    // lands here, and zeroing it before every case keeps a previous answer from passing as a new
    // one.
    static unsigned char buf[512];
    // The baseline record moves one 512-byte block into buf; every case changes only one or two of
    // its fields.
    auto read_cmd = [] {
        mmc_ioc_cmd c{};
        c.opcode = 56;
        c.arg = 0x110005F1;
        c.flags = 0xB5;
        c.blksz = 512;
        c.blocks = 1;
        c.data_ptr = reinterpret_cast<uintptr_t>(buf);
        return c;
    };
    struct Case {
        const char* what;
        std::function<void(mmc_ioc_cmd&)> change;
        int err;
    } cases[] = {
        {"well-formed read", [](mmc_ioc_cmd&) {}, 0},
        {"no block size", [](mmc_ioc_cmd& c) { c.blksz = 0; }, EINVAL},
        {"two blocks", [](mmc_ioc_cmd& c) { c.blocks = 2; }, EINVAL},
        {"block size 4096", [](mmc_ioc_cmd& c) { c.blksz = 4096; }, EINVAL},
        {"no data pointer", [](mmc_ioc_cmd& c) { c.data_ptr = 0; }, EINVAL},
        {"read sent as a write", [](mmc_ioc_cmd& c) { c.write_flag = 1; }, EINVAL},
        {"application command", [](mmc_ioc_cmd& c) { c.is_acmd = 1; }, EINVAL},
        {"data opcode without data flags", [](mmc_ioc_cmd& c) { c.flags = 0x15; }, EINVAL},
        {"switch carrying data",
         [](mmc_ioc_cmd& c) {
             // Opcode and flags change together, so this record differs from the data-opcode case
             // above in its opcode and not only in its flags.
             c.opcode = 6;
             c.flags = 0x1D;
         },
         EINVAL},
        {"block write without the write flag",
         [](mmc_ioc_cmd& c) {
             c.opcode = 24;
             c.flags = 0x3D;
         },
         EINVAL},
    };
    for (const Case& c : cases) {
        // Resetting the MMC settings and rebooting per case starts each one with an empty trace,
        // which the size check of 1 below relies on.
        cfg.mmc = {};
        cfg.mmc.mid = 0x88;
        boot();
        int fd = os::open(EMMC_DEVICE, O_RDWR);
        ASSERT_GE(fd, 0);
        mmc_ioc_cmd cmd = read_cmd();
        c.change(cmd);
        memset(buf, 0, sizeof(buf));
        errno = 0;
        int r = os::ioctl(fd, MMC_IOC_CMD, &cmd);
        // errno is copied before close, which could overwrite it; clearing it first lets a
        // successful call leave 0 here.
        int err = errno;
        os::close(fd);
        EXPECT_EQ(r, c.err == 0 ? 0 : -1) << c.what;
        if (c.err != 0) {
            EXPECT_EQ(err, c.err) << c.what;
            // Byte 0x56 stays 0 only if no chip answer was copied in; the well-formed read finds
            // the configured 0x88 there.
            EXPECT_EQ(buf[0x56], 0) << c.what << ": the chip answered";
        } else {
            EXPECT_EQ(buf[0x56], 0x88) << c.what;
        }
        // Refused records are traced too, with their errno as result and their changed opcode,
        // e.g. 6 for the switch case.
        ASSERT_EQ(sim::mmc_trace().size(), 1u) << c.what;
        EXPECT_EQ(sim::mmc_trace()[0].result, c.err) << c.what;
        EXPECT_EQ(sim::mmc_trace()[0].opcode, cmd.opcode) << c.what;
    }
}

// A block-device request such as BLKGETSIZE64 gets ENOTTY and adds nothing to the MMC trace.
TEST_F(MmcKernelChecks, OtherRequestsAreNotMmcCommands) {
    boot();
    int fd = os::open(EMMC_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    EXPECT_EQ(os::ioctl(fd, BLKGETSIZE64, &size), -1);
    EXPECT_EQ(errno, ENOTTY);
    os::close(fd);
    EXPECT_TRUE(sim::mmc_trace().empty());
}

// reject_at = 5 makes the fifth MMC command fail with EIO, and the expected trace ends there. Only
// written blocks show their bytes, as a prefix plus a zero run. For example, 19 shown bytes plus
// 493 zeros give blksz 512, and 5 plus 507 likewise.
TEST_F(MmcKernelChecks, TraceTextShowsEveryFieldAndTheWrittenBytes) {
    cfg.mmc.reject_at = 5;
    call(samsung_read_bb);
    EXPECT_EQ(sim::mmc_trace_text(),
              "1 CMD6 arg=0x45478849 flags=0x1d write=0 blksz=0 blocks=0 -> 0\n"
              "2 CMD24 arg=0x3bc15a7e flags=0x3d write=1 blksz=512 blocks=1 "
              "data=b9472d6e000000000000000000000000030002+493*00 -> 0\n"
              "3 CMD17 arg=0x3bc15a7e flags=0x35 write=0 blksz=512 blocks=1 -> 0\n"
              "4 CMD6 arg=0x031e1001 flags=0x49d write=1 blksz=0 blocks=0 -> 0\n"
              "5 CMD24 arg=0xc7810000 flags=0x3d write=1 blksz=512 blocks=1 "
              "data=534e493101+507*00 -> EIO\n");
}

}  // namespace
