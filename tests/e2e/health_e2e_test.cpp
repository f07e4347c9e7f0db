// emmc-sim with each maker's part: the health report in the log before the
// cycles, and the commands on the bus in the saved trace.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_runner.h"

namespace {

// Each test runs emmc-sim with the MMC trace saved to dir/trace; sent() and health_section() read
// that trace and the log back after the run, so they only make sense once run() has returned.
class HealthSim : public SimTest {
protected:
    std::string trace_file() const { return dir + "/trace"; }

    // The trace without its numbers and results: "CMDn arg=... flags=... write=W".
    std::vector<std::string> sent() const {
        // Trace lines look like "1 CMD56 arg=0x00000011 flags=0xb5 write=0 blksz=512 blocks=1 ->
        // 0"; each becomes "CMD56 arg=0x00000011 flags=0xb5 write=0", keeping only what the
        // command and its argument were.
        std::vector<std::string> out;
        std::istringstream in(slurp(trace_file()));
        std::string line;
        while (std::getline(in, line)) {
            // Skipping past the first space drops the call number; a line without a space gives
            // npos + 1, which wraps to 0 and keeps the line from its start.
            size_t start = line.find(' ') + 1;
            // Without " blksz=" the end is npos, and substr then runs to the end of the line.
            size_t end = line.find(" blksz=");
            out.push_back(line.substr(start, end - start));
        }
        return out;
    }

    // The maker's report: the log between the configuration line and the standard
    // wear estimate that follows it.
    std::string health_section() const {
        std::string text = log();
        const std::string from = "Print the configurations of EMMC Test:\n";
        size_t a = text.find(from);
        size_t b = text.find("eMMC life time estimate: ");
        // A missing marker, or an estimate that comes before the configuration line, yields "(no
        // section)" so the expectation fails with a readable value instead of a bad substr.
        if (a == std::string::npos || b == std::string::npos || b < a) return "(no section)";
        // The section starts just after the configuration line and stops right before the estimate
        // line, so it holds the vendor line and the maker's report lines only.
        return text.substr(a + from.size(), b - a - from.size());
    }

