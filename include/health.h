// eMMC health report: maker identification and the makers' report procedures.
#pragma once

#include <cstddef>
#include <cstdint>

// One maker: its JEDEC manufacturer id and the procedure that reads its report.
struct emmc_vendor {
    unsigned char mid;
    const char* name;  // data only; nothing prints it
    int (*read_bb)();
};

// In lookup order; the first match wins. Closed by an all-zero record.
extern const emmc_vendor emmc_vendor_table[];

inline constexpr char EMMC_CID_NODE[] = "/proc/kest_mmc_cid";
inline constexpr char EMMC_DEVICE[] = "/dev/block/mmcblk0";
inline constexpr size_t EMMC_BLOCK_SIZE = 512;

inline constexpr char EMMC_LIFE_TIME_NODE[] = "/sys/block/mmcblk0/device/life_time";
inline constexpr char EMMC_PRE_EOL_NODE[] = "/sys/block/mmcblk0/device/pre_eol_info";

// Identifies the maker and logs its health report; the outcome is informative only.
// Returns 1 when a known maker's report was read, -1 when its procedure failed, 0 when
// there is no report to read (no CID node, an unknown maker).
int report_emmc_health();

// Logs the standard wear estimate (life time used, pre-EOL state) the kernel
// publishes for the eMMC, or that it is not available. True when either was read.
bool report_emmc_wear();

inline constexpr char BOOTCONFIG_NODE[] = "/proc/bootconfig";
inline constexpr char CMDLINE_NODE[] = "/proc/cmdline";

// Logs the eMMC's CID and the phone's serial number, or that each is not available.
void report_emmc_identity();
// The CID text: exactly 32 hex digits, a newline allowed after; out (33 bytes) gets
// them in lower case.
bool parse_emmc_cid(const char* text, size_t len, char* out);
// androidboot.serialno from a boot configuration or a kernel command line; out has
// 33 bytes. 1: a serial we accept; 0: the key with a value we refuse; -1: no key.
int serial_from_bootconfig(const char* text, size_t len, char* out);
int serial_from_cmdline(const char* text, size_t len, char* out);
// The node texts "0xAA 0xBB\n" and "0xCC\n", nothing else; false for any other text.
bool parse_life_time(const char* text, size_t len, unsigned char* type_a, unsigned char* type_b);
bool parse_pre_eol(const char* text, size_t len, unsigned char* info);

// The manufacturer id named by the first two characters of the CID text (lower-case
// hexadecimal, as the kernel prints it); 0xFF for anything unknown or short.
unsigned char emmc_mid_from_cid(const char* text, size_t len);

// Each returns its report value, or the negative step code of the command that failed.
int samsung_read_bb();
int hynix_read_bb();
int micron_read_bb();
int kingston_read_bb();
int foresee_read_bb();
int ymtc_read_bb();

// Written by the Samsung procedure to open the report page (see samsung.cpp).
extern const unsigned char sni[EMMC_BLOCK_SIZE];

// Fields of a 512-byte response block, assembled byte by byte so that the host's
// own byte order never matters. A field that does not fit in the block reads 0.
uint32_t field_u8(const unsigned char* block, size_t offset);
uint32_t field_le16(const unsigned char* block, size_t offset);
uint32_t field_le32(const unsigned char* block, size_t offset);
uint32_t field_be16(const unsigned char* block, size_t offset);
uint32_t field_be32(const unsigned char* block, size_t offset);
