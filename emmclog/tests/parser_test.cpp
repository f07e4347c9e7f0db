// The parser on damaged and unusual logs: every input gives defined runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "parse.h"
#include "parser.h"
#include "reader.h"
#include "report.h"
#include "svg.h"

using namespace emmclog;
using namespace emmclog_test;

namespace {

// The head of a request-3 run: the request line, the configuration header, the vendor line and two
// health-report counters, which the tests expect as the run's two report entries with "7" first.
const std::string HEAD =
    " value of proinfo pe_flag : 3\n"
    "Print the configurations of EMMC Test:\n"
    "vendor id=0x15\n"
    "Runtime badblock       7 \n"
    "Writen data(*100M)     1234 \n";
// Cycle 1 of 5: a write pass that completes and is timed at 1s.412ms, read back as 1412 ms at
// 155.34 MB/s, then a read pass that is announced but has no Done, so the read pass is still open
// when a failure follows.
const std::string CYCLE1 =
    "\n[PE_TEST]: before current times 1, total times 5\n"
    "write_pattern_part & read_pattern_part !!!\n"
    "Trying WRITE a5 to partition(size: 200000)...\n"
    "  Done\n"
    "----- Timestamp: 1s.412ms ,Speed: 155.34MB/s-----\n"
    "Trying READ a5 from partition(size: 200000)...\n";
// A read-verify failure at base 0x80000, offset 0x123 with byte 0x3c, then a secure discard over 0
// to 0x200000 that fails and a zero-out that succeeds; the tests expect the zero-out, not the
// failed discard, as the run's wipe.
const std::string VERIFY_FAIL =
    " Read-verify: base 80000, offse 123 (3c) Failed\n"
    "Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 to 200000 ...\n"
    "  Failed\n"
    "  Trying BLKZEROOUT...  Done\n";

// The failure's pass is 'R' because the read pass is the one left open by CYCLE1; describe adds
// base and offset, 0x80000 + 0x123 = 0x80123, and the failed discard line counts neither as
// unknown nor as the wipe.
TEST(Parser, VerifyFailureWithTheWipeThatFollows) {
    auto runs = parse(START + HEAD + CYCLE1 + VERIFY_FAIL);
    ASSERT_EQ(runs.size(), 1u);
    const emmclog::Run& r = runs[0];
    EXPECT_EQ(r.verdict, Verdict::fail);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, "verify");
    EXPECT_EQ(r.failure->cycle, 1);
    EXPECT_EQ(r.failure->pass, 'R');
    EXPECT_EQ(r.failure->base, 0x80000u);
    EXPECT_EQ(r.failure->offset, 0x123u);
    EXPECT_EQ(r.failure->byte, 0x3c);
    ASSERT_TRUE(r.wipe);
    EXPECT_EQ(r.wipe->method, "zero-out");
    EXPECT_EQ(r.wipe->result, "done");
    EXPECT_EQ(r.wipe->length, 0x200000u);
    // passes[0] is the write pass: the timing line follows its Done, while the read pass never got
    // one.
    EXPECT_EQ(r.cycles[0].passes[0].elapsed_ms, 1412);
    EXPECT_DOUBLE_EQ(*r.cycles[0].passes[0].speed, 155.34);
    EXPECT_EQ(
        describe(r),
        "cycle 1 read: byte 0x80123 read back as 0x3c (chunk 0x80000 + 0x123); wiped by zero-out");
    EXPECT_EQ(r.unknown_lines, 0u);
}

// Damage that a phone's crash, a power cut or a copy between systems leaves in a log: each
// variant must read back as the clean log does.
TEST(Parser, DamagedCopiesReadLikeTheCleanLog) {
    // crlf swaps every newline for CR LF; nuls gets 4096 NULs before the write announce and 3 more
    // inside "  Done", between "  D" and "one", so the parser must drop NULs even in the middle of
    // a line.
    const std::string clean = START + HEAD + CYCLE1 + VERIFY_FAIL;
    std::string crlf, nuls = clean;
    for (char c : clean) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    nuls.insert(nuls.find("Trying WRITE"),
                std::string(4096, '\0'));  // unwritten blocks after a power cut
    nuls.insert(nuls.find("  Done") + 3, std::string(3, '\0'));
    // Each variant is checked against the clean log's values: offset 0x123, the wipe done, two
    // report entries with "7" first and no unknown lines.
    for (const std::string& text : {crlf, nuls}) {
        auto runs = parse(text);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].failure->offset, 0x123u);
        EXPECT_EQ(runs[0].wipe->result, "done");
        EXPECT_EQ(runs[0].report.size(), 2u);
        EXPECT_EQ(runs[0].report[0].value, "7");
        EXPECT_EQ(runs[0].unknown_lines, 0u);
    }
}

