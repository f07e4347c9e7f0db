// emmc-sim's command line as a script meets it: usage errors it can act on, faults that never
// fire, outputs that cannot be written, and a sandbox that keeps its phone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim_runner.h"

namespace {

namespace fs = std::filesystem;

const std::string HELP_LINE = "emmc-sim --help lists the options.\n";

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

class SimCli : public SimTest {
protected:
    std::string userdata() const {
        return sandbox() + "/dev/block/platform/bootdevice/by-name/userdata";
    }
    int request_byte() const {
        std::string proinfo = slurp(sandbox() + "/dev/block/by-name/proinfo");
        return proinfo.size() > 2883733 ? static_cast<unsigned char>(proinfo[2883733]) : -1;
    }
};

// A value that cannot be meant stops emmc-sim before anything runs: exit 2, one line naming the
// option, the value and what was expected, one line pointing to the help.
TEST_F(SimCli, UsageErrorsNameOptionValueAndExpectation) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--emmc", "samsnug"},
         "--emmc: unknown maker 'samsnug' (one of the names in the help, or an id 0-0xff)"},
        {{"--bogus"}, "--bogus: unknown option"},
        {{"--no-pmic=maybe"}, "--no-pmic: 'maybe' given, but the option takes no value"},
        {{"--size", "1M", "stray"}, "'stray': an argument that belongs to no option"},
        {{"--request"}, "--request: a value is missing (N)"},
        {{"--fail-read", "--size", "1M"}, "--fail-read: a value is missing (OFFSET[#N])"},
        {{"--request", "256"}, "--request: '256' is not a byte (0-255)"},
        {{"--size", "1000"},
         "--size: '1000' is not a partition size (bytes, suffix K, M or G allowed; a non-zero "
         "multiple of 512)"},
        {{"--size", "0"},
         "--size: '0' is not a partition size (bytes, suffix K, M or G allowed; a non-zero "
         "multiple of 512)"},
        {{"--size", "12Q"},
         "--size: '12Q' is not a partition size (bytes, suffix K, M or G allowed; a non-zero "
         "multiple of 512)"},
        {{"--fail-call", "0"}, "--fail-call: '0' is not a call number (counting from 1)"},
        {{"--kill-at-call", "0"}, "--kill-at-call: '0' is not a call number (counting from 1)"},
        {{"--corrupt", "0x10=0x1ff"}, "--corrupt: '0x1ff' is not a byte (0-0xff) after '='"},
        {{"--fail-read", "0x10#0"},
         "--fail-read: '#0' in '0x10#0' is not a call number (#N counts matching calls from 1)"},
        {{"--fb-fail", "FBIOPUT_VSCREENINFO#0"},
         "--fb-fail: '#0' in 'FBIOPUT_VSCREENINFO#0' is not a call number (#N counts matching "
         "calls from 1)"},
        {{"--fail-open", "nowhere"},
         "--fail-open: unknown node 'nowhere' (proinfo, userdata, mounts, log, pmic, fb, mmc, "
         "cid, other or any)"},
        {{"--size", "1M", "--corrupt", "0x100000"},
         "--corrupt 0x100000: the offset is beyond the userdata partition (1048576 bytes (1M), "
         "offsets 0 to 0xfffff)"},
        {{"--fail-write", "0x4000000"},
         "--fail-write 0x4000000: the offset is beyond the userdata partition (67108864 bytes "
         "(64M), offsets 0 to 0x3ffffff)"},
        {{"--fault", "read:proinfo@0x400000"},
         "--fault read:proinfo@0x400000: the offset is beyond the proinfo partition (4194304 "
         "bytes (4M), offsets 0 to 0x3fffff)"},
        // One meaning per value: flags take none, numbers are decimal or 0x-hex, suffixes only
        // for --size, a file option takes a regular file, an empty value is no value.
        {{"--no-pmic=no"}, "--no-pmic: 'no' given, but the option takes no value"},
        {{"--no-pmic=0"}, "--no-pmic: '0' given, but the option takes no value"},
        {{"--no-pmic=false"}, "--no-pmic: 'false' given, but the option takes no value"},
        {{"--no-pmic=-1"}, "--no-pmic: '-1' given, but the option takes no value"},
        {{"--no-pmic=yes"}, "--no-pmic: 'yes' given, but the option takes no value"},
        {{"--no-pmic="}, "--no-pmic: '' given, but the option takes no value"},
        {{"--request", "010"}, "--request: '010' is not a byte (0-255)"},
        {{"--fail-read", "0x100#1K"},
         "--fail-read: '#1K' in '0x100#1K' is not a call number (#N counts matching calls from "
         "1)"},
        {{"--fail-write", "1M"}, "--fail-write: '1M' is not an offset (a number of bytes)"},
        {{"--mounts-file", "/"}, "--mounts-file: '/' is not a readable file"},
        {{"--life-time-file", "/"}, "--life-time-file: '/' is not a readable file"},
        {{"--sandbox", ""}, "--sandbox: the value is empty (DIR)"},
        {{"--calls", ""}, "--calls: the value is empty (FILE)"},
        {{"--screen", ""}, "--screen: the value is empty (FILE.png)"},
        {{"--mmc-trace", ""}, "--mmc-trace: the value is empty (FILE)"},
        // Faults that cannot be met, or two on one call, are known before the run.
        {{"--fault", "sync"}, "--fault: 'sync': sync cannot fail (it has no result)"},
        {{"--fault", "open@5"},
         "--fault: 'open@5': only read, write, seek and fsync calls have an offset (@OFFSET)"},
        {{"--corrupt", "0x100#1", "--corrupt", "0x100#1"},
         "--corrupt 0x100#1 and --corrupt 0x100#1 act on the same call; give one of them"},
        {{"--fail-read", "0x100", "--corrupt", "0x100"},
         "--fail-read 0x100 and --corrupt 0x100 act on the same call; give one of them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        SimRun r = sim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "emmc-sim: " + c.line + "\n" + HELP_LINE);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(sandbox())) << "the sandbox was made for a refused run";
    }
}

