// The CMD56 report shared by Micron and Kingston parts.
#include "cmd56_report.h"

#include <cstring>

namespace {

// The first three big-endian counters of the bad-block page, the rest zero.
unsigned char bad_page[EMMC_BLOCK_SIZE];
// Only the first six bytes of the bad-block page are kept. The three be16 counters sit at offsets
// 0, 2 and 4, so the last one ends at byte 6.
constexpr size_t SAVED = 6;

constexpr report_line bad_block_lines[] = {
    {"Runtime bad block             %u\n", Field::be16, 2},
    {"Initial bad block             %u\n", Field::be16, 0},
    {"Remain spare block            %u\n", Field::be16, 4},
};
static_assert(report_is_sound(bad_block_lines));
// Offset 0 is the lowest, so checking offsets 2 and 4 plus their width of 2 is enough to keep
// every line read from bad_page inside the saved bytes.
static_assert(bad_block_lines[0].offset + 2 <= SAVED && bad_block_lines[2].offset + 2 <= SAVED);

constexpr report_line wear_lines[] = {
    {"Cumulative Init Count         %u\n", Field::le32, 0x30},
    {"Read Reclaim  Count           %u\n", Field::le32, 0x34},
    {"Total Written Data(*100M)     %u\n", Field::le32, 0x44},
    {"Power loss count              %u\n", Field::le32, 0xC0},
    {"Min SLC block erase           %u\n", Field::be32, 0x20},
    {"Max SLC block erase           %u\n", Field::be32, 0x24},
    {"Avg SLC block erase           %u\n", Field::be32, 0x28},
    {"Total SLC block erase         %u\n", Field::be32, 0x2C},
    {"Min MLC block erase           %u\n", Field::be32, 0x10},
    {"Max MLC block erase           %u\n", Field::be32, 0x14},
    {"Avg MLC block erase           %u\n", Field::be32, 0x18},
    {"Total MLC block erase         %u\n", Field::be32, 0x1C},
};
static_assert(report_is_sound(wear_lines));

}  // namespace

void cmd56_save_bad_blocks() {
    // The page is cleared first, so every byte past SAVED reads as zero. The copy needs mmc_block
    // to still hold the bad-block page, so this must run after that read and before the wear page
    // overwrites the block.
    memset(bad_page, 0, sizeof(bad_page));
    memcpy(bad_page, mmc_block, SAVED);
}

int cmd56_report() {
    mmc_report(bad_block_lines, bad_page);
    mmc_report(wear_lines, mmc_block);
    mmc_finish();
    // Runtime bad blocks are big-endian at offset 2, so bytes 00 05 give 5, the same value the
    // first line logged.
    return static_cast<int>(field_be16(bad_page, 2));
}