// A console captured through a terminal (adb shell): CR LF endings, and the progress line
// rewritten in place with carriage returns, then cleared, before the pass's own messages.
TEST(Parser, TerminalCaptureWithTheProgressLine) {
    // No start line here, only the message of a failed open; the read pass's progress is
    // overwritten twice with CR, cleared with 40 spaces, and a last progress line closes the text
    // after the wipe, none of which may count as unknown.
    std::string text = "Can not open kest_emmc_test_log file !\r\n" + HEAD + CYCLE1 +
                       "READ a5 1%  85.2 MB/s  0:41 left\rREAD a5 2%  85.0 MB/s  0:40 left\r" +
                       std::string(40, ' ') + "\r" + VERIFY_FAIL +
                       "WRITE a5 7%  3.1 MB/s  9:59 left\n";
    auto runs = parse(text);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].console);
    EXPECT_EQ(runs[0].failure->offset, 0x123u);
    EXPECT_EQ(runs[0].wipe->result, "done");
    EXPECT_EQ(runs[0].unknown_lines, 0u);
}

// Standard output of a run that logged to its file holds the mount check and the screen's
// geometry: no run. With a read-only log partition the run follows on standard output.
TEST(Parser, StandardOutputOfALoggedRunIsNoRun) {
    // The three lines printed to standard output, alone or twice over, give no run; with the run's
    // head after them, the request line opens a run that is marked console since no start line
    // came first.
    const std::string screen = "kestfs is mounted \nScreen is 720*1440\nper pixel is 32\n";
    EXPECT_TRUE(parse(screen).empty());
    EXPECT_TRUE(parse(screen + screen).empty());
    auto readonly = parse(screen + HEAD + CYCLE1 + VERIFY_FAIL);
    ASSERT_EQ(readonly.size(), 1u);
    EXPECT_TRUE(readonly[0].console);
    EXPECT_EQ(readonly[0].verdict, emmclog::Verdict::fail);
}

// The text ends with a second run that has only its head, so parse gives two runs; feeding it 7
// bytes at a time splits lines and the start marker mid-way, and the runs must still match the
// whole parse by description and report size.
TEST(Parser, ChunkBoundariesDoNotMatter) {
    const std::string text = START + HEAD + CYCLE1 + VERIFY_FAIL + START + HEAD;
    auto whole = parse(text);
    std::vector<emmclog::Run> pieces;
    Parser p("phone", "phone.log", [&](emmclog::Run&& r) { pieces.push_back(std::move(r)); });
    LineSplitter split(p);
    // finish is called once after the last piece, as it is in the quick-scan test below.
    for (size_t i = 0; i < text.size(); i += 7) split.feed(std::string_view(text).substr(i, 7));
    split.finish();
    ASSERT_EQ(pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(describe(pieces[i]), describe(whole[i]));
        EXPECT_EQ(pieces[i].report.size(), whole[i].report.size());
    }
}

// reason names the stage where the log stops; cut is the count of cut lines, 1 when the text ends
// without a newline, as with "  Do" or "Trying WRI".
TEST(Parser, LogCutShortIsInterruptedAndSaysWhere) {
    struct Case {
        std::string text, reason;
        uint64_t cut;
    };
    // A cut "  Do" still leaves the run in the read pass, while a cut write announce names only
    // the cycle because the pass never got its kind.
    const Case cases[] = {
        {START, "log ends before the request was read", 0},
        {START + HEAD, "log ends in the health report", 0},
        {START + HEAD + CYCLE1, "log ends in cycle 1 (read pass)", 0},
        {START + HEAD + CYCLE1 + "  Do", "log ends in cycle 1 (read pass)", 1},
        {START + HEAD + "\n[PE_TEST]: before current times 1, total times 5\nTrying WRI",
         "log ends in cycle 1", 1},
    };
    for (const Case& c : cases) {
        auto runs = parse(c.text);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].verdict, Verdict::interrupted);
        EXPECT_EQ(runs[0].reason, c.reason);
        EXPECT_EQ(runs[0].cut_lines, c.cut);
        EXPECT_EQ(runs[0].unknown_lines, 0u);
    }
}

// The failure line ends the text, so no wipe follows: the run still has a wipe, with result "cut",
// and describe ends with "wipe not logged"; zero values print as 0x0.
TEST(Parser, FailureWithoutTheWipeInTheLogSaysSo) {
    auto runs = parse(START + HEAD + CYCLE1 + " Read-verify: base 0, offse 0 (0) Failed\n");
    ASSERT_TRUE(runs[0].wipe);
    EXPECT_EQ(runs[0].wipe->result, "cut");
    EXPECT_EQ(describe(runs[0]),
              "cycle 1 read: byte 0x0 read back as 0x0 (chunk 0x0 + 0x0); wipe not logged");
}

