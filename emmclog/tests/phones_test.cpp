// A bench as a line meets it: idle boots after a pass, retests, adb-pulled folders, one serial
// at two stations, the same log pulled on two days, an empty log and logs from before the runs
// named their chip. Each phone must get one right verdict in every output.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "command.h"

using json = nlohmann::json;
using namespace emmclog_test;

namespace {

class Phones : public ::testing::Test {
protected:
    static inline TempDir* dir = nullptr;
    static inline std::map<std::string, std::string> cid_of;  // sandbox -> its chip's CID
    static inline std::map<std::string, json> phones;         // by key
    static inline std::vector<json> all_runs;
    static inline Result json_out, table_out, csv_out;

    static std::string bench() { return dir->path + "/bench"; }

    // One run on the sandbox `phone`; returns its log as it stands after the run.
    static std::string sim(const std::string& phone, std::vector<std::string> args) {
        std::string sandbox = dir->path + "/phones/" + phone;
        std::vector<std::string> argv = {EMMC_SIM_PATH,  "--sandbox", sandbox,
                                         "--no-summary", "--size",    "1M"};
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv, dir->path);
        std::string log = slurp(sandbox + "/kestfs/kest_emmctest.log");
        std::smatch m;
        static const std::regex cid_line("eMMC CID: ([0-9a-f]{32})");
        if (std::regex_search(log, m, cid_line)) cid_of[phone] = m[1];
        return log;
    }

    // The log as an older program wrote it: no CID or serial lines.
    static std::string unnamed(const std::string& log) {
        static const std::regex lines("(eMMC CID|Phone serial): [^\n]*\n");
        return std::regex_replace(log, lines, "");
    }

    static void SetUpTestSuite() {
        dir = new TempDir;
        // A pass, then two boots that found nothing to do.
        sim("idle", {"--request", "1", "--serial", "SN-IDLE"});
        sim("idle", {});
        spit(bench() + "/SN-IDLE/kestfs/kest_emmctest.log", sim("idle", {}));
        // Failed, then passed its retest; pulled after each day.
        spit(bench() + "/day1/SN-RETEST/kestfs/kest_emmctest.log",
             sim("retest", {"--request", "1", "--fail-write", "0x80000"}));
        spit(bench() + "/day2/SN-RETEST/kestfs/kest_emmctest.log",
             sim("retest", {"--request", "1"}));
        // Two phones that share a serial, at two stations.
        spit(bench() + "/station-1/SN-X/kestfs/kest_emmctest.log",
             sim("station-1", {"--request", "1", "--serial", "SN-X"}));
        spit(bench() + "/station-2/SN-X/kestfs/kest_emmctest.log",
             sim("station-2", {"--request", "1", "--serial", "SN-X", "--fail-write", "0x80000"}));
        // Killed right at the start: an empty log.
        spit(bench() + "/SN-EMPTY/kestfs/kest_emmctest.log", "");
        // Before the runs named their chip: keyed by path, in folders and at two stations.
        spit(bench() + "/old/SN-P1/kestfs/kest_emmctest.log",
             unnamed(sim("old-1", {"--request", "1"})));
        spit(bench() + "/old/SN-P2/kestfs/kest_emmctest.log",
             unnamed(sim("old-2", {"--request", "1", "--fail-write", "0x80000"})));
        // Rotated: the older file holds the pass, the current one only idle boots.
        sim("rotated", {"--request", "1"});
        spit(bench() + "/SN-ROT.log.1", sim("rotated", {"--request", "1"}));
        sim("rotated-idle", {"--request", "0"});
        spit(bench() + "/SN-ROT.log", unnamed(sim("rotated-idle", {})));

        json_out = run({EMMC_LOG_PATH, "--json", bench()}, dir->path);
        std::istringstream lines(json_out.out);
        std::string line;
        while (std::getline(lines, line)) {
            json j = json::parse(line);
            if (j["type"] == "phone") {
                phones[j["phone"]] = j;
            } else {
                all_runs.push_back(j);
            }
        }
        table_out = run({EMMC_LOG_PATH, "--color", "never", bench()}, dir->path);
        csv_out = run({EMMC_LOG_PATH, "--csv", bench()}, dir->path);
    }
    static void TearDownTestSuite() { delete dir; }

