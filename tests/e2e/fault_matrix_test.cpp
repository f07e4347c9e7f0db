// Every platform call of a complete endurance run, made to fail once, one run each.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "run_record.h"

namespace {

const std::string END_LINE = "[PE_TEST]: END of All Test, and Format Partition.\n";

size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Index of the first call at or after `from` that matches, or calls.size().
template <typename Pred>
size_t find_call(const std::vector<SeamCall>& calls, size_t from, Pred pred) {
    for (size_t k = from; k < calls.size(); ++k) {
        if (pred(calls[k])) return k;
    }
    return calls.size();
}

bool maps_framebuffer(const std::vector<SeamCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const SeamCall& c) {
        return c.op == "mmap" && c.node == "fb" && c.result == 0;
    });
}

class FaultMatrix : public FullRunTest {
protected:
    // One phone and its fault-free run, against which each injection is judged.
    struct Reference {
        std::vector<std::string> phone;  // emmc-sim options choosing the phone
        Outcome run;
        size_t passes = 0;
        bool display = false, wipe = false;
        size_t known_before = 0;  // messages known to precede the latest injection point
    };

    std::map<std::string, int> by_op;
    int points = 0, ended_fail = 0, ended_pass = 0, stopped_early = 0;

    Reference reference(std::vector<std::string> phone) {
        Reference ref;
        ref.phone = phone;
        ref.run = run_fresh(phone);
        EXPECT_EQ(ref.run.run.status, 0) << ref.run.run.out << ref.run.run.err;
        EXPECT_EQ(ref.run.request, 0);
        EXPECT_EQ(count_lines(ref.run.lines, END_LINE), 1u) << ref.run.messages;
        ref.passes = count_lines(ref.run.lines, "  Done\n");
        EXPECT_EQ(ref.passes, 10u) << ref.run.messages;
        // The display and the wipe are checked once they take part in a run.
        ref.display = maps_framebuffer(ref.run.calls);
        phone.insert(phone.end(), {"--fail-write", "0"});
        ref.wipe = contains(run_fresh(phone).messages, "Trying BLKSECDISCARD");
        return ref;
    }

    // Runs the phone with call i failing and checks what must hold after any failure.
    void inject(Reference& ref, long i) {
        const SeamCall& target = ref.run.calls[static_cast<size_t>(i - 1)];
        SCOPED_TRACE("failing call " + std::to_string(i) + " (" + target.op + " " + target.node +
                     " " + std::to_string(target.arg) + ")");
        ++points;
        ++by_op[target.op];
        std::vector<std::string> args = ref.phone;
        args.insert(args.end(), {"--fail-call", std::to_string(i)});
        const Outcome o = run_fresh(args);
        const std::string context =
            "\n--- messages ---\n" + o.messages + "--- stderr ---\n" + o.run.err;

        // sync has no result to fail: emmc-sim says so instead of passing it as fired.
        if (target.op == "sync") {
            EXPECT_EQ(o.run.status, 3) << context;
            EXPECT_NE(o.run.err.find("is sync, which cannot fail"), std::string::npos) << context;
            return;
        }
        ASSERT_TRUE(o.run.status == 0 || o.run.status == 255) << o.run.status << context;
        ASSERT_FALSE(sanitizer_report(o.run.err)) << context;

        auto pass_failure = std::find_if(o.lines.begin(), o.lines.end(), is_pass_failure_line);
        if (o.run.status == 0) {
            // A run that exits 0 ran every pass to its end.
            ++ended_pass;
            EXPECT_EQ(pass_failure, o.lines.end()) << context;
            EXPECT_EQ(count_lines(o.lines, "  Done\n"), ref.passes) << context;
            EXPECT_EQ(count_lines(o.lines, END_LINE), 1u) << context;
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
            EXPECT_EQ(count_lines(o.lines, END_LINE), 0u) << context;
            EXPECT_NE(pass_failure, o.lines.end()) << "a failed run without its reason" << context;
            check_failure_ending(ref, o, static_cast<size_t>(i), pass_failure, context);
        }

        // Nothing emitted before the failure may be missing from the log: the messages
        // agree with the fault-free run at least up to the latest point known to come
        // before this call; where the failure reports itself, that point moves here.
        size_t same = common_prefix(o.lines, ref.run.lines);
        EXPECT_GE(same, ref.known_before)
            << "messages emitted before the failure are missing" << context;
        if (same < o.lines.size() && is_failure_line(o.lines[same])) {
            ref.known_before = std::max(ref.known_before, same);
        }
    }