// A message longer than the channel's 99 characters loses its end and its newline: the next
// message then follows on the same line.
TEST(Parser, MessageCutAtTheChannelLimitIsSplitFromTheNext) {
    // The announce is 100 characters with its newline, so substr(0, 99) drops only the newline and
    // "  Done" lands on the same line; the parser must split the two, take the full 64-bit end as
    // the length and count one cut line.
    std::string announce =
        "Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 to "
        "fffffffffffff000 ...\n";
    std::string cut = announce.substr(0, 99);  // the newline is lost
    auto runs =
        parse(START + HEAD + CYCLE1 + " read buffer size: 80000 Failed\n" + cut + "  Done\n");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].failure->kind, "read");
    EXPECT_EQ(runs[0].wipe->method, "secure-discard");
    EXPECT_EQ(runs[0].wipe->result, "done");
    EXPECT_EQ(runs[0].wipe->length, 0xfffffffffffff000u);
    EXPECT_EQ(runs[0].cut_lines, 1u);
    EXPECT_EQ(runs[0].unknown_lines, 0u);
}

// Three lines are unknown here: the control and high bytes, the printf-style line and the
// 70000-character line; the vendor line with a bad hex value is damaged, not unknown, and "before
// any run" lies outside the run so it is not counted in it.
TEST(Parser, GarbageIsCountedNeverFatal) {
    std::string garbage =
        "\x01\x02\xff\xfe garbage\n%s%n%x\nvendor id=0xzz\n" + std::string(70000, 'x') + "\n";
    auto runs = parse("before any run\n" + START + HEAD + garbage + CYCLE1 + VERIFY_FAIL);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].unknown_lines, 3u);
    EXPECT_EQ(runs[0].damaged, 1u);  // the vendor line: known, but no value in it
    EXPECT_EQ(runs[0].unknown_samples.size(), Parser::max_samples);
    EXPECT_EQ(runs[0].failure->kind, "verify");
    // Not valid UTF-8 either: the JSON Lines still come out.
    std::ostringstream out;
    // nlohmann's parser throws on bytes that are not valid UTF-8, so EXPECT_NO_THROW checks that
    // the writer's output parses despite the raw garbage bytes in the run's samples.
    auto w = json_writer(out);
    w->run(runs[0]);
    nlohmann::json j;
    EXPECT_NO_THROW(j = nlohmann::json::parse(out.str()));
    EXPECT_EQ(j["unknown_lines"], 3);
}

// Only the first failure counts; failure lines after it, or after the END line, are garbage that
// must neither change it nor turn a pass into a failure.
TEST(Parser, FailureLinesAfterTheFirstOrAfterTheEndChangeNothing) {
    // A second verify failure after the first leaves base 0x80000 and offset 0x123 in place and
    // counts as one unknown line; below, a write failure after the END line of a whole one-cycle
    // run leaves it passed with no failure.
    auto after_fail =
        parse(START + HEAD + CYCLE1 + VERIFY_FAIL + " Read-verify: base 0, offse 7 (1) Failed\n");
    EXPECT_EQ(after_fail[0].failure->base, 0x80000u);
    EXPECT_EQ(after_fail[0].failure->offset, 0x123u);
    EXPECT_EQ(after_fail[0].unknown_lines, 1u);
    auto after_end =
        parse(START +
              " value of proinfo pe_flag : 1\n\n[PE_TEST]: before current times 1, total times 1\n"
              "Trying WRITE a5 to partition(size: 200000)...\n  Done\n"
              "\n[PE_TEST]: after current times 1, total times 1\n"
              "[PE_TEST]: END of All Test, and Format Partition.\n" +
              " write buffer size: 80000 Failed\n");
    EXPECT_EQ(after_end[0].verdict, emmclog::Verdict::pass);
    EXPECT_FALSE(after_end[0].failure);
    EXPECT_EQ(after_end[0].unknown_lines, 1u);
}

// stats() holds counts for the whole input: the two junk lines come before any run, so they are
// counted there and no run is emitted.
TEST(Parser, LinesOutsideAnyRunAreCountedForTheFile) {
    std::vector<emmclog::Run> runs;
    Parser p("phone", "phone.log", [&](emmclog::Run&& r) { runs.push_back(std::move(r)); });
    parse_text("junk\nmore junk\n", p);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(p.stats().unknown_outside_runs, 2u);
}