// A fault that never fired is named on standard error, summary or not, and emmc-sim exits 3
// whatever the program's status: the run did not test what was asked.
TEST_F(SimCli, FaultsThatNeverFireAreNamedAndExit3) {
    std::ofstream(dir + "/block", std::ios::binary) << "x";
    struct Case {
        std::vector<std::string> args;
        std::string line;  // after "emmc-sim: "
    } cases[] = {
        // A write run makes no reads.
        {{"--request", "1", "--fail-read", "0x100"},
         "--fail-read 0x100 never fired (the run made no read there)"},
        // The run fails in its first write: no read ever comes (the program exits 255).
        {{"--request", "3", "--fail-write", "0", "--corrupt", "0x10"},
         "--corrupt 0x10 never fired (the run made no read there)"},
        {{"--request", "1", "--fail-seek", "0x80000#5"},
         "--fail-seek 0x80000#5 never fired (the run made only 1 such call)"},
        {{"--request", "1", "--no-pmic", "--fail-open", "pmic"},
         "--fail-open pmic never fired (the run made no open call on pmic)"},
        {{"--request", "1", "--fail-ioctl", "BLKZEROOUT"},
         "--fail-ioctl BLKZEROOUT never fired (the run made no matching ioctl)"},
        {{"--request", "1", "--mmc-reject", "7"},
         "--mmc-reject 7 never fired (the run sent only 6 MMC commands)"},
        {{"--request", "1", "--mmc-response", "9=" + dir + "/block"},
         "--mmc-response 9=... never fired (the run sent only 6 MMC commands)"},
        // Four refresh requests of the banners and three of the progress line (0%, 50%, 100%).
        {{"--request", "1", "--fb-fail", "FBIOPUT_VSCREENINFO#9"},
         "--fb-fail FBIOPUT_VSCREENINFO#9 never fired (the run made only 7 FBIOPUT_VSCREENINFO "
         "calls)"},
        {{"--request", "1", "--fail-call", "100000"}, "--fail-call 100000 never fired (the run"},
        {{"--request", "1", "--kill-at-call", "100000"},
         "--kill-at-call 100000 never fired (the run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        fs::remove_all(sandbox());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--size", "1M", "--no-summary"});
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err.rfind("emmc-sim: " + c.line, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Each fault counts the calls it matches on its own, and a numbered failure that lands on sync
// (which has no result to fail) is named, not passed as fired.
TEST_F(SimCli, EveryFaultIsCountedOnItsOwn) {
    SimRun both = sim({"--size", "1M", "--request", "1", "--no-summary", "--fault", "clock#1",
                       "--fault", "clock#2"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, "");

    fs::remove_all(sandbox());
    SimRun record = sim({"--size", "1M", "--request", "1", "--calls", dir + "/calls"});
    ASSERT_EQ(record.status, 0) << record.err;
    std::istringstream lines(slurp(dir + "/calls"));
    std::string n, op;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream(line) >> n >> op;
        if (op == "sync") break;
    }
    ASSERT_EQ(op, "sync") << "the run made no sync";
    fs::remove_all(sandbox());
    SimRun on_sync = sim({"--size", "1M", "--request", "1", "--no-summary", "--fail-call", n});
    EXPECT_EQ(on_sync.status, 3);
    EXPECT_EQ(on_sync.err, "emmc-sim: --fail-call " + n + " never fired (call " + n +
                               " is sync, which cannot fail)\n");
}

// A fault that fired only on calls whose result the program ignores is named, summary or not;
// the run's own status stands. One that also failed a call the program checks is not named.
TEST_F(SimCli, FaultsOnIgnoredResultsAreNamedWithTheRunsStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // "" : none
        int status;
    } cases[] = {
        {{"--fault", "close"},
         "--fault close fired, result ignored (the program does not check a close)",
         0},
        {{"--fault", "fadvise:userdata#2"},
         "--fault fadvise:userdata#2 fired, result ignored (the program does not check the "
         "read-ahead advice on userdata)",
         0},
        {{"--fault", "write:pmic#1"},
         "--fault write:pmic#1 fired, result ignored (the program does not check a write to the "
         "PMIC node)",
         0},
        {{"--fault", "fsync:log"},
         "--fault fsync:log fired, result ignored (the program does not check a sync of the log)",
         0},
        {{"--mmc-reject", "4"},
         "--mmc-reject 4 fired, result ignored (the program does not check the Samsung part's "
         "second SWITCH)",
         0},
        {{"--fail-ioctl", "0xc048b300:mmc#4"},
         "--fail-ioctl 0xc048b300:mmc#4 fired, result ignored (the program does not check the "
         "Samsung part's second SWITCH)",
         0},
        // A failed run keeps its status: the close after the failed write goes unchecked too.
        {{"--fail-write", "0", "--fault", "close:userdata"},
         "--fault close:userdata fired, result ignored (the program does not check a close)",
         255},
        // Checked calls among the ones failed: the fault tested something.
        {{"--fault", "fsync"}, "", 255},
        {{"--mmc-reject", "3"}, "", 0},
        {{"--emmc", "kingston", "--mmc-reject", "2"}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        fs::remove_all(sandbox());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--size", "1M", "--no-summary"});
        SimRun r = sim(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.line.empty() ? "" : "emmc-sim: " + c.line + "\n");
    }
    // With the summary, the line comes after it.
    fs::remove_all(sandbox());
    SimRun r = sim({"--size", "1M", "--fault", "close"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "Exit status 0.\nemmc-sim: --fault close fired, result ignored"))
        << r.err;
}

// No option takes an empty value: each one that takes a value, as the help lists them, refuses
// '' before anything runs.
TEST_F(SimCli, NoOptionTakesAnEmptyValue) {
    SimRun help = sim({"--help"}, false);
    ASSERT_EQ(help.status, 0);
    std::vector<std::pair<std::string, std::string>> options;  // option, value name
    std::regex option_re(R"(^  (--[a-z0-9-]+) ([^ ]+))");
    std::istringstream in(help.out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, option_re)) options.emplace_back(m[1], m[2]);
    }
    for (const char* wanted : {"--sandbox", "--cid", "--serial", "--cmdline", "--fault"}) {
        EXPECT_TRUE(std::any_of(options.begin(), options.end(),
                                [wanted](const auto& o) { return o.first == wanted; }))
            << wanted << " not found in the help:\n"
            << help.out;
    }
    for (const auto& [option, value] : options) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = {option, ""};
        if (option == "--cut-seed") args.insert(args.end(), {"--cut-at-call", "5"});
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "emmc-sim: " + option + ": the value is empty (" + value + ")\n" + HELP_LINE);
        EXPECT_FALSE(fs::exists(sandbox()));
    }
    // An empty CID node is still a phone one can simulate: from an empty file.
    std::ofstream(dir + "/empty").close();
    SimRun empty = sim({"--size", "1M", "--request", "1", "--cid-file", dir + "/empty"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(has(log(), "vendor id=0xff\n")) << log();
    EXPECT_TRUE(has(log(), "eMMC CID: not available\n")) << log();
    fs::remove_all(sandbox());
    SimRun both = sim({"--cid", "15", "--cid-file", dir + "/empty"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err,
              "emmc-sim: --cid and --cid-file both give the CID node's text; give one of them\n" +
                  HELP_LINE);
}

// Outputs that cannot be opened stop emmc-sim before the program starts; an output that fails
// while it is written names the file and the cause, and emmc-sim exits 4.
TEST_F(SimCli, OutputsThatCannotBeWrittenFail) {
    std::ofstream(dir + "/file") << "a file, not a folder";
    struct Before {
        std::vector<std::string> args;
        std::string line;
    } before[] = {
        {{"--calls", dir + "/missing/calls"},
         "--calls " + dir +
             "/missing/calls: cannot open it for writing: No such file or directory"},
        {{"--mmc-trace", dir + "/file/trace"},
         "--mmc-trace " + dir + "/file/trace: cannot open it for writing: Not a directory"},
        {{"--screen", dir + "/missing/screen.png"},
         "--screen " + dir +
             "/missing/screen.png: cannot open it for writing: No such file or "
             "directory"},
        {{"--sandbox", dir + "/file/phone"},
         "--sandbox " + dir + "/file/phone: cannot create it: Not a directory"},
    };
    for (const Before& c : before) {
        SCOPED_TRACE(joined(c.args));
#if !EMMC_SIM_PNG
        if (c.args[0] == "--screen") continue;
#endif
        SimRun r = sim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "emmc-sim: " + c.line + "\n");
        EXPECT_EQ(r.out, "") << "the program ran";
        EXPECT_FALSE(fs::exists(sandbox()));
    }

    // A sandbox that cannot be written is the same: nothing runs.
    fs::create_directories(sandbox());
    std::ofstream(sandbox() + "/dev") << "a file where the phone's /dev must be";
    SimRun unwritable = sim({"--size", "1M"});
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_EQ(unwritable.err.rfind(
                  "emmc-sim: --sandbox " + sandbox() + ": cannot set up the phone there: ", 0),
              0u)
        << unwritable.err;
    EXPECT_TRUE(has(unwritable.err, "Not a directory")) << unwritable.err;
    EXPECT_EQ(unwritable.out, "");
    fs::remove_all(sandbox());

    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail the writes";
    // Through a link: a writer that removes the file it failed to write (as libpng's file
    // writer does) removes the link, never the device.
    const std::string full = dir + "/full";
    fs::create_symlink("/dev/full", full);
    for (const char* option : {"--calls", "--mmc-trace", "--screen"}) {
        SCOPED_TRACE(option);
#if !EMMC_SIM_PNG
        if (std::string(option) == "--screen") continue;
#endif
        fs::remove_all(sandbox());
        SimRun r = sim({"--size", "1M", "--no-summary", option, full});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "emmc-sim: cannot write " + full + ": No space left on device\n");
        EXPECT_TRUE(has(log(), "[PE_TEST]: END of All Test")) << "the run itself completes";
        EXPECT_TRUE(fs::is_symlink(full)) << "the output was removed";
    }
}

