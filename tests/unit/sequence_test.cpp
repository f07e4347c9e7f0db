/*
 * Runs the whole device program through PhoneTest::run and checks what it leaves: the log text in
 * order, the userdata image, the proinfo request read back by sim::read_request, the PMIC writes
 * and the order of the closing seam calls. Request 3, PhoneTest's default, is the five-cycle
 * endurance run, 1 writes only, 2 reads only, and 0, 4 and 255 are refused. Faults in cfg.faults
 * make single calls fail or corrupt data; failures before the end leave the request set and the
 * status -1.
 */
#include <linux/fs.h>

#include <string>
#include <vector>

#include "phone_fixture.h"

namespace {

class Sequence : public PhoneTest {};

// Restarting one past each hit also counts overlapping occurrences.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(Sequence, EnduranceRunWritesAndVerifiesFivePatternsThenClearsTheRequest) {
    Run r = run();
    EXPECT_EQ(r.status, 0);
    // Patterns as the log prints them, hex without padding, so 0x0F is f.
    const char* patterns[] = {"a5", "f0", "f", "80", "7f"};
    size_t pos = 0;
    // pos only moves forward, so each cycle's lines must come in this order, after the previous
    // cycle's.
    for (int cycle = 1; cycle <= 5; ++cycle) {
        std::string before = "\n[PE_TEST]: before current times " + std::to_string(cycle) +
                             ", total times 5\nwrite_pattern_part & read_pattern_part !!!\n"
                             "Trying WRITE " +
                             patterns[cycle - 1] + " to partition(size: 101000)...\n  Done\n";
        pos = r.log.find(before, pos);
        ASSERT_NE(pos, std::string::npos) << "cycle " << cycle << "\n" << r.log;
        std::string read = std::string("Trying READ ") + patterns[cycle - 1] +
                           " from partition(size: 101000)...\n  Done\n";
        pos = r.log.find(read, pos);
        ASSERT_NE(pos, std::string::npos) << "cycle " << cycle;
        std::string after =
            "\n[PE_TEST]: after current times " + std::to_string(cycle) + ", total times 5\n";
        pos = r.log.find(after, pos);
        ASSERT_NE(pos, std::string::npos) << "cycle " << cycle;
    }
    // One timestamp line per pass: five writes and five reads.
    EXPECT_EQ(count(r.log, "----- Timestamp: "), 10);
    std::string end = "[PE_TEST]: END of All Test, and Format Partition.\n";
    EXPECT_EQ(r.log.substr(r.log.size() - end.size()), end);
    EXPECT_EQ(sim::describe_userdata(), "all 0x7F");
    EXPECT_EQ(sim::read_request(), 0);
    EXPECT_EQ(sim::pmic_writes(), (std::vector<std::string>{"1c20 200", "1c68 7"}));
}

TEST_F(Sequence, WriteRunThenReadRunShareOnePartition) {
    cfg.request = 1;
    Run w = run();
    EXPECT_EQ(w.status, 0);
    EXPECT_NE(w.log.find("write_pattern_part !!!\nTrying WRITE a5"), std::string::npos);
    EXPECT_EQ(w.log.find("Trying READ"), std::string::npos);
    EXPECT_EQ(count(w.log, "before current times 1, total times 1"), 1);
    EXPECT_EQ(sim::describe_userdata(), "all 0xA5");
    EXPECT_EQ(sim::read_request(), 0);

    cfg.request = 2;
    // Without a size the next boot keeps the written image, so the read run verifies 0xA5.
    cfg.userdata_size.reset();  // keep the written image
    Run rd = run();
    EXPECT_EQ(rd.status, 0);
    EXPECT_NE(rd.log.find("read_pattern_part !!!\nTrying READ a5 from partition(size: 101000)"
                          "...\n  Done\n"),
              std::string::npos);
    EXPECT_EQ(sim::read_request(), 0);
}

// A fresh image is zeros, so verifying 0xA5 fails at base 0, offset 0, and the request stays 2.
TEST_F(Sequence, ReadRunOnAnUnwrittenPartitionFailsAtTheFirstByte) {
    cfg.request = 2;
    Run r = run();
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.log.find(" Read-verify: base 0, offse 0 (0) Failed\n"), std::string::npos);
    EXPECT_EQ(sim::read_request(), 2);
}

