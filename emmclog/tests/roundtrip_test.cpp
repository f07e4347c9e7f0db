// Logs made by emmc-sim, read back by emmc-log: every value must be the one the simulated phone
// was told to produce.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "command.h"

using json = nlohmann::json;
using namespace emmclog_test;

namespace {

// A simulated run and where its log lands in the bench folder.
struct SimCase {
    std::string phone;
    std::vector<std::string> args;
    bool console = false;  // the log is standard output (no log partition)
};

// Report blocks written into the eMMC's answers: (command number, offset, bytes).
struct Field {
    // Selects the 512-byte response block the bytes go into; fields with the same command number
    // share one block and one --mmc-response file.
    int command;
    // Byte position inside that block; the offset plus the byte count has to stay within 512,
    // because SetUpTestSuite copies into a block resized to exactly 512 bytes.
    size_t offset;
    std::vector<uint8_t> bytes;
};

// Little-endian: low byte first, n bytes kept, higher bytes dropped. For example, le(1234, 2)
// gives 0xD2, 0x04, since 1234 is 0x04D2.
std::vector<uint8_t> le(uint64_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
// Big-endian: the bytes of le reversed. For example, be(300, 2) gives 0x01, 0x2C, since 300 is
// 0x012C.
std::vector<uint8_t> be(uint64_t v, int n) {
    std::vector<uint8_t> b = le(v, n);
    return {b.rbegin(), b.rend()};
}

// One simulated chip: its fields are written into the eMMC answers, and its expect pairs are the
// report lines emmc-log must print for them.
struct MakerCase {
    std::string maker;  // --emmc
    // The vendor_id the run's JSON record must carry.
    int vendor_id;
    // The maker name emmc-log must print, which need not match the --emmc value: foresee and
    // foresee-d6 both expect "Foresee".
    std::string name;
    std::vector<Field> fields;
    std::vector<std::pair<std::string, std::string>> expect;  // report label -> value
};

// A function-local static, so it is built once, and SetUpTestSuite and the tests walk the same
// list in the same order.
const std::vector<MakerCase>& maker_cases() {
    static const std::vector<MakerCase> cases = {
        {"samsung",
         0x15,
         "Samsung",
         {{6, 16, le(7, 4)},
          {6, 36, le(1234, 4)},
          {6, 12, le(5, 4)},
          {6, 24, le(9, 4)},
          {6, 8, le(0xFFFFFFFF, 4)}},
         {{"Runtime badblock", "7"},
          {"Writen data(*100M)", "1234"},
          {"Mata data corruption", "5"},
          {"LVDF detect count", "9"},
          {"ECC error", "-1"}}},
        {"hynix",
         0x90,
         "Hynix",
         {{1, 0x10E, le(11, 2)},
          {1, 0x110, le(22, 2)},
          {1, 0x116, le(55, 2)},
          {1, 0x11E, le(66, 4)},
          {1, 0x12A, le(99, 4)}},
         {{"Factory bad block", "11"},
          {"Runtime bad block", "22"},
          {"Avg block erase count", "55"},
          {"Total writen data(*100M)", "66"},
          {"Total read data(*100M)", "99"}}},
        {"e-rockic",
         0xFE,
         "E-RocKic",
         {{1, 0x110, le(3, 2)}, {1, 0x11E, le(1, 4)}, {1, 0x12A, le(2, 4)}},
         {{"Runtime bad block", "3"},
          {"Total writen data(*100M)", "1"},
          {"Total read data(*100M)", "2"}}},
        {"kingston",
         0x70,
         "Kingston",
         {{1, 0, be(1, 2)},
          {1, 2, be(5, 2)},
          {1, 4, be(300, 2)},
          {2, 0x34, le(20, 4)},
          {2, 0x28, be(4000, 4)}},
         {{"Runtime bad block", "5"},
          {"Initial bad block", "1"},
          {"Remain spare block", "300"},
          {"Read Reclaim  Count", "20"},
          {"Avg SLC block erase", "4000"}}},
        {"micron",
         0x13,
         "Micron",
         {{1, 2, be(8, 2)}, {2, 0x44, le(77, 4)}, {2, 0x18, be(1500, 4)}},
         {{"Runtime bad block", "8"},
          {"Total Written Data(*100M)", "77"},
          {"Avg MLC block erase", "1500"}}},
        {"foresee",
         0x88,
         "Foresee",
         {{1, 0x1B, {3}}, {1, 0x56, {0x9B}}, {1, 0x4C, le(1000, 4)}},
         {{"Runtime bad block", "3"}, {"Manufacture ID", "0x9b"}, {"Power-on count", "1000"}}},
        {"foresee-d6",
         0xD6,
         "Foresee",
         {{1, 0x40, le(8192, 4)}},
         {{"Raw card capacity(*MB)", "8192"}}},
        {"ymtc",
         0x9B,
         "YMTC",
         {{2, 0x20, be(12, 4)}, {2, 0x28, be(0xFFFFFFFF, 4)}, {2, 0x64, be(345, 4)}},
         {{"UECC count", "12"}, {"Mdata corruption", "0"}, {"Avg SLC block erase", "345"}}},
    };
    // Callers pair each entry with the phone "maker-" + maker, so entry names must stay unique.
    return cases;
}

// How a failed run must read back.
struct FailureCase {
    // The sandbox and bench file name; a name starting with "console" makes SetUpTestSuite file
    // the run's standard output instead of its log.
    std::string phone;
    std::vector<std::string> args;
    std::string kind;
    // The cycle the failure is reported in, where 0 means before any cycle; the test also expects
    // cycles_done to be this minus one, or 0.
    int cycle;
    // Each nullopt among these optionals must read back as a JSON null in the failure record.
    std::optional<std::string> pass;
    // For the verify case, --corrupt 0x80123 expects base 0x80000 and offset 0x123, which add back
    // up to the corrupted address.
    std::optional<uint64_t> base, offset;
    std::optional<int> byte;
    std::optional<uint64_t> chunk;
    // An empty string instead expects a wipe record whose method is null, as in open-sizing.
    std::optional<std::string> wipe_method;  // nullopt: no wipe expected at all
    // Compared only when wipe_method is set.
    std::string wipe_result;
};

// Built once, like maker_cases; each entry is simulated in SetUpTestSuite and checked in
// EveryFailurePathReadsBackWithItsPlaceAndWipe.
const std::vector<FailureCase>& failure_cases() {
    static const std::vector<FailureCase> cases = {
        {"corrupt-c3",
         {"--corrupt", "0x80123=0x3c#3", "--secure-discard", "no"},
         "verify",
         3,
         "read",
         0x80000,
         0x123,
         0x3c,
         {},
         "zero-out",
         "done"},
        {"write-c2",
         {"--fail-write", "0x100000#2"},
         "write",
         2,
         "write",
         {},
         {},
         {},
         0x80000,
         "secure-discard",
         "done"},
        {"read-c1",
         {"--fail-read", "0x180000", "--secure-discard", "no", "--discard-zeroes", "1"},
         "read",
         1,
         "read",
         {},
         {},
         {},
         0x80000,
         "discard",
         "done"},
        {"seek-c1",
         {"--fail-seek", "0x80000", "--secure-discard", "no", "--zeroout", "fail"},
         "seek",
         1,
         "write",
         {},
         {},
         {},
         {},
         "zero-out",
         "failed"},
        {"open-sizing",
         {"--fail-open", "userdata"},
         "open-userdata",
         0,
         {},
         {},
         {},
         {},
         {},
         "",
         "open-failed"},
        {"open-pass",
         {"--fail-open", "userdata#2"},
         "open-userdata",
         1,
         "write",
         {},
         {},
         {},
         {},
         "secure-discard",
         "done"},
        {"size-fail",
         {"--fail-ioctl", "BLKGETSIZE64#1"},
         "size-userdata",
         0,
         {},
         {},
         {},
         {},
         {},
         "secure-discard",
         "done"},
        {"request-4", {"--request", "4"}, "illegal-request", 0, {}, {}, {}, {}, {}, {}, ""},
        {"console-corrupt",
         {"--mounts", "unmounted", "--corrupt", "0x10=0x00"},
         "verify",
         1,
         "read",
         0,
         0x10,
         0,
         {},
         "secure-discard",
         "done"},
    };
    // Every phone name here must be unique, because one() requires exactly one run per name.
    return cases;
}

// Every simulation runs once in SetUpTestSuite, then a single emmc-log pass reads the whole bench,
// and the tests only look up its JSON run records by the name each log was filed under.
class RoundTrip : public ::testing::Test {
protected:
    static inline TempDir* dir = nullptr;
    // Keyed by name_of(file); each vector keeps emmc-log's output order, which
    // AppendedRunsOfOneLogAreTakenApart relies on to tell run 1 from run 2.
    static inline std::map<std::string, std::vector<json>> runs;  // by phone
    // The one emmc-log --json result over the whole bench; its exit status and stderr are checked
    // by ExitStatusIsOneWhenAnyRunFailed.
    static inline Result log_result;
    // Read from emmc-sim's --help text; it decides whether the wear phones are simulated at all
    // and whether StandardWearLines skips.
    static inline bool wear_supported = false;

    static std::string bench() { return dir->path + "/bench"; }

    // Runs emmc-sim on the phone's own sandbox and files its log (or console) in the bench.
    static Result sim(const std::string& phone, std::vector<std::string> args, bool console = false,
                      bool nested = false) {
        // Each phone gets its own sandbox, so repeated calls with one name append to one log,
        // which the write-then-read pair needs.
        std::string sandbox = dir->path + "/phones/" + phone;
        std::vector<std::string> argv = {EMMC_SIM_PATH, "--sandbox", sandbox, "--no-summary"};
        // Defaults to 2M unless the caller passes --size; CompleteRunHasFiveCycles expects passes
        // of exactly 2 * 1024 * 1024 bytes because of this.
        if (std::find(args.begin(), args.end(), "--size") == args.end()) {
            argv.insert(argv.end(), {"--size", "2M"});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        // The exit status is not checked here, since most of these runs are meant to fail.
        Result r = run(argv, dir->path);
        // Console runs have no log partition, so standard output becomes the bench file; the .txt
        // name still gives name_of the phone name.
        if (console) {
            spit(bench() + "/" + phone + ".txt", r.out);
        } else {
            // Read after the run, so the file holds every earlier run in this sandbox too, and a
            // repeat call overwrites the bench copy with the longer log.
            std::string log = slurp(sandbox + "/kestfs/kest_emmctest.log");
            // Nested logs sit in a folder named after the phone, as kest_emmctest.log, so name_of
            // takes the folder name instead of the file stem.
            spit(nested ? bench() + "/" + phone + "/kest_emmctest.log"
                        : bench() + "/" + phone + ".log",
                 log);
        }
        return r;
    }

    static void SetUpTestSuite() {
        dir = new TempDir;
        for (const MakerCase& m : maker_cases()) {
            std::vector<std::string> args = {"--emmc", m.maker, "--request", "1"};
            // One block per command number; std::map keeps them in command order, so the
            // --mmc-response arguments come out sorted.
            std::map<int, std::vector<uint8_t>> blocks;
            for (const Field& f : m.fields) {
                auto& b = blocks[f.command];
                // Only the first resize zero-fills; later fields for the same command find it
                // already 512 bytes and keep what earlier fields wrote.
                b.resize(512);
                // For example, samsung's {6, 16, le(7, 4)} puts 07 00 00 00 at bytes 16 to 19 of
                // block 6.
                std::copy(f.bytes.begin(), f.bytes.end(), b.begin() + static_cast<long>(f.offset));
            }
            for (auto& [n, b] : blocks) {
                std::string file = dir->path + "/" + m.maker + "-" + std::to_string(n) + ".bin";
                spit(file, std::string(b.begin(), b.end()));
                args.insert(args.end(), {"--mmc-response", std::to_string(n) + "=" + file});
            }
            // Nested, so each maker's log lands in bench/maker-<maker>/kest_emmctest.log.
            sim("maker-" + m.maker, args, false, true);
        }
        for (const FailureCase& f : failure_cases()) {
            // Only console-corrupt starts with "console", so it alone is filed from standard
            // output.
            sim(f.phone, f.args, f.phone.rfind("console", 0) == 0);
        }
        sim("pass", {});
        sim("request-0", {"--request", "0"});
        sim("unknown-maker", {"--emmc", "sandisk", "--request", "1"});
        sim("fallback", {"--emmc", "hynix", "--mmc-fallback", "yes", "--request", "1"});
        sim("rejected", {"--emmc", "kingston", "--mmc-reject", "2", "--request", "1"});
        sim("no-cid", {"--cid-node", "absent", "--request", "1"});
        sim("not-cleared", {"--fault", "fsync:proinfo"});
        // One log, two runs: a write run, then the read run that checks it.
        sim("write-then-read", {"--request", "1"});
        // The same sandbox as the line above, so the log now holds both runs and the bench copy is
        // rewritten with both.
        sim("write-then-read", {"--request", "2"});
        // The standard wear lines, where this emmc-sim can set them.
        wear_supported =
            run({EMMC_SIM_PATH, "--help"}, dir->path).out.find("--life-time") != std::string::npos;
        if (wear_supported) {
            sim("wear", {"--request", "1", "--life-time", "3,0x0b", "--pre-eol", "2"});
            sim("no-wear", {"--request", "1", "--life-time", "none", "--pre-eol", "none"});
        }
        // Killed halfway through a complete run's seam calls.
        std::string calls = dir->path + "/calls";
        // This run writes one line per seam call to the calls file; counting its newlines gives
        // the length of a complete run.
        sim("count-calls", {"--calls", calls});
        size_t n = 0;
        for (char c : slurp(calls)) n += c == '\n';
        // A fresh sandbox killed at the middle call: for example, 40 counted lines kill the run at
        // call 20.
        sim("killed", {"--kill-at-call", std::to_string(n / 2)});

        // One emmc-log pass over everything filed above; the tests only read what it printed.
        log_result = run({EMMC_LOG_PATH, "--json", bench()}, dir->path);
        std::istringstream lines(log_result.out);
        std::string line;
        while (std::getline(lines, line)) {
            json j = json::parse(line);
            // Phone records are skipped; only per-run records are kept, grouped by the name their
            // log was filed under.
            if (j["type"] == "run") runs[name_of(j["file"])].push_back(j);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        // Cleared so that the static map does not keep records from this suite after it ends.
        runs.clear();
    }

    // The name a log was filed under in the bench (each simulated phone has its own CID, which
    // is its key in the outputs).
    static std::string name_of(const json& file) {
        // For example, bench/maker-hynix/kest_emmctest.log gives "maker-hynix", bench/pass.log
        // gives "pass" and bench/console-corrupt.txt gives "console-corrupt".
        std::filesystem::path p = file.get<std::string>();
        if (p.filename() == "kest_emmctest.log") return p.parent_path().filename().string();
        return p.stem().string();
    }

    // On a missing name, or a name with any other number of runs than one, it records a non-fatal
    // failure and returns a null JSON value; tests that index deeply first assert is_object.
    static const json& one(const std::string& phone) {
        // Static, so the returned reference stays valid after the call.
        static const json none;
        auto it = runs.find(phone);
        // write-then-read has two runs, so its test reads runs[] directly instead of calling
        // one().
        if (it == runs.end() || it->second.size() != 1) {
            ADD_FAILURE() << phone << ": expected exactly one run";
            return none;
        }
        return it->second.front();
    }
};

TEST_F(RoundTrip, EveryMakersReportReadsBackInItsOwnTerms) {
    for (const MakerCase& m : maker_cases()) {
        SCOPED_TRACE(m.maker);
        const json& r = one("maker-" + m.maker);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["verdict"], "pass");
        EXPECT_EQ(r["vendor_id"], m.vendor_id);
        EXPECT_EQ(r["maker"], m.name);
        std::map<std::string, std::string> report;
        // Builds a label-to-value map from the report lines; when a label repeats, the last value
        // wins.
        for (const json& l : r["report"]) report[l["label"]] = l["value"];
        // report[label] inserts an empty string for a missing label, so a missing line fails as a
        // mismatch against the expected value.
        for (const auto& [label, value] : m.expect) EXPECT_EQ(report[label], value) << label;
        EXPECT_EQ(r["unknown_lines"], 0);
    }
}

TEST_F(RoundTrip, ReportCounts) {
    // Every maker's full report, line for line: 5 Samsung, 9 Hynix, 15 Kingston/Micron, 7 Foresee,
    // 16 YMTC.
    std::map<std::string, size_t> lines = {{"samsung", 5},    {"hynix", 9},   {"e-rockic", 9},
                                           {"kingston", 15},  {"micron", 15}, {"foresee", 7},
                                           {"foresee-d6", 7}, {"ymtc", 16}};
    // e-rockic expects the same 9 lines as hynix, and foresee-d6 the same 7 as foresee.
    for (const auto& [maker, n] : lines)
        EXPECT_EQ(one("maker-" + maker)["report"].size(), n) << maker;
}

TEST_F(RoundTrip, HealthReportPeculiarities) {
    const json& unknown = one("unknown-maker");
    EXPECT_EQ(unknown["vendor_id"], 0xff);
    EXPECT_EQ(unknown["maker"], "unknown");
    EXPECT_TRUE(unknown["report"].empty());
    // The fallback report is expected to have the 9 lines of a full Hynix report.
    EXPECT_TRUE(one("fallback")["report_fallback"].get<bool>());
    EXPECT_EQ(one("fallback")["report"].size(), 9u);
    const json& rejected = one("rejected");
    EXPECT_EQ(rejected["bad_block_ecode"], -4);
    EXPECT_TRUE(rejected["report"].empty());
    EXPECT_EQ(rejected["verdict"], "pass");  // the report never stops the test
    EXPECT_EQ(one("no-cid")["cid_note"], "Kest do not support vendor cid inode");
    EXPECT_TRUE(one("no-cid")["vendor_id"].is_null());
}

TEST_F(RoundTrip, StandardWearLines) {
    // The wear phones were not simulated when the option is missing, so one("wear") would fail.
    if (!wear_supported) GTEST_SKIP() << "this emmc-sim has no --life-time option";
    const json& w = one("wear")["wear"];
    ASSERT_TRUE(w.is_object());
    EXPECT_EQ(w["available"], true);
    EXPECT_EQ(w["life_time_a"], 3);
    EXPECT_EQ(w["life_time_b"], 0x0b);
    EXPECT_EQ(w["pre_eol"], 2);
    EXPECT_EQ(w["pre_eol_text"], "warning");
    EXPECT_EQ(w["life_time_a_text"], "20%-30% used");
    EXPECT_EQ(w["life_time_b_text"], "exceeded");
    EXPECT_EQ(w["alert"], true);
    // The pass phone was run without wear options, yet its wear record must exist with the alert
    // off.
    EXPECT_EQ(one("pass")["wear"]["alert"], false);
    EXPECT_EQ(one("wear")["unknown_lines"], 0);
    // With both wear lines set to none, the record still exists but marks itself unavailable, with
    // null values and texts.
    const json& none = one("no-wear")["wear"];
    ASSERT_TRUE(none.is_object());
    EXPECT_EQ(none["available"], false);
    EXPECT_TRUE(none["life_time_a"].is_null());
    EXPECT_TRUE(none["life_time_a_text"].is_null());
    EXPECT_TRUE(none["pre_eol_text"].is_null());
    EXPECT_EQ(none["alert"], false);
    EXPECT_EQ(one("no-wear")["unknown_lines"], 0);
}

TEST_F(RoundTrip, CompleteRunHasFiveCyclesWithTheirPatternsSizesAndSpeeds) {
    const json& r = one("pass");
    EXPECT_EQ(r["verdict"], "pass");
    EXPECT_EQ(r["request"], 3);
    EXPECT_EQ(r["cycles_planned"], 5);
    EXPECT_EQ(r["cycles_done"], 5);
    EXPECT_EQ(r["request_cleared"], true);
    EXPECT_TRUE(r["failure"].is_null());
    EXPECT_TRUE(r["wipe"].is_null());
    // Cycle i is expected to use patterns[i], both at the cycle level and on each of its passes.
    const int patterns[] = {0xa5, 0xf0, 0x0f, 0x80, 0x7f};
    ASSERT_EQ(r["cycles"].size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const json& c = r["cycles"][static_cast<size_t>(i)];
        EXPECT_EQ(c["cycle"], i + 1);
        EXPECT_EQ(c["pattern"], patterns[i]);
        ASSERT_EQ(c["passes"].size(), 2u);
        EXPECT_EQ(c["passes"][0]["kind"], "write");
        EXPECT_EQ(c["passes"][1]["kind"], "read");
        for (const json& p : c["passes"]) {
            EXPECT_EQ(p["size"], 2 * 1024 * 1024);
            EXPECT_EQ(p["pattern"], patterns[i]);
            EXPECT_TRUE(p["done"].get<bool>());
            // Only the type is checked, since timings differ from run to run.
            EXPECT_TRUE(p["elapsed_ms"].is_number());
        }
    }
    EXPECT_EQ(r["console"], false);
    EXPECT_EQ(r["unknown_lines"], 0);
}

TEST_F(RoundTrip, EveryFailurePathReadsBackWithItsPlaceAndWipe) {
    for (const FailureCase& f : failure_cases()) {
        SCOPED_TRACE(f.phone);
        const json& r = one(f.phone);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["verdict"], "fail");
        ASSERT_TRUE(r["failure"].is_object());
        const json& x = r["failure"];
        EXPECT_EQ(x["kind"], f.kind);
        EXPECT_EQ(x["cycle"], f.cycle);
        // A nullopt expectation becomes json(nullptr), so the field must read back as null rather
        // than as some default value.
        EXPECT_EQ(x["pass"], f.pass ? json(*f.pass) : json(nullptr));
        EXPECT_EQ(x["base"], f.base ? json(*f.base) : json(nullptr));
        EXPECT_EQ(x["offset"], f.offset ? json(*f.offset) : json(nullptr));
        EXPECT_EQ(x["byte"], f.byte ? json(*f.byte) : json(nullptr));
        EXPECT_EQ(x["chunk"], f.chunk ? json(*f.chunk) : json(nullptr));
        if (!f.wipe_method) {
            EXPECT_TRUE(r["wipe"].is_null());
        } else {
            ASSERT_TRUE(r["wipe"].is_object());
            EXPECT_EQ(r["wipe"]["method"],
                      f.wipe_method->empty() ? json(nullptr) : json(*f.wipe_method));
            EXPECT_EQ(r["wipe"]["result"], f.wipe_result);
            // Every case here that passes --secure-discard passes "no", so its presence alone
            // means secure discard was refused.
            bool refused =
                std::find(f.args.begin(), f.args.end(), "--secure-discard") != f.args.end();
            EXPECT_EQ(r["wipe"]["secure_discard_refused"], refused);
        }
        EXPECT_EQ(r["unknown_lines"], 0);
        // For example, corrupt-c3 fails in cycle 3 and so expects 2 finished cycles; a cycle of 0
        // expects 0.
        EXPECT_EQ(r["cycles_done"], f.cycle > 0 ? f.cycle - 1 : 0);
    }
    EXPECT_EQ(one("request-4")["request"], 4);
    EXPECT_EQ(one("console-corrupt")["console"], true);
}

TEST_F(RoundTrip, RequestZeroIsAnIdleBootNotAFailure) {
    const json& r = one("request-0");
    EXPECT_EQ(r["verdict"], "idle");
    EXPECT_EQ(r["request"], 0);
    EXPECT_TRUE(r["failure"].is_null());
    EXPECT_EQ(r["phone_verdict"], "no run");
}

TEST_F(RoundTrip, EveryRunNamesItsChipAndTheChipsDiffer) {
    std::set<std::string> cids;
    for (const auto& [name, list] : runs) {
        for (const json& r : list) {
            // Runs that end before the report name no chip.
            if (name == "request-0" || name == "request-4" || name == "no-cid") continue;
            ASSERT_TRUE(r["cid"].is_string()) << name;
            cids.insert(r["cid"].get<std::string>());
        }
    }
    // Each sandbox its own chip; the two runs of one log share theirs.
    EXPECT_EQ(cids.size(), runs.size() - 3);
}

TEST_F(RoundTrip, PassWithoutClearedRequestIsNoted) {
    const json& r = one("not-cleared");
    EXPECT_EQ(r["verdict"], "pass");
    EXPECT_EQ(r["request_cleared"], false);
    EXPECT_EQ(r["reason"], "request not cleared");
}

TEST_F(RoundTrip, AppendedRunsOfOneLogAreTakenApart) {
    const std::vector<json>& both = runs["write-then-read"];
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["run"], 1);
    EXPECT_EQ(both[1]["run"], 2);
    EXPECT_EQ(both[0]["request"], 1);
    EXPECT_EQ(both[1]["request"], 2);
    EXPECT_EQ(both[0]["cycles"][0]["passes"][0]["kind"], "write");
    EXPECT_EQ(both[1]["cycles"][0]["passes"][0]["kind"], "read");
    // The read run checks the first cycle's pattern, 0xa5, which the write run before it wrote.
    EXPECT_EQ(both[1]["cycles"][0]["passes"][0]["pattern"], 0xa5);
    for (const json& r : both) EXPECT_EQ(r["verdict"], "pass");
}

TEST_F(RoundTrip, KilledRunIsInterrupted) {
    const json& r = one("killed");
    EXPECT_EQ(r["verdict"], "interrupted");
    // Killed at the middle seam call, so the run cannot have finished all five cycles.
    EXPECT_LT(r["cycles_done"].get<int>(), 5);
    EXPECT_TRUE(r["failure"].is_null());
    EXPECT_EQ(r["unknown_lines"], 0);
    EXPECT_EQ(r["cut_lines"], 0);
}

TEST_F(RoundTrip, ExitStatusIsOneWhenAnyRunFailed) {
    EXPECT_EQ(log_result.status, 1);
    // The summary goes to stderr; only its " fail, " part is checked here.
    EXPECT_NE(log_result.err.find(" fail, "), std::string::npos) << log_result.err;
}

// An address check made by emmc-sim on a part that wraps, after an endurance run that passed it:
// emmc-log shows the check's own result and the real capacity, keeps the phone's endurance
// verdict, and raises the alert.
TEST(RoundTripCheck, AWrappingPartPassesTheEnduranceRunAndFailsTheCheck) {
    TempDir dir;
    std::string sandbox = dir.path + "/phone";
    // Every call wraps the part at 1M while it reports 2M, so the endurance run and the check see
    // the same chip.
    auto sim = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {EMMC_SIM_PATH, "--sandbox", sandbox,     "--no-summary",
                                         "--size",      "2M",        "--wrap-at", "1M"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir.path);
    };
    ASSERT_EQ(sim({"--request", "3"}).status, 0);
    // The address check over the full 2097152 bytes (2M) is expected to exit 1.
    Result check = sim({"--", "--address-check", "--erase-userdata=2097152"});
    ASSERT_EQ(check.status, 1) << check.out << check.err;
    // Copied after both runs, so the bench log holds the endurance run and the check.
    spit(dir.path + "/bench/phone.log", slurp(sandbox + "/kestfs/kest_emmctest.log"));