    SimRun run(std::vector<std::string> args) {
        // Removing the sandbox first makes each case a new phone, so nothing from the previous
        // case's run is left in the log that health_section() reads.
        std::filesystem::remove_all(sandbox());
        // The caller's options come first and the fixed ones are appended: a 1M size, request 1,
        // and the trace file that sent() parses.
        args.insert(args.end(), {"--size", "1M", "--request", "1", "--mmc-trace", trace_file()});
        return sim(args);
    }
};

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Each case gives the expected start of the section, its newline count and the exact commands on
// the bus; cases that expect vendor id=0xff expect a one-line section and an empty trace.
TEST_F(HealthSim, EachMakerReportsBeforeTheCycles) {
    struct Case {
        std::vector<std::string> args;
        std::string head;  // vendor line and the first report line's label
        int lines;         // lines in the health section
        std::vector<std::string> sent;
    } cases[] = {
        {{"--emmc", "samsung"},
         "vendor id=0x15\nRuntime badblock       ",
         6,
         {"CMD6 arg=0x45478849 flags=0x1d write=0", "CMD24 arg=0x3bc15a7e flags=0x3d write=1",
          "CMD17 arg=0x3bc15a7e flags=0x35 write=0", "CMD6 arg=0x031e1001 flags=0x49d write=1",
          "CMD24 arg=0xc7810000 flags=0x3d write=1", "CMD17 arg=0xc7810000 flags=0x35 write=0"}},
        {{"--emmc", "hynix"},
         "vendor id=0x90\nFactory bad block            ",
         10,
         {"CMD8 arg=0x28338110 flags=0xb5 write=0"}},
        {{"--emmc", "hynix", "--mmc-fallback", "read"},
         "vendor id=0x90\nTry other way to get health info...\nFactory bad block            0\n",
         11,
         {"CMD8 arg=0x28338110 flags=0xb5 write=0", "CMD60 arg=0x387f0538 flags=0x49d write=0",
          "CMD60 arg=0x82618966 flags=0x49d write=0", "CMD8 arg=0x00000000 flags=0xb5 write=0"}},
        {{"--emmc", "0xfe"},
         "vendor id=0xfe\nFactory bad block            ",
         10,
         {"CMD8 arg=0x28338110 flags=0xb5 write=0"}},
        {{"--emmc", "kingston"},
         "vendor id=0x70\nRuntime bad block             ",
         16,
         {"CMD56 arg=0x00000011 flags=0xb5 write=0", "CMD56 arg=0x0000000d flags=0xb5 write=0"}},
        {{"--emmc", "foresee"},
         "vendor id=0x88\nRuntime bad block            ",
         8,
         {"CMD56 arg=0x110005f1 flags=0xb5 write=0"}},
        {{"--emmc", "0xd6"},
         "vendor id=0xd6\nRuntime bad block            ",
         8,
         {"CMD56 arg=0x110005f1 flags=0xb5 write=0"}},
        {{"--emmc", "micron"},
         "vendor id=0x13\nRuntime bad block             ",
         16,
         {"CMD56 arg=0x00000011 flags=0xb5 write=0", "CMD56 arg=0x00000039 flags=0xb5 write=0"}},
        {{"--emmc", "micron", "--mmc-fallback", "yes"},
         "vendor id=0x13\nTry other way to get health info...\nRuntime bad block             ",
         17,
         {"CMD56 arg=0x00000011 flags=0xb5 write=0", "CMD56 arg=0x00000039 flags=0xb5 write=0",
          "CMD56 arg=0x0000000d flags=0xb5 write=0"}},
        {{"--emmc", "ymtc"},
         "vendor id=0x9b\nUECC count                    ",
         17,
         {"CMD56 arg=0x594d54fb flags=0xb5 write=0", "CMD56 arg=0x00000029 flags=0xb5 write=0"}},
        {{"--emmc", "sandisk"}, "vendor id=0xff\n", 1, {}},
        {{"--emmc", "samsung", "--cid", "9B0100"}, "vendor id=0xff\n", 1, {}},
    };
    for (const Case& c : cases) {
        std::string what = c.args[0] + " " + c.args[1];
        // The label only reaches the fourth option, which is enough for the fallback cases, the
        // longest ones in the table.
        if (c.args.size() > 2) what += " " + c.args[2] + " " + c.args[3];
        SimRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        std::string section = health_section();
        // rfind with position 0 only matches at the start, so this checks that the section begins
        // with head.
        EXPECT_EQ(section.rfind(c.head, 0), 0u) << what << "\n" << section;
        // Counting newlines checks the number of report lines even where head pins down only the
        // first label.
        EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), c.lines) << what << section;
        EXPECT_FALSE(has(section, "get bad block failed")) << what;
        // Comparing whole vectors checks the order and the count of the commands as well as their
        // contents.
        EXPECT_EQ(sent(), c.sent) << what;
    }
}

TEST_F(HealthSim, DefaultPartIsSamsungWithADistinctValuePerLine) {
    SimRun r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole section is compared, so a value shown on the wrong line, or one value repeated on
    // two lines, fails here.
    EXPECT_EQ(health_section(),
              "vendor id=0x15\n"
              "Runtime badblock       321140038 \n"
              "Writen data(*100M)     455884110 \n"
              "Mata data corruption   236920881 \n"
              "LVDF detect count      388512074 \n"
              "ECC error              169552957 \n");
    // The one-line summary on standard error counts the commands sent and those that failed; six
    // matches the six commands of the samsung case above.
    EXPECT_TRUE(has(r.err, "eMMC: manufacturer 0x15 (samsung); 6 MMC commands, 0 failed."))
        << r.err;
}

