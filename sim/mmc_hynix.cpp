// Hynix chip (also sold as E-RocKic): a health page behind a vendor argument of
// SEND_EXT_CSD; older firmware leaves its totals zero and serves a second page
// after a two-command CMD60 unlock.
#include <cerrno>

#include "mmc_chip.h"

namespace sim {

namespace {

class Hynix : public MmcChip {
public:
    explicit Hynix(MmcFallback fallback) : fallback_(fallback) {}

    int command(uint32_t opcode, uint32_t arg, const MmcBlock*, MmcBlock* out) override {
        if (opcode == 8 && arg == 0x28338110) {
            *out = health_page();
            return 0;
        }
        if (opcode == 60 && arg == 0x387F0538) {
            unlock_ = 1;
            return 0;
        }
        if (opcode == 60 && arg == 0x82618966) {
            if (unlock_ < 1) return EIO;
            unlock_ = 2;
            return 0;
        }
        if (opcode == 8 && arg == 0) {
            // The plain extended CSD until unlocked, the second health page after.
            *out = pattern_block(unlock_ == 2 ? 0xB2 : 0x07);
            return 0;
        }
        return opcode == 8 ? EIO : ETIMEDOUT;
    }

private:
    MmcFallback fallback_;
    int unlock_ = 0;

    MmcBlock health_page() const {
        MmcBlock b = pattern_block(0x5C);
        if (fallback_ == MmcFallback::both || fallback_ == MmcFallback::written) {
            put_le32(b, 0x11E, 0);
        }
        if (fallback_ == MmcFallback::both || fallback_ == MmcFallback::read) {
            put_le32(b, 0x12A, 0);
        }
        return b;
    }
};

}  // namespace

std::unique_ptr<MmcChip> make_hynix_chip(const MmcConfig& config) {
    return std::make_unique<Hynix>(config.fallback);
}

}  // namespace sim
