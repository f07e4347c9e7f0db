// emmc-log as a bench script meets it: exit status, messages, the text outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include <nlohmann/json.hpp>

#include "command.h"

using namespace emmclog_test;

namespace {

// One whole cycle ending with the END line. vendor id 0x13 is shown as "Micron (0x13)", and the
// 1s.5ms timing is 1005 ms in the CSV.
const std::string PASS_LOG =
    "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 1\n"
    "Print the configurations of EMMC Test:\nvendor id=0x13\n"
    "\n[PE_TEST]: before current times 1, total times 1\nwrite_pattern_part !!!\n"
    "Trying WRITE a5 to partition(size: 100000)...\n  Done\n"
    "----- Timestamp: 1s.5ms ,Speed: 12.50MB/s-----\n"
    "\n[PE_TEST]: after current times 1, total times 1\n"
    "[PE_TEST]: END of All Test, and Format Partition.\n";
// The write of a 0x80000-byte chunk fails, and the secure-discard line after it is reported as the
// wipe that followed.
const std::string FAIL_LOG =
    "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 1\n"
    "\n[PE_TEST]: before current times 1, total times 1\nwrite_pattern_part !!!\n"
    "Trying WRITE a5 to partition(size: 100000)...\n write buffer size: 80000 Failed\n"
    "Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 to 100000 ...\n"
    "  Done\n";

class Cli : public ::testing::Test {
protected:
    TempDir dir;
    Result log(std::vector<std::string> args) {
        args.insert(args.begin(), EMMC_LOG_PATH);
        return run(args, dir.path);
    }
    std::string at(const std::string& name) { return dir.path + "/" + name; }
};

// A phone is named by its folder (A1) or by its file name without the extension (A2). A2 holds two
// runs, so two phones give three runs, and notes.md is not counted among the files.
TEST_F(Cli, ExitStatusFollowsTheVerdicts) {
    spit(at("bench/A1/kest_emmctest.log"), PASS_LOG);
    spit(at("bench/A2.log"), PASS_LOG + PASS_LOG);
    spit(at("bench/notes.md"), "not a log");
    Result ok = log({at("bench")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("2 phones: 2 pass, 0 fail, 0 interrupted, 0 no run; 3 runs: 3 pass, 0 "
                          "fail, 0 interrupted, 0 idle boots; 2 files, 0 unknown lines"),
              std::string::npos)
        << ok.out;
    EXPECT_NE(ok.out.find("A1 "), std::string::npos);
    EXPECT_NE(ok.out.find("Micron (0x13)"), std::string::npos);
    EXPECT_EQ(ok.out.find("\033["), std::string::npos);  // no colour off a terminal

    // One failed phone is enough to turn the exit status to 1.
    spit(at("bench/B1.log"), FAIL_LOG);
    Result failed = log({at("bench")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find(
                  "cycle 1 write: write failed (chunk of 0x80000 bytes); wiped by secure-discard"),
              std::string::npos)
        << failed.out;

    // Half of PASS_LOG stops mid-run, which is an interrupted run and status 1. An empty file has
    // no run at all and also exits 1, with a message.
    spit(at("cut.log"), PASS_LOG.substr(0, PASS_LOG.size() / 2));
    EXPECT_EQ(log({at("cut.log")}).status, 1);
    spit(at("empty.log"), "");
    Result none = log({at("empty.log")});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no run of the test found"), std::string::npos);
}

// Given by name, a FIFO or a device is refused with status 2; found inside a folder, a FIFO is
// skipped and counted instead.
TEST_F(Cli, InputsThatAreNotFilesAreRefusedAndSkippedFilesAreCounted) {
    // A FIFO or a device would hang the reading: refused by name, exit 2.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    for (const std::string& path : {at("fifo"), std::string("/dev/zero")}) {
        Result r = log({path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_NE(r.err.find(path + ": not a regular file or a folder"), std::string::npos)
            << r.err;
    }
    // Rotated logs and any case of the extension are read; the rest is counted, and listed
    // with --verbose.
    spit(at("bench/SN-UPPER.LOG"), PASS_LOG);
    spit(at("bench/SN-R/kest_emmctest.log.1"), PASS_LOG);
    spit(at("bench/SN-T.Txt"), PASS_LOG);
    spit(at("bench/README"), "notes");
    ASSERT_EQ(mkfifo(at("bench/pipe.log").c_str(), 0600), 0);
    Result r = log({at("bench")});
    EXPECT_EQ(r.status, 0) << r.err;
    // SN-R comes from a rotated `.log.1` inside a folder, and SN-T from `.Txt`, whose case is
    // ignored; README and the pipe are not phones.
    EXPECT_NE(r.out.find("3 phones: 3 pass"), std::string::npos) << r.out;
    for (const char* phone : {"\nSN-UPPER ", "\nSN-R ", "\nSN-T "}) {
        EXPECT_NE(r.out.find(phone), std::string::npos) << phone << r.out;
    }
    EXPECT_NE(r.err.find("skipped 1 files not named *.log, *.log.N or *.txt and 1 that are not "
                         "regular files (--verbose lists them)"),
              std::string::npos)
        << r.err;
    Result verbose = log({"--verbose", at("bench")});
    EXPECT_NE(verbose.err.find(at("bench/README")), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find(at("bench/pipe.log")), std::string::npos) << verbose.err;
}

// `system()` runs through the shell so that stdin can be redirected from the file; the phone read
// from `-` is named "standard-input".
TEST_F(Cli, DashIsStandardInput) {
    spit(at("in.log"), PASS_LOG);
    std::string cmd = std::string(EMMC_LOG_PATH) + " --json - < " + at("in.log") + " > " +
                      at("out.json") + " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 0);
    std::string out = slurp(at("out.json"));
    EXPECT_NE(out.find("\"verdict\":\"pass\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"phone\":\"standard-input\""), std::string::npos) << out;
}

// A missing input gives status 2, but the readable input is still reported.
TEST_F(Cli, UnreadableInputIsNamedAndExitsTwo) {
    spit(at("good.log"), PASS_LOG);
    Result missing = log({at("good.log"), at("missing.log")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find(at("missing.log")), std::string::npos) << missing.err;
    EXPECT_NE(missing.out.find("1 run: 1 pass"), std::string::npos);  // the rest is still reported
    // root can read a file whatever its mode, so the chmod-0 case only means something for another
    // user.
    if (geteuid() != 0) {
        spit(at("locked.log"), PASS_LOG);
        chmod(at("locked.log").c_str(), 0);
        Result locked = log({at("locked.log")});
        EXPECT_EQ(locked.status, 2);
        EXPECT_NE(locked.err.find(at("locked.log")), std::string::npos);
    }
    // An HTML path that cannot be written is an error named on stderr, with status 2.
    Result page = log({"--html", at("no/such/dir/page.html"), at("good.log")});
    EXPECT_EQ(page.status, 2);
    EXPECT_NE(page.err.find("page.html"), std::string::npos);
}

// Each usage error prints nothing on stdout and exactly two lines on stderr: the first names the
// offending value or option, the second points to --help. The cases are a bad colour, two output
// formats at once, an unknown option, --html with no page after it, and no input at all.
TEST_F(Cli, UsageErrorIsOneLineAndAPointerToHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    spit(at("good.log"), PASS_LOG);
    const Case cases[] = {
        {{"--color", "purple", at("good.log")}, "purple"},
        {{"--json", "--csv", at("good.log")}, "--csv"},
        {{"--bogus", at("good.log")}, "--bogus"},
        {{at("good.log"), "--html"}, "--html"},
        {{}, "PATH"},
    };
    for (const Case& c : cases) {
        Result r = log(c.args);
        EXPECT_EQ(r.status, 2) << c.named;
        EXPECT_TRUE(r.out.empty());
        size_t nl = r.err.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_NE(r.err.substr(0, nl).find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(nl + 1), "Run with --help for more information.\n");
    }
    Result help = log({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--html"), std::string::npos);
}

TEST_F(Cli, CsvHasOneRowPerPassAndQuotesWhatNeedsIt) {
    // The phone name holds a comma and quotes, so the CSV field is quoted with the inner quotes
    // doubled.
    spit(at("bench/SN,\"1\".log"), PASS_LOG + FAIL_LOG);
    Result r = log({"--csv", at("bench")});
    EXPECT_EQ(r.status, 1);
    std::istringstream in(r.out);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    // Header plus one row per pass: the pass run's write and the failed run's write.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("phone,file,run,verdict,reason,", 0), 0u);
    EXPECT_EQ(rows[1].rfind("\"SN,\"\"1\"\"\",", 0), 0u) << rows[1];
    // 1048576 is the 0x100000 partition size, 1005 is 1 s + 5 ms, and 12.5 is the speed. The
    // failed write has no time or speed, so those fields are empty and the last one is false.
    EXPECT_NE(rows[1].find(",1,165,write,1048576,1005,12.5,true"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find(",fail,"), std::string::npos);
    EXPECT_NE(rows[2].find(",write,1048576,,,false"), std::string::npos) << rows[2];
    EXPECT_NE(r.err.find("2 runs: 1 pass, 1 fail"),
              std::string::npos);  // the summary stays off stdout
}

TEST_F(Cli, ColourOnlyWhenAskedOrOnATerminal) {
    spit(at("good.log"), PASS_LOG);
    // With `--color always`, pass is wrapped in the ANSI green and reset sequences even off a
    // terminal.
    Result r = log({"--color", "always", at("good.log")});
    EXPECT_NE(r.out.find("\033[32mpass\033[0m"), std::string::npos) << r.out;
}

TEST_F(Cli, HtmlEscapesWhatTheLogsAndFileNamesHold) {
    // Both the file name and a log line carry markup; the page must hold them only as escaped
    // text.
    spit(at("bench/<img src=x onerror=alert(1)>.log"),
         PASS_LOG +
             "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 3\n"
             "Print the configurations of EMMC Test:\nvendor id=0x15\n<svg onload=alert(2)>  5\n");
    Result r = log({"--html", at("page.html"), at("bench")});
    EXPECT_EQ(r.status, 1);
    std::string page = slurp(at("page.html"));
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<svg onload"), std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);  // nothing fetched from anywhere
    EXPECT_EQ(page.find("https://"), std::string::npos);
}

// File names and logs may hold any bytes: the table and the CSV stay valid UTF-8, with no control
// character a terminal would act on, and the table's columns line up by characters.
TEST_F(Cli, TableAndCsvAreValidUtf8WhateverTheNamesHold) {
    // Seven Cyrillic letters in fourteen bytes: padding must count characters, not bytes.
    const std::string cyrillic = "\xD0\xA2\xD0\xB5\xD0\xBB\xD0\xB5\xD1\x84\xD0\xBE\xD0\xBD";  // 7
    std::string long_name;
    for (int i = 0; i < 30; ++i) long_name += "\xE6\x97\xA5";  // 30 characters, 90 bytes
    spit(at("bench/" + cyrillic + ".log"), PASS_LOG);
    spit(at("bench/" + long_name + ".log"), PASS_LOG);
    // The bytes 0xFF and 0xC3 are invalid here, 0xC3 because 'n' cannot continue it; each becomes
    // U+FFFD (EF BF BD).
    spit(at("bench/bad\xFF\xC3name.log"), PASS_LOG);
    spit(at("bench/SN-CHK.log"),
         "\n--- open kest_emmc_test_log file ok! ---\n\n"
         "Address check: userdata 4194304 bytes, nonce 9f3c0a1b2c3d4e5f\n"
         "Address check: cannot open userdata: \x1b[2J\xFF\xFE broken\n"
         "Address check: not finished\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{at("bench")}, {"--runs", at("bench")}, {"--csv", at("bench")}}) {
        Result r = log(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(r.status, 1);  // the check did not finish, and SN-CHK has no endurance run
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // nlohmann-json refuses to write a string that is not UTF-8.
            EXPECT_NO_THROW(nlohmann::json(line).dump()) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        }
        // The 90-byte long name must appear whole, not cut.
        EXPECT_NE(r.out.find(long_name), std::string::npos);
        EXPECT_NE(r.out.find("bad\xEF\xBF\xBD\xEF\xBF\xBDname"), std::string::npos) << r.out;
        EXPECT_NE(
            r.out.find("cannot open userdata: \xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBD broken"),
            std::string::npos)
            << r.out;
    }
    // A name of seven characters in fourteen bytes is padded to the column's sixteen characters.
    Result table = log({at("bench")});
    // 7 characters + 9 spaces fill the 16-character column. The next column is "-", presumably
    // because this file carries no chip.
    EXPECT_NE(table.out.find("\n" + cyrillic + std::string(9, ' ') + "-             pass"),
              std::string::npos)
        << table.out;
}

// The makers table counts phones by their verdict: a phone with only idle boots or a captured
// --health output has no run (under the maker the health report named), not a failure.
TEST_F(Cli, MakersTableCountsPhonesByTheirVerdicts) {
    // SN-IDLE and SN-FAIL name no vendor and fall under "not reported" as a no-run and a fail.
    // SN-HEALTH names vendor 0x15 and counts as a Samsung phone with no run.
    spit(at("bench/SN-PASS.log"), PASS_LOG);  // Micron
    spit(at("bench/SN-IDLE.log"),
         "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 0\n"
         " value of proinfo illegal\n");
    spit(at("bench/SN-HEALTH.txt"),
         "Print the configurations of EMMC Test:\nvendor id=0x15\nRuntime badblock       7 \n"
         "eMMC CID: 150100424a54443452021a2b3c4d5e00\nPhone serial: SN-H1\n");
    spit(at("bench/SN-FAIL.log"), FAIL_LOG);
    Result r = log({"--html", at("page.html"), at("bench")});
    EXPECT_EQ(r.status, 1);
    std::string page = slurp(at("page.html"));
    size_t makers = page.find("<h2>Makers");
    ASSERT_NE(makers, std::string::npos);
    std::string table = page.substr(makers, page.find("</table>", makers) - makers);
    // Builds the exact HTML row, a maker cell then one numeric cell per count, and requires it
    // inside the Makers table.
    auto row = [&](const std::string& maker, std::vector<int> counts) {
        std::string want = "<tr><td>" + maker + "</td>";
        for (int n : counts) want += "<td class=\"n\">" + std::to_string(n) + "</td>";
        EXPECT_NE(table.find(want + "</tr>"), std::string::npos) << want << "\n" << table;
    };
    // phones, pass, fail, interrupted, no run, alert
    row("Micron", {1, 1, 0, 0, 0, 0});
    row("Samsung", {1, 0, 0, 0, 1, 0});
    row("not reported", {2, 0, 1, 0, 1, 0});
}

// A phone whose runs outgrow what is held in memory goes through a temporary file: every run
// still comes out whole, once, with its phone's key and verdict, in every listing output.
TEST_F(Cli, APhoneWithManyRunsListsEveryRunOnce) {
    // 8000 passing runs plus one failed run make 8001 runs for SN-MANY, whose verdict is fail.
    std::string many;
    for (int i = 0; i < 8000; ++i) many += PASS_LOG;
    spit(at("bench/SN-MANY.log"), many + FAIL_LOG);
    spit(at("bench/SN-ONE.log"), PASS_LOG);
    Result json = log({"--json", at("bench")});
    EXPECT_EQ(json.status, 1);
    // 4 << 20 = 4194304 bytes; the JSON must be bigger than that.
    ASSERT_GT(json.out.size(), size_t{4} << 20);  // more than the runs held in memory
    std::map<std::string, int> runs;
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j["type"] != "run") continue;
        ++runs[j["phone"].get<std::string>()];
        // Every run carries its phone's verdict: fail for each of SN-MANY's runs, including the
        // passing ones.
        EXPECT_EQ(j["phone_verdict"], j["phone"] == "SN-MANY" ? "fail" : "pass");
    }
    EXPECT_EQ(runs["SN-MANY"], 8001);
    EXPECT_EQ(runs["SN-ONE"], 1);
    for (const std::string& kind : {std::string("--csv"), std::string("--runs")}) {
        Result r = log({kind, at("bench")});
        size_t rows = 0;
        // Counts lines that start with SN-MANY, so each run must be listed on exactly one line in
        // both outputs.
        for (size_t at = r.out.find("\nSN-MANY"); at != std::string::npos;
             at = r.out.find("\nSN-MANY", at + 1)) {
            ++rows;
        }
        EXPECT_EQ(rows, 8001u) << kind;
    }
}

}  // namespace
