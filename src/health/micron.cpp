// Micron: the bad-block page, then the wear page; firmware that marks the wear
// page unsupported (0x5A5A5A5A) is asked for the alternative page.
#include "cmd56_report.h"
#include "log.h"

namespace {

constexpr mmc_step bad_block_page[] = {cmd56_read(0x11, -2)};
constexpr mmc_step wear_page[] = {cmd56_read(0x39, -3)};
constexpr mmc_step alternative_wear_page[] = {cmd56_read(0x0D, -4)};

constexpr size_t WEAR_MARK = 0x44;
constexpr uint32_t UNSUPPORTED = 0x5A5A5A5A;

}  // namespace

int micron_read_bb() {
    if (int ecode = mmc_start(bad_block_page); ecode != 0) return ecode;
    cmd56_save_bad_blocks();
    if (int ecode = mmc_run(wear_page); ecode != 0) return ecode;
    if (field_le32(mmc_block, WEAR_MARK) == UNSUPPORTED) {
        LOG_TEXT("Try other way to get health info...");
        if (int ecode = mmc_run(alternative_wear_page); ecode != 0) return ecode;
    }
    return cmd56_report();
}
