// The address check in emmc-log: its lines read into a run of its own kind, whole or cut, and a
// phone's checks shown beside its endurance verdict without deciding it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "command.h"
#include "parse.h"
#include "parser.h"
#include "reader.h"
#include "report.h"

using namespace emmclog;
using namespace emmclog_test;

namespace {

// The check bodies below name this chip once, in NAMED, so `CheckBench::check` can swap it by
// replacing the first occurrence; the bench tests expect the phone to be keyed by this value.
const std::string CID = "150100444a4e4234520a1b2c3d4e5f60";
// A check's first line gives the userdata size and the nonce; a log that ends right after it is
// reported as cut "before the write pass".
const std::string OPEN = "Address check: userdata 4194304 bytes, nonce 9f3c0a1b2c3d4e5f\n";
// These chip and serial lines sit between the first line and the passes, yet the parser still puts
// them on the check's run (`r.cid`, `r.serial`).
const std::string NAMED = "eMMC CID: " + CID + "\nPhone serial: SN-1234\n";
// "0s.812ms" is read as 0 s + 812 ms, so `elapsed_ms` is 812 and the pass kind is 'W'.
const std::string WRITE =
    "Address check: writing every sector\n  Done\n"
    "----- Timestamp: 0s.812ms ,Speed: 4.92MB/s-----\n";
const std::string READ =
    "Address check: reading every sector\n  Done\n"
    "----- Timestamp: 0s.211ms ,Speed: 18.95MB/s-----\n";
// Both passes are whole but there is no result line: parsed alone, this is an interrupted check
// that ends "after the read pass". Without START it also serves as the console capture below.
const std::string PASSES = OPEN + NAMED + WRITE + READ;
// A whole passing check; the tests below prefix it with an endurance run or another check.
const std::string CHECK_PASS = START + PASSES + "Address check: PASS\n";
// Worked numbers: 4194304 bytes / 8192 sectors = 512 bytes a sector, and 2097152 kept bytes = 4096
// good sectors × 512. The first bad sector sits at 0x200000 = 2097152 and holds sector 0x0's data,
// which is the wrap. There is one sector line for each of the four problem kinds.
const std::string CHECK_WRAP =
    START + PASSES +
    "Address check: sector at 0x200000 holds the data written for sector 0x0\n"
    "Address check: sector at 0x200200 holds data of an earlier run\n"
    "Address check: sector at 0x200400 is unwritten\n"
    "Address check: sector at 0x200600 is damaged\n"
    "Address check: 4096 bad sectors of 8192\n"
    "Address check: the part keeps 2097152 bytes and wraps beyond them\n"
    "Address check: FAIL\n";

// A check is its own kind of run: it has a verdict, but no request and no cycles, and its lines
// are neither unknown, damaged nor cut.
TEST(Check, APassingCheckIsARunOfItsOwnKind) {
    auto runs = parse(CHECK_PASS);
    ASSERT_EQ(runs.size(), 1u);
    const emmclog::Run& r = runs[0];
    ASSERT_TRUE(r.check);
    EXPECT_STREQ(kind_name(r), "address check");
    EXPECT_EQ(r.verdict, Verdict::pass);
    EXPECT_EQ(check_result(r), "pass");
    EXPECT_EQ(r.check->size, 4194304u);
    EXPECT_EQ(r.check->nonce, "9f3c0a1b2c3d4e5f");
    EXPECT_EQ(r.cid, CID);
    EXPECT_EQ(r.serial, "SN-1234");
    ASSERT_EQ(r.check->passes.size(), 2u);
    EXPECT_EQ(r.check->passes[0].kind, 'W');
    EXPECT_EQ(r.check->passes[0].elapsed_ms, 812);
    // With a single read pass, the slowest 'R' speed is that pass's own 18.95.
    EXPECT_DOUBLE_EQ(*r.slowest('R'), 18.95);
    EXPECT_FALSE(r.request);
    EXPECT_TRUE(r.cycles.empty());
    EXPECT_EQ(r.unknown_lines + r.damaged + r.cut_lines, 0u);
    EXPECT_EQ(describe(r), "address check: pass");
}

// The four sector lines must come out in log order, each mapped to a problem name; the counts and
// the kept capacity come from their own lines.
TEST(Check, AFailedCheckNamesItsBadSectorsAndTheRealCapacity) {
    auto runs = parse(CHECK_WRAP);
    ASSERT_EQ(runs.size(), 1u);
    const AddressCheck& c = *runs[0].check;
    EXPECT_EQ(runs[0].verdict, Verdict::fail);
    EXPECT_EQ(c.result, "fail");
    EXPECT_EQ(c.bad_sectors, 4096u);
    EXPECT_EQ(c.sectors, 8192u);
    EXPECT_EQ(c.keeps, 2097152u);
    ASSERT_EQ(c.first_bad.size(), 4u);
    const std::pair<const char*, uint64_t> want[] = {{"other-sector", 0x200000},
                                                     {"earlier-run", 0x200200},
                                                     {"unwritten", 0x200400},
                                                     {"damaged", 0x200600}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.first_bad[i].problem, want[i].first);
        EXPECT_EQ(c.first_bad[i].at, want[i].second);
    }
    // Only an "other-sector" problem carries `written_for`, here sector 0x0; an earlier run's data
    // names no sector.
    EXPECT_EQ(c.first_bad[0].written_for, 0u);
    EXPECT_FALSE(c.first_bad[1].written_for);
    EXPECT_EQ(runs[0].unknown_lines, 0u);
    // The description joins the count, the capacity and only the first bad sector, not all four.
    EXPECT_EQ(
        describe(runs[0]),
        "address check FAIL: 4096 bad sectors of 8192; the part keeps 2097152 bytes and wraps "
        "beyond them; first: sector at 0x200000 holds the data written for sector 0x0");

