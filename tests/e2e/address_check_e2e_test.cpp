// The address check on the simulated phone: emmc-sim -- --address-check [--erase-userdata=N].
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_record.h"
#include "sim_runner.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t SIZE = 1 << 20;
const std::string SIZE_TEXT = std::to_string(SIZE);
const std::string RUN_ARG = "--erase-userdata=" + SIZE_TEXT;
constexpr char CID[] = "15010053494d4d4331101a2b3c4dc508";
constexpr char SERIAL[] = "SN-ADDR";
const std::string HELP_LINE = "emmc-sim --help lists the options.\n";
constexpr char LOG_HEAD[] = "\n--- open kest_emmc_test_log file ok! ---\n\n";

class AddressCheck : public SimTest {
protected:
    std::string userdata_path() const {
        return sandbox() + "/dev/block/platform/bootdevice/by-name/userdata";
    }
    std::string userdata() const { return slurp(userdata_path()); }

    // A new 1 MiB phone whose userdata holds 0xa5 (a write run), with a known chip and serial.
    void new_phone(std::vector<std::string> extra = {}) {
        fs::remove_all(sandbox());
        std::vector<std::string> args = {"--size", "1M", "--request", "1",   "--no-summary",
                                         "--cid",  CID,  "--serial",  SERIAL};
        args.insert(args.end(), extra.begin(), extra.end());
        SimRun r = sim(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // emmc-sim's options, then the program's arguments after "--".
    SimRun program(std::vector<std::string> options, const std::vector<std::string>& args) {
        options.push_back("--no-summary");
        options.push_back("--");
        options.insert(options.end(), args.begin(), args.end());
        return sim(options);
    }
    SimRun check(std::vector<std::string> options = {}) {
        return program(std::move(options), {"--address-check", RUN_ARG});
    }

    // Every regular file of the sandbox but what emmc-sim makes anew for each run: its picture
    // of the screen, a fresh panel, its record of the PMIC writes.
    std::map<std::string, std::string> phone_files() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(sandbox())) {
            std::string p = e.path().string();
            if (!e.is_regular_file() || p.ends_with("/screen.png") || p.ends_with("/fb0") ||
                p.ends_with(".writes"))
                continue;
            files[p] = slurp(p);
        }
        return files;
    }
};

// The nonce of a check's first line, or "" when there is none.
std::string nonce_of(const std::string& out) {
    const std::string head = "Address check: userdata " + SIZE_TEXT + " bytes, nonce ";
    if (out.rfind(head, 0) != 0 || out.size() < head.size() + 17) return "";
    return out.substr(head.size(), 16);
}

// A check's lines with its nonce and its timings replaced, so runs compare.
std::string stable(const std::string& text) {
    std::string out;
    for (const std::string& line : message_lines(text)) out += line;
    std::string nonce = nonce_of(out);
    if (!nonce.empty()) out.replace(out.find(nonce), nonce.size(), "NONCE");
    return out;
}

// The lines of a check that got through both passes, then `verdict`.
std::string finished(const std::string& verdict) {
    return "Address check: userdata " + SIZE_TEXT +
           " bytes, nonce NONCE\n"
           "eMMC CID: " +
           CID + "\nPhone serial: " + SERIAL +
           "\n"
           "Address check: writing every sector\n  Done\n----- Timestamp -----\n"
           "Address check: reading every sector\n  Done\n----- Timestamp -----\n" +
           verdict;
}

// The lines of a check that stopped at the first `failure` in its first pass.
std::string stopped(const std::string& failure, bool in_read_pass) {
    std::string lines = "Address check: userdata " + SIZE_TEXT +
                        " bytes, nonce NONCE\n"
                        "eMMC CID: " +
                        CID + "\nPhone serial: " + SERIAL +
                        "\n"
                        "Address check: writing every sector\n";
    if (in_read_pass)
        lines += "  Done\n----- Timestamp -----\nAddress check: reading every sector\n";
    return lines + failure + "\nAddress check: not finished\n";
}

uint64_t word_at(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

}  // namespace

