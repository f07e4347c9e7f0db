// YMTC: an unlock read whose data is dropped, then the report page, all big-endian.
#include "mmc_cmd.h"

namespace {

// Two GEN_CMD steps that run in order, each with its own error code (-2, then -4); on a failure,
// ymtc_read_bb returns that step's code unchanged.
constexpr mmc_step steps[] = {
    {.opcode = MMC_GEN_CMD,
     .arg = 0x594D54FB,
     .flags = FLAGS_SPI_R1_ADTC,
     .data = Data::block,
     .ecode = -2},
    {.opcode = MMC_GEN_CMD,
     .arg = 0x29,
     .flags = FLAGS_SPI_R1_ADTC,
     .data = Data::block,
     .zero_first = true,
     .ecode = -4},
};
// Checked at compile time, so a step table that steps_are_sound rejects stops the build.
static_assert(steps_are_sound(steps));

// Each line is a printf format, a field kind and a byte offset into the block; be32 at 0x20, for
// example, reads bytes 0x20 to 0x23, most significant first.
constexpr report_line report[] = {
    {"UECC count                    %u\n", Field::be32, 0x20},
    {"Mdata corruption              %u\n", Field::be32, 0x28, true},
    {"Read reclaim SLC              %u\n", Field::be32, 0x2C},
    {"Read reclaim TLC              %u\n", Field::be32, 0x30},
    {"VDT drop count                %u\n", Field::be32, 0x34},
    {"Power loss count              %u\n", Field::be32, 0x3C},
    {"Min SLC block erase           %u\n", Field::be32, 0x5C},
    {"Max SLC block erase           %u\n", Field::be32, 0x60},
    {"Avg SLC block erase           %u\n", Field::be32, 0x64},
    {"Min TLC block erase           %u\n", Field::be32, 0x68},
    {"Max TLC block erase           %u\n", Field::be32, 0x6C},
    {"Avg TLC block erase           %u\n", Field::be32, 0x70},
    {"Total Read Data(*MB)          %u\n", Field::be32, 0x74},
    {"Total Writ Data(*MB)          %u\n", Field::be32, 0x78},
    {"FFU Successful Count          %u\n", Field::be32, 0xB8},
    {"FFU Fail Count                %u\n", Field::be32, 0xBC},
};
static_assert(report_is_sound(report));

}  // namespace

// A nonzero code from mmc_start skips both the report and mmc_finish; on success, mmc_report reads
// mmc_block before mmc_finish runs, and the function returns 0.
int ymtc_read_bb() {
    if (int ecode = mmc_start(steps); ecode != 0) return ecode;
    mmc_report(report, mmc_block);
    mmc_finish();
    return 0;
}