    static json phone(const std::string& key) {
        auto it = phones.find(key);
        if (it == phones.end()) {
            ADD_FAILURE() << "no phone " << key;
            return json::object();
        }
        return it->second;
    }
};

TEST_F(Phones, EachPhoneHasTheVerdictOfItsLatestRealRun) {
    struct Case {
        std::string key, verdict, keyed_by;
        int runs, idle;
    } cases[] = {
        {cid_of["idle"], "pass", "cid", 3, 2},
        {cid_of["retest"], "pass", "cid", 2, 0},  // day 1's pull adds nothing
        {cid_of["station-1"], "pass", "cid", 1, 0},
        {cid_of["station-2"], "fail", "cid", 1, 0},
        {"SN-EMPTY", "no run", "path", 0, 0},
        {"old/SN-P1", "pass", "path", 1, 0},
        {"old/SN-P2", "fail", "path", 1, 0},
        {cid_of["rotated"], "pass", "cid", 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        json p = phone(c.key);
        EXPECT_EQ(p["verdict"], c.verdict);
        EXPECT_EQ(p["keyed_by"], c.keyed_by);
        EXPECT_EQ(p["runs"], c.runs);
        EXPECT_EQ(p["idle_boots"], c.idle);
    }
    EXPECT_EQ(phones.size(), std::size(cases));
    EXPECT_EQ(phone(cid_of["idle"])["serial"], "SN-IDLE");
    EXPECT_EQ(phone(cid_of["station-2"])["serial"], "SN-X");
    EXPECT_NE(phone(cid_of["retest"])["latest_log"].get<std::string>().find("day2"),
              std::string::npos);
}

TEST_F(Phones, IdleBootsAreShownAsSuchAndNeverFail) {
    int idle = 0;
    for (const json& r : all_runs) {
        if (r["request"] != 0) continue;
        ++idle;
        EXPECT_EQ(r["verdict"], "idle");
        EXPECT_TRUE(r["failure"].is_null());
    }
    EXPECT_EQ(idle, 4);
}

TEST_F(Phones, ExitStatusIsByPhoneAndEveryOutputAgrees) {
    // station-2 and old/SN-P2 failed, SN-EMPTY has no run.
    EXPECT_EQ(json_out.status, 1);
    EXPECT_EQ(table_out.status, 1);
    EXPECT_EQ(csv_out.status, 1);
    EXPECT_NE(table_out.out.find("8 phones: 5 pass, 2 fail, 0 interrupted, 1 no run"),
              std::string::npos)
        << table_out.out;
    // The table: one row per phone with its verdict.
    for (const auto& [key, p] : phones) {
        std::regex row("\n" + key + " +[^\n]*" + p["verdict"].get<std::string>() + " ");
        EXPECT_TRUE(std::regex_search(table_out.out, row)) << key << "\n" << table_out.out;
    }
    // CSV: every row carries its phone's verdict; day 1's pull is not there.
    EXPECT_EQ(csv_out.out.find("day1"), std::string::npos);
    std::istringstream rows(csv_out.out);
    std::string row;
    std::getline(rows, row);
    while (std::getline(rows, row)) {
        for (const auto& [key, p] : phones) {
            if (row.rfind(key + ",", 0) == 0) {
                std::string verdict = ",";
                verdict += p["verdict"].get<std::string>();
                verdict += ',';
                EXPECT_NE(row.find(verdict), std::string::npos) << row;
            }
        }
    }
}

TEST_F(Phones, OnlyPassingPhonesExitZero) {
    TempDir d;
    std::string log = slurp(bench() + "/day2/SN-RETEST/kestfs/kest_emmctest.log");
    spit(d.path + "/a/kest_emmctest.log", log);
    spit(d.path + "/b/kest_emmctest.log", slurp(bench() + "/SN-IDLE/kestfs/kest_emmctest.log"));
    Result r = run({EMMC_LOG_PATH, d.path + "/a", d.path + "/b"}, d.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

namespace {

TEST_F(Phones, OnlyListsThePhonesOfTheKindsAsked) {
    Result r = run({EMMC_LOG_PATH, "--json", "--only", "fail,no-run", bench()}, dir->path);
    EXPECT_EQ(r.status, 1);  // the exit status is still the whole bench's
    std::set<std::string> listed, run_phones;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        json j = json::parse(line);
        (j["type"] == "phone" ? listed : run_phones).insert(j["phone"].get<std::string>());
    }
    std::set<std::string> want = {cid_of["station-2"], "old/SN-P2", "SN-EMPTY"};
    EXPECT_EQ(listed, want);
    want.erase("SN-EMPTY");  // no run to list
    EXPECT_EQ(run_phones, want);
    Result bad = run({EMMC_LOG_PATH, "--only", "failed", bench()}, dir->path);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--only: 'failed'"), std::string::npos) << bad.err;
}

}  // namespace

namespace {

// RFC 4180 rows: quoted fields may hold commas, quotes and newlines.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::move(cell));
            cell.clear();
        } else if (c == '\n') {
            rows.back().push_back(std::move(cell));
            cell.clear();
            rows.emplace_back();
        } else {
            cell += c;
        }
    }
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

// A JSON value as the CSV must write it: null is empty, integers in decimal, true/false.
std::string as_csv(const json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// The fields the JSON and the CSV share carry the same values in the same encodings.
TEST_F(Phones, CsvAndJsonAgreeOnTheFieldsTheyShare) {
    auto rows = csv_rows(csv_out.out);
    ASSERT_GT(rows.size(), 1u);
    const std::vector<std::string>& head = rows[0];
    auto col = [&](const std::string& name) {
        auto it = std::find(head.begin(), head.end(), name);
        EXPECT_NE(it, head.end()) << name;
        return static_cast<size_t>(it - head.begin());
    };
    std::map<std::pair<std::string, int>, json> by_run;
    for (const json& r : all_runs) by_run[{r["file"].get<std::string>(), r["run"].get<int>()}] = r;
    std::map<std::pair<std::string, int>, size_t> pass_of;  // the passes seen of each run
    size_t compared = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        ASSERT_EQ(row.size(), head.size()) << i;
        std::pair<std::string, int> id{row[col("file")], std::stoi(row[col("run")])};
        ASSERT_TRUE(by_run.count(id)) << id.first << " run " << id.second;
        const json& r = by_run[id];
        for (const char* name : {"phone", "verdict", "reason", "maker", "vendor_id", "request",
                                 "phone_verdict", "cid", "serial"}) {
            EXPECT_EQ(row[col(name)], as_csv(r[name])) << name << " of " << id.first;
        }
        EXPECT_EQ(row[col("wear_alert")], r["wear"].is_null() ? "" : as_csv(r["wear"]["alert"]));
        // The row's pass: the passes of the run's cycles in order.
        std::vector<std::pair<json, json>> passes;  // cycle, pass
        for (const json& c : r["cycles"]) {
            for (const json& p : c["passes"]) passes.emplace_back(c, p);
        }
        if (passes.empty()) {
            EXPECT_EQ(row[col("cycle")], "");
            continue;
        }
        size_t n = pass_of[id]++;
        ASSERT_LT(n, passes.size());
        const auto& [c, p] = passes[n];
        EXPECT_EQ(row[col("cycle")], as_csv(c["cycle"]));
        EXPECT_EQ(row[col("pass")], as_csv(p["kind"]));
        for (const char* name : {"pattern", "size", "elapsed_ms", "speed_mib_s", "done"}) {
            EXPECT_EQ(row[col(name)], as_csv(p[name])) << name << " of " << id.first;
            EXPECT_NE(row[col(name)], "inf");
        }
        ++compared;
    }
    EXPECT_GT(compared, 0u);
}

}  // namespace
