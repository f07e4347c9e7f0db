// Samsung: enter the vendor mode, write and read back the entry block, then
// request the report page with the sni payload and read it.
#include "mmc_cmd.h"

// The report request our Samsung parts accept: the ASCII tag "SNI1" in bytes 0-3,
// report page 1 in byte 4, every other byte zero.
const unsigned char sni[EMMC_BLOCK_SIZE] = {'S', 'N', 'I', '1', 0x01};

namespace {

constexpr uint32_t ENTRY_ADDRESS = 0x3BC15A7E;
constexpr uint32_t REPORT_ADDRESS = 0xC7810000;

// Access word 0x6E2D47B9 (little-endian) in bytes 0-3, 3 in byte 16, 2 in byte 18.
constexpr unsigned char entry_block[EMMC_BLOCK_SIZE] = {0xB9, 0x47, 0x2D, 0x6E, 0, 0, 0, 0, 0, 0,
                                                        0,    0,    0,    0,    0, 0, 3, 0, 2};

constexpr mmc_step steps[] = {
    {.opcode = MMC_SWITCH, .arg = 0x45478849, .flags = FLAGS_R1B_AC, .ecode = -2},
    {.opcode = MMC_WRITE_BLOCK,
     .arg = ENTRY_ADDRESS,
     .flags = FLAGS_R1B_ADTC,
     .data = Data::block,
     .bytes = entry_block,
     .write_flag = 1,
     .ecode = -3},
    {.opcode = MMC_READ_SINGLE_BLOCK,
     .arg = ENTRY_ADDRESS,
     .flags = FLAGS_R1_ADTC,
     .data = Data::block,
     .ecode = -4},
    // Sent with the write flag although it carries no data; its result does not matter.
    {.opcode = MMC_SWITCH, .arg = 0x031E1001, .flags = FLAGS_SPI_R1B_AC, .write_flag = 1},
    {.opcode = MMC_WRITE_BLOCK,
     .arg = REPORT_ADDRESS,
     .flags = FLAGS_R1B_ADTC,
     .data = Data::payload,
     .bytes = sni,
     .write_flag = 1,
     .ecode = -5},
    {.opcode = MMC_READ_SINGLE_BLOCK,
     .arg = REPORT_ADDRESS,
     .flags = FLAGS_R1_ADTC,
     .data = Data::block,
     .zero_first = true,
     .ecode = -6},
};
static_assert(steps_are_sound(steps));

// Signed values: a counter of 2^31 or more prints negative.
constexpr report_line report[] = {
    {"Runtime badblock       %d \n", Field::le32, 16},
    {"Writen data(*100M)     %d \n", Field::le32, 36},
    {"Mata data corruption   %d \n", Field::le32, 12},
    {"LVDF detect count      %d \n", Field::le32, 24},
    {"ECC error              %d \n", Field::le32, 8},
};
static_assert(report_is_sound(report));

}  // namespace

// The part stays in its vendor mode: no command switches it back.
int samsung_read_bb() {
    if (int ecode = mmc_start(steps); ecode != 0) return ecode;
    mmc_report(report, mmc_block);
    mmc_finish();
    return static_cast<int32_t>(field_le32(mmc_block, 16));
}