    // An alias line ("N bytes at A hold the data written at B") is parsed into `alias` in place of
    // a `keeps` capacity. Here 0x300000 − 0x100000 = 0x200000 is the distance at which the data
    // repeats.
    auto alias = parse(START + PASSES +
                       "Address check: sector at 0x300000 holds the data written for sector "
                       "0x100000\nAddress check: 2048 bad sectors of 8192\n"
                       "Address check: 1048576 bytes at 0x300000 hold the data written at "
                       "0x100000\nAddress check: FAIL\n");
    ASSERT_TRUE(alias[0].check->alias);
    EXPECT_EQ(alias[0].check->alias->length, 1048576u);
    EXPECT_EQ(alias[0].check->alias->at, 0x300000u);
    EXPECT_EQ(alias[0].check->alias->written_at, 0x100000u);
    // When the log has an alias line and no "keeps" line, `keeps` stays empty.
    EXPECT_FALSE(alias[0].check->keeps);
    EXPECT_NE(
        describe(alias[0]).find("1048576 bytes at 0x300000 hold the data written at 0x100000"),
        std::string::npos);
}

// Every way a check's log can end: its result, the error that stopped it, or nothing at all
// (a power cut); a cut or malformed line gives no value and flags the run.
TEST(Check, EveryEndingAndEveryDamagedLine) {
    struct Case {
        const char* what;
        std::string log;
        Verdict verdict;
        std::string result, reason;
        std::vector<uint64_t> damaged;
    } cases[] = {
        {"a write that failed",
         START + OPEN + NAMED +
             "Address check: writing every sector\nAddress check: write at 0x80000 failed: "
             "Input/output error\nAddress check: not finished\n",
         Verdict::fail,
         "not finished",
         "address check not finished: write at 0x80000 failed: Input/output error",
         {}},
        {"userdata that cannot be opened, right at the start",
         START + "Address check: cannot open userdata: Device or resource busy\n"
                 "Address check: not finished\n",
         Verdict::fail,
         "not finished",
         "address check not finished: cannot open userdata: Device or resource busy",
         {}},
        {"a path that cannot be opened, after the serial line",
         START + OPEN + NAMED +
             "Address check: cannot open /dev/block/by-name/userdata: Permission denied\n"
             "Address check: not finished\n",
         Verdict::fail,
         "not finished",
         "address check not finished: cannot open /dev/block/by-name/userdata: Permission denied",
         {}},
        {"the chip named before the first check line",
         START + NAMED +
             "Address check: cannot size userdata: Input/output error\n"
             "Address check: not finished\n",
         Verdict::fail,
         "not finished",
         "address check not finished: cannot size userdata: Input/output error",
         {}},
        {"cut in the write pass",
         START + OPEN + NAMED + "Address check: writing every sector\n",
         Verdict::interrupted,
         "interrupted",
         "address check interrupted: log ends in the write pass",
         {}},
        {"cut after the read pass",
         START + PASSES,
         Verdict::interrupted,
         "interrupted",
         "address check interrupted: log ends after the read pass",
         {}},
        {"cut before the passes",
         START + OPEN,
         Verdict::interrupted,
         "interrupted",
         "address check interrupted: log ends before the write pass",
         {}},
        {"a cut timing line",
         START + OPEN + NAMED +
             "Address check: writing every sector\n  Done\n----- Timestamp: 0s.8",
         Verdict::interrupted,
         "interrupted",
         "address check interrupted: log ends after the write pass; damaged line 9",
         {9}},
        {"a serial the stop may have cut",
         START + OPEN + "Phone serial: SN-12",
         Verdict::interrupted,
         "interrupted",
         "address check interrupted: log ends before the write pass; damaged line 5",
         {5}},
        {"a count the next run's start line ended",
         START + PASSES + "Address check: 40 bad sectors of 81\n" + START +
             " value of proinfo pe_flag : 0\n",
         Verdict::interrupted,
         "interrupted",
         "address check interrupted: log ends after the read pass; damaged line 13",
         {13}},
        {"PASS without the read pass",
         START + OPEN + WRITE + "Address check: PASS\n",
         Verdict::interrupted,
         "interrupted",
         "address check: PASS without both passes whole",
         {}},
        {"a malformed first line and sector line",
         START + "Address check: userdata 4194304 bytes, nonce 9f3c\n" + NAMED + WRITE + READ +
             "Address check: sector at 0xzz is unwritten\nAddress check: 1 bad sectors of 8192\n"
             "Address check: FAIL\n",
         Verdict::fail,
         "fail",
         "address check FAIL: 1 bad sectors of 8192; damaged lines 4, 13",
         {4, 13}},
    };
    // Every case must yield a check run first. The verdict and the reason come from how the log
    // ends; no case may leave an unknown line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto runs = parse(c.log);
        ASSERT_GE(runs.size(), 1u);
        const emmclog::Run& r = runs[0];
        ASSERT_TRUE(r.check);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(check_result(r), c.result);
        EXPECT_EQ(describe(r), c.reason);
        EXPECT_EQ(r.damaged_lines, c.damaged);
        EXPECT_EQ(r.unknown_lines, 0u);
        // A failure record exists exactly for the fail verdicts; interrupted runs have none.
        EXPECT_EQ(r.failure.has_value(), c.verdict == Verdict::fail);  // a failed run says how
    }
    // The values of the cut lines are gone, not guessed.
    auto serial = parse(START + OPEN + "Phone serial: SN-12");
    // The serial was cut mid-line, so it is left empty rather than set to "SN-12".
    EXPECT_EQ(serial[0].serial, "");
    auto count = parse(START + PASSES + "Address check: 40 bad sectors of 81\n" + START);
    // The count line is followed by a new START and is treated as possibly cut, so `bad_sectors`
    // stays empty instead of taking 40.
    EXPECT_FALSE(count[0].check->bad_sectors);
    auto failed = parse(START + OPEN +
                        "Address check: writing every sector\n"
                        "Address check: fsync at 0x7ff000 failed: No space left\n"
                        "Address check: not finished\n");
    // An error line "OP at ADDR failed: ..." splits into the operation name and its hex address,
    // 0x7ff000.
    EXPECT_EQ(failed[0].check->error_op, "fsync");
    EXPECT_EQ(failed[0].check->error_at, 0x7ff000u);
}

