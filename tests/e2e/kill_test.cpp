// A run killed outright (SIGKILL, as by a watchdog) or cut off (a power cut: what was not
// synced is lost too) at seeded points: the log keeps every line emitted before, whole, and
// the request stays pending unless the success ending had already cleared it.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "run_record.h"

namespace {

class KillTest : public FullRunTest {
protected:
    Outcome ref;
    std::map<long, Outcome> failed_at;  // runs with one failing call, by call number

    const Outcome& fail_run(long n) {
        auto it = failed_at.find(n);
        if (it == failed_at.end()) {
            it = failed_at.emplace(n, run_fresh({"--fail-call", std::to_string(n)})).first;
        }
        return it->second;
    }

    // The number of messages emitted before call n, when a failure of call n reports
    // itself at once (the messages before its report are exactly those); -1 otherwise.
    long emitted_before(long n) {
        const Outcome& o = fail_run(n);
        size_t same = common_prefix(o.lines, ref.lines);
        if (same < o.lines.size() && is_failure_line(o.lines[same])) return static_cast<long>(same);
        return -1;
    }

    // Bounds on the messages emitted before call n, from the nearest calls on either side
    // whose failure reports itself.
    std::pair<size_t, size_t> bounds(long n, long calls) {
        size_t lo = 0, hi = ref.lines.size();
        for (long k = n; k >= 1; --k) {
            long e = emitted_before(k);
            if (e >= 0) {
                lo = static_cast<size_t>(e);
                break;
            }
        }
        for (long k = n; k <= calls; ++k) {
            long e = emitted_before(k);
            if (e >= 0) {
                hi = static_cast<size_t>(e);
                break;
            }
        }
        return {lo, hi};
    }
};

TEST_F(KillTest, KilledRunKeepsEveryLineWholeAndTheRequestPending) {
    ref = run_fresh({});
    ASSERT_EQ(ref.run.status, 0) << ref.run.err;
    const long calls = static_cast<long>(ref.calls.size());
    ASSERT_GT(calls, 10);

    // The success ending's write of the cleared request byte, and its fsync.
    long clear = 0, clear_synced = 0;
    for (const SeamCall& c : ref.calls) {
        if (c.op == "write" && c.node == "proinfo") clear = c.n;
        if (clear != 0 && clear_synced == 0 && c.op == "fsync" && c.node == "proinfo") {
            clear_synced = c.n;
        }
    }
    ASSERT_GT(clear, 0);
    ASSERT_GT(clear_synced, clear);

    std::set<long> points = {1, clear, clear + 1, clear_synced, clear_synced + 1, calls};
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<long> pick(1, calls);
    while (points.size() < 16) points.insert(pick(rng));

    // A kill keeps what the kernel holds; a power cut only what was synced.
    for (auto [n, how] : [&points] {
             std::vector<std::pair<long, std::string>> runs;
             for (long p : points) {
                 for (const char* how : {"--kill-at-call", "--cut-at-call"})
                     runs.emplace_back(p, how);
             }
             return runs;
         }()) {
        SCOPED_TRACE(how + " " + std::to_string(n) + " of " + std::to_string(calls));
        Outcome o = run_fresh({how, std::to_string(n)});
        EXPECT_EQ(o.run.status, 128 + 9) << o.run.err;
        std::string log = this->log();
        EXPECT_TRUE(log.empty() || log.back() == '\n') << "a partial line at the end:\n" << log;

        std::vector<std::string> lines = message_lines(log);
        size_t same = common_prefix(lines, ref.lines);
        EXPECT_EQ(same, lines.size()) << "the log is not the start of the complete run's log:\n"
                                      << log;
        auto [lo, hi] = bounds(n, calls);
        EXPECT_GE(lines.size(), lo) << "lines emitted before the kill are missing:\n" << log;
        EXPECT_LE(lines.size(), hi) << log;

        EXPECT_EQ(o.request, n > (how == "--kill-at-call" ? clear : clear_synced) ? 0 : 3);
    }
}

// Killed during a failed run (while FAIL is drawn, while userdata is wiped): the
// request stays pending and the log keeps whole lines.
TEST_F(KillTest, KilledFailedRunKeepsTheRequest) {
    const std::vector<std::string> bad = {"--corrupt", "0x80001#3"};
    Outcome full = run_fresh(bad);
    ASSERT_EQ(full.run.status, 255);
    const long calls = static_cast<long>(full.calls.size());
    // The failing read and everything after it, plus a few seeded earlier points.
    long failed = 0;  // the sixth read of userdata: cycle 3's second chunk
    int reads = 0;
    for (const SeamCall& c : full.calls) {
        if (c.op == "read" && c.node == "userdata" && ++reads == 6) failed = c.n;
    }
    ASSERT_GT(failed, 0);
    ASSERT_GT(calls - failed, 3) << "no wipe after the failure";
    std::set<long> points;
    for (long n = failed; n <= calls; ++n) points.insert(n);
    std::mt19937 rng(11);
    std::uniform_int_distribution<long> pick(1, calls);
    for (int k = 0; k < 4; ++k) points.insert(pick(rng));
    for (long n : points) {
        SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
        std::vector<std::string> args = bad;
        args.insert(args.end(), {"--kill-at-call", std::to_string(n)});
        Outcome o = run_fresh(args);
        EXPECT_EQ(o.run.status, 128 + 9) << o.run.err;
        std::string log = this->log();
        EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
        std::vector<std::string> lines = message_lines(log);
        EXPECT_EQ(common_prefix(lines, full.lines), lines.size()) << log;
        EXPECT_EQ(o.request, 3);
    }
}

// Without a log partition the messages go to standard output; those lines stay whole too.
TEST_F(KillTest, ConsoleLinesStayWhole) {
    Outcome full = run_fresh({"--mounts", "unmounted"});
    ASSERT_EQ(full.run.status, 0);
    const long calls = static_cast<long>(full.calls.size());
    std::mt19937 rng(7);
    std::uniform_int_distribution<long> pick(1, calls);
    for (int k = 0; k < 6; ++k) {
        long n = pick(rng);
        SCOPED_TRACE("killed at call " + std::to_string(n));
        Outcome o = run_fresh({"--mounts", "unmounted", "--kill-at-call", std::to_string(n)});
        EXPECT_EQ(o.run.status, 128 + 9);
        const std::string& out = o.run.out;
        EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
        std::vector<std::string> lines = message_lines(out);
        EXPECT_EQ(common_prefix(lines, full.lines), lines.size()) << out;
        EXPECT_EQ(o.request, 3);
    }
}

}  // namespace
