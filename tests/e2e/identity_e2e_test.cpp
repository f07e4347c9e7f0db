// The chip's and the phone's names on the simulated phone: every new sandbox a chip of its own,
// kept with the phone, and a serial from the boot's texts.
#include <regex>

#include "sim_runner.h"

namespace {

class IdentitySim : public SimTest {
protected:
    // The CID and serial lines of every run in the sandbox's log, in order.
    std::vector<std::string> names(const std::string& log_text) {
        std::vector<std::string> out;
        static const std::regex line("(eMMC CID|Phone serial): [^\n]*");
        const std::string& text = log_text;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it) {
            out.push_back(it->str());
        }
        return out;
    }
};

TEST_F(IdentitySim, EachSandboxHasItsOwnChipAndKeepsItsSerial) {
    const std::vector<std::string> base = {"--size", "1M", "--request", "1", "--no-summary"};
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--serial", "SN-A_1.x"});
    ASSERT_EQ(sim(args).status, 0);
    ASSERT_EQ(sim(base).status, 0);  // the same phone, the serial kept
    std::vector<std::string> first = names(log());
    ASSERT_EQ(first.size(), 4u);
    EXPECT_TRUE(std::regex_match(first[0], std::regex("eMMC CID: 15[0-9a-f]{30}"))) << first[0];
    EXPECT_EQ(first[1], "Phone serial: SN-A_1.x");
    EXPECT_EQ(first[2], first[0]);
    EXPECT_EQ(first[3], first[1]);

    // Another sandbox: another chip; its serial from the kernel's command line.
    args = {"--sandbox", dir + "/second"};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), {"--cmdline", "console=ttyS0 androidboot.serialno=CL-9 quiet\n"});
    ASSERT_EQ(sim(args, false).status, 0);
    std::vector<std::string> second = names(slurp(dir + "/second/kestfs/kest_emmctest.log"));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(second[1], "Phone serial: CL-9");

    // A serial that could forge a line is not logged; the phone made again in the same folder
    // (as ./demo.sh --new does) is another chip, so its logs never continue the old one's.
    std::filesystem::remove_all(sandbox());
    args = base;
    args.insert(args.end(), {"--serial", "X\n[PE_TEST]: END of All Test, and Format Partition."});
    ASSERT_EQ(sim(args).status, 0);
    std::vector<std::string> again = names(log());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1], "Phone serial: not available");
    EXPECT_TRUE(std::regex_match(again[0], std::regex("eMMC CID: 15[0-9a-f]{30}"))) << again[0];
    EXPECT_NE(again[0], first[0]) << "the same folder gave the same chip again";
}

}  // namespace
