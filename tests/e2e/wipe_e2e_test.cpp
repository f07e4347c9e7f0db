/*
 * Tests how emmc-sim erases userdata after a read run fails verification, and checks its device
 * options. A write run first fills the sandbox partition with 0xA5, and a corrupted byte then
 * makes the read run fail. The erase first tries BLKSECDISCARD and, depending on the device
 * options, falls back to BLKDISCARD or BLKZEROOUT. Each test checks the end of the log or console,
 * the erase summary on standard error, and the partition bytes left behind.
 */
#include <string>
#include <vector>

#include "sim_runner.h"

namespace {

class WipeSim : public SimTest {
protected:
    std::string userdata() const {
        // Reads the sandbox's userdata image, whose bytes show whether the erase happened.
        return slurp(sandbox() + "/dev/block/platform/bootdevice/by-name/userdata");
    }
};

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// The range 0 to 100000 is hex for the 1M partition the tests create.
constexpr char ANNOUNCE[] =
    "Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 to 100000 ...\n";

TEST_F(WipeSim, FailedReadRunErasesThePartitionItWasGiven) {
    // Sets the partition to 1M, so 0x100000 bytes of 0xA5.
    SimRun w = sim({"--request", "1", "--size", "1M"});
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(userdata(), std::string(0x100000, '\xA5'));

    struct Case {
        std::vector<std::string> device;
        std::string lines;   // after the failed pass
        std::string erases;  // in the summary
    } cases[] = {
        {{},
         std::string(ANNOUNCE) + "  Done\n",
         "Erase requests: BLKSECDISCARD userdata 0x0+0x100000 done."},
        {{"--secure-discard", "no", "--discard-zeroes", "1"},
         std::string(ANNOUNCE) + "  Failed\n  Trying BLKDISCARD...  Done\n",
         "Erase requests: BLKSECDISCARD userdata 0x0+0x100000 failed (Operation not supported), "
         "BLKDISCARDZEROES 1, BLKDISCARD userdata 0x0+0x100000 done."},
        {{"--secure-discard", "no", "--discard-zeroes", "fail"},
         std::string(ANNOUNCE) + "  Failed\n  Trying BLKZEROOUT...  Done\n",
         "BLKDISCARDZEROES failed (Inappropriate ioctl for device), BLKZEROOUT userdata "
         "0x0+0x100000 done."},
    };
    for (const Case& c : cases) {
        // Put the pattern back and ask for a read run that meets a bad byte.
        SimRun again = sim({"--request", "1"});
        ASSERT_EQ(again.status, 0) << again.err;
        std::vector<std::string> args = {"--request", "2", "--corrupt", "0x80001"};
        args.insert(args.end(), c.device.begin(), c.device.end());
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 255) << r.err;
        std::string tail = " Read-verify: base 80000, offse 1 (5a) Failed\n" + c.lines;
        std::string log = this->log();
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
        // A failed read leaves the request pending at 2 rather than clearing it.
        EXPECT_TRUE(has(r.err, "request byte 2 -> 2 (still pending)")) << r.err;
        EXPECT_TRUE(has(r.err, c.erases)) << r.err;
        // Whichever erase path succeeded, every byte must end up zero.
        EXPECT_EQ(userdata(), std::string(0x100000, '\0'));
    }
}

TEST_F(WipeSim, ConsoleShowsTheFallbackOnOneLine) {
    // Because the sandbox is unmounted, messages go to standard output. Secure discard is
    // unsupported and zero-out fails, so every erase attempt fails.
    SimRun r = sim({"--size", "1M", "--mounts", "unmounted", "--corrupt", "0", "--secure-discard",
                    "no", "--zeroout", "fail", "--no-summary"});
    EXPECT_EQ(r.status, 255);
    std::string tail = std::string(" Read-verify: base 0, offse 0 (5a) Failed\n") + ANNOUNCE +
                       "  Failed\n  Trying BLKZEROOUT...  Failed\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // Nothing could erase it: the pattern of the failed cycle stays.
    EXPECT_EQ(userdata(), std::string(0x100000, '\xA5'));
}

TEST_F(WipeSim, DeviceOptionsAreCheckedAndDocumented) {
    for (const auto& [opt, value] :
         std::vector<std::pair<std::string, std::string>>{{"--secure-discard", "maybe"},
                                                          {"--discard", "1"},
                                                          {"--discard-zeroes", "2"},
                                                          {"--zeroout", "no"}}) {
        SimRun r = sim({opt, value});
        EXPECT_EQ(r.status, 2) << opt;
        // Each rejected value is quoted after its option name.
        EXPECT_EQ(r.err.rfind("emmc-sim: " + opt + ": '" + value + "' is not ", 0), 0u) << r.err;
    }
    // Help is asked for without a sandbox and must exit 0.
    SimRun help = sim({"--help"}, false);
    EXPECT_EQ(help.status, 0);
    // The trailing space in "--discard " stops it from matching merely because --discard-zeroes is
    // present.
    for (const char* opt : {"--secure-discard", "--discard ", "--discard-zeroes", "--zeroout"}) {
        EXPECT_TRUE(has(help.out, opt)) << opt;
    }
}

}  // namespace
