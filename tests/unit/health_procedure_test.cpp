// The makers' procedures against simulated parts: commands sent, lines printed,
// results, and what each failing command costs.
#include <fcntl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "health_fixture.h"

namespace {

class HealthProcedure : public HealthTest {};

using Lines = std::vector<std::string>;

// The 15 lines Micron and Kingston print from an ascending bad-block page and a
// descending wear page.
const Lines cmd56_report = {
    "Runtime bad block             515\n",        "Initial bad block             1\n",
    "Remain spare block            1029\n",       "Cumulative Init Count         3436039887\n",
    "Read Reclaim  Count           3368667851\n", "Total Written Data(*100M)     3099179707\n",
    "Power loss count              1010646591\n", "Min SLC block erase           3755924956\n",
    "Max SLC block erase           3688552920\n", "Avg SLC block erase           3621180884\n",
    "Total SLC block erase         3553808848\n", "Min MLC block erase           4025413100\n",
    "Max MLC block erase           3958041064\n", "Avg MLC block erase           3890669028\n",
    "Total MLC block erase         3823296992\n",
};

// Prepends the line a procedure prints when it switches to its alternative way of reading health
// data.
Lines with_fallback_line(Lines lines) {
    lines.insert(lines.begin(), "Try other way to get health info...\n");
    return lines;
}

// Concatenates expected lines into the exact text a procedure prints, trailing spaces included.
std::string join(const Lines& lines) {
    std::string text;
    for (const auto& l : lines) text += l;
    return text;
}

// The second and fifth commands send 512-byte writes (w1), and each is followed by a one-block
// read with the same argument; an opcode 6 command without data precedes each pair.
const Lines samsung_steps = {
    "6 45478849 1d w0 -",  "24 3bc15a7e 3d w1 512x1", "17 3bc15a7e 35 w0 512x1",
    "6 031e1001 49d w1 -", "24 c7810000 3d w1 512x1", "17 c7810000 35 w0 512x1",
};
// Report A needs one block read. The fallback adds two opcode 60 commands without data, then a
// second read with argument zero.
const Lines hynix_primary = {"8 28338110 b5 w0 512x1"};
const Lines hynix_fallback = {"8 28338110 b5 w0 512x1", "60 387f0538 49d w0 -",
                              "60 82618966 49d w0 -", "8 00000000 b5 w0 512x1"};
// Micron reads a bad-block page and then a wear page. Only a marked wear page adds the third read
// with argument 0x0d, which is Kingston's second command.
const Lines micron_steps = {"56 00000011 b5 w0 512x1", "56 00000039 b5 w0 512x1"};
const Lines micron_fallback = {"56 00000011 b5 w0 512x1", "56 00000039 b5 w0 512x1",
                               "56 0000000d b5 w0 512x1"};
const Lines kingston_steps = {"56 00000011 b5 w0 512x1", "56 0000000d b5 w0 512x1"};
const Lines foresee_steps = {"56 110005f1 b5 w0 512x1"};
const Lines ymtc_steps = {"56 594d54fb b5 w0 512x1", "56 00000029 b5 w0 512x1"};

// Every command must succeed, and the device must be opened and closed exactly once. The fallback
// rows must begin with the "Try other way" line. For Hynix, a zero read total, a zero written
// total or both lead to the same four commands.
TEST_F(HealthProcedure, EachMakerSendsItsExactCommandSequence) {
    struct Case {
        const char* what;
        int chip;
        int (*procedure)();
        sim::MmcFallback fallback;
        Lines sent;
        bool other_way;  // "Try other way..." before the report
    } cases[] = {
        {"Samsung", 0x15, samsung_read_bb, sim::MmcFallback::none, samsung_steps, false},
        {"Hynix", 0x90, hynix_read_bb, sim::MmcFallback::none, hynix_primary, false},
        {"Hynix, both totals zero", 0x90, hynix_read_bb, sim::MmcFallback::both, hynix_fallback,
         true},
        {"Hynix, read total zero", 0x90, hynix_read_bb, sim::MmcFallback::read, hynix_fallback,
         true},
        {"Hynix, written total zero", 0x90, hynix_read_bb, sim::MmcFallback::written,
         hynix_fallback, true},
        {"E-RocKic", 0xFE, hynix_read_bb, sim::MmcFallback::none, hynix_primary, false},
        {"Micron", 0x13, micron_read_bb, sim::MmcFallback::none, micron_steps, false},
        {"Micron, wear page unsupported", 0x13, micron_read_bb, sim::MmcFallback::both,
         micron_fallback, true},
        {"Kingston", 0x70, kingston_read_bb, sim::MmcFallback::none, kingston_steps, false},
        {"Foresee", 0x88, foresee_read_bb, sim::MmcFallback::none, foresee_steps, false},
        {"YMTC", 0x9B, ymtc_read_bb, sim::MmcFallback::none, ymtc_steps, false},
    };
    for (const Case& c : cases) {
        cfg.mmc = {};
        cfg.mmc.mid = c.chip;
        cfg.mmc.fallback = c.fallback;
        Outcome o = call(c.procedure);
        EXPECT_EQ(commands(), c.sent) << c.what;
        for (const sim::MmcCommand& m : sim::mmc_trace()) EXPECT_EQ(m.result, 0) << c.what;
        // rfind from position 0 can only match at the start, so this tests that the output begins
        // with the fallback line.
        EXPECT_EQ(o.out.rfind("Try other way to get health info...\n", 0) == 0, c.other_way)
            << c.what << "\n"
            << o.out;
        EXPECT_EQ(o.out.find("get bad block failed"), std::string::npos) << c.what;
        EXPECT_EQ(device_opens_and_closes(), std::make_pair(1, 1)) << c.what;
    }
}

// The second command writes the entry block: four fixed leading bytes, 3 at offset 16, 2 at offset
// 18 and zeros elsewhere. The fifth writes the whole sni array, which begins with "SNI1" and 0x01
// and is zero after that.
TEST_F(HealthProcedure, SamsungWritesTheEntryBlockAndTheRequestPayload) {
    call(samsung_read_bb);
    const auto& trace = sim::mmc_trace();
    ASSERT_EQ(trace.size(), 6u);
    std::string entry(512, '\0');
    memcpy(entry.data(), "\xB9\x47\x2D\x6E", 4);
    entry[16] = 3;
    entry[18] = 2;
    EXPECT_EQ(trace[1].written, entry);
    // Built from sizeof(sni), so the written block must match the array in length as well as
    // content.
    std::string payload(reinterpret_cast<const char*>(sni), sizeof(sni));
    EXPECT_EQ(trace[4].written, payload);
    EXPECT_EQ(payload.substr(0, 5), std::string("SNI1\x01"));
    EXPECT_EQ(payload.find_first_not_of('\0', 5), std::string::npos);
}

// Response blocks are keyed by 1-based command number: Samsung's 6 is its last read and Hynix's 4
// its fallback read. In Samsung's ascending block, bytes 16 to 19 are 10 11 12 13. Read
// little-endian they give 0x13121110 = 319951120. Their complement, 0xECEDEEEF, is signed and
// prints as -319951121.
TEST_F(HealthProcedure, ReportLinesComeFromTheirFields) {
    struct Case {
        const char* what;
        int chip;
        int (*procedure)();
        sim::MmcFallback fallback;
        std::map<int, std::string> blocks;  // response block by command number
        Lines lines;
        int result;
    } cases[] = {
        {"Samsung",
         0x15,
         samsung_read_bb,
         sim::MmcFallback::none,
         {{6, ascending()}},
         {"Runtime badblock       319951120 \n", "Writen data(*100M)     656811300 \n",
          "Mata data corruption   252579084 \n", "LVDF detect count      454695192 \n",
          "ECC error              185207048 \n"},
         319951120},
        // Counters of 2^31 and more print as negative numbers.
        {"Samsung, high counters",
         0x15,
         samsung_read_bb,
         sim::MmcFallback::none,
         {{6, descending()}},
         {"Runtime badblock       -319951121 \n", "Writen data(*100M)     -656811301 \n",
          "Mata data corruption   -252579085 \n", "LVDF detect count      -454695193 \n",
          "ECC error              -185207049 \n"},
         -319951121},
        {"Hynix report A",
         0x90,
         hynix_read_bb,
         sim::MmcFallback::none,
         {{1, ascending()}},
         {"Factory bad block            36750\n", "Runtime bad block            37264\n",
          "Max block erase count        37778\n", "Min block erase count        38292\n",
          "Avg block erase count        38806\n", "Total writen data(*100M)     2711658398\n",
          "LVDF 3.3V count              42404\n", "LVDF 1.8V count              41890\n",
          "Total read data(*100M)       2913774506\n"},
         37264},
        // A zero read total takes the fallback even with a written total.
        {"Hynix report B",
         0x90,
         hynix_read_bb,
         sim::MmcFallback::none,
         {{1, with(ascending(), 0x12A, std::string(4, '\0'))}, {4, ascending()}},
         {"Try other way to get health info...\n", "Factory bad block            0\n",
          "Runtime bad block            1802135912\n", "Max block erase count        0\n",
          "Min block erase count        0\n", "Avg block erase count        0\n",
          "Total writen data(*100M)     1465275732\n", "LVDF 3.3V count              0\n",
          "LVDF 1.8V count              0\n", "Total read data(*100M)       1532647768\n"},
         1802135912},
        {"Micron",
         0x13,
         micron_read_bb,
         sim::MmcFallback::none,
         {{1, ascending()}, {2, descending()}},
         cmd56_report,
         515},
        {"Micron, alternative wear page",
         0x13,
         micron_read_bb,
         sim::MmcFallback::none,
         {{1, ascending()}, {2, with(ascending(), 0x44, "\x5A\x5A\x5A\x5A")}, {3, descending()}},
         with_fallback_line(cmd56_report),
         515},
        {"Kingston",
         0x70,
         kingston_read_bb,
         sim::MmcFallback::none,
         {{1, ascending()}, {2, descending()}},
         cmd56_report,
         515},
        {"Foresee",
         0x88,
         foresee_read_bb,
         sim::MmcFallback::none,
         {{1, ascending()}},
         {"Runtime bad block            27\n", "Manufacture ID               0x56\n",
          "Power-on count               1330531660\n", "Total writen data(*128M)     1936879984\n",
          "Total read data(*128M)       2071624056\n", "Raw card capacity(*MB)       1128415552\n",
          "Flash written data(*128M)    2341112200\n"},
         27},
        {"YMTC",
         0x9B,
         ymtc_read_bb,
         sim::MmcFallback::none,
         {{1, descending()}, {2, ascending()}},
         {"UECC count                    539042339\n", "Mdata corruption              673786411\n",
          "Read reclaim SLC              741158447\n", "Read reclaim TLC              808530483\n",
          "VDT drop count                875902519\n", "Power loss count              1010646591\n",
          "Min SLC block erase           1549622879\n",
          "Max SLC block erase           1616994915\n",
          "Avg SLC block erase           1684366951\n",
          "Min TLC block erase           1751738987\n",
          "Max TLC block erase           1819111023\n",
          "Avg TLC block erase           1886483059\n",
          "Total Read Data(*MB)          1953855095\n",
          "Total Writ Data(*MB)          2021227131\n",
          "FFU Successful Count          3099179707\n",
          "FFU Fail Count                3166551743\n"},
         0},
    };
    for (const Case& c : cases) {
        cfg.mmc = {};
        cfg.mmc.mid = c.chip;
        cfg.mmc.fallback = c.fallback;
        // As a worked example, Micron's 515 is 0x0203, the ascending bytes 2 and 3 read
        // big-endian. Its Total Written Data 3099179707 is 0xB8B9BABB, the descending wear page's
        // bytes 0x44 to 0x47 read little-endian.
        cfg.mmc.responses = c.blocks;
        Outcome o = call(c.procedure);
        EXPECT_EQ(o.out, join(c.lines)) << c.what;
        // The result is the printed runtime bad-block count for every maker here except YMTC,
        // which returns 0.
        EXPECT_EQ(o.result, c.result) << c.what;
    }
}

// Micron and Kingston read the runtime count as big-endian 16 bits at offset 2, so 00 05 gives 5.
// YMTC's counter at 0x28 is big-endian 32 bits, so 00 00 01 02 gives 258, and FF FF FF FF prints
// as 0. Samsung's counter at 16 is signed, so 0x80000000 prints as -2147483648. Hynix report A
// keeps 16 bits at 0x110, so FF FF FF FF gives 65535.
TEST_F(HealthProcedure, SingleFieldEdgeCases) {
    struct Case {
        const char* what;
        int chip;
        int (*procedure)();
        int index;  // command whose block is replaced
        size_t offset;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"Micron runtime bad blocks 00 05", 0x13, micron_read_bb, 1, 2, std::string("\0\5", 2),
         "Runtime bad block             5\n"},
        {"Kingston runtime bad blocks 00 05", 0x70, kingston_read_bb, 1, 2, std::string("\0\5", 2),
         "Runtime bad block             5\n"},
        {"Foresee maker byte", 0x88, foresee_read_bb, 1, 0x56, "\x9B",
         "Manufacture ID               0x9b\n"},
        {"YMTC unset metadata counter", 0x9B, ymtc_read_bb, 2, 0x28, "\xFF\xFF\xFF\xFF",
         "Mdata corruption              0\n"},
        {"YMTC metadata counter one below unset", 0x9B, ymtc_read_bb, 2, 0x28, "\xFF\xFF\xFF\xFE",
         "Mdata corruption              4294967294\n"},
        {"YMTC metadata counter byte-swapped", 0x9B, ymtc_read_bb, 2, 0x28,
         std::string("\0\0\1\2", 4), "Mdata corruption              258\n"},
        {"Samsung 2^31", 0x15, samsung_read_bb, 6, 16, std::string("\0\0\0\x80", 4),
         "Runtime badblock       -2147483648 \n"},
        {"Hynix report A keeps zero-padded 16-bit fields", 0x90, hynix_read_bb, 1, 0x110,
         std::string("\xFF\xFF\xFF\xFF", 4), "Runtime bad block            65535\n"},
    };
    for (const Case& c : cases) {
        cfg.mmc = {};
        cfg.mmc.mid = c.chip;
        // Only the chosen command's block is set, built from the ascending page with the case's
        // bytes written in.
        cfg.mmc.responses = {{c.index, with(ascending(), c.offset, c.bytes)}};
        Outcome o = call(c.procedure);
        EXPECT_NE(o.out.find(c.line), std::string::npos) << c.what << "\n" << o.out;
    }
}

