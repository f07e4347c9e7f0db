// Micron and Kingston chips: general-command (CMD56) pages selected by argument.
// Micron firmware without the 0x39 wear page marks it 0x5A5A5A5A; Kingston
// parts know only the 0x0D wear page.
#include <cerrno>

#include "mmc_chip.h"

namespace sim {

namespace {

class Cmd56Pages : public MmcChip {
public:
    Cmd56Pages(bool micron, MmcFallback fallback) : micron_(micron), fallback_(fallback) {}

    int command(uint32_t opcode, uint32_t arg, const MmcBlock*, MmcBlock* out) override {
        if (opcode != 56) return ETIMEDOUT;
        switch (arg) {
            case 0x11:
                *out = pattern_block(0x3E);
                return 0;  // bad-block page
            case 0x0D:
                *out = pattern_block(0x91);
                return 0;  // wear page
            case 0x39:
                if (!micron_) return EIO;
                *out = pattern_block(0xC4);  // wear page of newer firmware
                if (fallback_ != MmcFallback::none) put_le32(*out, 0x44, 0x5A5A5A5A);
                return 0;
            default:
                return EIO;
        }
    }

private:
    bool micron_;
    MmcFallback fallback_;
};

}  // namespace

std::unique_ptr<MmcChip> make_micron_chip(const MmcConfig& config) {
    return std::make_unique<Cmd56Pages>(true, config.fallback);
}

std::unique_ptr<MmcChip> make_kingston_chip(const MmcConfig& config) {
    return std::make_unique<Cmd56Pages>(false, config.fallback);
}

}  // namespace sim
