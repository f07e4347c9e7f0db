// Every crash state of a run on the simulated phone: a power cut at each seam call, keeping
// nothing that was not synced, and then seeded random parts of it. What the phone is left
// with must be a state the next boot handles: the log holds every synced line, whole and in
// order; the request is cleared only once END is in the log; PASS shows only after both.
#include <fcntl.h>

#include <map>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "run_record.h"

namespace {

const std::string END_LINE = "[PE_TEST]: END of All Test, and Format Partition.\n";
const std::string ILLEGAL_LINE = " value of proinfo illegal\n";
constexpr int SEEDED_PER_CUT = 3;

// A run costs far more under the sanitizers or an emulator: there a seeded sample of the cut
// points is checked, on the host every one of them.
bool slow_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return !std::vector<std::string>{EMMC_SIM_EMULATOR}.empty();
#endif
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class CrashStates : public FullRunTest {
protected:
    // A complete run and what it tells about each moment of it.
    struct Reference {
        std::vector<std::string> args;  // emmc-sim options of the run
        Outcome run;
        std::vector<long> log_fsyncs;           // call numbers of the log file's successful fsyncs
        std::map<size_t, size_t> synced_lines;  // by fsyncs done: the log lines they made durable
        std::set<long> unsynced;                // cut points with written data not yet synced
        long pass_shown = 0;                    // the refresh that put PASS on the panel; 0: none

        // The log lines the first k log fsyncs make durable: what was written before the k-th,
        // as a kill just before it (the page cache kept, nothing lost) shows.
        size_t lines_synced_by(size_t k, CrashStates& t) {
            if (k == 0) return 0;
            if (k > log_fsyncs.size()) return run.lines.size();
            auto it = synced_lines.find(k);
            if (it == synced_lines.end()) {
                std::vector<std::string> a = args;
                a.insert(a.end(), {"--kill-at-call", std::to_string(log_fsyncs[k - 1])});
                it = synced_lines.emplace(k, t.run_fresh(a).lines.size()).first;
            }
            return it->second;
        }
    };

    int states = 0, violated = 0, reboots = 0;
    std::set<std::string> kinds;  // what the violating states broke

    Reference reference(std::vector<std::string> args) {
        Reference ref;
        ref.args = args;
        ref.run = run_fresh(args);
        long log_fd = -1, cleared = 0;
        std::set<std::string> dirty;  // partitions written since their last sync
        for (const SeamCall& c : ref.run.calls) {
            bool log_sync = c.op == "fsync" && c.node == "kestfs" && c.arg == log_fd;
            if (!dirty.empty() || log_sync) ref.unsynced.insert(c.n);
            if (c.op == "write" && (c.node == "proinfo" || c.node == "userdata") && c.result > 0) {
                dirty.insert(c.node);
            }
            if ((c.op == "fsync" && c.result == 0) || c.op == "sync") {
                dirty.erase(c.node);
                if (c.op == "sync") dirty.clear();
            }
            if (c.op == "open" && c.node == "kestfs" && (c.arg & O_DIRECTORY) == 0)
                log_fd = c.result;
            if (c.op == "fsync" && c.node == "kestfs" && c.arg == log_fd && c.result == 0) {
                ref.log_fsyncs.push_back(c.n);
            }
            if (c.op == "write" && c.node == "proinfo" && c.result == 1) cleared = c.n;
            if (cleared != 0 && ref.pass_shown == 0 && c.op == "ioctl" && c.node == "fb" &&
                static_cast<unsigned long>(c.arg) == REQ_FBIOPUT_VSCREENINFO && c.result == 0) {
                ref.pass_shown = c.n;
            }
        }
        return ref;
    }

    void violation(const std::string& kind, const std::string& where, const std::string& log) {
        if (kinds.insert(kind).second || violated < 5) {
            ADD_FAILURE() << where << ": " << kind << "\n--- log ---\n" << log;
        }
        ++violated;
    }

    // Cuts the run at call n (seed: none, or which unsynced pages to keep) and checks the state.
    void check_state(Reference& ref, long n, std::optional<uint64_t> seed, bool reboot) {
        // Known before the cut's sandbox is made: finding them may take runs of their own.
        size_t k =
            static_cast<size_t>(std::lower_bound(ref.log_fsyncs.begin(), ref.log_fsyncs.end(), n) -
                                ref.log_fsyncs.begin());
        size_t synced = ref.lines_synced_by(k, *this);
        size_t next = ref.lines_synced_by(k + 1, *this);
        std::vector<std::string> args = ref.args;
        args.insert(args.end(), {"--cut-at-call", std::to_string(n)});
        if (seed) args.insert(args.end(), {"--cut-seed", std::to_string(*seed)});
        Outcome o = run_fresh(args);
        ++states;
        std::string where = "cut at call " + std::to_string(n) + " of " +
                            std::to_string(ref.run.calls.size()) +
                            (seed ? ", seed " + std::to_string(*seed) : ", nothing unsynced kept");
        const std::string log = this->log();
        if (o.run.status != 128 + 9)
            violation("not cut (" + std::to_string(o.run.status) + ")", where, o.run.err);

        if (log.find('\0') != std::string::npos) violation("a NUL byte in the log", where, log);
        std::vector<std::string> lines = message_lines(log);
        std::string partial;
        if (!lines.empty() && lines.back().back() != '\n') {
            partial = lines.back();
            lines.pop_back();
        }
        if (common_prefix(lines, ref.run.lines) != lines.size()) {
            violation("the log is not the start of the complete run's log", where, log);
        } else if (lines.size() < synced) {
            violation("synced lines lost", where, log);
        } else if (lines.size() > next || (!partial.empty() && lines.size() == next)) {
            violation("more than the line in flight kept", where, log);
        } else if (!partial.empty() && partial.rfind("----- Timestamp:", 0) != 0 &&
                   ref.run.lines[lines.size()].rfind(partial, 0) != 0) {
            violation("a cut line that is no start of its line", where, log);
        }

        bool end = has_line(lines, END_LINE);
        if (o.request != 0 && o.request != 3)
            violation("request byte " + std::to_string(o.request), where, log);
        if (o.request == 0 && !end) violation("request cleared without END in the log", where, log);
        if (ref.pass_shown != 0 && n > ref.pass_shown && !(end && o.request == 0)) {
            violation("PASS shown without END in the log and the request cleared", where, log);
        }
        if (reboot) boot_again(o.request, log, where);
    }

    // The next boot of the cut phone: a pending request runs the test again to its end; a
    // cleared one is refused as no request.
    void boot_again(int request, const std::string& before, const std::string& where) {
        ++reboots;
        SimRun r = sim({"--size", "1M", "--no-summary"});
        std::string log = this->log();
        std::vector<std::string> lines = message_lines(log);
        bool kept = log.compare(0, before.size(), before) == 0;
        std::string got = "exit " + std::to_string(r.status) + ", request " +
                          std::to_string(request_byte()) + (kept ? "" : ", the old log changed") +
                          "\n" + r.err;
        if (request == 3) {
            if (r.status != 0 || request_byte() != 0 || lines.empty() || lines.back() != END_LINE ||
                !kept) {
                violation("the next boot did not run the test to its end: " + got,
                          where + ", next boot", log);
            }
        } else if (r.status != 255 || request_byte() != 0 || lines.empty() ||
                   lines.back() != ILLEGAL_LINE || !kept) {
            violation("the next boot did not refuse the cleared request: " + got,
                      where + ", next boot", log);
        }
    }

    // Every cut point of the run (a seeded sample on a slow build) with nothing unsynced kept,
    // and where something written is not yet synced, with seeded parts of it kept (elsewhere
    // those are the same state); a seeded sample of the states booted again.
    void every_state(Reference& ref, uint32_t seed) {
        const long calls = static_cast<long>(ref.run.calls.size());
        std::mt19937 rng(seed);
        std::vector<long> points;
        for (long n = 1; n <= calls; ++n) points.push_back(n);
        if (slow_build()) {
            std::vector<long> open(ref.unsynced.begin(), ref.unsynced.end());
            std::shuffle(points.begin(), points.end(), rng);
            std::shuffle(open.begin(), open.end(), rng);
            points.resize(std::min<size_t>(points.size(), 12));
            open.resize(std::min<size_t>(open.size(), 8));
            points.insert(points.end(), open.begin(), open.end());
            std::sort(points.begin(), points.end());
            points.erase(std::unique(points.begin(), points.end()), points.end());
        }
        std::bernoulli_distribution reboot(slow_build() ? 0.1 : 0.03);
        for (long n : points) {
            check_state(ref, n, std::nullopt, reboot(rng));
            if (ref.unsynced.count(n) == 0) continue;
            for (int j = 0; j < SEEDED_PER_CUT; ++j) {
                check_state(ref, n, static_cast<uint64_t>(n) * SEEDED_PER_CUT + j + seed,
                            reboot(rng));
            }
        }
    }

    void report(const char* what) {
        std::string broke;
        for (const std::string& k : kinds) broke += "; " + k;
        printf("crash states, %s: %d checked, %d booted again, %d violated%s\n", what, states,
               reboots, violated, broke.c_str());
        RecordProperty("crash_states", states);
        EXPECT_EQ(violated, 0);
    }
};

TEST_F(CrashStates, EveryCutOfAnEnduranceRun) {
    Reference ref = reference({});
    ASSERT_EQ(ref.run.run.status, 0) << ref.run.run.err;
    ASSERT_EQ(ref.run.request, 0);
    ASSERT_GT(ref.pass_shown, 0) << "PASS never shown";
    ASSERT_EQ(ref.lines_synced_by(ref.log_fsyncs.size(), *this), ref.run.lines.size())
        << "the last lines are never synced";
    every_state(ref, 20261213);
    report("endurance run");
}

TEST_F(CrashStates, EveryCutOfAFailedRunAndItsWipe) {
    Reference ref = reference({"--corrupt", "0x80001#3"});
    ASSERT_EQ(ref.run.run.status, 255) << ref.run.run.err;
    ASSERT_TRUE(contains(ref.run.messages, "Trying BLKSECDISCARD")) << ref.run.messages;
    ASSERT_EQ(ref.pass_shown, 0);
    every_state(ref, 17);
    report("failed run and its wipe");
}

}  // namespace
