// The MMC command conventions shared by every maker's health procedure.
#include "mmc_cmd.h"

#include <fcntl.h>

#include <cstring>

#include "kernel_abi.h"
#include "log.h"
#include "os.h"

// All procedures share this block: commands read into it and report tables decode offsets from it.
// A later read overwrites it unless the data was copied out first.
unsigned char mmc_block[EMMC_BLOCK_SIZE];

namespace {

// The value is -1 while no device is open. mmc_start sets it and fail or mmc_finish reset it, so
// mmc_run needs a successful mmc_start before it.
int mmc_fd = -1;
struct mmc_ioc_cmd mmc_cmd;

// Closes the device (if open) and reports the failed step.
int fail(int ecode) {
    if (mmc_fd >= 0) os::close(mmc_fd);
    mmc_fd = -1;
    log_msg("get bad block failed, ecode=%d\n", ecode);
    return ecode;
}

bool fits(size_t offset, size_t width) {
    // Testing offset first and then width against the remaining space cannot overflow. For
    // example, offset 510 with width 4 fails because 4 > 2, so the reader returns 0.
    return offset <= EMMC_BLOCK_SIZE && width <= EMMC_BLOCK_SIZE - offset;
}

// Prints one value with a format taken from a report table; the tables are
// checked at compile time to carry exactly one %d, %u or %x conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_value(const char* text, uint32_t value) {
    // A %d format gets the value cast to signed, so 0xFFFFFFFF prints -1. The %u and %x formats
    // receive it unsigned.
    if (strstr(text, "%d") != nullptr) {
        log_msg(text, static_cast<int32_t>(value));
    } else {
        log_msg(text, value);
    }
}
#pragma GCC diagnostic pop

}  // namespace

uint32_t field_u8(const unsigned char* b, size_t offset) {
    return fits(offset, 1) ? b[offset] : 0;
}
uint32_t field_le16(const unsigned char* b, size_t offset) {
    if (!fits(offset, 2)) return 0;
    return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8;
}
uint32_t field_le32(const unsigned char* b, size_t offset) {
    if (!fits(offset, 4)) return 0;
    return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
           static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}
uint32_t field_be16(const unsigned char* b, size_t offset) {
    if (!fits(offset, 2)) return 0;
    return static_cast<uint32_t>(b[offset]) << 8 | static_cast<uint32_t>(b[offset + 1]);
}
uint32_t field_be32(const unsigned char* b, size_t offset) {
    if (!fits(offset, 4)) return 0;
    return static_cast<uint32_t>(b[offset]) << 24 | static_cast<uint32_t>(b[offset + 1]) << 16 |
           static_cast<uint32_t>(b[offset + 2]) << 8 | static_cast<uint32_t>(b[offset + 3]);
}

uint32_t field_value(const unsigned char* block, Field field, size_t offset) {
    switch (field) {
        // Field::zero ignores the offset and is used for counters a page lacks.
        case Field::zero:
            return 0;
        case Field::u8:
            return field_u8(block, offset);
        case Field::le16:
            return field_le16(block, offset);
        case Field::le32:
            return field_le32(block, offset);
        case Field::be16:
            return field_be16(block, offset);
        case Field::be32:
            return field_be32(block, offset);
    }
    return 0;
}

int mmc_start(std::span<const mmc_step> steps) {
    memset(mmc_block, 0, sizeof(mmc_block));
    memset(&mmc_cmd, 0, sizeof(mmc_cmd));
    mmc_fd = os::open(EMMC_DEVICE, O_RDWR);
    if (mmc_fd < 0) return fail(-1);
    return mmc_run(steps);
}

int mmc_run(std::span<const mmc_step> steps) {
    for (const mmc_step& s : steps) {
        // Within a step the order is: clear, then copy the step's bytes for Data::block, then send
        // the command. A step without bytes keeps whatever the block already holds.
        if (s.zero_first) memset(mmc_block, 0, sizeof(mmc_block));
        // A whole block: copying it is zeroing and filling at once.
        if (s.data == Data::block && s.bytes != nullptr) {
            memcpy(mmc_block, s.bytes, sizeof(mmc_block));
        }
        memset(&mmc_cmd, 0, sizeof(mmc_cmd));
        mmc_cmd.opcode = s.opcode;
        mmc_cmd.arg = s.arg;
        mmc_cmd.flags = s.flags;
        mmc_cmd.write_flag = s.write_flag;
        if (s.data != Data::none) {
            // Data::payload points the command at the step's constant bytes and leaves mmc_block
            // untouched. Data::block uses mmc_block in both directions, as write_flag decides.
            const unsigned char* data = s.data == Data::payload ? s.bytes : mmc_block;
            mmc_cmd.blksz = EMMC_BLOCK_SIZE;
            mmc_cmd.blocks = 1;
            mmc_cmd.data_ptr = reinterpret_cast<uintptr_t>(data);
        }
        // When ecode is 0, a failed command is ignored and the next step runs. Otherwise the
        // device is closed and that code is returned.
        if (os::ioctl(mmc_fd, MMC_IOC_CMD, &mmc_cmd) != 0 && s.ecode != 0) return fail(s.ecode);
    }
    return 0;
}

void mmc_report(std::span<const report_line> lines, const unsigned char* block) {
    for (const report_line& l : lines) {
        uint32_t value = field_value(block, l.field, l.offset);
        // Only an exact 0xFFFFFFFF becomes 0, and it is checked after decoding, so u8 and 16-bit
        // fields never match.
        if (l.all_ones_is_zero && value == 0xFFFFFFFFu) value = 0;
        log_value(l.text, value);
    }
}

void mmc_finish() {
    // Closing is skipped when already closed, so calling this twice, or after fail, does nothing.
    if (mmc_fd >= 0) os::close(mmc_fd);
    mmc_fd = -1;
}
