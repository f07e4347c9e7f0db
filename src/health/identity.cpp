// Which chip and which phone a run was made on: the CID and the boot's serial
// number, each logged only in a strictly checked form so that no text from the
// kernel or the boot can forge a log line.
#include <fcntl.h>

#include <cstring>

#include "health.h"
#include "log.h"
#include "os.h"

namespace {

constexpr size_t CID_DIGITS = 32;
constexpr size_t SERIAL_MAX = 32;
constexpr char SERIAL_KEY[] = "androidboot.serialno";

// Large enough for the whole of either node: the kernel caps a boot configuration
// at 32 KiB and a command line far below that.
char boot_text[32 * 1024 + 1];

// Reads a whole node into boot_text; its length, or -1 when it cannot be read or
// does not fit.
int read_boot_node(const char* path) {
    int fd = os::open(path, O_RDONLY);
    if (fd < 0) return -1;
    const size_t size = sizeof(boot_text) - 1;
    size_t len = 0;
    bool fits = true;
    for (;;) {
        ssize_t n = os::read(fd, boot_text + len, size - len);
        if (n < 0) {
            fits = false;
            break;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
        if (len == size) {
            char extra;
            fits = os::read(fd, &extra, 1) == 0;
            break;
        }
    }
    os::close(fd);
    if (!fits) return -1;
    boot_text[len] = '\0';
    return static_cast<int>(len);
}

bool serial_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Copies text[0, len) to out when it is a serial we accept.
bool take_serial(const char* text, size_t len, char* out) {
    if (len == 0 || len > SERIAL_MAX) return false;
    for (size_t i = 0; i < len; ++i) {
        if (!serial_char(text[i])) return false;
    }
    memcpy(out, text, len);
    out[len] = '\0';
    return true;
}

}  // namespace

bool parse_emmc_cid(const char* text, size_t len, char* out) {
    if (text == nullptr) return false;
    if (len == CID_DIGITS + 1 && text[CID_DIGITS] == '\n') len = CID_DIGITS;
    if (len != CID_DIGITS) return false;
    for (size_t i = 0; i < CID_DIGITS; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        out[i] = c;
    }
    out[CID_DIGITS] = '\0';
    return true;
}

int serial_from_bootconfig(const char* text, size_t len, char* out) {
    // Each line is `key = "value"`; the key decides even when its value is refused.
    const size_t key_len = sizeof(SERIAL_KEY) - 1;
    size_t pos = 0;
    while (pos < len) {
        const char* line = text + pos;
        const void* nl = memchr(line, '\n', len - pos);
        size_t line_len =
            nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - line) : len - pos;
        pos += line_len + 1;
        if (line_len <= key_len + 3 || memcmp(line, SERIAL_KEY, key_len) != 0 ||
            memcmp(line + key_len, " = ", 3) != 0) {
            continue;
        }
        const char* value = line + key_len + 3;
        size_t value_len = line_len - key_len - 3;
        if (value_len < 2 || value[0] != '"' || value[value_len - 1] != '"') return 0;
        return take_serial(value + 1, value_len - 2, out) ? 1 : 0;
    }
    return -1;
}

int serial_from_cmdline(const char* text, size_t len, char* out) {
    // Blank-separated words; a later word overrides an earlier one, as at boot.
    const size_t key_len = sizeof(SERIAL_KEY) - 1;
    const char* value = nullptr;
    size_t value_len = 0;
    size_t pos = 0;
    while (pos < len) {
        while (pos < len && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
        size_t start = pos;
        while (pos < len && text[pos] != ' ' && text[pos] != '\n') ++pos;
        size_t word_len = pos - start;
        if (word_len > key_len && memcmp(text + start, SERIAL_KEY, key_len) == 0 &&
            text[start + key_len] == '=') {
            value = text + start + key_len + 1;
            value_len = word_len - key_len - 1;
        }
    }
    if (value == nullptr) return -1;
    return take_serial(value, value_len, out) ? 1 : 0;
}

void report_emmc_identity() {
    char cid[CID_DIGITS + 1];
    char serial[SERIAL_MAX + 1];

    int n = read_boot_node(EMMC_CID_NODE);
    if (n >= 0 && parse_emmc_cid(boot_text, static_cast<size_t>(n), cid)) {
        log_msg("eMMC CID: %s\n", cid);
    } else {
        LOG_TEXT("eMMC CID: not available");
    }

    int found = -1;
    n = read_boot_node(BOOTCONFIG_NODE);
    if (n >= 0) found = serial_from_bootconfig(boot_text, static_cast<size_t>(n), serial);
    if (found < 0) {
        n = read_boot_node(CMDLINE_NODE);
        if (n >= 0) found = serial_from_cmdline(boot_text, static_cast<size_t>(n), serial);
    }
    if (found > 0) {
        log_msg("Phone serial: %s\n", serial);
    } else {
        LOG_TEXT("Phone serial: not available");
    }
}
