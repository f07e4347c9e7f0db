// The general-command (CMD56) report that Micron and Kingston parts share: a
// bad-block page and a wear page, printed as one fifteen-line report.
#pragma once

#include "mmc_cmd.h"

// Every command of these procedures: a 512-byte read into the zeroed block.
constexpr mmc_step cmd56_read(uint32_t arg, int ecode) {
    return {.opcode = MMC_GEN_CMD,
            .arg = arg,
            .flags = FLAGS_SPI_R1_ADTC,
            .data = Data::block,
            .zero_first = true,
            .ecode = ecode};
}

// Keeps the bad-block counts of the first page before the block is reused.
void cmd56_save_bad_blocks();
// Logs the report from the saved counts and the wear page in the block; returns
// the runtime bad-block count.
int cmd56_report();
