// Foresee chip: one general-command page holds the whole report, with the
// chip's own manufacturer id at 0x56.
#include <cerrno>

#include "mmc_chip.h"

namespace sim {

namespace {

class Foresee : public MmcChip {
public:
    explicit Foresee(int mid) : mid_(static_cast<uint8_t>(mid)) {}

    int command(uint32_t opcode, uint32_t arg, const MmcBlock*, MmcBlock* out) override {
        if (opcode != 56) return ETIMEDOUT;
        if (arg != 0x110005F1) return EIO;
        *out = pattern_block(0x6B);
        (*out)[0x56] = mid_;
        return 0;
    }

private:
    uint8_t mid_;
};

}  // namespace

std::unique_ptr<MmcChip> make_foresee_chip(const MmcConfig& config) {
    return std::make_unique<Foresee>(config.mid);
}

}  // namespace sim
