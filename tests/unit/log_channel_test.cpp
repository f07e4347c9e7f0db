/*
 * These tests cover where the program's messages go: to the log file on the kestfs partition, or
 * to stdout. ensure_mount_kestfs scans the mount table text for "/kestfs" anywhere in a line; it
 * returns 1 and prints "kestfs is mounted" when found, and -1 otherwise. Each test sets the
 * simulated mount state, a planted file or a fault, then runs the program and inspects its stdout,
 * the log file's text and the file's mode. File mode appends across runs, and the cases below show
 * that a missing, read-only, symlinked or unchmoddable log leaves messages on the console.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log.h"
#include "phone_fixture.h"

namespace {

class LogChannel : public PhoneTest {};

// The prefix is padded with 'x' or cut to pos characters, so the mark starts at pos. Position 35
// puts the seven-character mark over offset 39, and 115 puts it over 117.
std::string line_with_mark_at(size_t pos, const std::string& mark) {
    std::string line = "/dev/block/by-name/something ";
    line.resize(pos, 'x');
    return line + mark + " ext4 rw,seclabel 0 0\n";
}

// Any substring match counts, so /kestfs2 and /mnt/kestfs are found too, while a mark split by a
// newline is not.
TEST_F(LogChannel, MountCheckFindsTheLogPartitionAnywhereInALine) {
    struct Case {
        const char* what;
        std::string table;
        int expected;
    } cases[] = {
        {"plain mount", "tmpfs /dev tmpfs rw 0 0\n/dev/block/sdc9 /kestfs ext4 rw 0 0\n", 1},
        {"not mounted", "tmpfs /dev tmpfs rw 0 0\nproc /proc proc rw 0 0\n", -1},
        {"/kestfs2 counts", "/dev/block/sdc9 /kestfs2 ext4 rw 0 0\n", 1},
        {"/mnt/kestfs counts", "/dev/block/sdc9 /mnt/kestfs ext4 rw 0 0\n", 1},
        {"across the first 39-character cut", line_with_mark_at(35, "/kestfs"), 1},
        {"across a later cut", line_with_mark_at(39 * 3 - 2, "/kestfs"), 1},
        {"far into a long line", line_with_mark_at(400, "/kestfs"), 1},
        {"split over two lines is no mark", "a /kest\nfs b\n", -1},
        {"empty table", "", -1},
    };
    for (const Case& c : cases) {
        cfg.mounts = sim::Mounts::text;
        cfg.mounts_text = c.table;
        boot();
        ::testing::internal::CaptureStdout();
        int r = ensure_mount_kestfs();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.expected) << c.what;
        // The mount message is printed only when the mark is found; a miss prints nothing.
        EXPECT_EQ(out, c.expected == 1 ? "kestfs is mounted \n" : "") << c.what;
    }
}

// A missing mount table prints the open failure on stdout, writes no log, and still ends with
// status 0.
TEST_F(LogChannel, UnreadableMountTableMeansConsole) {
    cfg.mounts = sim::Mounts::missing;
    Run r = run();
    EXPECT_EQ(r.out.rfind("Can not open kest_emmc_test_log file !\n", 0), 0u) << r.out;
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.status, 0);
}

// In file mode only the mount line and the framebuffer geometry reach stdout; the log starts with
// its open banner and ends up with mode 0777.
TEST_F(LogChannel, FileModeWritesEachFixedMessageWithOneNewline) {
    Run r = run();
    // Only the mount check and the screen's geometry (always on the console) stay out of the log.
    EXPECT_EQ(r.out,
              "kestfs is mounted \n"
              "Screen is 720*1440\nScreen off is xoff = 0 yoff = 0\nper pixel is 32\n"
              "Screen red-length=8,blue-length=8,green-length=8\n"
              "per pixel Red_off = 16,Green_off = 8,Blue_off = 0\n"
              "fb total mem is 8294400\nfb line_length mem is 2880\n");
    EXPECT_EQ(
        r.log.rfind("\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 3\n"
                    "Print the configurations of EMMC Test:\n",
                    0),
        0u)
        << r.log;
    EXPECT_NE(r.log.find("  Done\n----- Timestamp: "), std::string::npos);
    // No triple newline means no fixed message carries a newline of its own on top of the one log
    // output adds.
    EXPECT_EQ(r.log.find("\n\n\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(sim::host_path(KESTFS_LOG_PATH).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

// With kestfs unmounted, the same messages go to stdout and must keep the same single newlines
// there.
TEST_F(LogChannel, ConsoleModeNeverDoublesANewline) {
    cfg.mounts = sim::Mounts::unmounted;
    Run r = run();
    EXPECT_EQ(r.log, "");
    EXPECT_NE(r.out.find("Print the configurations of EMMC Test:\nvendor id=0x15\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" \neMMC life time estimate: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Phone serial: not available\n\n[PE_TEST]: before"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  Done\n----- Timestamp: "), std::string::npos);
    EXPECT_EQ(r.out.find("\n\n\n"), std::string::npos);
}

// Two runs on the same sandbox leave two "END of All Test" lines, so the log is appended to and
// not truncated.
TEST_F(LogChannel, LogAppendsAcrossRuns) {
    run();
    Run second = run();
    size_t first_end = second.log.find("END of All Test");
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_NE(second.log.find("END of All Test", first_end + 1), std::string::npos);
}

// Unlike the missing mount table, a read-only partition prints no open-failure message: stdout
// goes straight from the mount line to the pe_flag line.
TEST_F(LogChannel, ReadOnlyLogPartitionFallsBackToConsoleSilently) {
    cfg.mounts = sim::Mounts::readonly;
    Run r = run();
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.out.rfind("kestfs is mounted \n value of proinfo pe_flag : 3\n", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 0);
}

// A symlink planted at the log path must leave its 0600, empty target untouched in mode and size,
// while the messages still appear on the console.
TEST_F(LogChannel, PlantedSymlinkIsNotFollowedNorMadeWritable) {
    boot();
    std::string target = sim::host_path("/victim");
    FILE* f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), sim::host_path(KESTFS_LOG_PATH).c_str()), 0);

    Run r = run_booted();
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(r.out.find(" value of proinfo pe_flag : 3\n"), std::string::npos);
}

// A failed fchmod on the log keeps console mode: no log text, and the final message reaches
// stdout.
TEST_F(LogChannel, FailedModeChangeKeepsConsoleMode) {
    cfg.faults.push_back(fault(sim::Op::fchmod, sim::Node::kestfs));
    Run r = run();
    EXPECT_EQ(r.log, "");
    EXPECT_NE(r.out.find("[PE_TEST]: END of All Test, and Format Partition.\n"), std::string::npos);
}

// The first run leaves file mode in place for the direct open_log. A 150-character message keeps
// 99 of its characters and loses the rest.
TEST_F(LogChannel, LongMessagesAreCutToTheBuffer) {
    run();  // file mode
    boot();
    open_log();
    log_msg("%s", std::string(150, 'y').c_str());
    close_log();
    std::string log = log_file();
    EXPECT_NE(log.find(std::string(99, 'y')), std::string::npos);
    EXPECT_EQ(log.find(std::string(100, 'y')), std::string::npos);
}

}  // namespace
