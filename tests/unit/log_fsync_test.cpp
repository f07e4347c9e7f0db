// The log reaches the medium line by line: a power cut loses nothing the program had
// logged before the seam call it was cut at.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log.h"
#include "phone_fixture.h"

namespace {

class LogFsync : public PhoneTest {
protected:
    void SetUp() override {
        PhoneTest::SetUp();
        cfg.userdata_size = 0x80000 + 0x1000;  // one chunk and a short one
    }

    // The log left by a run stopped at seam call `n`, started on a phone without a log:
    // killed (the page cache reaches the medium) or cut (only what was synced is on it).
    std::string log_when_stopped_at(long n, bool cut) {
        std::filesystem::remove(sim::host_path(KESTFS_LOG_PATH));
        cfg.kill_call = cut ? 0 : n;
        cfg.cut_call = cut ? n : 0;
        boot();
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            _exit(pe_test_main() & 0xff);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        cfg.kill_call = cfg.cut_call = 0;
        return log_file();
    }
};

// A log with the passes' timings taken out: they differ from run to run.
std::string without_timings(std::string log) {
    for (size_t at = 0; (at = log.find("Timestamp: ", at)) != std::string::npos;) {
        log.erase(at, log.find('\n', at) - at);
    }
    return log;
}

// Where the log file and the log directory were opened, and every fsync of either.
struct LogCalls {
    std::vector<long> log_fsyncs;  // 1-based call numbers
    int dir_opens = 0, dir_fsyncs = 0, dir_closes = 0;
    long dir_sync_after_log_open = 0;  // call number of the directory fsync after the file open
};

LogCalls log_calls(const std::vector<sim::Call>& calls) {
    LogCalls found;
    long log_fd = -1, dir_fd = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        const sim::Call& c = calls[i];
        long number = static_cast<long>(i) + 1;
        if (c.node != sim::Node::kestfs) continue;
        if (c.op == sim::Op::open && (c.arg & O_DIRECTORY) != 0) {
            ++found.dir_opens;
            dir_fd = c.result;
        } else if (c.op == sim::Op::open) {
            log_fd = c.result;
        } else if (c.op == sim::Op::fsync && c.arg == dir_fd) {
            ++found.dir_fsyncs;
            if (log_fd >= 0) found.dir_sync_after_log_open = number;
        } else if (c.op == sim::Op::fsync && c.arg == log_fd) {
            found.log_fsyncs.push_back(number);
        } else if (c.op == sim::Op::close && c.arg == dir_fd) {
            ++found.dir_closes;
            dir_fd = -1;
        }
    }
    return found;
}

TEST_F(LogFsync, ACutAtAnyCallLosesNoLoggedLine) {
    std::filesystem::remove(sim::host_path(KESTFS_LOG_PATH));
    Run complete = run();
    ASSERT_EQ(complete.status, 0);
    std::vector<sim::Call> calls = sim::calls();
    LogCalls found = log_calls(calls);
    ASSERT_FALSE(found.log_fsyncs.empty()) << "the log is never synced";

    // A kill at call n keeps every line the program had logged before n; a cut keeps only what
    // was synced, and must keep the same. A cut at a log fsync itself may lose the message that
    // fsync was for, and nothing before it.
    std::string before;  // what the cut at the previous call kept
    for (long n = 1; n <= static_cast<long>(calls.size()); ++n) {
        std::string killed = without_timings(log_when_stopped_at(n, false));
        std::string cut = without_timings(log_when_stopped_at(n, true));
        bool at_sync = std::find(found.log_fsyncs.begin(), found.log_fsyncs.end(), n) !=
                       found.log_fsyncs.end();
        std::string where = "a cut at call " + std::to_string(n) + " (" +
                            sim::op_name(calls[n - 1].op) + " on " +
                            sim::node_name(calls[n - 1].node) + ")";
        if (at_sync) {
            EXPECT_EQ(killed.compare(0, cut.size(), cut), 0) << where << " kept other lines";
            EXPECT_EQ(cut.compare(0, before.size(), before), 0) << where << " lost synced lines";
        } else {
            EXPECT_EQ(cut, killed) << where << " loses lines the program had logged";
        }
        if (HasFailure()) break;
        before = cut;
    }
}

TEST_F(LogFsync, TheNewLogsDirectoryIsSyncedOnceAfterTheFileOpens) {
    run();
    LogCalls found = log_calls(sim::calls());
    EXPECT_EQ(found.dir_opens, 1);
    EXPECT_EQ(found.dir_fsyncs, 1);
    EXPECT_EQ(found.dir_closes, 1);
    EXPECT_GT(found.dir_sync_after_log_open, 0) << "the directory is synced before the file exists";
}

TEST_F(LogFsync, FailingSyncsChangeNothingAndConsoleModeSyncsNothing) {
    struct Case {
        const char* what;
        std::vector<sim::Fault> faults;
    } cases[] = {
        {"every log fsync fails", {fault(sim::Op::fsync, sim::Node::kestfs)}},
        {"the directory does not open", {fault(sim::Op::open, sim::Node::kestfs, -1, 2)}},
    };
    fresh_sandbox();
    Run reference = run();
    ASSERT_EQ(reference.status, 0);
    for (const Case& c : cases) {
        fresh_sandbox();
        cfg.faults = c.faults;
        Run r = run();
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, reference.out) << c.what;
        EXPECT_EQ(without_timings(r.log), without_timings(reference.log)) << c.what;
    }

    fresh_sandbox();
    cfg.faults.clear();
    cfg.mounts = sim::Mounts::unmounted;
    Run console = run();
    EXPECT_EQ(console.status, 0);
    for (const sim::Call& c : sim::calls()) {
        EXPECT_FALSE(c.node == sim::Node::kestfs)
            << "console mode touched the log partition: " << sim::op_name(c.op);
    }
}

}  // namespace