    Result r = run({EMMC_LOG_PATH, "--json", dir.path + "/bench"}, dir.path);
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<json> runs;
    json phone;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line);
        (j["type"] == "phone" ? phone : runs.emplace_back()) = j;
    }
    ASSERT_EQ(runs.size(), 2u) << r.out;
    EXPECT_EQ(runs[0]["verdict"], "pass");
    EXPECT_EQ(runs[1]["kind"], "address check");
    const json& c = runs[1]["address_check"];
    EXPECT_EQ(c["result"], "fail");
    // The expected numbers follow from the sizes above: 2097152 is the 2M size, 1048576 the 1M
    // --wrap-at, 4096 sectors of 512 bytes, and 2048 of them at or above the wrap.
    EXPECT_EQ(c["userdata_bytes"], 2097152);
    EXPECT_EQ(c["keeps_bytes"], 1048576);
    EXPECT_EQ(c["bad_sectors"], 2048);
    EXPECT_EQ(c["sectors"], 4096);
    EXPECT_EQ(c["first_bad"][0]["at"], 0);
    EXPECT_EQ(c["first_bad"][0]["written_for"], 1048576);
    // Both runs name the same chip: one phone, whose endurance verdict stands beside the alert.
    EXPECT_EQ(runs[0]["cid"], runs[1]["cid"]);
    // The phone's verdict stays the endurance run's pass, while the failed check raises the
    // phone's alert.
    EXPECT_EQ(phone["verdict"], "pass");
    EXPECT_EQ(phone["alert"], true);
}

}  // namespace
