// Hynix (and E-RocKic): the health report in a vendor page of the extended CSD;
// older firmware leaves its totals at zero and needs the CMD60 unlock first.
#include "mmc_cmd.h"

#include "log.h"

namespace {

// This single read opens the device through mmc_start. If it fails, the procedure returns -2 and
// never tries the fallback.
constexpr mmc_step primary[] = {
    {.opcode = MMC_SEND_EXT_CSD,
     .arg = 0x28338110,
     .flags = FLAGS_SPI_R1_ADTC,
     .data = Data::block,
     .ecode = -2},
};
static_assert(steps_are_sound(primary));

// The fallback runs on the device that is still open: two CMD60 commands without data, then an
// EXT_CSD read with argument 0. The second command clears the block, so the read lands in a zeroed
// block. Each step fails with its own code, from -3 to -5.
constexpr mmc_step fallback[] = {
    {.opcode = MMC_VENDOR_CMD60, .arg = 0x387F0538, .flags = FLAGS_SPI_R1B_AC, .ecode = -3},
    {.opcode = MMC_VENDOR_CMD60,
     .arg = 0x82618966,
     .flags = FLAGS_SPI_R1B_AC,
     .zero_first = true,
     .ecode = -4},
    {.opcode = MMC_SEND_EXT_CSD,
     .arg = 0,
     .flags = FLAGS_SPI_R1_ADTC,
     .data = Data::block,
     .ecode = -5},
};
static_assert(steps_are_sound(fallback));

// Both totals are shared by report_a and the test in hynix_read_bb, so the check and the printed
// lines always refer to the same bytes.
constexpr size_t WRITTEN_TOTAL = 0x11E;
constexpr size_t READ_TOTAL = 0x12A;

constexpr report_line report_a[] = {
    {"Factory bad block            %u\n", Field::le16, 0x10E},
    {"Runtime bad block            %u\n", Field::le16, 0x110},
    {"Max block erase count        %u\n", Field::le16, 0x112},
    {"Min block erase count        %u\n", Field::le16, 0x114},
    {"Avg block erase count        %u\n", Field::le16, 0x116},
    {"Total writen data(*100M)     %u\n", Field::le32, WRITTEN_TOTAL},
    {"LVDF 3.3V count              %u\n", Field::le16, 0x124},
    {"LVDF 1.8V count              %u\n", Field::le16, 0x122},
    {"Total read data(*100M)       %u\n", Field::le32, READ_TOTAL},
};
static_assert(report_is_sound(report_a));

// The unlocked page carries fewer counters; the rest print as 0.
constexpr report_line report_b[] = {
    {"Factory bad block            %u\n", Field::zero},
    {"Runtime bad block            %u\n", Field::le32, 0x68},
    {"Max block erase count        %u\n", Field::zero},
    {"Min block erase count        %u\n", Field::zero},
    {"Avg block erase count        %u\n", Field::zero},
    {"Total writen data(*100M)     %u\n", Field::le32, 0x54},
    {"LVDF 3.3V count              %u\n", Field::zero},
    {"LVDF 1.8V count              %u\n", Field::zero},
    {"Total read data(*100M)       %u\n", Field::le32, 0x58},
};
static_assert(report_is_sound(report_b));

}  // namespace

int hynix_read_bb() {
    if (int ecode = mmc_start(primary); ecode != 0) return ecode;
    // Report A is chosen only when both le32 totals are nonzero. If either is zero, for example
    // written 0x00000000, the code takes the fallback.
    if (field_le32(mmc_block, WRITTEN_TOTAL) != 0 && field_le32(mmc_block, READ_TOTAL) != 0) {
        mmc_report(report_a, mmc_block);
        mmc_finish();
        return static_cast<int>(field_le16(mmc_block, 0x110));
    }
    LOG_TEXT("Try other way to get health info...");
    // On failure, fail has already closed the device, so only the error code is returned.
    if (int ecode = mmc_run(fallback); ecode != 0) return ecode;
    mmc_report(report_b, mmc_block);
    mmc_finish();
    // Report B keeps runtime bad blocks as le32 at 0x68, where report A keeps them as le16 at
    // 0x110. Each return matches its own logged line.
    return static_cast<int>(field_le32(mmc_block, 0x68));
}
