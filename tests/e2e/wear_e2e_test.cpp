// emmc-sim's standard wear estimate: its options, and the lines they give in the log.
#include <fstream>
#include <string>
#include <vector>

#include "sim_runner.h"

namespace {

class WearSim : public SimTest {
protected:
    // The log's lines from the maker's report's end to the first cycle.
    std::string wear_lines(std::vector<std::string> args) {
        // Each call starts from an empty sandbox, so wear set by one case cannot carry into the
        // next.
        std::filesystem::remove_all(sandbox());
        args.insert(args.end(), {"--size", "1M", "--request", "1", "--no-summary"});
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text = log();
        size_t a = text.find("eMMC life time estimate: ");
        size_t b = text.find("eMMC CID: ");  // the wear lines end where the names begin
        // If either marker is missing, or they come in the wrong order, the whole log is returned
        // behind "(none)" so a failed comparison shows it.
        if (a == std::string::npos || b == std::string::npos || b < a) return "(none)\n" + text;
        // The CID line is left out, so the result holds only the estimate and, when present, the
        // pre-EOL line.
        return text.substr(a, b - a);
    }

    // The file goes into dir, not the sandbox, so wear_lines clearing the sandbox does not delete
    // it.
    std::string file_with(const std::string& name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// The cases show decimal 11 and hex 0x0a both being accepted, 0x0b read as exceeded, and the
// pre-EOL line dropped whenever the life time estimate is not available.
TEST_F(WearSim, OptionsChooseWhatTheNodesSay) {
    struct Case {
        std::vector<std::string> args;
        std::string lines;
    } cases[] = {
        {{},
         "eMMC life time estimate: type A 0x02 (10%-20% used), type B 0x01 (0%-10% used)\n"
         "eMMC pre-EOL info: 0x01 (normal)\n"},
        {{"--emmc", "0x45", "--life-time", "11,0x0a", "--pre-eol", "2"},
         "eMMC life time estimate: type A 0x0b (exceeded), type B 0x0a (90%-100% used)\n"
         "eMMC pre-EOL info: 0x02 (warning)\n"},
        {{"--life-time", "none", "--pre-eol", "none"}, "eMMC life time estimate: not available\n"},
        {{"--life-time-file", file_with("nul", std::string("0x02\0x01\n", 9)), "--pre-eol-file",
          file_with("cut", "0x0")},
         "eMMC life time estimate: not available\n"},
        {{"--life-time-file", file_with("ok", "0x03 0x04\n"), "--pre-eol", "none"},
         "eMMC life time estimate: type A 0x03 (20%-30% used), type B 0x04 (30%-40% used)\n"
         "eMMC pre-EOL info: not available\n"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        // Labels any failure with the case's options joined by spaces.
        SCOPED_TRACE(what);
        EXPECT_EQ(wear_lines(c.args), c.lines);
    }
}

TEST_F(WearSim, BadValuesAreRefused) {
    // A single value with no comma, a value above one byte, non-numbers, a named level and missing
    // files must all be refused.
    const std::vector<std::vector<std::string>> bad = {
        {"--life-time", "2"},
        {"--life-time", "0x100,1"},
        {"--life-time", "a,b"},
        {"--pre-eol", "256"},
        {"--pre-eol", "normal"},
        {"--life-time-file", "/nonexistent"},
        {"--pre-eol-file", "/nonexistent"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 2) << r.err;
        // The error message must start with the program name and then the rejected option.
        EXPECT_EQ(r.err.rfind("emmc-sim: " + args[0], 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace

namespace {

// The chip of a kept phone goes on saying what it said; a new reading replaces it.
TEST_F(WearSim, AKeptPhoneKeepsItsWear) {
    // The sandbox is not cleared between calls, so the second and fourth runs see the state left
    // by the run before them.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--request", "1", "--no-summary"});
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text = log();
        // rfind takes the last estimate in the log; if there is none, the whole log is returned so
        // the failure shows it.
        size_t at = text.rfind("eMMC life time estimate: ");
        return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(run({"--size", "1M", "--life-time", "5,6"}),
              "eMMC life time estimate: type A 0x05 (40%-50% used), type B 0x06 (50%-60% used)");
    // With no wear options the kept phone reports the values set by the first run.
    EXPECT_EQ(run({}),
              "eMMC life time estimate: type A 0x05 (40%-50% used), type B 0x06 (50%-60% used)");
    EXPECT_EQ(run({"--life-time", "none"}), "eMMC life time estimate: not available");
    EXPECT_EQ(run({}), "eMMC life time estimate: not available");
}

}  // namespace