// 2000 cycles, each with a write announce and a report-style line, must not grow the run past its
// caps: cycles are kept up to exactly max_cycles, while report entries and samples stay at or
// below theirs.
TEST(Parser, MemoryStaysFlatOnEndlessRuns) {
    std::string text = START + HEAD;
    for (int i = 1; i <= 2000; ++i) {
        text += "[PE_TEST]: before current times " + std::to_string(i) + ", total times 5\n";
        text += "Trying WRITE a5 to partition(size: 200000)...\n";
        text += "Runtime bad block            7\n";
    }
    auto runs = parse(text);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cycles.size(), Parser::max_cycles);
    EXPECT_LE(runs[0].report.size(), Parser::max_report_lines);
    EXPECT_LE(runs[0].unknown_samples.size(), Parser::max_samples);
}

// Two runs: the first has life-time codes A 0x02 and B 0x01 and pre-EOL 0x01, with the text in
// brackets kept as written; the second says not available, so wear is seen but not available.
TEST(Parser, StandardWearLines) {
    auto runs =
        parse(START + HEAD +
              "eMMC life time estimate: type A 0x02 (10%-20% used), type B 0x01 (0%-10% used)\n"
              "eMMC pre-EOL info: 0x01 (normal)\n" +
              START + HEAD + "eMMC life time estimate: not available\n");
    ASSERT_EQ(runs.size(), 2u);
    const Wear& w = runs[0].wear;
    EXPECT_TRUE(w.available);
    EXPECT_EQ(w.life_a, 2);
    EXPECT_EQ(w.life_b, 1);
    EXPECT_EQ(w.life_a_text, "10%-20% used");
    EXPECT_EQ(w.pre_eol, 1);
    EXPECT_EQ(w.pre_eol_text, "normal");
    EXPECT_TRUE(runs[1].wear_seen);
    EXPECT_FALSE(runs[1].wear.available);
    EXPECT_EQ(runs[0].unknown_lines + runs[1].unknown_lines, 0u);
}

// Wear alerts reach the table and the CSV as they reach the JSON; reserved codes are named as
// such and are no alert.
TEST(Parser, WearAlertsInTheTableAndTheCsv) {
    // Each case gives the three codes, whether wear_alert is true and the note; pre-EOL 0x02 and
    // 0x03 alert while 0x08 life-time codes do not, 0x09 and 0x0a alert by value, 0x0b is named
    // exceeded, and 0x0c alone is reserved without an alert.
    struct Case {
        std::string life_a, life_b, pre_eol;
        bool alert;
        std::string note;
    } cases[] = {
        {"0x02", "0x01", "0x01", false, ""},
        {"0x08", "0x08", "0x02", true, "wear alert: pre-EOL warning"},
        {"0x02", "0x01", "0x03", true, "wear alert: pre-EOL urgent"},
        {"0x09", "0x01", "0x01", true, "wear alert: life time A 0x9"},
        {"0x01", "0x0a", "0x01", true, "wear alert: life time B 0xa"},
        {"0x03", "0x0b", "0x03", true, "wear alert: pre-EOL urgent, life time B exceeded"},
        {"0x0c", "0x01", "0x01", false, "wear: life time A reserved (0xc)"},
        {"0xff", "0x0b", "0x07", true,
         "wear alert: pre-EOL reserved (0x7), life time A reserved (0xff), life time B exceeded"},
    };
    // The last case lists all three items in the order pre-EOL, A, B under one "wear alert:"
    // prefix, and its commas force CSV quoting.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.life_a + " " + c.life_b + " " + c.pre_eol);
        auto runs = parse(START + HEAD + "eMMC life time estimate: type A " + c.life_a +
                          " (x), type B " + c.life_b + " (y)\neMMC pre-EOL info: " + c.pre_eol +
                          " (z)\n" + CYCLE1 + VERIFY_FAIL);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(wear_alert(runs[0].wear), c.alert);
        EXPECT_EQ(wear_note(runs[0].wear), c.note);
        std::ostringstream table, csv, json;
        auto t = table_writer(table, false, true);
        t->run(runs[0]);
        auto v = csv_writer(csv);
        v->run(runs[0]);
        auto j = json_writer(json);
        j->run(runs[0]);
        // With no note, the word "wear" must be absent from the table; otherwise the note follows
        // "; " in the run's line.
        if (c.note.empty()) {
            EXPECT_EQ(table.str().find("wear"), std::string::npos) << table.str();
        } else {
            EXPECT_NE(table.str().find("; " + c.note), std::string::npos) << table.str();
        }
        // The header line is skipped; the row must hold the alert, then the note, quoted only when
        // it has a comma, then the endurance field.
        std::string row = csv.str().substr(csv.str().find('\n') + 1);
        std::string quoted = c.note.find(',') == std::string::npos ? c.note : '"' + c.note + '"';
        EXPECT_NE(row.find(std::string(c.alert ? ",true," : ",false,") + quoted + ",endurance,"),
                  std::string::npos)
            << row;
        // The JSON's wear alert must agree with wear_alert, so all three writers give one answer.
        EXPECT_EQ(nlohmann::json::parse(json.str())["wear"]["alert"], c.alert);
    }
    // No wear lines at all: the CSV's alert is empty, as the JSON's wear is null.
    auto none = parse(START + HEAD + CYCLE1 + VERIFY_FAIL);
    // Without wear lines, the alert and note columns before endurance are empty, as is the end of
    // the row.
    std::ostringstream csv;
    csv_writer(csv)->run(none[0]);
    EXPECT_NE(csv.str().find(",,,endurance,,,\n"), std::string::npos) << csv.str();
}

