// The log channel on input it should never see: NUL bytes in the mount table,
// messages longer than log_buf.
#include <string>

#include "log.h"
#include "phone_fixture.h"

namespace {

class LogHardening : public PhoneTest {
protected:
    int scan(const std::string& table) {
        cfg.mounts = sim::Mounts::text;
        cfg.mounts_text = table;
        boot();
        ::testing::internal::CaptureStdout();
        int r = ensure_mount_kestfs();
        ::testing::internal::GetCapturedStdout();
        return r;
    }

    // The log after `emit` ran in file mode.
    template <typename F>
    std::string logged(F emit) {
        boot();
        ::testing::internal::CaptureStdout();
        open_log();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(log_on, 1);
        emit();
        close_log();
        return log_file();
    }
};

TEST_F(LogHardening, MarkIsNeverPiecedTogetherAcrossANulByte) {
    using namespace std::string_literals;
    // The NUL ends what fgets' piece shows; the bytes after it in the same read and the
    // next read are not what followed "/kes" in the line.
    std::string cut = "aaaa/kes\0"s + std::string(30, 'b') + "tfs\n";
    EXPECT_EQ(scan(cut), -1);
    EXPECT_EQ(scan("\0"s + std::string(38, 'x') + "/kestfs ext4 rw 0 0\n"), 1);
    EXPECT_EQ(scan(cut + "/dev/block/sdc9 /kestfs ext4 rw 0 0\n"), 1);
}

TEST_F(LogHardening, CutMessageStillEndsItsLine) {
    std::string log = logged([] {
        log_msg("%s\n", std::string(150, 'y').c_str());
        log_msg("Trying BLKSECDISCARD %s from %llx to %llx ...\n",
                "/dev/block/platform/bootdevice/by-name/userdata", 0ull, 1ull << 60);
        LOG_TEXT("  Failed");
    });
    size_t start = log.find("yyy");
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_EQ(log.substr(start),
              std::string(98, 'y') +
                  "\n"
                  "Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 "
                  "to 1000000000000000 ..\n"
                  "  Failed\n");
}

}  // namespace
