// The phone program's arguments on the simulated phone: what each prints, its status,
// and from the seam's call record, which nodes it touched.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "health.h"
#include "phone_fixture.h"

namespace {

// Runs pe_test_cli in process, capturing what it prints, and reads the simulated phone's call
// record to see which nodes a run used.
class Cli : public PhoneTest {
protected:
    struct Result {
        int status;
        std::string out, err;
    };

    // The program name goes first so the caller's words become argv[1] onward; argv points into
    // args' strings, so args must stay unchanged until the call returns, and argc excludes the
    // trailing null.
    Result cli(std::vector<std::string> args) {
        args.insert(args.begin(), "emmc_pe_test");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Flushing before capture keeps earlier buffered output out of the result; flushing after
        // it puts the program's own buffered output in.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = pe_test_cli(static_cast<int>(args.size()), argv.data());
        fflush(stdout);
        Result r{status, ::testing::internal::GetCapturedStdout(),
                 ::testing::internal::GetCapturedStderr()};
        // The log is closed after every call so log_file() sees all of it and the next run starts
        // afresh.
        close_log();
        return r;
    }

    static std::set<std::string> nodes_touched() {
        std::set<std::string> nodes;
        for (const sim::Call& c : sim::calls()) nodes.insert(sim::node_name(c.node));
        return nodes;
    }