// A refused run touches nothing: no output is emptied or made, no sandbox is left half-built,
// an output that is a phone's file or another output is refused by what it is, not its name.
TEST_F(SimCli, ARefusedRunTouchesNothing) {
    ASSERT_EQ(sim({"--size", "1M", "--request", "1", "--no-summary"}).status, 0);
    const std::string image = slurp(userdata());
    fs::create_directories(dir + "/d");
    std::ofstream(dir + "/keep.txt") << "kept";
    std::ofstream(dir + "/afile") << "a file";
    struct Case {
        std::vector<std::string> args;
        std::string line;
        bool own_sandbox = true;
    } cases[] = {
        {{"--calls", userdata()},
         "--calls " + userdata() + ": a file of the phone kept in " + sandbox() + "\n" + HELP_LINE},
        {{"--calls", sandbox() + "/./" + "phone.json"},
         "--calls " + sandbox() + "/./phone.json: a file of the phone kept in " + sandbox() + "\n" +
             HELP_LINE},
        {{"--calls", dir + "/d/./f", "--mmc-trace", dir + "/d/f"},
         "--calls and --mmc-trace name the same file " + dir + "/d/f\n" + HELP_LINE},
#if EMMC_SIM_PNG
        {{"--calls", dir + "/keep.txt", "--screen", dir + "/d/../keep.txt"},
         "--calls and --screen name the same file " + dir + "/d/../keep.txt\n" + HELP_LINE},
        {{"--sandbox", dir + "/afile", "--calls", dir + "/keep.txt", "--screen", dir + "/new.png"},
         "--sandbox " + dir + "/afile: cannot create it: not a directory\n",
         false},
#endif
        {{"--sandbox", dir + "/huge", "--size", "9223372036854775296", "--calls", dir + "/new"},
         "--sandbox " + dir + "/huge: cannot set up the phone there: ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        SimRun r = sim(c.args, c.own_sandbox);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("emmc-sim: " + c.line, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(slurp(userdata()), image) << "the phone's userdata changed";
        EXPECT_EQ(slurp(dir + "/keep.txt"), "kept");
        EXPECT_FALSE(fs::exists(dir + "/new.png"));
        EXPECT_FALSE(fs::exists(dir + "/new"));
        EXPECT_FALSE(fs::exists(dir + "/huge")) << "a half-built sandbox was left";
    }
}

// phone.json is checked whole: anything but this program's description of a phone is refused
// with one line naming what is wrong, and the kept phone stays as it was.
TEST_F(SimCli, AKeptPhoneDescriptionIsCheckedWhole) {
    ASSERT_EQ(sim({"--size", "1M", "--request", "1", "--emmc", "micron", "--no-summary"}).status,
              0);
    const std::string json = sandbox() + "/phone.json";
    struct Case {
        std::string text, why;
    } cases[] = {
        {"[]", "the top level is not an object"},
        {"null", "the top level is not an object"},
        {"42", "the top level is not an object"},
        {"\"micron\"", "the top level is not an object"},
        {R"({"emmc_mid": 999})", "'emmc_mid' is not a maker id (an integer 0-255)"},
        {R"({"emmc_mid": -5})", "'emmc_mid' is not a maker id (an integer 0-255)"},
        {R"({"emmc_mid": 1e10})", "'emmc_mid' is not a maker id (an integer 0-255)"},
        {R"({"emmc_mid": 19, "colour": "red"})", "unknown key 'colour'"},
        {R"({"cid_node": "yes"})", "'cid_node' is not true or false"},
        {R"({"cid": 7})", "'cid' is not a text or null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(json) << c.text;
        SimRun r = sim({"--request", "1", "--no-summary"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "emmc-sim: cannot read " + fs::absolute(json).lexically_normal().string() +
                             ": " + c.why + "; remove " + sandbox() +
                             " to start a new phone there\n");
        EXPECT_EQ(r.out, "");
    }
    // Keys left out take their defaults.
    std::ofstream(json) << R"({"emmc_mid": 19})";
    SimRun kept = sim({"--request", "1"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(has(kept.err, "eMMC: manufacturer 0x13 (micron)")) << kept.err;
}

// One run per phone: a second run on a sandbox in use is refused at once and touches nothing;
// a temporary sandbox goes even when the run is killed.
TEST_F(SimCli, OneRunPerPhoneAndNoSandboxLeftBehind) {
    ASSERT_EQ(sim({"--size", "1M", "--request", "1", "--no-summary"}).status, 0);
    const std::string image = slurp(userdata());
    int held = open(sandbox().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    SimRun busy = sim({"--request", "3", "--calls", dir + "/calls"});
    close(held);
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err,
              "emmc-sim: --sandbox " + sandbox() + ": another emmc-sim runs on this phone\n");
    EXPECT_EQ(slurp(userdata()), image);
    EXPECT_FALSE(fs::exists(dir + "/calls"));

    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    SimRun killed = sim({"--size", "1M", "--kill-at-call", "20"}, false);
    unsetenv("TMPDIR");
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary sandbox was left behind";
}

// A sandbox keeps its phone: a later run without the options finds the same eMMC, CID node,
// partition, contents and mount table; options that contradict it are refused and change nothing.
TEST_F(SimCli, SandboxKeepsItsPhone) {
    SimRun w =
        sim({"--size", "1M", "--request", "1", "--emmc", "kingston", "--mounts", "unmounted"});
    ASSERT_EQ(w.status, 0) << w.err;
    // Without a log partition the messages go to standard output.
    ASSERT_TRUE(has(w.out, "Can not open kest_emmc_test_log file !")) << w.out;

    SimRun r = sim({"--request", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Can not open kest_emmc_test_log file !")) << "mount table forgotten";
    EXPECT_TRUE(has(r.out, "vendor id=0x70\n")) << "eMMC maker forgotten:\n" << r.out;
    EXPECT_TRUE(has(r.out, "Trying READ a5 from partition(size: 100000)...\n  Done\n")) << r.out;
    EXPECT_TRUE(has(r.err, "eMMC: manufacturer 0x70 (kingston)")) << r.err;

    struct Case {
        std::vector<std::string> args;
        std::string line;  // the start of the error
    } contradictions[] = {
        {{"--size", "2M"},
         "--size 2M: the phone kept in " + sandbox() +
             " has a userdata partition of 1048576 bytes (1M)"},
        {{"--emmc", "samsung"},
         "--emmc samsung: the phone kept in " + sandbox() + " has an eMMC of 0x70 (kingston)"},
        {{"--cid", "15010053494d4d4331101a2b3c4dc5a4"},
         "--cid '15010053494d4d4331101a2b3c4dc5a4': the phone kept in " + sandbox() +
             " has the CID '70"},
        {{"--cid-node", "absent"},
         "--cid-node absent: the phone kept in " + sandbox() + " has a CID node"},
    };
    for (const Case& c : contradictions) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--request", "3"});
        SimRun bad = sim(args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.err.rfind("emmc-sim: " + c.line, 0), 0u) << bad.err;
        EXPECT_TRUE(has(bad.err, "start a new phone with another --sandbox")) << bad.err;
        EXPECT_EQ(fs::file_size(userdata()), 1048576u) << "the phone was changed";
        EXPECT_EQ(request_byte(), 0);
    }

    // Options that agree with the kept phone are fine.
    SimRun same =
        sim({"--size", "1M", "--emmc", "0x70", "--cid-node", "present", "--request", "2"});
    EXPECT_EQ(same.status, 0) << same.err;
}

// The README's sequence of demo commands, as written, on a sandbox of the test's own.
TEST_F(SimCli, DemoCommandsOfTheReadme) {
    fs::path source = fs::path(__FILE__).parent_path() / "../..";
    std::string readme = slurp((source / "README.md").string());
    // The commands are the lines of the README's code blocks that start with ./demo.sh; a
    // comment that says "exit N" gives the status the command ends with.
    std::vector<std::pair<std::string, int>> commands;
    std::regex line_re(R"(^(\./demo\.sh[^#\n]*?)\s*(#[^\n]*)?$)");
    std::istringstream in(readme);
    std::string line;
    bool block = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) block = !block;
        std::smatch m;
        if (!block || !std::regex_match(line, m, line_re)) continue;
        std::smatch status;
        std::string comment = m[2].str();
        std::regex status_re(R"(exit (\d+))");
        int expected = std::regex_search(comment, status, status_re) ? std::stoi(status[1]) : 0;
        commands.emplace_back(m[1].str(), expected);
    }
    ASSERT_GE(commands.size(), 2u) << "no demo commands found in the README";

    // The emmc-sim of this build, under its emulator when it is cross-built.
    std::string sim_command;
    for (const std::string& word : std::vector<std::string>{EMMC_SIM_EMULATOR EMMC_SIM_PATH}) {
        sim_command += (sim_command.empty() ? "" : " ") + word;
    }
    std::string env = "EMMC_DEMO_SIM='" + sim_command + "' EMMC_DEMO_PHONE='" + sandbox() + "' ";
    for (const auto& [command, expected] : commands) {
        SCOPED_TRACE(command);
        std::string out = dir + "/demo.out";
        std::string shell =
            "cd '" + source.string() + "' && " + env + command + " >'" + out + "' 2>&1";
        int status = std::system(shell.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), expected) << slurp(out);
    }
}

}  // namespace