// A check between two endurance runs ends the first one and must not swallow the second, which
// still passes on its own.
TEST(Check, ChecksAndEnduranceRunsOfOneLogStayApart) {
    const std::string endurance =
        START +
        " value of proinfo pe_flag : 1\n\n[PE_TEST]: before current times 1, total times 1\n"
        "write_pattern_part !!!\nTrying WRITE a5 to partition(size: 100000)...\n  Done\n"
        "----- Timestamp: 1s.5ms ,Speed: 12.50MB/s-----\n"
        "\n[PE_TEST]: after current times 1, total times 1\n"
        "[PE_TEST]: END of All Test, and Format Partition.\n";
    auto runs = parse(endurance + CHECK_WRAP + endurance);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].check);
    EXPECT_TRUE(runs[1].check);
    EXPECT_FALSE(runs[2].check);
    EXPECT_EQ(runs[2].verdict, Verdict::pass);
    // A console capture holds no start lines: each check's first line opens it.
    std::string console = PASSES + "Address check: PASS\n" + PASSES + "Address check: FAIL\n";
    // The two checks are split at each check's first line, since OPEN begins PASSES, and both runs
    // are flagged as console captures.
    auto two = parse(console);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].verdict, Verdict::pass);
    EXPECT_EQ(two[1].verdict, Verdict::fail);
    EXPECT_TRUE(two[0].console);
    // An endurance run's lines after a check's start a run of their own.
    auto after = parse(PASSES + "Address check: PASS\n value of proinfo pe_flag : 0\n");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].verdict, Verdict::idle);
}

