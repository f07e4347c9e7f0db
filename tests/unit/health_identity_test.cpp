// The chip's CID and the phone's serial: logged only when their text is in the
// strict form, so that nothing from the kernel or the boot can forge a log line.
#include <optional>
#include <string>

#include "health_fixture.h"

namespace {

class HealthIdentity : public HealthTest {
protected:
    // Boots the phone and captures what report_emmc_identity prints: a CID line, then a serial
    // line.
    std::string identity() {
        boot();
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        report_emmc_identity();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

using Text = std::optional<std::string>;
// Thirty-two lower-case hex digits, the form the CID line logs verbatim.
const std::string CID = "15010053494d4d4331101a2b3c4dc508";

// A CID is accepted as exactly 32 hex digits, optionally followed by one newline, and upper-case
// digits are logged in lower case. Any other length, a second newline, a carriage return, a
// non-hex character or text spanning several lines gives "not available".
TEST_F(HealthIdentity, CidIsLoggedOnlyAsExactly32HexDigits) {
    struct Case {
        const char* what;
        Text node;
        std::string line;
    } cases[] = {
        {"as the kernel prints it", CID + "\n", "eMMC CID: " + CID},
        {"without a newline", CID, "eMMC CID: " + CID},
        {"upper case is written in lower case", "15010053494D4D4331101A2B3C4DC508\n",
         "eMMC CID: " + CID},
        {"no node", std::nullopt, "eMMC CID: not available"},
        {"empty", "", "eMMC CID: not available"},
        {"one digit short", CID.substr(1) + "\n", "eMMC CID: not available"},
        {"one digit more", CID + "0\n", "eMMC CID: not available"},
        {"two newlines", CID + "\n\n", "eMMC CID: not available"},
        {"carriage return", CID + "\r\n", "eMMC CID: not available"},
        {"a non-hex digit", "g" + CID.substr(1), "eMMC CID: not available"},
        {"a forged line", CID.substr(0, 16) + "\nEND\n" + CID.substr(0, 11),
         "eMMC CID: not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // nullopt removes the node, while "" keeps the node but leaves it empty, so these are two
        // separate cases.
        cfg.mmc.cid_node = c.node.has_value();
        cfg.mmc.cid = c.node;
        // The expected serial line is "not available" in every case here, so only the CID line
        // varies.
        EXPECT_EQ(identity(), c.line + "\nPhone serial: not available\n");
    }
}

// A bootconfig serial decides even when it is rejected: an empty one gives "not available"
// although the command line carries a serial. Accepted values use letters, digits, '-', '_' and
// '.', up to 32 characters. On the command line the key must match a whole word exactly, and the
// last occurrence wins.
TEST_F(HealthIdentity, SerialComesFromBootconfigElseCmdlineAndOnlyInItsCharacterSet) {
    const std::string ok = "Phone serial: ";
    const std::string na = "Phone serial: not available";
    struct Case {
        const char* what;
        Text serial, cmdline;
        std::string line;
    } cases[] = {
        {"boot configuration", "SN-P1_a.9", std::nullopt, ok + "SN-P1_a.9"},
        {"32 characters", std::string(32, 'Z'), std::nullopt, ok + std::string(32, 'Z')},
        {"33 characters", std::string(33, 'Z'), std::nullopt, na},
        {"empty", "", "androidboot.serialno=X", na},
        {"a blank", "SN 1", std::nullopt, na},
        {"a forged line", "X\nEND", std::nullopt, na},
        {"a quote", "X\"", std::nullopt, na},
        {"bootconfig decides over the command line", "FROMBC", "androidboot.serialno=FROMCL",
         ok + "FROMBC"},
        {"command line", std::nullopt, "console=ttyAMA0 androidboot.serialno=0123abc quiet\n",
         ok + "0123abc"},
        {"at the end of the command line", std::nullopt, "ro androidboot.serialno=0123abc\n",
         ok + "0123abc"},
        {"the later word wins, as at boot", std::nullopt,
         "androidboot.serialno=A androidboot.serialno=B", ok + "B"},
        {"a longer key is not the key", std::nullopt, "androidboot.serialnox=A", na},
        {"quoted on the command line", std::nullopt, "androidboot.serialno=\"A\"", na},
        {"empty on the command line", std::nullopt, "androidboot.serialno= x", na},
        {"a tab on the command line", std::nullopt, "androidboot.serialno=A\tB", na},
        {"neither node", std::nullopt, std::nullopt, na},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.mmc.serial = c.serial;
        cfg.mmc.cmdline = c.cmdline;
        std::string out = identity();
        // Starts after the first newline to skip the CID line, then compares the serial line
        // together with its newline.
        EXPECT_EQ(out.substr(out.find('\n') + 1), c.line + "\n");
    }
}

// serial_from_bootconfig returns 1 and copies the value into out when the key's line holds a
// single quoted value without NUL. It returns -1 when no line has exactly this key, and 0 when the
// key is there but its value is malformed.
TEST(BootConfig, TheKeysLineDecidesAndOtherLinesAreIgnored) {
    // Holds the 32-character maximum plus its terminating NUL.
    char out[33];
    struct Case {
        const char* what;
        std::string text;
        int found;
        const char* serial;
    } cases[] = {
        {"among other keys",
         "androidboot.hardware = \"kest\"\nandroidboot.serialno = \"AB12\"\nx = \"y\"\n", 1,
         "AB12"},
        {"last line without a newline", "androidboot.serialno = \"AB12\"", 1, "AB12"},
        {"no key", "androidboot.hardware = \"kest\"\n", -1, ""},
        {"unquoted value", "androidboot.serialno = AB12\n", 0, ""},
        {"two values", "androidboot.serialno = \"A\", \"B\"\n", 0, ""},
        {"a key that only begins alike", "androidboot.serialnumber = \"A\"\n", -1, ""},
        {"a NUL inside", std::string("androidboot.serialno = \"A\0B\"\n", 30), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Passing the string's size keeps the NUL case's embedded NUL inside the text, since that
        // string was built with an explicit length of 30.
        EXPECT_EQ(serial_from_bootconfig(c.text.data(), c.text.size(), out), c.found);
        // out is compared only on success; the cases say nothing about its content after 0 or -1.
        if (c.found == 1) {
            EXPECT_STREQ(out, c.serial);
        }
    }
}

}  // namespace
