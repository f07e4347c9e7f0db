// The standard wear estimate every eMMC 5.0 or later keeps in its EXT_CSD, as the
// kernel publishes it in sysfs: read, checked strictly, logged.
#include <fcntl.h>

#include <cstdio>

#include "health.h"
#include "log.h"
#include "os.h"

namespace {

// The kernel prints each value as "0x%02x"; two hex digits, nothing else.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "0xHH" at text[0, 4) into *value.
bool parse_byte(const char* text, unsigned char* value) {
    if (text[0] != '0' || text[1] != 'x') return false;
    int hi = hex_digit(text[2]), lo = hex_digit(text[3]);
    if (hi < 0 || lo < 0) return false;
    *value = static_cast<unsigned char>(hi << 4 | lo);
    return true;
}

// Reads a whole small node into buf; its length, or -1 when it cannot be read or
// does not fit (a longer text is not the form we know).
int read_node(const char* path, char* buf, size_t size) {
    int fd = os::open(path, O_RDONLY);
    if (fd < 0) return -1;
    size_t len = 0;
    for (;;) {
        ssize_t n = os::read(fd, buf + len, size - len);
        if (n < 0 || (n > 0 && len + static_cast<size_t>(n) == size)) {
            len = size;
            break;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    os::close(fd);
    return len < size ? static_cast<int>(len) : -1;
}

// 0x01..0x0A: tenths of the estimated life used.
const char* life_used(unsigned char v) {
    static const char* const used[] = {
        "0%-10% used",  "10%-20% used", "20%-30% used", "30%-40% used", "40%-50% used",
        "50%-60% used", "60%-70% used", "70%-80% used", "80%-90% used", "90%-100% used",
    };
    if (v == 0x00) return "not defined";
    if (v <= 0x0A) return used[v - 1];
    if (v == 0x0B) return "exceeded";
    return "reserved";
}

const char* pre_eol_meaning(unsigned char v) {
    switch (v) {
        case 0x00:
            return "not defined";
        case 0x01:
            return "normal";
        case 0x02:
            return "warning";
        case 0x03:
            return "urgent";
    }
    return "reserved";
}

}  // namespace

bool parse_life_time(const char* text, size_t len, unsigned char* type_a, unsigned char* type_b) {
    // "0xAA 0xBB\n" exactly: a cut line, more text or a NUL byte is not the estimate.
    if (text == nullptr || len != 10 || text[4] != ' ' || text[9] != '\n') return false;
    unsigned char a, b;
    if (!parse_byte(text, &a) || !parse_byte(text + 5, &b)) return false;
    *type_a = a;
    *type_b = b;
    return true;
}

bool parse_pre_eol(const char* text, size_t len, unsigned char* info) {
    if (text == nullptr || len != 5 || text[4] != '\n') return false;
    return parse_byte(text, info);
}

bool report_emmc_wear() {
    char text[16];
    unsigned char a = 0, b = 0, eol = 0;
    int n = read_node(EMMC_LIFE_TIME_NODE, text, sizeof(text));
    bool life = n >= 0 && parse_life_time(text, static_cast<size_t>(n), &a, &b);
    n = read_node(EMMC_PRE_EOL_NODE, text, sizeof(text));
    bool pre_eol = n >= 0 && parse_pre_eol(text, static_cast<size_t>(n), &eol);

    if (life) {
        log_msg("eMMC life time estimate: type A 0x%02x (%s), type B 0x%02x (%s)\n", a,
                life_used(a), b, life_used(b));
    } else {
        LOG_TEXT("eMMC life time estimate: not available");
    }
    // Neither node readable (an SD card, an older kernel): the one line says it all.
    if (pre_eol) {
        log_msg("eMMC pre-EOL info: 0x%02x (%s)\n", eol, pre_eol_meaning(eol));
    } else if (life) {
        LOG_TEXT("eMMC pre-EOL info: not available");
    }
    return life || pre_eol;
}