// A bench as emmc-log meets it: the check is shown beside the endurance verdict, a failed or
// unfinished one is an alert and makes the exit status 1.
class CheckBench : public ::testing::Test {
protected:
    TempDir dir;
    std::string at(const std::string& name) { return dir.path + "/" + name; }
    // Prepends the emmc-log binary and runs it inside the temp folder.
    Result log(std::vector<std::string> args) {
        args.insert(args.begin(), EMMC_LOG_PATH);
        return run(args, dir.path);
    }
    // A whole endurance run of one cycle that names the chip `cid`.
    static std::string endurance(const std::string& cid) {
        // vendor id 0x15 and the CID line give the phone its chip; the single cycle ends with the
        // END line, so the run passes.
        return START +
               " value of proinfo pe_flag : 1\nPrint the configurations of EMMC Test:\n"
               "vendor id=0x15\neMMC CID: " +
               cid +
               "\nPhone serial: SN-1\n\n[PE_TEST]: before current times 1, total times 1\n"
               "write_pattern_part !!!\nTrying WRITE a5 to partition(size: 100000)...\n  Done\n"
               "----- Timestamp: 1s.5ms ,Speed: 12.50MB/s-----\n"
               "\n[PE_TEST]: after current times 1, total times 1\n"
               "[PE_TEST]: END of All Test, and Format Partition.\n";
    }
    // Swaps the first CID in `body` for `cid`, so a check can name another chip than the endurance
    // run does.
    static std::string check(const std::string& cid, const std::string& body) {
        std::string text = body;
        size_t p = text.find(CID);
        if (p != std::string::npos) text.replace(p, CID.size(), cid);
        return text;
    }
};

