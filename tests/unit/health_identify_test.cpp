// Who made the eMMC: the CID node, the id table, and dispatch to one procedure.
#include <string>
#include <vector>

#include "health_fixture.h"

namespace {

class HealthIdentify : public HealthTest {};

// Dispatch follows only the CID text, because each case sets the simulated part's maker
// separately: "9B0100" on a 0x9B part still gets no procedure. Only two leading lower-case hex
// digits name a maker, and "15" alone is enough. Upper case, a single digit, a leading blank or
// NUL, an embedded NUL, a flood of 0xff bytes, or a maker missing from the table all give vendor
// id 0xff.
TEST_F(HealthIdentify, CidTextSelectsTheMakersProcedure) {
    struct Case {
        std::string cid;
        int chip;             // the simulated part answering
        const char* id_line;  // first line of the report
        // Written in the format of commands(): opcode, argument, flags, write flag, then block
        // size times count or "-". An empty string means no command may be sent.
        const char* first;    // first command sent, "" for none
    } cases[] = {
        {"13014e4d4d4331", 0x13, "vendor id=0x13\n", "56 00000011 b5 w0 512x1"},
        {"150100514533324d", 0x15, "vendor id=0x15\n", "6 45478849 1d w0 -"},
        {"700100", 0x70, "vendor id=0x70\n", "56 00000011 b5 w0 512x1"},
        {"880103", 0x88, "vendor id=0x88\n", "56 110005f1 b5 w0 512x1"},
        {"90014a", 0x90, "vendor id=0x90\n", "8 28338110 b5 w0 512x1"},
        {"9b0100", 0x9B, "vendor id=0x9b\n", "56 594d54fb b5 w0 512x1"},
        {"d60100", 0xD6, "vendor id=0xd6\n", "56 110005f1 b5 w0 512x1"},
        {"fe0100", 0xFE, "vendor id=0xfe\n", "8 28338110 b5 w0 512x1"},
        {"15", 0x15, "vendor id=0x15\n", "6 45478849 1d w0 -"},
        // The kernel prints lower case; anything else is an unknown maker.
        {"9B0100", 0x9B, "vendor id=0xff\n", ""},
        {"FE0100", 0xFE, "vendor id=0xff\n", ""},
        {"1", 0x13, "vendor id=0xff\n", ""},
        {"", 0x15, "vendor id=0xff\n", ""},
        {"\n", 0x15, "vendor id=0xff\n", ""},
        {" 15", 0x15, "vendor id=0xff\n", ""},
        {"45010053454d3034", 0x45, "vendor id=0xff\n", ""},
        {std::string("\0"
                     "15",
                     3),
         0x15, "vendor id=0xff\n", ""},
        {std::string(4096, '\xff'), 0x15, "vendor id=0xff\n", ""},
        {std::string("1\0"
                     "5",
                     3),
         0x15, "vendor id=0xff\n", ""},
    };
    for (const Case& c : cases) {
        // Each case starts from a default chip, so the previous case's CID, maker or node setting
        // cannot carry over.
        cfg.mmc = {};
        cfg.mmc.cid = c.cid;
        cfg.mmc.mid = c.chip;
        std::string out = report();
        SCOPED_TRACE("CID \"" + c.cid.substr(0, 16) + "\"");
        // Keeps the first line with its newline. If there is no newline, find returns npos, npos +
        // 1 wraps to 0, and the expected text is empty.
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.id_line);
        auto sent = commands();
        // For an unknown maker the report must stop after its id line, without touching the
        // device.
        if (*c.first == '\0') {
            EXPECT_EQ(out, c.id_line);
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0], c.first);
            // A known maker's procedure runs against its own simulated part, so it must not print
            // the failure line.
            EXPECT_EQ(out.find("get bad block failed"), std::string::npos) << out;
        }
    }
}

