// The chip models behind the simulated MMC ioctl.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "mmc.h"

namespace sim {

using MmcBlock = std::array<uint8_t, 512>;

// A chip as the bus sees it: the kernel has checked the command record already.
class MmcChip {
public:
    virtual ~MmcChip() = default;
    // Answers one command: 0, or the errno the kernel would report (a chip that
    // does not accept a command leaves the host waiting: EIO or ETIMEDOUT).
    // `written`: the block of a write; `out`: the block to fill for a read.
    virtual int command(uint32_t opcode, uint32_t arg, const MmcBlock* written, MmcBlock* out) = 0;
};

// A response block in which every byte differs from its neighbours and from the
// bytes 256 away, so that each field of a report has its own non-trivial value
// and a wrong offset, width or byte order shows. `seed` makes each page distinct.
inline MmcBlock pattern_block(uint8_t seed) {
    MmcBlock b{};
    for (unsigned i = 0; i < b.size(); ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 0x9D + (i >> 8) * 0x55);
    }
    return b;
}

inline void put_le32(MmcBlock& b, unsigned offset, uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) b[offset + k] = static_cast<uint8_t>(v >> (8 * k));
}

std::unique_ptr<MmcChip> make_samsung_chip(const MmcConfig& config);
std::unique_ptr<MmcChip> make_hynix_chip(const MmcConfig& config);
std::unique_ptr<MmcChip> make_micron_chip(const MmcConfig& config);
std::unique_ptr<MmcChip> make_kingston_chip(const MmcConfig& config);
std::unique_ptr<MmcChip> make_foresee_chip(const MmcConfig& config);
std::unique_ptr<MmcChip> make_ymtc_chip(const MmcConfig& config);

}  // namespace sim
