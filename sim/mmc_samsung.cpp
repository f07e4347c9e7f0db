// Samsung chip: a vendor mode entered by a SWITCH, an entry block written and
// echoed back at a fixed address, and a report page armed by a request block.
#include <cerrno>
#include <cstring>

#include "mmc_chip.h"

namespace sim {

namespace {

constexpr uint32_t ENTER_ARG = 0x45478849;
constexpr uint32_t SECOND_SWITCH_ARG = 0x031E1001;
constexpr uint32_t ENTRY_ADDRESS = 0x3BC15A7E;
constexpr uint32_t REPORT_ADDRESS = 0xC7810000;

MmcBlock entry_block() {
    MmcBlock b{};
    put_le32(b, 0, 0x6E2D47B9);
    b[16] = 3;
    b[18] = 2;
    return b;
}

// The request the firmware takes for the report page: "SNI1", page 1, the rest zero.
MmcBlock report_request() {
    MmcBlock b{};
    memcpy(b.data(), "SNI1", 4);
    b[4] = 1;
    return b;
}

class Samsung : public MmcChip {
public:
    int command(uint32_t opcode, uint32_t arg, const MmcBlock* written, MmcBlock* out) override {
        switch (opcode) {
            case 6:
                if (arg == ENTER_ARG) {
                    state_ = State::vendor;
                    return 0;
                }
                // Accepted in the vendor mode; the report does not depend on it.
                if (arg == SECOND_SWITCH_ARG && state_ != State::normal) return 0;
                return EIO;
            case 24:
                if (arg == ENTRY_ADDRESS && state_ != State::normal && *written == entry_block()) {
                    echo_ = *written;
                    state_ = State::entered;
                    return 0;
                }
                if (arg == REPORT_ADDRESS && state_ >= State::entered &&
                    *written == report_request()) {
                    state_ = State::armed;
                    return 0;
                }
                return EIO;  // a normal part has no such address, or a wrong block
            case 17:
                if (arg == ENTRY_ADDRESS && state_ >= State::entered) {
                    *out = echo_;
                    return 0;
                }
                if (arg == REPORT_ADDRESS && state_ == State::armed) {
                    *out = report();
                    return 0;
                }
                return EIO;
            default:
                return ETIMEDOUT;
        }
    }

private:
    enum class State { normal, vendor, entered, armed };
    State state_ = State::normal;
    MmcBlock echo_{};

    // Counters with four distinct non-zero bytes each, below 2^31.
    static MmcBlock report() {
        MmcBlock b = pattern_block(0x29);
        put_le32(b, 8, 0x0A1B2C3D);   // ECC error
        put_le32(b, 12, 0x0E1F2031);  // metadata corruption
        put_le32(b, 16, 0x13243546);  // runtime bad blocks
        put_le32(b, 24, 0x1728394A);  // LVDF detections
        put_le32(b, 36, 0x1B2C3D4E);  // data written
        return b;
    }
};

}  // namespace

std::unique_ptr<MmcChip> make_samsung_chip(const MmcConfig&) {
    return std::make_unique<Samsung>();
}

}  // namespace sim