TEST_F(Sequence, EarlyExitsReportAndFail) {
    struct Case {
        const char* what;
        int request;
        std::vector<sim::Fault> faults;
        std::string expected;  // whole log after the header
    } cases[] = {
        {"proinfo does not open",
         3,
         {fault(sim::Op::open, sim::Node::proinfo)},
         "open PROINFO_DEVICE error\n"},
        {"seek to pe_flag fails", 3, {fault(sim::Op::seek, sim::Node::proinfo)}, ""},
        {"pe_flag unreadable",
         3,
         {fault(sim::Op::read, sim::Node::proinfo)},
         "Read value of proinfo pe_flag failed\n"},
        {"request 0", 0, {}, " value of proinfo pe_flag : 0\n value of proinfo illegal\n"},
        {"request 4", 4, {}, " value of proinfo pe_flag : 4\n value of proinfo illegal\n"},
        {"request 255", 255, {}, " value of proinfo pe_flag : 255\n value of proinfo illegal\n"},
    };
    // fresh_sandbox removes the previous log, so the whole log is this header plus the case's
    // text; a failed seek adds nothing after the header.
    const std::string header = "\n--- open kest_emmc_test_log file ok! ---\n\n";
    for (const Case& c : cases) {
        fresh_sandbox();
        cfg.request = c.request;
        cfg.faults = c.faults;
        Run r = run();
        EXPECT_EQ(r.status, -1) << c.what;
        EXPECT_EQ(r.log, header + c.expected) << c.what;
        EXPECT_EQ(sim::read_request(), c.request) << c.what;
        EXPECT_TRUE(sim::pmic_writes().empty()) << c.what;
        EXPECT_EQ(sim::describe_userdata(), "all 0x00") << c.what;
    }
}

