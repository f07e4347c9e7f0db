/*
 * End-to-end tests that run emmc-sim through the SimTest fixture and check its exit status,
 * standard output, standard error and the log left in the test's sandbox. Most runs pass the
 * sandbox, so a later run in the same test sees what an earlier one wrote, and log() reads that
 * sandbox's log file. The tests cover a default run, a write run followed by a read run, failures
 * injected by options or by call number, and refusal of bad options.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "sim_runner.h"

namespace {

class EmmcSim : public SimTest {};

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST_F(EmmcSim, DefaultRunIsACompleteEnduranceRun) {
    // Passing false leaves out --sandbox, so emmc-sim uses its own default setup and the checks
    // rely only on its two output streams.
    SimRun r = sim({}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "kestfs is mounted \n")) << r.out;
    EXPECT_TRUE(has(r.err, "request byte 3 -> 0 (cleared)")) << r.err;
    EXPECT_TRUE(has(r.err, "(67108864 bytes) all 0x7F")) << r.err;
    EXPECT_TRUE(has(r.err, "PMIC writes: \"1c20 200\" \"1c68 7\"")) << r.err;
}

TEST_F(EmmcSim, LogStaysInTheSandbox) {
    SimRun r = sim({"--size", "1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = this->log();
    // With --size 1M the log prints the partition size in hex, so 1M appears as 100000.
    EXPECT_TRUE(has(log, "Trying WRITE 7f to partition(size: 100000)...\n  Done\n")) << log;
    EXPECT_TRUE(has(log, "[PE_TEST]: END of All Test, and Format Partition.\n"));
    // Standard error names the log's path, which must lie under this test's sandbox.
    EXPECT_TRUE(has(r.err, sandbox() + "/kestfs/kest_emmctest.log")) << r.err;
}

TEST_F(EmmcSim, WriteRunThenReadRunOnOneSandbox) {
    SimRun w = sim({"--request", "1", "--size", "1M"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(has(w.err, "request byte 1 -> 0")) << w.err;
    EXPECT_TRUE(has(w.err, "all 0xA5")) << w.err;
    // This run has no --size; it reads back the 0xA5 pattern that request 1 left in the same
    // sandbox.
    SimRun r = sim({"--request", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(log(), "Trying READ a5 from partition(size: 100000)...\n  Done\n"));
}

TEST_F(EmmcSim, FailurePathsFromOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;  // in the log, or on standard output for console runs
    } cases[] = {
        {{"--request", "0"}, 255, " value of proinfo illegal\n"},
        {{"--fail-open", "proinfo"}, 255, "open PROINFO_DEVICE error\n"},
        {{"--fail-write", "0x80000"}, 255, " write buffer size: 80000 Failed\n"},
        {{"--short-write", "0x10"}, 255, " write buffer size: 80000 Failed\n"},
        {{"--fail-fsync", "0xfffff"}, 255, " write buffer size: 80000 Failed\n"},
        {{"--fail-seek", "0x80000#2"}, 255, " lseek ffffffffffffffff Failed\n"},
        {{"--fail-read", "0x7ffff"}, 255, " read buffer size: 80000 Failed\n"},
        {{"--short-read", "0"}, 255, " read buffer size: 80000 Failed\n"},
        {{"--corrupt", "0x80001=0x11#3"},
         255,
         "Trying READ f from partition(size: 100000)...\n"
         " Read-verify: base 80000, offse 1 (11) Failed\n"},
        {{"--fail-ioctl", "BLKGETSIZE64"}, 255, "Failed to get partition size\n"},
        {{"--fail-open", "userdata#1"},
         255,
         "Failed to open /dev/block/platform/bootdevice/by-name/userdata\n"},
        {{"--no-pmic"}, 0, "Kest can't access mt-pmic/pmic_access\n"},
        {{"--fault", "write:proinfo"}, 0, "Clear proinfo pe_flag failed\n"},
        {{"--mounts", "unmounted"}, 0, "Can not open kest_emmc_test_log file !\n"},
        {{"--mounts", "readonly"}, 0, "kestfs is mounted \n value of proinfo pe_flag : 3\n"},
    };
    // Clearing the sandbox before each case keeps one case's partition and request byte from
    // reaching the next.
    for (auto& c : cases) {
        std::filesystem::remove_all(sandbox());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--size", "1M"});
        SimRun r = sim(args);
        // A console run puts its messages on standard output. When standard output reports the
        // mount, the expected text is looked for in the log, unless that text is itself the mount
        // line or standard output already shows the proinfo value.
        std::string where = has(r.out, "kestfs is mounted") && !has(c.text, "kestfs is mounted") &&
                                    !has(r.out, "value of proinfo")
                                ? log()
                                : r.out;
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.out << r.err;
        EXPECT_TRUE(has(where, c.text)) << c.args[0] << " " << c.args[1] << "\n" << where;
        // Only successful runs should clear the request byte. The --fault case writes to proinfo
        // and fails there, so it exits 0 but leaves the byte set.
        bool cleared = has(r.err, "(cleared)");
        EXPECT_EQ(cleared, c.status == 0 && c.args[0] != "--fault") << c.args[0] << "\n" << r.err;
    }
}

TEST_F(EmmcSim, CallRecordNumbersEverySeamCall) {
    std::string calls = dir + "/calls";
    SimRun r = sim({"--size", "1M", "--calls", calls});
    ASSERT_EQ(r.status, 0);
    std::string text = slurp(calls);
    // rfind at position 0 tests for a prefix: the first recorded call is numbered 1 and opens
    // mounts.
    EXPECT_EQ(text.rfind("1 fopen mounts", 0), 0u) << text.substr(0, 200);
    EXPECT_TRUE(has(text, " fsync userdata "));

    // Failing the very call that opens proinfo ends the run with its message.
    size_t line = 0;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (has(l, " open proinfo ")) {
            // Each record line starts with its call number, and stoul reads only that leading
            // number.
            line = std::stoul(l);
            break;
        }
    }
    ASSERT_GT(line, 0u);
    // Failing exactly that numbered call must give the same message as --fail-open proinfo.
    r = sim({"--fail-call", std::to_string(line)});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(log(), "open PROINFO_DEVICE error\n"));
}

TEST_F(EmmcSim, BadOptionsAreRefused) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                          {"--size", "12Q"},
                                          {"--fail-open", "nowhere"},
                                          {"--request"}}) {
        // Usage errors exit with status 2. The last entry gives --request without its value.
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 2) << args[0];
        // One line on what is wrong and one pointing to the help, not the help itself.
        EXPECT_EQ(r.err.rfind("emmc-sim: " + args[0] + ": ", 0), 0u) << r.err;
        // Exactly two newlines means exactly two lines, so the full help text is not printed.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_TRUE(has(r.err, "\nemmc-sim --help lists the options.\n")) << r.err;
    }
}

}  // namespace