// Only the bytes 5A 5A 5A 5A at 0x44 of the wear page trigger the third read. With 5B as the last
// byte, the procedure stays at two commands. It then prints those four bytes as the little-endian
// total 0x5B5A5A5A = 1532648026.
TEST_F(HealthProcedure, MicronFallbackNeedsTheExactMark) {
    cfg.mmc.mid = 0x13;
    cfg.mmc.responses = {{2, with(ascending(), 0x44, "\x5A\x5A\x5A\x5B")}};
    Outcome o = call(micron_read_bb);
    EXPECT_EQ(commands(), micron_steps);
    EXPECT_NE(o.out.find("Total Written Data(*100M)     1532648026\n"), std::string::npos) << o.out;
}

// Report A's written total is the little-endian word at 0x11E to 0x121, and its read total the one
// at 0x12A to 0x12D. The ascending page gives 0xA1A09F9E = 2711658398 and 0xADACABAA = 2913774506.
// Here byte 0x121 makes the written total 0x01000000 = 16777216, and byte 0x12A makes the read
// total 1. The runtime field at 0x110 stays zero, so the result is 0.
TEST_F(HealthProcedure, HynixFallbackOnlyWhenATotalIsZero) {
    cfg.mmc.mid = 0x90;
    // One byte of each total set is enough for report A.
    std::string block(512, '\0');
    block[0x121] = 1;
    block[0x12A] = 1;
    cfg.mmc.responses = {{1, block}};
    Outcome o = call(hynix_read_bb);
    EXPECT_EQ(commands(), hynix_primary);
    EXPECT_NE(o.out.find("Total writen data(*100M)     16777216\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.result, 0);
}

// reject_at names the 1-based command that fails. The procedure stops there, so the trace holds
// exactly that many commands, and the result equals the printed code. Codes follow the step, for
// example Samsung's first three commands give -2, -3 and -4, while Kingston's second gives -4. The
// device is still opened and closed once.
TEST_F(HealthProcedure, EachFailingCommandReportsItsCode) {
    struct Case {
        const char* what;
        int chip;
        int (*procedure)();
        sim::MmcFallback fallback;
        int reject;
        std::string out;
        int result;
    } cases[] = {
        {"Samsung 1", 0x15, samsung_read_bb, {}, 1, "get bad block failed, ecode=-2\n", -2},
        {"Samsung 2", 0x15, samsung_read_bb, {}, 2, "get bad block failed, ecode=-3\n", -3},
        {"Samsung 3", 0x15, samsung_read_bb, {}, 3, "get bad block failed, ecode=-4\n", -4},
        {"Samsung 5", 0x15, samsung_read_bb, {}, 5, "get bad block failed, ecode=-5\n", -5},
        {"Samsung 6", 0x15, samsung_read_bb, {}, 6, "get bad block failed, ecode=-6\n", -6},
        {"Hynix 1", 0x90, hynix_read_bb, {}, 1, "get bad block failed, ecode=-2\n", -2},
        {"Hynix 2", 0x90, hynix_read_bb, sim::MmcFallback::both, 2,
         "Try other way to get health info...\nget bad block failed, ecode=-3\n", -3},
        {"Hynix 3", 0x90, hynix_read_bb, sim::MmcFallback::both, 3,
         "Try other way to get health info...\nget bad block failed, ecode=-4\n", -4},
        {"Hynix 4", 0x90, hynix_read_bb, sim::MmcFallback::both, 4,
         "Try other way to get health info...\nget bad block failed, ecode=-5\n", -5},
        {"Micron 1", 0x13, micron_read_bb, {}, 1, "get bad block failed, ecode=-2\n", -2},
        {"Micron 2", 0x13, micron_read_bb, {}, 2, "get bad block failed, ecode=-3\n", -3},
        {"Micron 3", 0x13, micron_read_bb, sim::MmcFallback::both, 3,
         "Try other way to get health info...\nget bad block failed, ecode=-4\n", -4},
        {"Kingston 1", 0x70, kingston_read_bb, {}, 1, "get bad block failed, ecode=-2\n", -2},
        {"Kingston 2", 0x70, kingston_read_bb, {}, 2, "get bad block failed, ecode=-4\n", -4},
        {"Foresee 1", 0x88, foresee_read_bb, {}, 1, "get bad block failed, ecode=-2\n", -2},
        {"YMTC 1", 0x9B, ymtc_read_bb, {}, 1, "get bad block failed, ecode=-2\n", -2},
        {"YMTC 2", 0x9B, ymtc_read_bb, {}, 2, "get bad block failed, ecode=-4\n", -4},
    };
    for (const Case& c : cases) {
        cfg.mmc = {};
        cfg.mmc.mid = c.chip;
        cfg.mmc.fallback = c.fallback;
        cfg.mmc.reject_at = c.reject;
        Outcome o = call(c.procedure);
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(sim::mmc_trace().size(), static_cast<size_t>(c.reject)) << c.what;
        EXPECT_EQ(device_opens_and_closes(), std::make_pair(1, 1)) << c.what;
    }
}

// When the fourth command (the second opcode 6) fails, the trace records EIO. The procedure still
// sends all six commands and prints its full report without a failure line.
TEST_F(HealthProcedure, SamsungIgnoresTheSecondSwitch) {
    cfg.mmc.reject_at = 4;
    Outcome o = call(samsung_read_bb);
    EXPECT_EQ(commands(), samsung_steps);
    EXPECT_EQ(sim::mmc_trace()[3].result, EIO);
    EXPECT_EQ(o.out.find("get bad block failed"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.rfind("Runtime badblock       ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("ECC error              "), std::string::npos) << o.out;
}

// For each procedure, a device that does not open costs only the code -1 and its line: no command
// is sent and nothing is closed.
TEST_F(HealthProcedure, DeviceThatDoesNotOpenCostsOneLine) {
    for (int (*procedure)() : {samsung_read_bb, hynix_read_bb, micron_read_bb, kingston_read_bb,
                               foresee_read_bb, ymtc_read_bb}) {
        cfg.faults = {fault(sim::Op::open, sim::Node::mmc)};
        Outcome o = call(procedure);
        EXPECT_EQ(o.out, "get bad block failed, ecode=-1\n");
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(sim::mmc_trace().empty());
        EXPECT_EQ(device_opens_and_closes(), std::make_pair(0, 0));
    }
}

// Checks every open of the eMMC node for read-write access mode, and that at least one such open
// happened.
TEST_F(HealthProcedure, DeviceIsOpenedReadWrite) {
    call(foresee_read_bb);
    bool seen = false;
    for (const sim::Call& c : sim::calls()) {
        if (c.op == sim::Op::open && c.node == sim::Node::mmc) {
            EXPECT_EQ(c.arg & O_ACCMODE, O_RDWR);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

}  // namespace