// The program's --health output saved to a file: a health report of its chip, no broken run.
TEST(Parser, CapturedHealthOutputIsAHealthReport) {
    // Saved --health output has no start line and no request, only the report lines, wear, CID and
    // serial; it must become one run with verdict health, and life time A 0x0b sets the JSON's
    // wear alert.
    const std::string health =
        "Print the configurations of EMMC Test:\n"
        "vendor id=0x15\n"
        "Runtime badblock       7 \n"
        "Writen data(*100M)     1234 \n"
        "eMMC life time estimate: type A 0x0b (exceeded), type B 0x01 (0%-10% used)\n"
        "eMMC pre-EOL info: 0x03 (urgent)\n"
        "eMMC CID: 150100424a54443452021a2b3c4d5e00\n"
        "Phone serial: SN-H1\n";
    auto runs = parse(health);
    ASSERT_EQ(runs.size(), 1u);
    const emmclog::Run& r = runs[0];
    EXPECT_EQ(r.verdict, Verdict::health);
    EXPECT_FALSE(r.failure);
    EXPECT_EQ(r.vendor_id, 0x15);
    EXPECT_EQ(r.report.size(), 2u);
    EXPECT_EQ(r.wear.life_a, 0x0b);
    EXPECT_EQ(r.wear.pre_eol, 3);
    EXPECT_EQ(r.cid, "150100424a54443452021a2b3c4d5e00");
    EXPECT_EQ(r.serial, "SN-H1");
    EXPECT_EQ(r.unknown_lines, 0u);
    EXPECT_EQ(describe(r), "health report (no run of the test)");
    std::ostringstream json;
    json_writer(json)->run(r);
    nlohmann::json j = nlohmann::json::parse(json.str());
    EXPECT_EQ(j["verdict"], "health");
    EXPECT_EQ(j["wear"]["alert"], true);
    // A run of the test after it in the same file is a run as ever.
    auto both = parse(health + START + HEAD + CYCLE1 + VERIFY_FAIL);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].verdict, Verdict::health);
    EXPECT_EQ(both[1].verdict, Verdict::fail);
}

// The proinfo open error right after the start fails the run with kind open-proinfo and no wipe;
// the same error after the last cycle and before END only sets request_not_cleared, and the run
// still passes with 1 cycle done.
TEST(Parser, ProinfoErrorBeforeTheCyclesFailsAfterThemOnlyNotes) {
    auto early = parse(START + "open PROINFO_DEVICE error\n");
    EXPECT_EQ(early[0].verdict, Verdict::fail);
    EXPECT_EQ(early[0].failure->kind, "open-proinfo");
    EXPECT_FALSE(early[0].wipe);
    std::string all =
        START + " value of proinfo pe_flag : 1\n" +
        "\n[PE_TEST]: before current times 1, total times 1\nwrite_pattern_part !!!\n"
        "Trying WRITE a5 to partition(size: 0)...\n  Done\n"
        "----- Timestamp: 0s.0ms ,Speed: 0MB/s-----\n"
        "\n[PE_TEST]: after current times 1, total times 1\n"
        "open PROINFO_DEVICE error\n[PE_TEST]: END of All Test, and Format Partition.\n";
    auto late = parse(all);
    EXPECT_EQ(late[0].verdict, Verdict::pass);
    EXPECT_TRUE(late[0].request_not_cleared);
    EXPECT_EQ(late[0].cycles_done, 1);
}