TEST_F(AddressCheck, DryRunSaysWhatItWouldDoAndTouchesNothing) {
    new_phone();
    auto before = phone_files();
    std::string calls_file = dir + "/calls";
    SimRun r = program({"--calls", calls_file}, {"--address-check"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Device: /dev/block/platform/bootdevice/by-name/userdata\n"));
    EXPECT_TRUE(contains(r.out, "Size: 1048576 bytes\n"));
    EXPECT_TRUE(contains(r.out, "Time: about 1 s, estimated at 40 MiB/s writing"));
    EXPECT_TRUE(
        r.out.ends_with("To run it:\n  emmc_pe_test --address-check --erase-userdata=1048576\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "userdata is in use now")) << r.out;
    EXPECT_EQ(phone_files(), before) << "the dry run changed a file of the phone";
    // It measures userdata and nothing else: no log, no screen, no random device.
    auto calls = parse_calls(slurp(calls_file));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op + " " + calls[1].op + " " + calls[2].op, "open ioctl close");
    for (const SeamCall& c : calls) EXPECT_EQ(c.node, "userdata");

    // With userdata mounted it says that the check would refuse it.
    std::string mounts = dir + "/mounts";
    std::ofstream(mounts) << "/dev/block/by-name/userdata /data ext4 rw 0 0\n";
    r = program({"--mounts-file", mounts}, {"--address-check"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.out,
                         "userdata is in use now (mounted or held): the check would "
                         "refuse it.\n"))
        << r.out;
    EXPECT_EQ(userdata(), std::string(SIZE, '\xa5'));
}

TEST_F(AddressCheck, UsageErrorsTouchNothing) {
    new_phone();
    const std::string usage =
        "usage: emmc_pe_test [--version | --help | --health | --address-check "
        "[--erase-userdata=BYTES]]\n";
    auto not_bytes = [](const std::string& v) {
        return "emmc_pe_test: --erase-userdata=" + v +
               ": not a size in bytes (decimal digits, as emmc_pe_test --address-check prints "
               "it)\n";
    };
    const std::string nothing_else =
        "emmc_pe_test: --address-check takes --erase-userdata=BYTES and nothing else\n" + usage;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--address-check", "--erase-userdata="}, not_bytes("")},
        {{"--address-check", "--erase-userdata=0x100000"}, not_bytes("0x100000")},
        {{"--address-check", "--erase-userdata=01048576"}, not_bytes("01048576")},
        {{"--address-check", "--erase-userdata=1M"}, not_bytes("1M")},
        {{"--address-check", "--erase-userdata=-1048576"}, not_bytes("-1048576")},
        {{"--address-check", "--erase-userdata=18446744073709551617"},
         not_bytes("18446744073709551617")},
        {{"--address-check", "--erase-userdata=1048064"},
         "emmc_pe_test: --erase-userdata=1048064: userdata has 1048576 bytes (emmc_pe_test "
         "--address-check prints them)\n"},
        {{RUN_ARG}, "emmc_pe_test: " + RUN_ARG + " goes with --address-check\n" + usage},
        {{"--address-check", RUN_ARG, "--health"}, nothing_else},
        {{"--address-check", "--address-check"}, nothing_else},
        {{"--address-check", "--help"}, nothing_else},
        {{"--address-check", "--erase-userdata"}, nothing_else},
    };
    auto before = phone_files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string calls_file = dir + "/calls";
        SimRun r = program({"--calls", calls_file}, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        for (const SeamCall& call : parse_calls(slurp(calls_file))) {
            EXPECT_EQ(call.node, "userdata") << call.op;
            EXPECT_TRUE(call.op == "open" || call.op == "ioctl" || call.op == "close") << call.op;
        }
    }
    EXPECT_EQ(phone_files(), before) << "a refused check changed a file of the phone";
}

TEST_F(AddressCheck, AGoodPartPassesAndKeepsTheCheckData) {
    new_phone();
    std::string log_before = log();
    // The two arguments in either order.
    SimRun r = sim({"--request", "3", "--", RUN_ARG, "--address-check"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In file mode every line goes to the log and to standard output; nothing else does.
    EXPECT_EQ(stable(r.out), finished("Address check: PASS\n"));
    std::string log = this->log();
    ASSERT_EQ(log.substr(0, log_before.size()), log_before);
    EXPECT_EQ(log.substr(log_before.size()), LOG_HEAD + r.out);
    for (const std::string& line : split_lines(r.out)) EXPECT_LT(line.size(), 100u) << line;
    // The request byte, the PMIC and the eMMC are left alone.
    EXPECT_TRUE(contains(r.err, "request byte 3 -> 3 (still pending)")) << r.err;
    EXPECT_TRUE(contains(r.err, "PMIC writes: none.")) << r.err;
    EXPECT_TRUE(contains(r.err, "0 MMC commands")) << r.err;
    // userdata keeps the check's data: every sector its own offset and the run's nonce.
    uint64_t nonce = std::stoull(nonce_of(r.out), nullptr, 16);
    std::string data = userdata();
    ASSERT_EQ(data.size(), SIZE);
    size_t wrong = 0;
    for (size_t at = 0; at < SIZE; at += 512) {
        if (word_at(data, at) != at || word_at(data, at + 8) != nonce) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);

    // A second check has a nonce of its own and passes again.
    SimRun again = check();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(nonce_of(again.out), nonce_of(r.out));
}

TEST_F(AddressCheck, InConsoleModeEachLineGoesOnceToStandardOutput) {
    new_phone({"--mounts", "unmounted"});
    std::string log_before = log();
    SimRun r = check();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stable(r.out), finished("Address check: PASS\n"));
    EXPECT_EQ(log(), log_before);
}

TEST_F(AddressCheck, AMountedUserdataIsRefused) {
    new_phone();
    std::string mounts = dir + "/mounts";
    std::ofstream(mounts) << "/dev/block/by-name/userdata /data ext4 rw 0 0\n"
                             "/dev/block/by-name/kestfs /kestfs ext4 rw 0 0\n";
    std::string log_before = log();
    SimRun r = check({"--mounts-file", mounts});
    EXPECT_EQ(r.status, 255) << r.err;
    const std::string lines =
        "Address check: cannot open userdata: Device or resource busy\n"
        "Address check: not finished\n";
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(log(), log_before + LOG_HEAD + lines);
    EXPECT_EQ(userdata(), std::string(SIZE, '\xa5'));
}

// The gap the check closes: the endurance test passes a part that keeps only part of
// userdata, or maps one range onto another; the check fails it and names what it found.
TEST_F(AddressCheck, FakePartsPassTheEnduranceTestAndFailTheCheck) {
    auto holds = [](uint64_t at, uint64_t from) {
        char line[100];
        snprintf(line, sizeof(line),
                 "Address check: sector at 0x%llx holds the data written for sector 0x%llx\n",
                 static_cast<unsigned long long>(at), static_cast<unsigned long long>(from));
        return std::string(line);
    };
    auto first_eight = [&](uint64_t at, uint64_t from) {
        std::string lines;
        for (uint64_t i = 0; i < 8; ++i) lines += holds(at + 512 * i, from + 512 * i);
        return lines;
    };
    struct Case {
        std::vector<std::string> part;
        std::string report;
    } cases[] = {
        {{"--wrap-at", "256K"},
         first_eight(0, 0xc0000) +
             "Address check: 1536 bad sectors of 2048\n"
             "Address check: the part keeps 262144 bytes and wraps beyond them\n"},
        // More than twice what it keeps: the lowest sectors hold data of the last lap.
        {{"--wrap-at", "384K"},
         first_eight(0, 0xc0000) +
             "Address check: 1280 bad sectors of 2048\n"
             "Address check: the part keeps 393216 bytes and wraps beyond them\n"},
        {{"--alias", "0x40000,0xc0000,8K"},
         first_eight(0x40000, 0xc0000) +
             "Address check: 16 bad sectors of 2048\n"
             "Address check: 8192 bytes at 0x40000 hold the data written at 0xc0000\n"},
        {{"--alias", "0xc0000,0x40000,8K"},
         first_eight(0x40000, 0xc0000) +
             "Address check: 16 bad sectors of 2048\n"
             "Address check: 8192 bytes at 0x40000 hold the data written at 0xc0000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part[0] + " " + c.part[1]);
        new_phone(c.part);
        // A full endurance run: five patterns, each one byte everywhere, all read back intact.
        SimRun endurance = sim({"--request", "3"});
        EXPECT_EQ(endurance.status, 0) << endurance.err;
        EXPECT_TRUE(contains(log(), "END of All Test")) << log();
        EXPECT_TRUE(contains(endurance.err, "(" + c.part[0] + ")")) << endurance.err;

        SimRun r = check();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(stable(r.out), finished(c.report + "Address check: FAIL\n"));
        // Every cell is written again by the next check: the same finding, nothing of the
        // earlier run.
        SimRun again = check();
        EXPECT_EQ(again.status, 1) << again.err;
        EXPECT_EQ(stable(again.out), stable(r.out));
    }
}

TEST_F(AddressCheck, FaultsActOnTheCheckPasses) {
    struct Case {
        std::vector<std::string> fault;
        int status;
        std::string lines;
    } cases[] = {
        {{"--corrupt", "0x80010"},
         1,
         finished("Address check: sector at 0x80000 is damaged\n"
                  "Address check: 1 bad sectors of 2048\nAddress check: FAIL\n")},
        {{"--corrupt", "0xffe00=0xa5"},
         1,
         finished("Address check: sector at 0xffe00 is damaged\n"
                  "Address check: 1 bad sectors of 2048\nAddress check: FAIL\n")},
        {{"--fail-write", "0x80000"},
         255,
         stopped("Address check: write at 0x80000 failed: Input/output error", false)},
        {{"--short-write", "0x0"},
         255,
         stopped("Address check: write at 0x0 failed: short write, 262144 of 524288 bytes", false)},
        {{"--fail-fsync", "0x80000"},
         255,
         stopped("Address check: fsync at 0x80000 failed: Input/output error", false)},
        {{"--fail-seek", "0x80000#2"},
         255,
         stopped("Address check: seek at 0x80000 failed: Input/output error", true)},
        {{"--fail-read", "0x80000"},
         255,
         stopped("Address check: read at 0x80000 failed: Input/output error", true)},
        {{"--short-read", "0x0"},
         255,
         stopped("Address check: read at 0x0 failed: short read, 262144 of 524288 bytes", true)},
        // The exclusive open, after the measuring one.
        {{"--fail-open", "userdata#2"},
         255,
         "Address check: cannot open userdata: Input/output error\n"
         "Address check: not finished\n"},
        {{"--fail-ioctl", "BLKGETSIZE64"},
         255,
         "Address check: cannot measure userdata: Input/output error\n"
         "Address check: not finished\n"},
        // No random device: the nonce comes from the clocks, and the check runs as ever.
        {{"--fault", "open:other#1"}, 0, finished("Address check: PASS\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault[0] + " " + c.fault[1]);
        new_phone();
        std::string log_before = log();
        SimRun r = check(c.fault);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(stable(r.out), c.lines);
        EXPECT_EQ(log(), log_before + LOG_HEAD + r.out);
    }
}

TEST_F(AddressCheck, EmmcSimHandsTheProgramItsArguments) {
    SimRun r = sim({"--no-summary", "--", "--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "emmc_pe_test v0.1\n");
    r = sim({"--no-summary", "--", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("emmc_pe_test: unknown argument 'x'\n")) << r.err;
    // "--" alone still runs the test.
    fs::remove_all(sandbox());
    r = sim({"--size", "1M", "--no-summary", "--"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(log(), "END of All Test"));
}

TEST_F(AddressCheck, FakePartOptionsAreCheckedBeforeTheRun) {
    const char* capacity =
        "is not a capacity (bytes, suffix K, M or G allowed; a non-zero multiple of 512)";
    const char* triple = "is not FROM,TO,LEN (three byte counts, multiples of 512, LEN not 0)";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--wrap-at", "0"}, std::string("--wrap-at: '0' ") + capacity},
        {{"--wrap-at", "1000"}, std::string("--wrap-at: '1000' ") + capacity},
        {{"--wrap-at", "1M"},
         "--wrap-at 1048576: not below the userdata size (1048576 bytes); a part that wraps "
         "keeps less than it claims"},
        {{"--alias", "0,512"}, std::string("--alias: '0,512' ") + triple},
        {{"--alias", "0,1024,0"}, std::string("--alias: '0,1024,0' ") + triple},
        {{"--alias", "0,1000,512"}, std::string("--alias: '0,1000,512' ") + triple},
        {{"--alias", "0,1K,2K,"}, std::string("--alias: '0,1K,2K,' ") + triple},
        {{"--alias", "512,512,512"}, "--alias: '512,512,512': FROM and TO are the same range"},
        {{"--alias", "0,4K,8K"}, "--alias 0x0,0x1000,0x2000: the two ranges overlap"},
        {{"--alias", "1020K,0,8K"},
         "--alias 0xff000,0x0,0x2000: a range reaches beyond userdata (1048576 bytes)"},
        {{"--wrap-at", "256K", "--alias", "0,512K,4K"},
         "--wrap-at and --alias describe two different parts; give one of them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"--size", "1M"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "emmc-sim: " + c.line + "\n" + HELP_LINE);
        EXPECT_FALSE(fs::exists(sandbox())) << "the sandbox was made for a refused run";
    }

    // A kept phone keeps its part: left out, it is taken; contradicted, the run is refused.
    new_phone({"--wrap-at", "256K"});
    SimRun r = sim({"--wrap-at", "512K"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("emmc-sim: --wrap-at 524288: the phone kept in " + sandbox() +
                                  " keeps 262144 bytes (256K) and wraps; leave the option out"))
        << r.err;
    r = sim({"--alias", "0,512K,4K"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("emmc-sim: --alias: the phone kept in " + sandbox() +
                                  " has a part without one;"))
        << r.err;
    r = check();
    EXPECT_EQ(r.status, 1) << r.err;
    // phone.json is checked whole, the part's keys too.
    std::string json = slurp(sandbox() + "/phone.json");
    ASSERT_TRUE(contains(json, "\"wrap_at\": 262144")) << json;
    json.replace(json.find("\"wrap_at\": 262144"), 17, "\"wrap_at\": 1000");
    std::ofstream(sandbox() + "/phone.json") << json;
    r = sim({});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err,
                         "'wrap_at' is not null or a capacity in bytes (a non-zero "
                         "multiple of 512)"))
        << r.err;
}

// A power cut at any seam call of a check: the log keeps the lines synced before it, whole and
// in order (the check's lines so far), the request byte is untouched, and the next check runs.
TEST_F(AddressCheck, APowerCutAnywhereLeavesWholeLinesOfTheCheck) {
    new_phone();
    std::string calls_file = dir + "/calls";
    SimRun whole = check({"--request", "3", "--calls", calls_file});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::vector<std::string> lines = split_lines(stable(whole.out));
    const long calls = static_cast<long>(parse_calls(slurp(calls_file)).size());
    ASSERT_GT(calls, 20);
    size_t most = 0;  // the most lines a cut left
    for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("cut at call " + std::to_string(n));
        std::string before = log();
        SimRun r = check({"--cut-at-call", std::to_string(n)});
        EXPECT_EQ(r.status, 137) << r.err;
        std::string after = log();
        ASSERT_EQ(after.substr(0, std::min(before.size(), after.size())),
                  before.substr(0, std::min(before.size(), after.size())));
        std::string added = after.size() > before.size() ? after.substr(before.size()) : "";
        // Nothing, the run header alone, or the header and a prefix of the check's lines.
        if (added.empty()) continue;
        ASSERT_TRUE(added.starts_with(LOG_HEAD)) << added;
        std::vector<std::string> got = split_lines(stable(added.substr(strlen(LOG_HEAD))));
        ASSERT_LE(got.size(), lines.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], lines[i]);
        most = std::max(most, got.size());
    }
    // A cut at the last call, the sync of the verdict line, leaves every line before it.
    EXPECT_EQ(most + 1, lines.size());
    EXPECT_EQ(check().status, 0);
    SimRun last = sim({"--", "--version"});
    EXPECT_TRUE(contains(last.err, "request byte 3 -> 3")) << last.err;
}
