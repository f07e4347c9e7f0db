// eMMC health report: who made the eMMC, then that maker's report procedure.
#include "health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "log.h"
#include "os.h"

const emmc_vendor emmc_vendor_table[] = {
    {0x15, "Samsung", samsung_read_bb},
    {0x90, "Hynix", hynix_read_bb},
    {0xFE, "E-RocKic", hynix_read_bb},
    {0x70, "Kingston", kingston_read_bb},
    {0x88, "Foresee", foresee_read_bb},
    {0xD6, "Foresee", foresee_read_bb},
    {0x13, "Micron", micron_read_bb},
    {0x9B, "YMTC", ymtc_read_bb},
    {0, nullptr, nullptr},
};

namespace {

constexpr unsigned char UNKNOWN_MID = 0xFF;

// The kernel prints the CID in lower-case hexadecimal; only these ids are known.
struct cid_id {
    char first, second;
    unsigned char mid;
};
constexpr cid_id cid_ids[] = {
    {'1', '3', 0x13}, {'1', '5', 0x15}, {'7', '0', 0x70}, {'8', '8', 0x88},
    {'9', '0', 0x90}, {'9', 'b', 0x9B}, {'d', '6', 0xD6}, {'f', 'e', 0xFE},
};

}  // namespace

unsigned char emmc_mid_from_cid(const char* text, size_t len) {
    if (text == nullptr || len < 2) return UNKNOWN_MID;
    for (const cid_id& c : cid_ids) {
        if (text[0] == c.first && text[1] == c.second) return c.mid;
    }
    return UNKNOWN_MID;
}

int report_emmc_health() {
    char id[32];
    if (os::access(EMMC_CID_NODE, F_OK) != 0) {
        LOG_TEXT("Kest do not support vendor cid inode");
        return 0;
    }
    int fd = os::open(EMMC_CID_NODE, O_RDONLY);
    if (fd < 0) {
        LOG_TEXT("Kest open vendor cid failed");
        return 0;
    }
    // A failed or empty read leaves the buffer zeroed: an unknown maker.
    memset(id, 0, sizeof(id));
    ssize_t n = os::read(fd, id, sizeof(id));
    os::close(fd);
    unsigned char mid = emmc_mid_from_cid(id, n > 0 ? static_cast<size_t>(n) : 0);
    log_msg("vendor id=0x%x\n", mid);

    for (const emmc_vendor* v = emmc_vendor_table; v->read_bb != nullptr; ++v) {
        if (v->mid == mid) return v->read_bb() < 0 ? -1 : 1;
    }
    return 0;
}