// A request-2 console run that only reads: its speed line says inf, which speed_text on the
// slowest read pass keeps as "inf"; the request-0 line after END opens a second run, an idle boot.
TEST(Parser, ConsoleCaptureWithoutStartLineAndSpeedInf) {
    auto runs = parse(
        " value of proinfo pe_flag : 2\nScreen is 720*1440\nper pixel is 32\n"
        "Print the configurations of EMMC Test:\nKest do not support vendor cid inode\n"
        "\n[PE_TEST]: before current times 1, total times 1\nread_pattern_part !!!\n"
        "Trying READ a5 from partition(size: 4000000)...\n  Done\n"
        "----- Timestamp: 0s.201ms ,Speed: infMB/s-----\n"
        "\n[PE_TEST]: after current times 1, total times 1\n"
        "[PE_TEST]: END of All Test, and Format Partition.\n"
        " value of proinfo pe_flag : 0\n value of proinfo illegal\n");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].console);
    EXPECT_EQ(runs[0].verdict, Verdict::pass);
    EXPECT_EQ(speed_text(runs[0].slowest('R')), "inf");
    EXPECT_EQ(runs[1].verdict, Verdict::idle);
    EXPECT_EQ(describe(runs[1]), "idle boot (request 0)");
    EXPECT_EQ(runs[0].unknown_lines + runs[1].unknown_lines, 0u);
}

// phone_of takes the file's name without its extension, whatever its case, and without any
// rotation number; for kest_emmctest.log it takes the folder above, skipping kestfs, and
// rotation_of reads the number after .log, giving 0 for none and for "v1.2".
TEST(Reader, PhoneIsTheFileOrItsFolder) {
    EXPECT_EQ(phone_of("bench/SN123.log"), "SN123");
    EXPECT_EQ(phone_of("bench/SN456/kest_emmctest.log"), "SN456");
    EXPECT_EQ(phone_of("bench/SN456/kestfs/kest_emmctest.log.2"), "SN456");
    EXPECT_EQ(phone_of("SN789.txt"), "SN789");
    EXPECT_EQ(phone_of("SN-UPPER.LOG"), "SN-UPPER");
    EXPECT_EQ(phone_of("SN-R.log.1"), "SN-R");
    EXPECT_EQ(rotation_of("SN-R.log.12"), 12);
    EXPECT_EQ(rotation_of("SN-R.log"), 0);
    EXPECT_EQ(rotation_of("v1.2"), 0);
}

// Request 0 is an idle boot whether or not the illegal line follows; 4 and 255 fail as illegal
// requests, and an unreadable request byte fails too.
TEST(Parser, RequestZeroIsAnIdleBootOtherIllegalRequestsFail) {
    const std::string start = "\n--- open kest_emmc_test_log file ok! ---\n\n";
    struct Case {
        std::string log;
        Verdict verdict;
        std::string reason;
    } cases[] = {
        {" value of proinfo pe_flag : 0\n value of proinfo illegal\n", Verdict::idle,
         "idle boot (request 0)"},
        {" value of proinfo pe_flag : 0\n", Verdict::idle, "idle boot (request 0)"},
        {" value of proinfo pe_flag : 4\n value of proinfo illegal\n", Verdict::fail,
         "illegal request 4"},
        {" value of proinfo pe_flag : 255\n value of proinfo illegal\n", Verdict::fail,
         "illegal request 255"},
        {"Read value of proinfo pe_flag failed\n", Verdict::fail, "request byte cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        auto runs = parse(start + c.log);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].verdict, c.verdict);
        EXPECT_EQ(describe(runs[0]), c.reason);
        // An idle run must carry no failure record.
        EXPECT_FALSE(runs[0].failure && c.verdict == Verdict::idle);
    }
}

// The CID is taken only as 32 lower-case hex digits and the serial only without spaces and not at
// 33 characters; each refused line counts as unknown, 2 per case, while "not available" leaves
// both empty with no unknown line.
TEST(Parser, ChipAndSerialAreTakenOnlyInTheirOwnForm) {
    const std::string cid = "15010053494d4d4331101a2b3c4dc508";
    struct Case {
        std::string lines;
        std::string cid, serial;
        uint64_t unknown;
    } cases[] = {
        {"eMMC CID: " + cid + "\nPhone serial: SN-1_a.b\n", cid, "SN-1_a.b", 0},
        {"eMMC CID: not available\nPhone serial: not available\n", "", "", 0},
        {"eMMC CID: " + cid.substr(1) + "\nPhone serial: " + std::string(33, 'x') + "\n", "", "",
         2},
        {"eMMC CID: 15010053494D4D4331101A2B3C4DC508\nPhone serial: a b\n", "", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        auto runs = parse(
            "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 1\n"
            "Print the configurations of EMMC Test:\nvendor id=0x15\n" +
            c.lines + "\n[PE_TEST]: before current times 1, total times 1\n");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].cid, c.cid);
        EXPECT_EQ(runs[0].serial, c.serial);
        EXPECT_EQ(runs[0].unknown_lines, c.unknown);
    }
}

}  // namespace