TEST_F(Sequence, MismatchInCycleThreeFailsAndLeavesTheRequest) {
    // nth 3 aims at the third matching read, which the log checks place in cycle three's verify of
    // 0x0F.
    sim::Fault f = fault(sim::Op::read, sim::Node::userdata, 0x80000 + 0x123, 3);
    f.effect = sim::Effect::corrupt;
    f.value = 0x3c;
    cfg.faults = {f};
    Run r = run();
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.log.find("Trying READ f from partition(size: 101000)...\n"
                         " Read-verify: base 80000, offse 123 (3c) Failed\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("after current times 2, total times 5"), std::string::npos);
    EXPECT_EQ(r.log.find("after current times 3"), std::string::npos);
    EXPECT_EQ(r.log.find("before current times 4"), std::string::npos);
    EXPECT_EQ(r.log.find("END of All Test"), std::string::npos);
    EXPECT_EQ(sim::read_request(), 3);
}

TEST_F(Sequence, SizingFailureIsAFailedRunNotAPass) {
    struct Case {
        const char* what;
        std::vector<sim::Fault> faults;
        uint64_t size;
        std::string message;
    } cases[] = {
        {"userdata does not open",
         {fault(sim::Op::open, sim::Node::userdata)},
         0x100000,
         "Failed to open /dev/block/platform/bootdevice/by-name/userdata\n"},
        {"size query fails",
         {fault(sim::Op::ioctl, sim::Node::userdata)},
         0x100000,
         "Failed to get partition size\n"},
        {"size is zero", {}, 0, "Failed to get partition size\n"},
    };
    // Without the CID node the health report is a fixed block, so the sizing message must follow
    // it directly, and no cycle starts.
    for (const Case& c : cases) {
        cfg.faults = c.faults;
        cfg.userdata_size = c.size;
        cfg.mmc.cid_node = false;  // one known line for the health report
        Run r = run();
        EXPECT_EQ(r.status, -1) << c.what;
        EXPECT_NE(
            r.log.find(
                "Print the configurations of EMMC Test:\n"
                "Kest do not support vendor cid inode\n"
                "eMMC life time estimate: type A 0x02 (10%-20% used), type B 0x01 (0%-10% used)\n"
                "eMMC pre-EOL info: 0x01 (normal)\n"
                "eMMC CID: not available\nPhone serial: not available\n" +
                c.message),
            std::string::npos)
            << c.what << "\n"
            << r.log;
        EXPECT_EQ(r.log.find("before current times"), std::string::npos) << c.what;
        EXPECT_EQ(sim::read_request(), 3) << c.what;
    }
}

// A cut between any two of these calls must never leave the request cleared without END on the
// medium, nor PASS on the screen before both are there.
TEST_F(Sequence, SuccessEndingSyncsEndThenClearsTheRequestThenDrawsPass) {
    Run r = run();
    ASSERT_EQ(r.status, 0);
    const auto& calls = sim::calls();
    // Index of the last matching call, or -1; i-- > 0 walks the unsigned index down without
    // wrapping.
    auto last = [&](auto match) {
        for (size_t i = calls.size(); i-- > 0;)
            if (match(calls[i])) return static_cast<long>(i);
        return -1L;
    };
    long end_synced = last(
        [](const sim::Call& c) { return c.op == sim::Op::fsync && c.node == sim::Node::kestfs; });
    long cleared = last(
        [](const sim::Call& c) { return c.op == sim::Op::fsync && c.node == sim::Node::proinfo; });
    long clear_write = last(
        [](const sim::Call& c) { return c.op == sim::Op::write && c.node == sim::Node::proinfo; });
    long pass_drawn =
        last([](const sim::Call& c) { return c.op == sim::Op::ioctl && c.node == sim::Node::fb; });
    // A missing later call gives -1 and fails the ordering checks below.
    ASSERT_GE(end_synced, 0);
    // The log's last fsync, holding END, comes before the proinfo write that clears the request,
    // that write before its fsync, and both before the framebuffer ioctl that draws PASS.
    EXPECT_LT(end_synced, clear_write);
    EXPECT_LT(clear_write, cleared);
    EXPECT_LT(cleared, pass_drawn);
    std::string end = "[PE_TEST]: END of All Test, and Format Partition.\n";
    EXPECT_EQ(r.log.substr(r.log.size() - end.size()), end);
}

TEST_F(Sequence, ClearingTheRequestIsFlushedAndItsFailureReported) {
    Run ok = run();
    ASSERT_EQ(ok.status, 0);
    bool synced = false;
    // Starting at 1 lets each fsync look at the call before it.
    for (size_t i = 1; i < sim::calls().size(); ++i) {
        const sim::Call& c = sim::calls()[i];
        if (c.op == sim::Op::fsync && c.node == sim::Node::proinfo && c.result == 0 &&
            sim::calls()[i - 1].op == sim::Op::write &&
            sim::calls()[i - 1].node == sim::Node::proinfo)
            synced = true;
    }
    EXPECT_TRUE(synced);

    for (sim::Op op : {sim::Op::write, sim::Op::fsync, sim::Op::seek}) {
        // The first proinfo seek reads pe_flag and ends the run early when it fails, so seek uses
        // nth 2 to hit the clearing seek; these failures keep status 0 and log a line right after
        // END.
        cfg.faults = {fault(op, sim::Node::proinfo, -1, op == sim::Op::seek ? 2 : 0)};
        Run r = run();
        EXPECT_EQ(r.status, 0) << sim::op_name(op);
        EXPECT_NE(r.log.find("[PE_TEST]: END of All Test, and Format Partition.\nClear proinfo "
                             "pe_flag failed\n"),
                  std::string::npos)
            << sim::op_name(op) << "\n"
            << r.log;
    }

    // The second proinfo open is for clearing; when it fails the request stays 3.
    cfg.faults = {fault(sim::Op::open, sim::Node::proinfo, -1, 2)};
    Run r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.log.find(
                  "[PE_TEST]: END of All Test, and Format Partition.\nopen PROINFO_DEVICE error\n"),
              std::string::npos);
    EXPECT_EQ(sim::read_request(), 3);
}

TEST_F(Sequence, PmicNodeMissingOrNotWritable) {
    cfg.pmic = false;
    Run r = run();
    // A missing PMIC node and one that will not open are each reported before the configuration
    // print, and neither fails the run.
    EXPECT_NE(r.log.find("Kest can't access mt-pmic/pmic_access\nPrint the configurations"),
              std::string::npos);
    EXPECT_EQ(r.status, 0);

    cfg.pmic = true;
    cfg.faults = {fault(sim::Op::open, sim::Node::pmic)};
    r = run();
    EXPECT_NE(r.log.find("Kest open mt-pmic/pmic_access failed\nPrint the configurations"),
              std::string::npos);
    EXPECT_TRUE(sim::pmic_writes().empty());
    EXPECT_EQ(r.status, 0);
}

}  // namespace
