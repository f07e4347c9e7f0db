// YMTC chip: a general-command unlock ("YMT" and 0xFB) that must precede the
// report page; the unlock answers with a block of its own.
#include <cerrno>

#include "mmc_chip.h"

namespace sim {

namespace {

class Ymtc : public MmcChip {
public:
    int command(uint32_t opcode, uint32_t arg, const MmcBlock*, MmcBlock* out) override {
        if (opcode != 56) return ETIMEDOUT;
        if (arg == 0x594D54FB) {
            unlocked_ = true;
            *out = pattern_block(0xE7);
            return 0;
        }
        if (arg == 0x29 && unlocked_) {
            *out = pattern_block(0x1F);
            return 0;
        }
        return EIO;
    }

private:
    bool unlocked_ = false;
};

}  // namespace

std::unique_ptr<MmcChip> make_ymtc_chip(const MmcConfig&) {
    return std::make_unique<Ymtc>();
}

}  // namespace sim
