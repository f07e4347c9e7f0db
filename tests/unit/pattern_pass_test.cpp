/*
 * Runs write_pattern_part and read_pattern_part directly on a booted simulated phone and checks
 * their console output and the seam calls they made; the Speed tests check show_speed's line and
 * elapsed_us without a phone. Each fixture test boots, sets cur_pattern, runs a pass through
 * pass(), then reads sim::calls() to see how the pass chunked, synced, closed, dropped cached
 * pages or read the clock. PhoneTest's default size, 0x101000, is two 0x80000 chunks and a 0x1000
 * tail, so offsets 0x80000 and 0x100000 fall on the second chunk and on the tail.
 */
#include <fcntl.h>

#include <regex>
#include <string>
#include <vector>

#include "exercise.h"
#include "phone_fixture.h"

namespace {

class PatternPass : public PhoneTest {
protected:
    // Runs one pass on the booted phone in console mode; returns its output.
    std::string pass(int (*fn)(uint64_t), uint64_t size, int expected) {
        ::testing::internal::CaptureStdout();
        int r = fn(size);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, expected) << out;
        return out;
    }
    const std::string path = "/dev/block/platform/bootdevice/by-name/userdata";
};

TEST_F(PatternPass, ShortLastChunkIsWrittenAndRead) {
    boot();
    cur_pattern = 0xA5;
    std::string w = pass(write_pattern_part, 0x101000, 0);
    // rfind from position 0 can only match at the start, so comparing with 0 checks that the
    // output begins with this text.
    EXPECT_EQ(
        w.rfind("Trying WRITE a5 to partition(size: 101000)...\n  Done\n----- Timestamp: ", 0), 0u)
        << w;
    // A write's arg is its length and an fsync's result is kept, so the pass must split 0x101000
    // into 0x80000, 0x80000 and 0x1000 and make three fsyncs that each return 0.
    std::vector<long long> writes, syncs;
    for (const sim::Call& c : sim::calls()) {
        if (c.op == sim::Op::write) writes.push_back(c.arg);
        if (c.op == sim::Op::fsync) syncs.push_back(c.result);
    }
    EXPECT_EQ(writes, (std::vector<long long>{0x80000, 0x80000, 0x1000}));
    EXPECT_EQ(syncs, (std::vector<long long>{0, 0, 0}));
    EXPECT_EQ(sim::describe_userdata(), "all 0xA5");
    std::string r = pass(read_pattern_part, 0x101000, 0);
    EXPECT_EQ(r.rfind("Trying READ a5 from partition(size: 101000)...\n  Done\n", 0), 0u) << r;
}

TEST_F(PatternPass, SizeZeroOpensReportsAndPasses) {
    boot();
    cur_pattern = 0xF0;
    // The elapsed time is the real clock's (slow under an emulator): only its form is fixed.
    auto untimed = [](const std::string& s) {
        return std::regex_replace(s, std::regex("Timestamp: [0-9]+s\\.[0-9]+ms"), "Timestamp: T");
    };
    // Even a size of 0 opens, prints Done and a speed line of 0MB/s.
    EXPECT_EQ(untimed(pass(write_pattern_part, 0, 0)),
              "Trying WRITE f0 to partition(size: 0)...\n  Done\n"
              "----- Timestamp: T ,Speed: 0MB/s-----\n");
    EXPECT_EQ(untimed(pass(read_pattern_part, 0, 0)),
              "Trying READ f0 from partition(size: 0)...\n  Done\n"
              "----- Timestamp: T ,Speed: 0MB/s-----\n");
}