namespace {

// One cycle of a request-1 run, whole.
std::string write_cycle(int n, int total, const std::string& speed_line) {
    // One whole cycle: a blank line, the before line, the write pattern line, the announce, Done,
    // the given timing line and the after line, with n and total set in both PE_TEST lines.
    return "\n[PE_TEST]: before current times " + std::to_string(n) + ", total times " +
           std::to_string(total) +
           "\nwrite_pattern_part !!!\nTrying WRITE a5 to partition(size: 200000)...\n  Done\n" +
           speed_line + "\n[PE_TEST]: after current times " + std::to_string(n) + ", total times " +
           std::to_string(total) + "\n";
}

const std::string SPEED = "----- Timestamp: 1s.94ms ,Speed: 1094.09MB/s-----";
const std::string END_LINE = "[PE_TEST]: END of All Test, and Format Partition.\n";

TEST(Parser, ADamagedLineGivesNoValueAndFlagsItsRun) {
    const std::string req1 = START + " value of proinfo pe_flag : 1\n";
    const std::string cycle_head =
        "\n[PE_TEST]: before current times 1, total times 1\nwrite_pattern_part !!!\n";
    struct Case {
        const char* what;
        std::string log;
        Verdict verdict;
        uint64_t damaged_line;  // 0: none
        bool speed, size, vendor, byte;
    } cases[] = {
        {"whole", req1 + write_cycle(1, 1, SPEED) + END_LINE, Verdict::pass, 0, true, true, false,
         false},
        {"one changed byte in the speed",
         req1 + write_cycle(1, 1, "----- Timestamp: 1s.94ms ,Speed: 1#094.09MB/s-----") + END_LINE,
         Verdict::pass, 10, false, true, false, false},
        {"a cut timing line",
         req1 + cycle_head +
             "Trying WRITE a5 to partition(size: 200000)...\n  Done\n----- Timestamp: 1s.94ms "
             ",Speed: 10",
         Verdict::interrupted, 10, false, true, false, false},
        {"a cut size line", req1 + cycle_head + "Trying WRITE a5 to partition(size: 2",
         Verdict::interrupted, 8, false, false, false, false},
        {"the vendor line cut by the next run",
         req1 + "Print the configurations of EMMC Test:\nvendor id=0x1\n" + START +
             " value of proinfo pe_flag : 0\n",
         Verdict::interrupted, 6, false, false, false, false},
        {"a cut verify line",
         START + " value of proinfo pe_flag : 2\n\n[PE_TEST]: before current times 1, total times "
                 "1\nread_pattern_part !!!\nTrying READ a5 from partition(size: 200000)...\n "
                 "Read-verify: base 80000, offse 123 (f",
         Verdict::fail, 9, false, true, false, false},
    };
    // A damaged line yields no value for its field, marks the run with that line's number, and
    // must show in describe as "damaged line N".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto runs = parse(c.log);
        ASSERT_GE(runs.size(), 1u);
        const emmclog::Run& r = runs[0];
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.unknown_lines, 0u);
        if (c.damaged_line) {
            EXPECT_EQ(r.damaged_lines, std::vector<uint64_t>{c.damaged_line});
            EXPECT_NE(describe(r).find("damaged line " + std::to_string(c.damaged_line)),
                      std::string::npos)
                << describe(r);
        } else {
            EXPECT_EQ(r.damaged, 0u);
        }
        // p is the first pass of the first cycle, or null when there is none, so a run cut before
        // a pass reports neither speed nor size.
        const Pass* p =
            r.cycles.empty() || r.cycles[0].passes.empty() ? nullptr : &r.cycles[0].passes[0];
        EXPECT_EQ(p != nullptr && p->speed.has_value(), c.speed);
        EXPECT_EQ(p != nullptr && p->size.has_value(), c.size);
        EXPECT_EQ(r.vendor_id.has_value(), c.vendor);
        EXPECT_EQ(r.failure && r.failure->byte.has_value(), c.byte);
    }
}

// A pass needs the request, every planned cycle and END: END alone, the request then END, or
// request 3 with only cycles 1 and 2 of 5 before END are all interrupted, and so is a whole cycle
// without END.
TEST(Parser, PassNeedsEveryPlannedCycleAndTheEndLine) {
    const std::string req3 = START + " value of proinfo pe_flag : 1\n";
    struct Case {
        const char* what;
        std::string log;
        Verdict verdict;
    } cases[] = {
        {"only the END line", END_LINE, Verdict::interrupted},
        {"the request, then END", req3 + END_LINE, Verdict::interrupted},
        {"cycles 3-5 missing",
         START + " value of proinfo pe_flag : 3\n" + write_cycle(1, 5, SPEED) +
             write_cycle(2, 5, SPEED) + END_LINE,
         Verdict::interrupted},
        {"whole", req3 + write_cycle(1, 1, SPEED) + END_LINE, Verdict::pass},
        {"no END", req3 + write_cycle(1, 1, SPEED), Verdict::interrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto runs = parse(c.log);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].verdict, c.verdict) << describe(runs[0]);
    }
}

}  // namespace

