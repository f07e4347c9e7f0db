// The log reaches the medium line by line: a power cut loses nothing the program had
// logged before the seam call it was cut at.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

    // The log left by a run killed at seam call `n` (0: not killed), started on a phone
    // without a log. The sandbox files keep what was flushed; what an fsync made durable is
    // found by comparing with the call record.
    std::string log_when_killed_at(long n) {
        std::filesystem::remove(sim::host_path(KESTFS_LOG_PATH));
        cfg.kill_call = n;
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

    // A cut at call n keeps what the last log fsync before n made durable; everything the
    // program had logged by then must be in it. A cut at a log fsync itself may lose the
    // message that fsync was for.
    std::string durable;
    size_t synced = 0;  // log fsyncs before call n
    for (long n = 1; n <= static_cast<long>(calls.size()); ++n) {
        std::string logged = without_timings(log_when_killed_at(n));
        while (synced < found.log_fsyncs.size() && found.log_fsyncs[synced] < n) ++synced;
        if (synced > 0 && found.log_fsyncs[synced - 1] == n - 1) durable = logged;
        bool at_sync = synced < found.log_fsyncs.size() && found.log_fsyncs[synced] == n;
        if (at_sync) continue;
        EXPECT_EQ(logged, durable)
            << "a cut at call " << n << " (" << sim::op_name(calls[n - 1].op) << " on "
            << sim::node_name(calls[n - 1].node) << ") loses lines the program had logged";
        if (logged != durable) break;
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