// A missing node or a failed open each print a single line of their own. A node that opens but
// cannot be read prints the unknown id 0xff. In all three no MMC command is sent.
TEST_F(HealthIdentify, MissingOrUnreadableNodeEndsTheReport) {
    struct Case {
        const char* what;
        bool node;
        std::vector<sim::Fault> faults;
        const char* out;
    } cases[] = {
        {"no node", false, {}, "Kest do not support vendor cid inode\n"},
        {"node does not open",
         true,
         {fault(sim::Op::open, sim::Node::cid)},
         "Kest open vendor cid failed\n"},
        {"node cannot be read", true, {fault(sim::Op::read, sim::Node::cid)}, "vendor id=0xff\n"},
    };
    for (const Case& c : cases) {
        cfg.mmc = {};
        cfg.mmc.cid_node = c.node;
        cfg.faults = c.faults;
        EXPECT_EQ(report(), c.out) << c.what;
        EXPECT_TRUE(sim::mmc_trace().empty()) << c.what;
        // Only successful calls count, so this checks that each open of the CID node is closed
        // again, including on the read-failure path.
        int opened = 0, closed = 0;
        for (const sim::Call& call : sim::calls()) {
            if (call.node != sim::Node::cid || call.result < 0) continue;
            opened += call.op == sim::Op::open;
            closed += call.op == sim::Op::close;
        }
        EXPECT_EQ(opened, closed) << c.what;
    }
}

// The order is fixed, 0xFE shares Hynix's procedure, and both 0x88 and 0xD6 map to Foresee.
TEST_F(HealthIdentify, VendorTableOrderAndClosingRecord) {
    struct Row {
        unsigned char mid;
        const char* name;
        int (*read_bb)();
    } expected[] = {
        {0x15, "Samsung", samsung_read_bb}, {0x90, "Hynix", hynix_read_bb},
        {0xFE, "E-RocKic", hynix_read_bb},  {0x70, "Kingston", kingston_read_bb},
        {0x88, "Foresee", foresee_read_bb}, {0xD6, "Foresee", foresee_read_bb},
        {0x13, "Micron", micron_read_bb},   {0x9B, "YMTC", ymtc_read_bb},
    };
    size_t i = 0;
    for (const Row& row : expected) {
        EXPECT_EQ(emmc_vendor_table[i].mid, row.mid) << i;
        EXPECT_STREQ(emmc_vendor_table[i].name, row.name) << i;
        EXPECT_EQ(emmc_vendor_table[i].read_bb, row.read_bb) << i;
        ++i;
    }
    // The table ends with a record of zero id, null name and null procedure.
    EXPECT_EQ(emmc_vendor_table[i].mid, 0);
    EXPECT_EQ(emmc_vendor_table[i].name, nullptr);
    EXPECT_EQ(emmc_vendor_table[i].read_bb, nullptr);
}

// With reject_at = 1 the first MMC command fails. The run still ends with status 0. The failure
// line is followed by the life time, pre-EOL, CID and serial lines, and only then does the first
// cycle start.
TEST_F(HealthIdentify, ReportComesBeforeTheCyclesAndNeverStopsTheRun) {
    cfg.mmc.reject_at = 1;
    Run r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.log.find(
                  "Print the configurations of EMMC Test:\nvendor id=0x15\n"
                  "get bad block failed, ecode=-2\n"
                  "eMMC life time estimate: type A 0x02 (10%-20% used), type B 0x01 (0%-10% used)\n"
                  "eMMC pre-EOL info: 0x01 (normal)\n"
                  "eMMC CID: 15010053494d4d4331101a2b3c4dc594\nPhone serial: not available\n"
                  "\n[PE_TEST]: before current times 1"),
              std::string::npos)
        << r.log;

    // A default chip and a fresh sandbox make the second run independent of the first, this time
    // with a working health report.
    cfg.mmc = {};
    fresh_sandbox();
    r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.log.find("vendor id=0x15\nRuntime badblock       "), std::string::npos) << r.log;
    // The Samsung report's last line must appear before the first cycle's marker.
    EXPECT_LT(r.log.find("ECC error              "), r.log.find("[PE_TEST]: before"));
}

}  // namespace