namespace {

// The page stays valid UTF-8: labels are cut between characters, broken bytes are replaced.
TEST(Page, LabelsAndTextStayValidUtf8) {
    // cut_label limits a label to max bytes, cutting before a character that would be split and
    // ending with the sequence shown in cut; labels within the limit return unchanged even with
    // broken bytes, and an empty escaped skips the html_escape check.
    struct Case {
        std::string in;
        size_t max;
        std::string cut, escaped;
    } cases[] = {
        {"SN-1", 22, "SN-1", "SN-1"},
        // "é" straddles byte 5: the cut moves before it.
        {"abcd\xC3\xA9" + std::string(30, 'x'), 6, "abcd\xE2\x80\xA6", ""},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5, "\xE6\x97\xA5\xE2\x80\xA6", ""},
        {"a\xFF"
         "b\xC3",
         22,
         "a\xFF"
         "b\xC3",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"\xED\xA0\x80<\xC0\xAF", 22, "\xED\xA0\x80<\xC0\xAF",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD&lt;\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ok \xF0\x9F\x98\x80", 22, "ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
    };
    // In the fifth case each byte of a broken sequence gets its own replacement, three before the
    // escaped '<' and two after it, while a valid four-byte sequence passes through whole.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cut_label(c.in, c.max), c.cut);
        if (!c.escaped.empty()) {
            EXPECT_EQ(html_escape(c.in), c.escaped);
        }
    }
}

}  // namespace

namespace {

// The outputs that list runs find the phones by a quick scan for the chip's line before they
// read the runs: it must name the chip the parser names, whatever the damage and the pieces.
TEST(Reader, TheQuickScanNamesTheChipTheParserNames) {
    // Two different CIDs, so a case where the later run's chip should win shows which one was
    // chosen.
    const std::string a = "eMMC CID: 150100424a54443452021a2b3c4d5e00\n";
    const std::string b = "eMMC CID: 90010053494d4d43311011a3282cc5f1\n";
    const std::string run =
        "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo "
        "pe_flag : 1\nPrint the configurations of EMMC Test:\nvendor id=0x15\n";
    // Each text damages or places the chip's line in another way; the expected CID is always the
    // parser's own, so the scan must agree with it, whatever it is.
    const std::string texts[] = {
        run + a,
        run + a + run + b,                                  // the last one names the file
        run + a + run + b.substr(0, b.size() - 1),          // cut: no newline
        run + a + run + "eMMC CID: 90010053494d4d4331101",  // cut short
        run +
            "eMMC\0\0 CID: 150100424a5444345202\0"
            "1a2b3c4d5e00\n",                                  // NULs of a power cut
        run + "garbage\r" + a,                                 // what a terminal showed last
        run + a.substr(0, a.size() - 1) + "\r\n",              // CR LF
        run + " " + a,                                         // not at the line's start
        run + "eMMC CID: 150100424A54443452021A2B3C4D5E00\n",  // upper case: not the program's
        run + std::string(70000, 'x') + "\r" + a,              // after a line longer than a piece
        a + run,                                               // before any run
        run + a + std::string(3000, '\0') + run + "eMMC CID: not available\n",
    };
    // The trace shows only the last 200 characters, so the 70000-character case stays readable.
    for (const std::string& text : texts) {
        SCOPED_TRACE(
            testing::PrintToString(text.substr(text.size() > 200 ? text.size() - 200 : 0)));
        // Pieces of 1, 7 and 4096 bytes, and the whole text in one, cut lines at every kind of
        // boundary.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
            // Both read the same pieces, as they do from a file.
            Parser p("phone", "phone.log", [](emmclog::Run&&) {});
            LineSplitter split(p);
            CidScanner scan;
            for (size_t i = 0; i < text.size(); i += piece) {
                split.feed(std::string_view(text).substr(i, piece));
                scan.feed(std::string_view(text).substr(i, piece));
            }
            split.finish();
            scan.finish();
            // The scanner's CID must equal the one in the parser's file stats for every piece
            // size.
            EXPECT_EQ(scan.cid(), p.stats().cid) << "pieces of " << piece;
        }
    }
}

}  // namespace