    // After the failing call (index `failed` is just past it): FAIL drawn, then the wipe.
    void check_failure_ending(const Reference& ref, const Outcome& o, size_t failed,
                              std::vector<std::string>::const_iterator pass_failure,
                              const std::string& context) {
        const size_t wipe_open = find_call(o.calls, failed, [](const SeamCall& c) {
            return c.op == "open" && c.node == "userdata" && c.arg == SIM_O_WRONLY && c.result >= 0;
        });
        if (ref.display && maps_framebuffer(o.calls)) {
            size_t refresh = find_call(o.calls, failed, [](const SeamCall& c) {
                return c.op == "ioctl" && c.node == "fb" &&
                       static_cast<unsigned long>(c.arg) == REQ_FBIOPUT_VSCREENINFO;
            });
            EXPECT_LT(refresh, o.calls.size()) << "FAIL was not drawn" << context;
            EXPECT_LT(refresh, wipe_open) << "FAIL must be drawn before the wipe" << context;
        }
        if (ref.wipe) {
            ASSERT_LT(wipe_open, o.calls.size()) << "no wipe after the failure" << context;
            size_t sizing = find_call(o.calls, wipe_open, [](const SeamCall& c) {
                return c.op == "ioctl" && c.node == "userdata" &&
                       static_cast<unsigned long>(c.arg) == REQ_BLKGETSIZE64;
            });
            EXPECT_LT(sizing, o.calls.size()) << context;
            size_t erase = find_call(o.calls, sizing, [](const SeamCall& c) {
                auto request = static_cast<unsigned long>(c.arg);
                return c.op == "ioctl" && c.node == "userdata" &&
                       (request == REQ_BLKSECDISCARD || request == REQ_BLKDISCARD ||
                        request == REQ_BLKZEROOUT);
            });
            EXPECT_LT(erase, o.calls.size()) << "no erase request after the failure" << context;
            size_t announced = o.messages.find("Trying BLKSECDISCARD");
            EXPECT_NE(announced, std::string::npos) << context;
            if (pass_failure != o.lines.end()) {
                EXPECT_GT(announced, o.messages.find(*pass_failure)) << context;
            }
        }
    }

    void report(const std::string& what) {
        std::string ops;
        for (const auto& [op, n] : by_op) ops += " " + op + " " + std::to_string(n);
        printf(
            "fault matrix, %s: %d injection points (%s): %d ended in FAIL, %d passed, "
            "%d stopped before the cycles\n",
            what.c_str(), points, ops.empty() ? "" : ops.c_str() + 1, ended_fail, ended_pass,
            stopped_early);
        RecordProperty("injection_points", points);
    }
};

TEST_F(FaultMatrix, EverySeamCallOfAnEnduranceRunFailingOnce) {
    Reference ref = reference({});
    ASSERT_FALSE(ref.run.calls.empty());
    for (long i = 1; i <= static_cast<long>(ref.run.calls.size()); ++i) {
        inject(ref, i);
        if (HasFatalFailure()) break;
    }
    report(std::string("endurance run (display ") + (ref.display ? "checked" : "absent") +
           ", wipe " + (ref.wipe ? "checked" : "absent") + ")");
    EXPECT_GT(ended_fail, 0);
}

// The health report is informative: no failure of any maker's commands may change
// the run's verdict.
TEST_F(FaultMatrix, EveryHealthReportCallOfEveryMaker) {
    const std::vector<std::vector<std::string>> phones = {
        {"--emmc", "hynix"},    {"--emmc", "hynix", "--mmc-fallback", "yes"},
        {"--emmc", "kingston"}, {"--emmc", "foresee"},
        {"--emmc", "micron"},   {"--emmc", "micron", "--mmc-fallback", "yes"},
        {"--emmc", "ymtc"},
    };
    for (const auto& phone : phones) {
        SCOPED_TRACE(phone[1] + (phone.size() > 2 ? " " + phone[2] + " " + phone[3] : ""));
        Reference ref = reference(phone);
        for (const SeamCall& c : ref.run.calls) {
            if (c.node != "mmc" && c.node != "cid") continue;
            inject(ref, c.n);
            if (HasFatalFailure()) return;
        }
    }
    report("health report of every maker");
    EXPECT_GT(points, 0);
    EXPECT_EQ(ended_pass, points);
}

}  // namespace
