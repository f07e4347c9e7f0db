// The standard wear estimate: the two kernel nodes read strictly, one or two lines
// after the maker's report, and nothing of that report changed by them.
#include <optional>
#include <string>
#include <vector>

#include "health_fixture.h"

namespace {

class HealthWear : public HealthTest {
protected:
    // Boots with the current cfg.wear and captures only what report_emmc_wear prints. The flush
    // before capturing keeps earlier buffered output out, and the flush after puts all of the
    // report in.
    std::string wear_report() {
        boot();
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        report_emmc_wear();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

using Text = std::optional<std::string>;

// The life-time line printed when the life_time node is missing or refused; tests also compare
// report prefixes against it.
const std::string NA = "eMMC life time estimate: not available\n";

// The cases show the codes mapping to bands: 0x02 is 10%-20%, 0x0a is 90%-100%, 0x0b is exceeded,
// 0x00 is not defined, 0x0c and 0xff are reserved; pre-EOL 1 to 3 is normal, warning, urgent, and
// 4 is reserved. Upper-case input such as 0x0B prints as 0x0b. A refused life_time with a readable
// pre-EOL gives NA plus the pre-EOL line, but with both refused only NA is printed.
TEST_F(HealthWear, NodeTextsGiveTheirLinesAndAnythingElseIsNotAvailable) {
    struct Case {
        const char* what;
        Text life, eol;
        std::string out;
    } cases[] = {
        {"early in life", "0x02 0x01\n", "0x01\n",
         "eMMC life time estimate: type A 0x02 (10%-20% used), type B 0x01 (0%-10% used)\n"
         "eMMC pre-EOL info: 0x01 (normal)\n"},
        {"worn out", "0x0a 0x0B\n", "0x03\n",
         "eMMC life time estimate: type A 0x0a (90%-100% used), type B 0x0b (exceeded)\n"
         "eMMC pre-EOL info: 0x03 (urgent)\n"},
        {"not defined", "0x00 0x00\n", "0x00\n",
         "eMMC life time estimate: type A 0x00 (not defined), type B 0x00 (not defined)\n"
         "eMMC pre-EOL info: 0x00 (not defined)\n"},
        {"reserved", "0x0c 0xff\n", "0x04\n",
         "eMMC life time estimate: type A 0x0c (reserved), type B 0xff (reserved)\n"
         "eMMC pre-EOL info: 0x04 (reserved)\n"},
        {"half way, warning", "0x05 0x06\n", "0x02\n",
         "eMMC life time estimate: type A 0x05 (40%-50% used), type B 0x06 (50%-60% used)\n"
         "eMMC pre-EOL info: 0x02 (warning)\n"},
        {"no nodes", std::nullopt, std::nullopt, NA},
        {"garbage in both", "hello\n", "world", NA},
        {"pre-EOL node missing", "0x01 0x01\n", std::nullopt,
         "eMMC life time estimate: type A 0x01 (0%-10% used), type B 0x01 (0%-10% used)\n"
         "eMMC pre-EOL info: not available\n"},
        {"life time node missing", std::nullopt, "0x01\n",
         NA + "eMMC pre-EOL info: 0x01 (normal)\n"},
    };
    // nullopt leaves the node absent from the simulated phone; a string becomes the node's exact
    // content.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.wear.life_time = c.life;
        cfg.wear.pre_eol = c.eol;
        EXPECT_EQ(wear_report(), c.out);
    }
}

// Only "0x", two hex digits, one space, the same again and one newline, filling exactly the given
// length, is accepted. Single or triple digits, "0X", signs, extra spaces, CR, a second newline
// and embedded NULs counted in the length are all refused.
TEST_F(HealthWear, TextNotInTheKernelsFormIsRefused) {
    const std::string bad_life[] = {
        "",
        "\n",
        "0x02 0x01",         // cut before the newline
        "0x02 0x0",          // cut inside a value
        "0x02\n",            // one value
        "0x02 0x01 0x03\n",  // one too many
        "0x02  0x01\n",
        "0x2 0x01\n",
        "0x002 0x01\n",
        "0X02 0x01\n",
        "2 1\n",
        "0x02 0x01\n\n",
        "0x02 0x01\r\n",
        " 0x02 0x01\n",
        "0xg2 0x01\n",
        "-0x2 0x01\n",
        std::string("0x02\0"
                    "0x01\n",
                    10),
        std::string("0x02 0x01\0", 10),
        std::string("0x02 0x01\n\0", 11),
        std::string(4096, '0'),
    };
    // The trace shows only the first 20 characters so the 4096-character case stays readable.
    for (const std::string& text : bad_life) {
        SCOPED_TRACE("life_time \"" + text.substr(0, 20) + "\"");
        // The 0x55 sentinels show that a refused text writes neither output, not even the first
        // value.
        unsigned char a = 0x55, b = 0x55;
        EXPECT_FALSE(parse_life_time(text.data(), text.size(), &a, &b));
        EXPECT_EQ(a, 0x55);
        EXPECT_EQ(b, 0x55);
        cfg.wear.life_time = text;
        cfg.wear.pre_eol = "0x01\n";
        // Through the full report, a refused life_time gives the not-available line first even
        // with a valid pre-EOL node.
        EXPECT_EQ(wear_report().substr(0, NA.size()), NA);
    }
    const std::string bad_eol[] = {
        "",
        "0x01",
        "0x1\n",
        "0x001\n",
        "0x01 \n",
        "1\n",
        "0x01\n\n",
        std::string("0x01\0", 5),
        std::string("\0x01\n", 5),
        "0x0z\n",
    };
    for (const std::string& text : bad_eol) {
        SCOPED_TRACE("pre_eol_info \"" + text + "\"");
        unsigned char v = 0x55;
        EXPECT_FALSE(parse_pre_eol(text.data(), text.size(), &v));
        EXPECT_EQ(v, 0x55);
    }
    // A null buffer with a nonzero length is refused; the last call shows that mixed-case hex
    // digits are accepted and stored as their values, 0xAB and 0xCD.
    unsigned char a = 0, b = 0, v = 0;
    EXPECT_FALSE(parse_life_time(nullptr, 10, &a, &b));
    EXPECT_FALSE(parse_pre_eol(nullptr, 5, &v));
    EXPECT_TRUE(parse_life_time("0xAb 0xcD\n", 10, &a, &b));
    EXPECT_EQ(a, 0xAB);
    EXPECT_EQ(b, 0xCD);
}

// For each fault, the report must match and every successful open must be matched by a close, so a
// failing read still closes its node.
TEST_F(HealthWear, UnreadableNodesAreNotAvailableAndLeftClosed) {
    // Both nodes are "other" nodes to the simulated phone; the CID node is not read here.
    struct Case {
        const char* what;
        sim::Fault fault;
        std::string out;
    } cases[] = {
        {"opens fail", fault(sim::Op::open, sim::Node::other), NA},
        {"reads fail", fault(sim::Op::read, sim::Node::other), NA},
        // life_time's second read, the one that would see the end of the text
        {"a later read fails", fault(sim::Op::read, sim::Node::other, -1, 2),
         NA + "eMMC pre-EOL info: 0x01 (normal)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.faults = {c.fault};
        EXPECT_EQ(wear_report(), c.out);
        // Failed calls are skipped, so an open that failed needs no close and a close that failed
        // does not count.
        int opened = 0, closed = 0;
        for (const sim::Call& call : sim::calls()) {
            EXPECT_EQ(call.node, sim::Node::other);
            if (call.result < 0) continue;
            opened += call.op == sim::Op::open;
            closed += call.op == sim::Op::close;
        }
        EXPECT_EQ(opened, closed);
    }
}

// Lines of a run's log, the timing lines made equal and the two wear lines left out.
std::vector<std::string> without_wear(const std::string& log) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // A last line without a newline is taken whole; every other line keeps its newline, so the
        // vectors compare exact text.
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(start, end - start);
        start = end;
        if (line.rfind("eMMC life time estimate: ", 0) == 0) continue;
        if (line.rfind("eMMC pre-EOL info: ", 0) == 0) continue;
        // Timing lines differ between runs, so they become one fixed line before comparison.
        if (line.rfind("----- Timestamp:", 0) == 0) line = "----- Timestamp -----\n";
        lines.push_back(line);
    }
    return lines;
}

// Each phone runs twice, once with the default wear nodes and once with both removed. Both logs
// must match apart from the wear lines, and the MMC command traces must match line by line. This
// shows that reading the nodes changes neither the maker's report nor the commands sent to the
// chip.
TEST_F(HealthWear, LinesFollowTheMakersReportWhichStaysAsItWas) {
    struct Phone {
        const char* what;
        int mid;
        bool cid_node;
    } phones[] = {{"samsung", 0x15, true}, {"unknown maker", 0x45, true}, {"no CID", 0x15, false}};
    for (const Phone& p : phones) {
        SCOPED_TRACE(p.what);
        cfg.mmc = {};
        cfg.mmc.mid = p.mid;
        cfg.mmc.cid_node = p.cid_node;
        cfg.wear = {};
        fresh_sandbox();
        Run with = run();
        // Copied because the second run replaces the trace that sim::mmc_trace returns.
        std::vector<sim::MmcCommand> trace_with = sim::mmc_trace();
        ASSERT_EQ(with.status, 0);

        cfg.wear.life_time.reset();
        cfg.wear.pre_eol.reset();
        fresh_sandbox();
        Run without = run();
        ASSERT_EQ(without.status, 0);

        // Right after the maker's report, before the chip's and phone's names and the cycles.
        const std::string lines =
            "eMMC life time estimate: type A 0x02 (10%-20% used), type B 0x01 (0%-10% used)\n"
            "eMMC pre-EOL info: 0x01 (normal)\neMMC CID: ";
        EXPECT_NE(with.log.find(lines), std::string::npos) << with.log;
        EXPECT_NE(without.log.find(NA + "eMMC CID: "), std::string::npos) << without.log;
        // For the unknown maker 0x45, the report ends with "vendor id=0xff" and the wear lines
        // follow it directly.
        if (p.mid == 0x45) {
            EXPECT_NE(with.log.find("vendor id=0xff\neMMC life time"), std::string::npos);
        }
        EXPECT_EQ(without_wear(with.log), without_wear(without.log));
        ASSERT_EQ(trace_with.size(), sim::mmc_trace().size());
        for (size_t i = 0; i < trace_with.size(); ++i) {
            EXPECT_EQ(sim::mmc_trace_line(trace_with[i]), sim::mmc_trace_line(sim::mmc_trace()[i]));
        }
    }
}

}  // namespace
