// What every maker's health procedure shares: the MMC command record, the
// response block, a runner for a constant list of command steps and a printer
// for a constant list of report lines. A maker's file holds only its own tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "health.h"

// MMC opcodes by their eMMC names; 60 is a manufacturer command.
inline constexpr uint32_t MMC_SWITCH = 6;
inline constexpr uint32_t MMC_SEND_EXT_CSD = 8;
inline constexpr uint32_t MMC_READ_SINGLE_BLOCK = 17;
inline constexpr uint32_t MMC_WRITE_BLOCK = 24;
inline constexpr uint32_t MMC_GEN_CMD = 56;
inline constexpr uint32_t MMC_VENDOR_CMD60 = 60;

// Response and command-type bits as the kernel's MMC core composes them; they
// are kernel-internal, so they are spelled out here.
inline constexpr uint32_t MMC_RSP_PRESENT = 1u << 0;
inline constexpr uint32_t MMC_RSP_CRC = 1u << 2;
inline constexpr uint32_t MMC_RSP_BUSY = 1u << 3;
inline constexpr uint32_t MMC_RSP_OPCODE = 1u << 4;
inline constexpr uint32_t MMC_CMD_AC = 0u << 5;
inline constexpr uint32_t MMC_CMD_ADTC = 1u << 5;
inline constexpr uint32_t MMC_RSP_SPI_S1 = 1u << 7;
inline constexpr uint32_t MMC_RSP_SPI_BUSY = 1u << 10;

inline constexpr uint32_t MMC_RSP_R1 = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE;
inline constexpr uint32_t MMC_RSP_R1B = MMC_RSP_R1 | MMC_RSP_BUSY;
inline constexpr uint32_t MMC_RSP_SPI_R1 = MMC_RSP_SPI_S1;
inline constexpr uint32_t MMC_RSP_SPI_R1B = MMC_RSP_SPI_S1 | MMC_RSP_SPI_BUSY;

// The flag words the procedures send.
inline constexpr uint32_t FLAGS_R1B_AC = MMC_RSP_R1B | MMC_CMD_AC;
inline constexpr uint32_t FLAGS_SPI_R1B_AC = MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC;
inline constexpr uint32_t FLAGS_R1_ADTC = MMC_RSP_R1 | MMC_CMD_ADTC;
inline constexpr uint32_t FLAGS_R1B_ADTC = MMC_RSP_R1B | MMC_CMD_ADTC;
inline constexpr uint32_t FLAGS_SPI_R1_ADTC = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
static_assert(FLAGS_R1B_AC == 0x1D);
static_assert(FLAGS_SPI_R1B_AC == 0x49D);
static_assert(FLAGS_R1_ADTC == 0x35);
static_assert(FLAGS_R1B_ADTC == 0x3D);
static_assert(FLAGS_SPI_R1_ADTC == 0xB5);

enum class Data : unsigned char {
    none,     // no data phase
    block,    // the procedure's response block
    payload,  // a constant block of the procedure, sent as is
};

// One command of a procedure.
struct mmc_step {
    uint32_t opcode;
    uint32_t arg;
    uint32_t flags;
    Data data = Data::none;
    // Data::payload: the bytes sent. Data::block: copied into the block after it
    // is zeroed, before the command. Always EMMC_BLOCK_SIZE bytes.
    const unsigned char* bytes = nullptr;
    bool zero_first = false;  // zero the block before the command
    int write_flag = 0;
    int ecode = 0;  // the procedure's result when the command fails; 0: result ignored
};

enum class Field : unsigned char { zero, u8, le16, le32, be16, be32 };

// One line of a report: a format with exactly one conversion and where its value lies.
struct report_line {
    const char* text;
    Field field;
    size_t offset = 0;
    bool all_ones_is_zero = false;  // an unset counter (0xFFFFFFFF) prints as 0
};

uint32_t field_value(const unsigned char* block, Field field, size_t offset);

// The procedure's response block.
extern unsigned char mmc_block[EMMC_BLOCK_SIZE];

// Opens the device and zeroes the block and the command record, then runs the
// steps. Returns 0, or the failing step's code after closing the device and
// logging the failure line.
int mmc_start(std::span<const mmc_step> steps);
// Runs further steps on the open device; same result as mmc_start.
int mmc_run(std::span<const mmc_step> steps);
// Logs the lines, each with its value read from `block`.
void mmc_report(std::span<const report_line> lines, const unsigned char* block);
// Closes the device after a successful procedure.
void mmc_finish();

// Compile-time checks of a maker's tables.
constexpr int conversions(const char* text) {
    int n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        if (p[1] != 'd' && p[1] != 'u' && p[1] != 'x') return -1;
        ++n;
    }
    return n;
}
constexpr size_t field_width(Field field) {
    switch (field) {
        case Field::zero:
            return 0;
        case Field::u8:
            return 1;
        case Field::le16:
        case Field::be16:
            return 2;
        case Field::le32:
        case Field::be32:
            return 4;
    }
    return 0;
}
constexpr bool report_is_sound(std::span<const report_line> lines) {
    for (const report_line& l : lines) {
        if (conversions(l.text) != 1) return false;
        if (l.offset + field_width(l.field) > EMMC_BLOCK_SIZE) return false;
    }
    return true;
}
constexpr bool steps_are_sound(std::span<const mmc_step> steps) {
    for (const mmc_step& s : steps) {
        if (s.data == Data::payload && s.bytes == nullptr) return false;
        if (s.data == Data::none && s.bytes != nullptr) return false;
        if (s.ecode > 0) return false;
    }
    return true;
}
