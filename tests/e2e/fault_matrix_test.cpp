// Every platform call of a complete endurance run, made to fail once, one run each.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "run_record.h"

namespace {

class FaultMatrix : public FullRunTest {};

size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Index of the first call after `after` that matches, or calls.size().
template <typename Pred>
size_t find_call(const std::vector<SeamCall>& calls, size_t after, Pred pred) {
    for (size_t k = after; k < calls.size(); ++k) {
        if (pred(calls[k])) return k;
    }
    return calls.size();
}

bool maps_framebuffer(const std::vector<SeamCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const SeamCall& c) {
        return c.op == "mmap" && c.node == "fb" && c.result == 0;
    });
}

TEST_F(FaultMatrix, EverySeamCallOfAnEnduranceRunFailingOnce) {
    const Outcome ref = run_fresh({});
    ASSERT_EQ(ref.run.status, 0) << ref.run.out << ref.run.err;
    ASSERT_EQ(ref.request, 0);
    ASSERT_FALSE(ref.calls.empty());
    const std::string end_line = "[PE_TEST]: END of All Test, and Format Partition.\n";
    ASSERT_EQ(count_lines(ref.lines, end_line), 1u) << ref.messages;
    const size_t passes = count_lines(ref.lines, "  Done\n");
    ASSERT_EQ(passes, 10u) << ref.messages;

    // The display and the wipe are checked once they take part in a run.
    const bool display = maps_framebuffer(ref.calls);
    const Outcome probe = run_fresh({"--fail-write", "0"});
    const bool wipe = contains(probe.messages, "Trying BLKSECDISCARD");

    std::map<std::string, int> by_op;
    int ended_fail = 0, ended_pass = 0, stopped_early = 0;
    size_t known_before = 0;  // messages known to precede the latest injection point

    const long points = static_cast<long>(ref.calls.size());
    for (long i = 1; i <= points; ++i) {
        const SeamCall& target = ref.calls[static_cast<size_t>(i - 1)];
        const std::string what = "failing call " + std::to_string(i) + " (" + target.op + " " +
                                 target.node + " " + std::to_string(target.arg) + ")";
        SCOPED_TRACE(what);
        ++by_op[target.op];
        const Outcome o = run_fresh({"--fail-call", std::to_string(i)});
        const std::string context =
            "\n--- messages ---\n" + o.messages + "--- stderr ---\n" + o.run.err;

        ASSERT_TRUE(o.run.status == 0 || o.run.status == 255) << o.run.status << context;
        ASSERT_FALSE(sanitizer_report(o.run.err)) << context;

        auto pass_failure = std::find_if(o.lines.begin(), o.lines.end(), is_pass_failure_line);
        if (o.run.status == 0) {
            ++ended_pass;
            EXPECT_EQ(pass_failure, o.lines.end()) << context;
            EXPECT_EQ(count_lines(o.lines, "  Done\n"), passes) << context;
            EXPECT_EQ(count_lines(o.lines, end_line), 1u) << context;
            EXPECT_TRUE(o.request == 0 || contains(o.messages, "Clear proinfo pe_flag failed\n") ||
                        contains(o.messages, "open PROINFO_DEVICE error\n"))
                << "request byte " << o.request << context;
        } else if (!contains(o.messages, " value of proinfo pe_flag : 3\n")) {
            ++stopped_early;
            EXPECT_EQ(o.request, 3) << context;
            EXPECT_TRUE(contains(o.messages, "open PROINFO_DEVICE error\n") ||
                        contains(o.messages, "Read value of proinfo pe_flag failed\n") ||
                        (target.op == "seek" && target.node == "proinfo"))
                << context;
        } else {
            ++ended_fail;
            EXPECT_EQ(o.request, 3) << "the request must stay pending" << context;
            EXPECT_EQ(count_lines(o.lines, end_line), 0u) << context;
            EXPECT_NE(pass_failure, o.lines.end()) << "a failed run without its reason" << context;

            // After the failing call: FAIL drawn (its refresh request), then the wipe.
            const size_t failed = static_cast<size_t>(i);  // index just past the failing call
            const size_t wipe_open = find_call(o.calls, failed, [](const SeamCall& c) {
                return c.op == "open" && c.node == "userdata" && c.arg == SIM_O_WRONLY &&
                       c.result >= 0;
            });
            if (display && maps_framebuffer(o.calls)) {
                size_t refresh = find_call(o.calls, failed, [](const SeamCall& c) {
                    return c.op == "ioctl" && c.node == "fb" &&
                           static_cast<unsigned long>(c.arg) == REQ_FBIOPUT_VSCREENINFO;
                });
                EXPECT_LT(refresh, o.calls.size()) << "FAIL was not drawn" << context;
                EXPECT_LT(refresh, wipe_open) << "FAIL must be drawn before the wipe" << context;
            }
            if (wipe) {
                ASSERT_LT(wipe_open, o.calls.size()) << "no wipe after the failure" << context;
                size_t sizing = find_call(o.calls, wipe_open, [](const SeamCall& c) {
                    return c.op == "ioctl" && c.node == "userdata" &&
                           static_cast<unsigned long>(c.arg) == REQ_BLKGETSIZE64;
                });
                EXPECT_LT(sizing, o.calls.size()) << context;
                size_t announced = o.messages.find("Trying BLKSECDISCARD");
                EXPECT_NE(announced, std::string::npos) << context;
                if (pass_failure != o.lines.end()) {
                    EXPECT_GT(announced, o.messages.find(*pass_failure)) << context;
                }
            }
        }

        // Nothing emitted before the failure may be missing from the log: the messages
        // agree with the fault-free run at least up to the latest point known to come
        // before this call; where the failure reports itself, that point moves here.
        size_t same = common_prefix(o.lines, ref.lines);
        EXPECT_GE(same, known_before)
            << "messages emitted before the failure are missing" << context;
        if (same < o.lines.size() && is_failure_line(o.lines[same])) {
            known_before = std::max(known_before, same);
        }
    }

    std::string ops;
    for (const auto& [op, n] : by_op) ops += " " + op + " " + std::to_string(n);
    printf(
        "fault matrix: %ld injection points (%s ): %d ended in FAIL, %d passed, "
        "%d stopped before the cycles; display %s, wipe %s\n",
        points, ops.c_str() + 1, ended_fail, ended_pass, stopped_early,
        display ? "checked" : "not in the run", wipe ? "checked" : "not in the run");
    RecordProperty("injection_points", static_cast<int>(points));
    EXPECT_GT(ended_fail, 0);
}

}  // namespace