TEST_F(HealthSim, FaultsFromOptions) {
    // Opening and closing the stream leaves a zero-length file for --cid-file to read.
    std::ofstream(dir + "/empty").close();  // an empty CID node
    struct Case {
        std::vector<std::string> args;
        std::string section;
        // The number of commands the trace should hold; with --mmc-reject n it is n, so the trace
        // still lists the rejected command and nothing after it.
        size_t commands;
    } cases[] = {
        {{"--cid-node", "absent"}, "Kest do not support vendor cid inode\n", 0},
        {{"--fail-open", "cid"}, "Kest open vendor cid failed\n", 0},
        {{"--cid-file", dir + "/empty"}, "vendor id=0xff\n", 0},
        {{"--fail-open", "mmc"}, "vendor id=0x15\nget bad block failed, ecode=-1\n", 0},
        {{"--mmc-reject", "1"}, "vendor id=0x15\nget bad block failed, ecode=-2\n", 1},
        {{"--emmc", "ymtc", "--mmc-reject", "2:ETIMEDOUT"},
         "vendor id=0x9b\nget bad block failed, ecode=-4\n",
         2},
        {{"--emmc", "kingston", "--mmc-reject", "2"},
         "vendor id=0x70\nget bad block failed, ecode=-4\n",
         2},
    };
    for (const Case& c : cases) {
        SimRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(health_section(), c.section) << c.args[0];
        // Only the number of commands is checked here, not their arguments.
        EXPECT_EQ(sent().size(), c.commands) << c.args[0];
    }
}

TEST_F(HealthSim, ResponseBlockFromAFile) {
    // A zero block with two bytes set, so every field of the report reads 0 except the two that
    // come from those bytes.
    std::string block(512, '\0');
    block[0x1B] = 7;
    block[0x56] = '\x9b';
    std::ofstream(dir + "/block", std::ios::binary) << block;
    // "1=path" serves the file as the response to the first command.
    SimRun r = run({"--emmc", "foresee", "--mmc-response", "1=" + dir + "/block"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Byte 0x1B shows up as the runtime bad block count 7 and byte 0x56 as Manufacture ID 0x9b,
    // which ties each report line to its offset in the block.
    EXPECT_EQ(health_section(),
              "vendor id=0x88\n"
              "Runtime bad block            7\n"
              "Manufacture ID               0x9b\n"
              "Power-on count               0\n"
              "Total writen data(*128M)     0\n"
              "Total read data(*128M)       0\n"
              "Raw card capacity(*MB)       0\n"
              "Flash written data(*128M)    0\n");
}

TEST_F(HealthSim, TraceOnStandardError) {
    // sim() is called directly, not run(): the trace goes to standard error ("-"), here with its
    // call numbers, sizes and results intact.
    SimRun r = sim({"--size", "1M", "--request", "1", "--emmc", "kingston", "--mmc-trace", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err,
                    "MMC commands:\n"
                    "1 CMD56 arg=0x00000011 flags=0xb5 write=0 blksz=512 blocks=1 -> 0\n"
                    "2 CMD56 arg=0x0000000d flags=0xb5 write=0 blksz=512 blocks=1 -> 0\n"))
        << r.err;
}

TEST_F(HealthSim, BadEmmcOptionsAreRefused) {
    // 513 bytes, one more than a 512-byte response block, for the last refused option.
    std::ofstream(dir + "/big", std::ios::binary) << std::string(513, 'x');
    for (std::vector<std::string> args : {std::vector<std::string>{"--emmc", "nobody"},
                                          {"--emmc", "0x100"},
                                          {"--mmc-reject", "0"},
                                          {"--mmc-reject", "x"},
                                          {"--mmc-fallback", "maybe"},
                                          {"--cid-node", "gone"},
                                          {"--mmc-response", "1"},
                                          {"--mmc-response", "1=" + dir + "/missing"},
                                          {"--mmc-response", "1=" + dir + "/big"}}) {
        // These runs use sim() directly: every option should be refused with status 2 and an
        // "emmc-sim: " message on standard error.
        SimRun r = sim(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_TRUE(has(r.err, "emmc-sim: ")) << r.err;
    }
}

}  // namespace