    // op, node and argument of every call: what a run did, whatever descriptors it got.
    static std::vector<std::string> call_shapes() {
        // Dropping descriptor numbers lets two runs be compared by what they did even when they
        // got different descriptors.
        std::vector<std::string> shapes;
        for (const sim::Call& c : sim::calls()) {
            bool fd_arg =
                c.op == sim::Op::close || c.op == sim::Op::fdopen || c.op == sim::Op::fsync;
            std::string arg = fd_arg ? "" : std::to_string(c.arg);
            shapes.push_back(std::string(sim::op_name(c.op)) + " " + sim::node_name(c.node) + " " +
                             arg);
        }
        return shapes;
    }
};

TEST_F(Cli, NoArgumentRunsTheTestExactlyAsTheProgramAlone) {
    boot();
    Run alone = run_booted();
    std::vector<std::string> alone_calls = call_shapes();
    ASSERT_EQ(alone.status, 0);

    // A fresh sandbox and boot put the second run in the same state as the first, so their call
    // lists and output can match exactly.
    fresh_sandbox();
    boot();
    Result r = cli({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(call_shapes(), alone_calls);
    EXPECT_EQ(r.out, alone.out);
    // The full run leaves the request byte at 0, whereas the argument-only runs below leave it at
    // 3.
    EXPECT_NE(log_file().find("END of All Test"), std::string::npos);
    EXPECT_EQ(sim::read_request(), 0);
}

// Empty strings and short options are unknown arguments; any two arguments fail as too many, even
// two that are each valid. Every error goes to stderr with the usage line, exit 2.
TEST_F(Cli, VersionHelpAndUsageErrorsTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_head, err;
    } cases[] = {
        {{"--version"}, 0, "emmc_pe_test v0.1\n", ""},
        {{"--help"},
         0,
         "usage: emmc_pe_test [--version | --help | --health | --address-check "
         "[--erase-userdata=BYTES]]\neMMC endurance",
         ""},
        {{"--bogus"},
         2,
         "",
         "emmc_pe_test: unknown argument '--bogus'\n"
         "usage: emmc_pe_test [--version | --help | --health | --address-check "
         "[--erase-userdata=BYTES]]\n"},
        {{""},
         2,
         "",
         "emmc_pe_test: unknown argument ''\nusage: emmc_pe_test [--version | --help | "
         "--health | --address-check [--erase-userdata=BYTES]]\n"},
        {{"-h"},
         2,
         "",
         "emmc_pe_test: unknown argument '-h'\nusage: emmc_pe_test [--version | --help | "
         "--health | --address-check [--erase-userdata=BYTES]]\n"},
        {{"--version", "--health"},
         2,
         "",
         "emmc_pe_test: one argument at most\nusage: emmc_pe_test [--version | --help | "
         "--health | --address-check [--erase-userdata=BYTES]]\n"},
        {{"--health", "x"},
         2,
         "",
         "emmc_pe_test: one argument at most\nusage: emmc_pe_test [--version | --help | "
         "--health | --address-check [--erase-userdata=BYTES]]\n"},
    };
    // Each case starts from a fresh sandbox, so an empty call record and an empty log are this
    // case's doing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        fresh_sandbox();
        boot();
        Result r = cli(c.args);
        EXPECT_EQ(r.status, c.status);
        // Only the help is checked by its start; every other output whole.
        if (c.args[0] == "--help") {
            EXPECT_EQ(r.out.substr(0, c.out_head.size()), c.out_head);
        } else {
            EXPECT_EQ(r.out, c.out_head);
        }
        EXPECT_EQ(r.err, c.err);
        // The streamed op name is evaluated only when the expectation fails, that is when the
        // record has a first entry to name.
        EXPECT_TRUE(sim::calls().empty()) << sim::op_name(sim::calls()[0].op);
        EXPECT_EQ(sim::read_request(), 3);
        EXPECT_EQ(log_file(), "");
    }
    // The help is one screen.
    Result help = cli({"--help"});
    // The help gets a second run on the last case's sandbox and must fit 24 lines.
    EXPECT_LE(std::count(help.out.begin(), help.out.end(), '\n'), 24);
}

TEST_F(Cli, HealthPrintsTheReportAndTouchesOnlyTheEmmcsNodes) {
    // Exit 1 when a known maker's procedure fails, or when neither a report nor a wear
    // estimate could be read; an unknown maker's part with its wear lines is a success.
    struct Case {
        const char* what;
        int mid;
        bool cid_node;
        bool wear;
        std::string head, tail;
        int status = 0;
        int reject_at = 0;
    } cases[] = {
        {"samsung", 0x15, true, true, "vendor id=0x15\nRuntime badblock       ",
         "ECC error              169552957 \n"
         "eMMC life time estimate: type A 0x02 (10%-20% used), type B 0x01 (0%-10% used)\n"
         "eMMC pre-EOL info: 0x01 (normal)\neMMC CID: " +
             sim::mmc_default_cid(0x15) + "Phone serial: not available\n"},
        {"unknown maker, no wear nodes", 0x45, true, false,
         "vendor id=0xff\neMMC life time estimate: not available\neMMC CID: ", "", 1},
        {"unknown maker with its wear", 0x45, true, true, "vendor id=0xff\neMMC life time",
         "eMMC pre-EOL info: 0x01 (normal)\neMMC CID: " + sim::mmc_default_cid(0x45) +
             "Phone serial: not available\n"},
        {"no CID node", 0x15, false, true, "Kest do not support vendor cid inode\neMMC life time",
         "eMMC pre-EOL info: 0x01 (normal)\neMMC CID: not available\n"
         "Phone serial: not available\n"},
        {"samsung, its first command refused", 0x15, true, true,
         "vendor id=0x15\nget bad block failed, ecode=-2\n",
         "eMMC pre-EOL info: 0x01 (normal)\neMMC CID: " + sim::mmc_default_cid(0x15) +
             "Phone serial: not available\n",
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The eMMC and wear settings are reset each case so one case's choices do not carry into
        // the next; clearing both optional wear values models a phone without those nodes.
        cfg.mmc = {};
        cfg.mmc.mid = c.mid;
        cfg.mmc.cid_node = c.cid_node;
        cfg.mmc.reject_at = c.reject_at;
        cfg.wear = {};
        if (!c.wear) {
            cfg.wear.life_time.reset();
            cfg.wear.pre_eol.reset();
        }
        fresh_sandbox();
        boot();
        Result r = cli({"--health"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << r.out;
        // Asserted first because the suffix start below would wrap if the output were shorter than
        // the tail.
        ASSERT_GE(r.out.size(), c.tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
        // The CID node, the eMMC and the two wear nodes (which the simulated phone
        // calls "other"); never the request byte, userdata, screen, PMIC, mounts or log.
        std::set<std::string> allowed = {"cid", "mmc", "other"};
        for (const std::string& node : nodes_touched()) {
            EXPECT_TRUE(allowed.count(node)) << "touched " << node;
        }
        EXPECT_EQ(sim::read_request(), 3);
        EXPECT_EQ(log_file(), "");
        EXPECT_TRUE(sim::pmic_writes().empty());
        EXPECT_TRUE(sim::fb_puts().empty());
    }

    // The same report as the test run logs before its cycles.
    cfg.mmc = {};
    // With default settings, the --health output must equal the log text of a full run between its
    // configuration header and its first-cycle line.
    cfg.wear = {};
    fresh_sandbox();
    boot();
    Result health = cli({"--health"});
    fresh_sandbox();
    Run full = run();
    const std::string from = "Print the configurations of EMMC Test:\n";
    size_t a = full.log.find(from) + from.size();
    size_t b = full.log.find("\n[PE_TEST]: before current times 1");
    EXPECT_EQ(full.log.substr(a, b - a), health.out);
}

// Output that cannot be written is a failure: --version and --health into a full device.
TEST_F(Cli, OutputThatCannotBeWrittenExits1) {
    // Every write to /dev/full fails, so output that the program cannot write is certain; the test
    // is skipped where the device is absent.
    int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    for (const char* arg : {"--version", "--health"}) {
        SCOPED_TRACE(arg);
        fresh_sandbox();
        boot();
        std::string program = "emmc_pe_test", option = arg;
        char* argv[] = {program.data(), option.data(), nullptr};
        fflush(stdout);
        // stdout is saved, pointed at /dev/full for the call, then restored; the flush before
        // keeps earlier output from being lost there.
        int saved = ::dup(STDOUT_FILENO);
        ::dup2(full, STDOUT_FILENO);
        int status = pe_test_cli(2, argv);
        fflush(stdout);
        // A failed write sets stdout's error flag, which would otherwise remain set for later
        // tests once the real stdout is back.
        clearerr(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        close_log();
        // Both --version and --health must report the failed write with status 1.
        EXPECT_EQ(status, 1);
    }
    ::close(full);
}

}  // namespace
