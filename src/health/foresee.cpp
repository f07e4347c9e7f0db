// Foresee: one general-command read returns the whole report.
#include "mmc_cmd.h"

namespace {

// The procedure is a single data read. mmc_start clears the block before it runs, and a failed
// command ends it with -2.
constexpr mmc_step steps[] = {
    {.opcode = MMC_GEN_CMD,
     .arg = 0x110005F1,
     .flags = FLAGS_SPI_R1_ADTC,
     .data = Data::block,
     .ecode = -2},
};
static_assert(steps_are_sound(steps));

constexpr report_line report[] = {
    {"Runtime bad block            %u\n", Field::u8, 0x1B},
    {"Manufacture ID               0x%x\n", Field::u8, 0x56},
    {"Power-on count               %u\n", Field::le32, 0x4C},
    {"Total writen data(*128M)     %u\n", Field::le32, 0x70},
    {"Total read data(*128M)       %u\n", Field::le32, 0x78},
    {"Raw card capacity(*MB)       %u\n", Field::le32, 0x40},
    {"Flash written data(*128M)    %u\n", Field::le32, 0x88},
};
static_assert(report_is_sound(report));

}  // namespace

int foresee_read_bb() {
    if (int ecode = mmc_start(steps); ecode != 0) return ecode;
    mmc_report(report, mmc_block);
    mmc_finish();
    // The bad-block count is read again from byte 0x1B, the first report line, so the result
    // matches the log and is at most 255.
    return static_cast<int>(field_u8(mmc_block, 0x1B));
}