// The phone's verdict comes only from its endurance runs. The latest check becomes the note, and
// it raises the alert when it failed, did not finish or was cut. Exit status 0 needs an endurance
// pass and a passing latest check; a check alone gives "no run" and status 1.
TEST_F(CheckBench, ExitStatusAndAlertsByPhone) {
    struct Case {
        const char* what;
        std::string log;
        int status;
        std::string verdict, note;
        bool alert;
    } cases[] = {
        {"endurance pass, check pass", endurance(CID) + CHECK_PASS, 0, "pass",
         "address check: pass", false},
        {"endurance pass, check FAIL", endurance(CID) + CHECK_WRAP, 1, "pass",
         "address check FAIL: 4096 bad sectors of 8192", true},
        {"check only", CHECK_PASS, 1, "no run", "address check: pass", false},
        {"endurance pass, check not finished",
         endurance(CID) + START + OPEN + NAMED +
             "Address check: cannot open userdata: Device or resource busy\n"
             "Address check: not finished\n",
         1, "pass", "address check not finished", true},
        {"endurance pass, check cut", endurance(CID) + START + OPEN + NAMED, 1, "pass",
         "address check interrupted", true},
        {"a failed check, then one that passed", endurance(CID) + CHECK_WRAP + CHECK_PASS, 0,
         "pass", "address check: pass (latest of 2)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's bench so the folder holds only this case's log.
        std::filesystem::remove_all(at("bench"));
        spit(at("bench/SN-1/kest_emmctest.log"), c.log);
        Result table = log({at("bench")});
        EXPECT_EQ(table.status, c.status) << table.out << table.err;
        EXPECT_NE(table.out.find(c.note), std::string::npos) << table.out;
        Result json = log({"--json", at("bench")});
        EXPECT_EQ(json.status, c.status);
        nlohmann::json phone;
        std::istringstream lines(json.out);
        // JSON output is one object per line; the last object of type "phone" is kept.
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json j = nlohmann::json::parse(line);
            if (j["type"] == "phone") phone = j;
        }
        // The phone key is the CID, not the folder name SN-1.
        EXPECT_EQ(phone["phone"], CID);  // the check's CID keys the phone as the runs' does
        EXPECT_EQ(phone["verdict"], c.verdict);
        EXPECT_EQ(phone["alert"], c.alert);
        EXPECT_EQ(phone["address_check"].is_null(), false);
        // `--only alert` lists the phone exactly when it carries an alert.
        Result only = log({"--only", "alert", at("bench")});
        EXPECT_EQ(only.out.find(CID) != std::string::npos, c.alert) << only.out;
    }
}

// Both runs of one file come out as separate JSON and CSV records: the endurance run has no
// address_check, and the check run carries one.
TEST_F(CheckBench, JsonAndCsvCarryTheCheck) {
    spit(at("bench/SN-1.log"), endurance(CID) + CHECK_WRAP);
    Result json = log({"--json", at("bench")});
    std::vector<nlohmann::json> runs;
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j["type"] == "run") runs.push_back(j);
    }
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["kind"], "endurance");
    EXPECT_TRUE(runs[0]["address_check"].is_null());
    const nlohmann::json& c = runs[1]["address_check"];
    EXPECT_EQ(runs[1]["kind"], "address check");
    EXPECT_EQ(runs[1]["verdict"], "fail");
    // The run's own verdict is fail, but the phone's verdict stays with the endurance pass.
    EXPECT_EQ(runs[1]["phone_verdict"], "pass");
    EXPECT_EQ(c["result"], "fail");
    EXPECT_EQ(runs[1]["failure"]["kind"], "address-check");
    EXPECT_EQ(c["userdata_bytes"], 4194304);
    EXPECT_EQ(c["bad_sectors"], 4096);
    EXPECT_EQ(c["keeps_bytes"], 2097152);
    EXPECT_EQ(c["first_bad"][0]["at"], 0x200000);
    EXPECT_EQ(c["first_bad"][0]["written_for"], 0);
    EXPECT_EQ(c["passes"][1]["speed_mib_s"], 18.95);
    // The per-kind count of checks goes to stderr, so stdout stays one JSON object per line.
    EXPECT_NE(json.err.find("1 address check: 0 pass, 1 fail, 0 not finished, 0 interrupted"),
              std::string::npos)
        << json.err;

    Result csv = log({"--csv", at("bench")});
    std::istringstream rows(csv.out);
    std::string head, row;
    std::getline(rows, head);
    // The check columns follow `kind` in the CSV header.
    EXPECT_NE(head.find(",kind,check_result,bad_sectors,keeps_bytes"), std::string::npos) << head;
    int check_rows = 0;
    while (std::getline(rows, row)) {
        // Only rows of the failed check carry its result and counts; endurance rows are skipped.
        if (row.find(",address check,fail,4096,2097152") == std::string::npos) continue;
        ++check_rows;
        // The first check row is the write pass (812 ms, 4.92) and the second is the read pass
        // (211 ms, 18.95). The three empty fields before them are endurance-only columns.
        EXPECT_NE(row.find(check_rows == 1 ? ",,,write,4194304,812,4.92,true,pass,"
                                           : ",,,read,4194304,211,18.95,true,pass,"),
                  std::string::npos)
            << row;
    }
    EXPECT_EQ(check_rows, 2);  // one row per pass, as for the endurance runs
}

}  // namespace
