/*
 * Tests the userdata wipe against the simulated block device. Each case sets the device config,
 * boots, runs wipe_userdata through the wipe helper, then checks the status, the text written to
 * the log file or console, the erase requests the device received, the partition contents and that
 * userdata descriptors were closed. Within a case the calls must come in order: boot or
 * boot_tested first, then wipe, then requests and expect_userdata_closed, which read the
 * simulator's records of that run. The last tests drive the whole program through run or
 * run_booted and check only the tail of its log.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exercise.h"
#include "phone_fixture.h"

namespace {

// Announcement for a 0x101000-byte userdata, the length every erase request is checked against;
// the end of the range is printed in hexadecimal, so 0x101000 appears as 101000.
constexpr char ANNOUNCE[] =
    "Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 to 101000 ...\n";

class Wipe : public PhoneTest {
protected:
    struct Result {
        int status;
        std::string text;  // what the wipe wrote to its channel
    };

    // Boots the phone with userdata full of 0xA5 (a tested partition).
    void boot_tested() {
        boot();
        int fd = ::open(sim::host_path(USERDATA_DEVICE).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Fills the whole partition, so a successful erase shows as all 0x00 and a failed one
        // leaves all 0xA5.
        std::string fill(*cfg.userdata_size, '\xA5');
        ASSERT_EQ(::write(fd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        ::close(fd);
    }

    // Runs the wipe alone, through the log file or on the console.
    Result wipe(bool to_log) {
        // Log contents before this run, so only what the wipe itself adds is compared.
        std::string before = log_file();
        // Flushes earlier buffered output so it is not captured as the wipe's.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        if (to_log) {
            open_log();
            EXPECT_EQ(log_on, 1);
        }
        int status = wipe_userdata();
        fflush(stdout);
        std::string out = ::testing::internal::GetCapturedStdout();
        close_log();
        // On the console path the captured stdout is the result; on the log path that capture is
        // discarded and the file's new text is returned instead.
        if (!to_log) return {status, out};
        std::string log = log_file();
        const std::string header = "\n--- open kest_emmc_test_log file ok! ---\n\n";
        // open_log appends this header first, so the wipe's text starts right after it; a mismatch
        // is reported, but the slice is still returned.
        EXPECT_EQ(log.substr(0, before.size() + header.size()), before + header);
        return {status, log.substr(before.size() + header.size())};
    }

    // The erase requests that reached the device, as "NAME result" words.
    static std::vector<std::string> requests() {
        std::vector<std::string> words;
        for (const sim::BlockRequest& r : sim::block_requests()) {
            std::string w = sim::block_request_name(r.request);
            // For the discard-zeroes query the recorded length holds its answer, 0 or 1, not a
            // byte count; every other request is an erase that must cover userdata from 0 for
            // 0x101000 bytes.
            if (r.request == BLKDISCARDZEROES) {
                w += r.result == 0 ? " " + std::to_string(r.length) : " failed";
            } else {
                EXPECT_TRUE(r.userdata);
                EXPECT_EQ(r.start, 0u) << w;
                EXPECT_EQ(r.length, 0x101000u) << w;
                w += r.result == 0 ? " done" : " failed";
            }
            words.push_back(w);
        }
        return words;
    }

    // Every descriptor the wipe opened on userdata was closed again.
    static void expect_userdata_closed() {
        // Only successful opens are counted, so a failed open needs no close; equal counts mean no
        // descriptor was left open.
        int open = 0, closed = 0;
        for (const sim::Call& c : sim::calls()) {
            if (c.node != sim::Node::userdata) continue;
            if (c.op == sim::Op::open && c.result >= 0) ++open;
            if (c.op == sim::Op::close) ++closed;
        }
        EXPECT_EQ(open, closed);
    }
};

TEST_F(Wipe, EachDeviceGetsTheStrongestEraseItOffersWithItsLines) {
    using DZ = sim::DiscardZeroes;
    struct Case {
        const char* what;
        // In order: secure discard succeeds, discard succeeds, the discard-zeroes answer, zero-out
        // succeeds.
        sim::BlockConfig block;
        std::string lines;  // after the announcement
        std::vector<std::string> requests;
        bool erased;
    } cases[] = {
        {"secure discard works",
         {true, true, DZ::zero, true},
         "  Done\n",
         {"BLKSECDISCARD done"},
         true},
        {"discard reads back as zeroes",
         {false, true, DZ::one, true},
         "  Failed\n  Trying BLKDISCARD...  Done\n",
         {"BLKSECDISCARD failed", "BLKDISCARDZEROES 1", "BLKDISCARD done"},
         true},
        {"discard leaves garbage",
         {false, true, DZ::zero, true},
         "  Failed\n  Trying BLKZEROOUT...  Done\n",
         {"BLKSECDISCARD failed", "BLKDISCARDZEROES 0", "BLKZEROOUT done"},
         true},
        {"discard-zeroes query fails",
         {false, true, DZ::fail, true},
         "  Failed\n  Trying BLKZEROOUT...  Done\n",
         {"BLKSECDISCARD failed", "BLKDISCARDZEROES failed", "BLKZEROOUT done"},
         true},
        {"discard refused after all",
         {false, false, DZ::one, true},
         "  Failed\n  Trying BLKDISCARD...  Failed\n",
         {"BLKSECDISCARD failed", "BLKDISCARDZEROES 1", "BLKDISCARD failed"},
         false},
        {"zero-out fails",
         {false, true, DZ::zero, false},
         "  Failed\n  Trying BLKZEROOUT...  Failed\n",
         {"BLKSECDISCARD failed", "BLKDISCARDZEROES 0", "BLKZEROOUT failed"},
         false},
    };
    // The cases trace the chain: BLKSECDISCARD first; if it fails, an answer of 1 to
    // BLKDISCARDZEROES picks BLKDISCARD, while 0 or a failed query picks BLKZEROOUT; there is no
    // fallback after that.
    for (const Case& c : cases) {
        // The lines without a newline continue the same line in the file and on the console.
        for (bool to_log : {true, false}) {
            std::string what = std::string(c.what) + (to_log ? ", log file" : ", console");
            cfg.block = c.block;
            boot_tested();
            Result r = wipe(to_log);
            // The status is -1 even when an erase succeeds, so only the text and the device
            // contents tell the cases apart.
            EXPECT_EQ(r.status, -1) << what;
            EXPECT_EQ(r.text, ANNOUNCE + c.lines) << what;
            EXPECT_EQ(requests(), c.requests) << what;
            EXPECT_EQ(sim::describe_userdata(), c.erased ? "all 0x00" : "all 0xA5") << what;
            expect_userdata_closed();
        }
    }
}

TEST_F(Wipe, AnnouncementShowsStartAndLengthInHexadecimal) {
    // Lengths past 32 bits (sparse images: the secure discard only punches a hole).
    for (uint64_t size : {0x100000200ull, 0x40000000000ull}) {
        cfg.userdata_size = size;
        // Uses boot, not boot_tested, so these huge sizes are never filled; 0x40000000000 must
        // print as 40000000000, which needs a 64-bit format.
        boot();
        Result r = wipe(true);
        char expected[160];
        snprintf(expected, sizeof(expected),
                 "Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 to "
                 "%llx ...\n  Done\n",
                 static_cast<unsigned long long>(size));
        EXPECT_EQ(r.text, expected);
    }
}

TEST_F(Wipe, OpenOrSizeFailureEndsTheWipeBeforeAnyErase) {
    // Fails only the BLKGETSIZE64 ioctl, so the open still succeeds and its descriptor must be
    // closed.
    sim::Fault size_query = fault(sim::Op::ioctl, sim::Node::userdata);
    size_query.request = BLKGETSIZE64;
    struct Case {
        const char* what;
        std::vector<sim::Fault> faults;
        uint64_t size;
        std::string text;
    } cases[] = {
        {"userdata does not open",
         {fault(sim::Op::open, sim::Node::userdata)},
         0x101000,
         "Failed to open /dev/block/platform/bootdevice/by-name/userdata\n"},
        {"size query fails", {size_query}, 0x101000, "Failed to get partition size\n"},
        {"size is zero", {}, 0, "Failed to get partition size\n"},
    };
    for (const Case& c : cases) {
        for (bool to_log : {true, false}) {
            cfg.faults = c.faults;
            // A zero size gets the same message as a failed size query.
            cfg.userdata_size = c.size;
            boot();
            Result r = wipe(to_log);
            EXPECT_EQ(r.status, -1) << c.what;
            EXPECT_EQ(r.text, c.text) << c.what;
            EXPECT_TRUE(sim::block_requests().empty()) << c.what;
            expect_userdata_closed();
        }
    }
}

// The whole program: a failed pass leaves an erased partition and the request pending.
TEST_F(Wipe, FailedRunErasesUserdataAndKeepsTheRequest) {
    // Corrupts the read of userdata at 0x80000 + 0x123 to 0x3c, so a read-verify pass fails and
    // the program goes on to the wipe.
    sim::Fault corrupt = fault(sim::Op::read, sim::Node::userdata, 0x80000 + 0x123, 3);
    corrupt.effect = sim::Effect::corrupt;
    corrupt.value = 0x3c;
    cfg.faults = {corrupt};
    // With secure discard off and the default discard-zeroes answer, the wipe ends in BLKZEROOUT,
    // as the expected tail shows.
    cfg.block.secure_discard = false;
    Run r = run();
    EXPECT_EQ(r.status, -1);
    // Compared byte for byte with the program's output, spelling included.
    std::string failed_pass = " Read-verify: base 80000, offse 123 (3c) Failed\n";
    std::string tail = failed_pass + ANNOUNCE + "  Failed\n  Trying BLKZEROOUT...  Done\n";
    ASSERT_GE(r.log.size(), tail.size());
    EXPECT_EQ(r.log.substr(r.log.size() - tail.size()), tail) << r.log;
    EXPECT_EQ(sim::describe_userdata(), "all 0x00");
    // The stored request is still 3 after the failed run.
    EXPECT_EQ(sim::read_request(), 3);
}

TEST_F(Wipe, SizingFailureStillEndsInTheWipe) {
    // Only the first size query fails: the wipe's own one succeeds.
    sim::Fault size_query = fault(sim::Op::ioctl, sim::Node::userdata, -1, 1);
    size_query.request = BLKGETSIZE64;
    cfg.faults = {size_query};
    // Starts with request 1 stored, which must be unchanged afterwards.
    cfg.request = 1;
    boot_tested();
    Run r = run_booted();
    EXPECT_EQ(r.status, -1);
    std::string tail = std::string("Failed to get partition size\n") + ANNOUNCE + "  Done\n";
    ASSERT_GE(r.log.size(), tail.size());
    EXPECT_EQ(r.log.substr(r.log.size() - tail.size()), tail) << r.log;
    // Once sizing has failed, the run must not print the "before current times" text.
    EXPECT_EQ(r.log.find("before current times"), std::string::npos);
    EXPECT_EQ(sim::describe_userdata(), "all 0x00");
    EXPECT_EQ(sim::read_request(), 1);
}

TEST_F(Wipe, CompleteRunErasesNothing) {
    // With no faults the run passes, so the wipe is never announced and userdata keeps the 0x7F
    // the run left there.
    Run r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.log.find("BLKSECDISCARD"), std::string::npos);
    EXPECT_TRUE(sim::block_requests().empty());
    EXPECT_EQ(sim::describe_userdata(), "all 0x7F");
}

}  // namespace