TEST_F(PatternPass, FailuresReportTheirMessageAndClose) {
    // The fsync fault at 0x100000 is reported as a failed write of the 0x1000 tail, and the read
    // fault at 0x100fff lands in that same tail.
    struct Case {
        const char* what;
        int (*fn)(uint64_t);
        sim::Fault fault;
        std::string message;
    } cases[] = {
        {"write open", write_pattern_part, fault(sim::Op::open, sim::Node::userdata),
         "Failed to open " + path + "\n"},
        {"read open", read_pattern_part, fault(sim::Op::open, sim::Node::userdata),
         "Failed to open " + path + "\n"},
        {"write seek", write_pattern_part, fault(sim::Op::seek, sim::Node::userdata, 0x80000),
         " lseek ffffffffffffffff Failed\n"},
        {"read seek", read_pattern_part, fault(sim::Op::seek, sim::Node::userdata, 0x100000),
         " lseek ffffffffffffffff Failed\n"},
        {"write fails", write_pattern_part, fault(sim::Op::write, sim::Node::userdata, 0x80000),
         " write buffer size: 80000 Failed\n"},
        {"fsync fails", write_pattern_part, fault(sim::Op::fsync, sim::Node::userdata, 0x100000),
         " write buffer size: 1000 Failed\n"},
        {"read fails", read_pattern_part, fault(sim::Op::read, sim::Node::userdata, 0x100fff),
         " read buffer size: 1000 Failed\n"},
        {"mismatch", read_pattern_part, fault(sim::Op::read, sim::Node::userdata, 0x80000),
         " Read-verify: base 80000, offse 0 (5a) Failed\n"},
    };
    // The mismatch row: its read returns 0x5A bytes instead of failing, so verification reports it
    // at base 80000, offset 0.
    cases[7].fault.effect = sim::Effect::corrupt;
    cases[7].fault.value = 0x5A;
    // A short transfer must fail like an error return and report that chunk's size.
    sim::Fault short_write = fault(sim::Op::write, sim::Node::userdata, 0);
    short_write.effect = sim::Effect::short_io;
    sim::Fault short_read = fault(sim::Op::read, sim::Node::userdata, 0x100000);
    short_read.effect = sim::Effect::short_io;

    // Each case first fills the partition with 0x0F fault-free; resetting userdata_size keeps that
    // image across the second boot, so read cases have data to verify before the faulted pass must
    // return -1.
    auto check = [&](const char* what, int (*fn)(uint64_t), const sim::Fault& f,
                     const std::string& message) {
        cfg.faults.clear();
        boot();
        cur_pattern = 0x0F;
        pass(write_pattern_part, 0x101000, 0);  // fills the image for the read cases
        cfg.faults = {f};
        cfg.userdata_size.reset();
        boot();
        cur_pattern = 0x0F;
        std::string out = pass(fn, 0x101000, -1);
        // std::min keeps substr in range when the output is shorter than the message.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), message.size())), message)
            << what << "\n"
            << out;
        // Successful opens minus closes on userdata must return to 0, failing paths included.
        int open = 0;
        for (const sim::Call& c : sim::calls()) {
            if (c.node != sim::Node::userdata) continue;
            if (c.op == sim::Op::open && c.result >= 0) ++open;
            if (c.op == sim::Op::close) --open;
        }
        EXPECT_EQ(open, 0) << what << ": descriptor left open";
    };
    for (const Case& c : cases) check(c.what, c.fn, c.fault, c.message);
    check("short write", write_pattern_part, short_write, " write buffer size: 80000 Failed\n");
    check("short read", read_pattern_part, short_read, " read buffer size: 1000 Failed\n");
}

TEST_F(PatternPass, ReadPassDropsCachedPagesBeforeReading) {
    boot();
    cur_pattern = 0;
    pass(read_pattern_part, 0x1000, 0);
    bool dropped = false, read_seen = false;
    for (const sim::Call& c : sim::calls()) {
        // The fresh image is zeros, so pattern 0 passes; a POSIX_FADV_DONTNEED fadvise must come
        // before the first read.
        if (c.op == sim::Op::fadvise && c.arg == POSIX_FADV_DONTNEED && !read_seen) dropped = true;
        if (c.op == sim::Op::read) read_seen = true;
    }
    EXPECT_TRUE(dropped);
}

TEST_F(PatternPass, TimestampsComeFromTheMonotonicClock) {
    boot();
    cur_pattern = 0;
    pass(write_pattern_part, 0x1000, 0);
    int clocks = 0;
    for (const sim::Call& c : sim::calls()) {
        if (c.op == sim::Op::clock) {
            EXPECT_EQ(c.arg, CLOCK_MONOTONIC);
            ++clocks;
        }
    }
    // Two clock reads, at the start and end of the pass.
    EXPECT_EQ(clocks, 2);
}

// Seconds and milliseconds are truncated (999 us prints 0s.0ms) but speed uses the exact
// microseconds: 1 MiB in 999 us is 1001.00MB/s. Zero time or size prints 0MB/s.
TEST(Speed, LineUsesTheExactElapsedTime) {
    struct Case {
        uint64_t us, size;
        const char* line;
    } cases[] = {
        {0, 1 << 20, "----- Timestamp: 0s.0ms ,Speed: 0MB/s-----\n"},
        {1234567, 0, "----- Timestamp: 1s.234ms ,Speed: 0MB/s-----\n"},
        {500000, 64ull << 20, "----- Timestamp: 0s.500ms ,Speed: 128.00MB/s-----\n"},
        {1900000, 19ull << 20, "----- Timestamp: 1s.900ms ,Speed: 10.00MB/s-----\n"},
        {999, 1 << 20, "----- Timestamp: 0s.0ms ,Speed: 1001.00MB/s-----\n"},
        {3000000, 1ull << 30, "----- Timestamp: 3s.0ms ,Speed: 341.33MB/s-----\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        show_speed(c.us, c.size);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    }
}

// 10.900000 to 12.100000 borrows a second for 1200000; an end before the start gives 0.
TEST(Speed, ElapsedTimeBorrowsAndNeverGoesNegative) {
    struct Case {
        timeval start, end;
        uint64_t us;
    } cases[] = {
        {{10, 0}, {10, 0}, 0},    {{10, 900000}, {12, 100000}, 1200000},
        {{10, 100}, {10, 50}, 0}, {{12, 0}, {10, 0}, 0},
        {{0, 999999}, {1, 0}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elapsed_us(c.start, c.end), c.us) << c.start.tv_sec << "." << c.start.tv_usec;
    }
}

}  // namespace
