// Kingston: Micron's report layout, with the wear page always at argument 0x0D.
#include "cmd56_report.h"

namespace {

constexpr mmc_step bad_block_page[] = {cmd56_read(0x11, -2)};
constexpr mmc_step wear_page[] = {cmd56_read(0x0D, -4)};

}  // namespace

int kingston_read_bb() {
    if (int ecode = mmc_start(bad_block_page); ecode != 0) return ecode;
    cmd56_save_bad_blocks();
    if (int ecode = mmc_run(wear_page); ecode != 0) return ecode;
    return cmd56_report();
}
