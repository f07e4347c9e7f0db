// Log channel: decided once per run, file mode or console mode.
#include "log.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstring>

#include "os.h"

FILE* log_fp = nullptr;
unsigned char log_on = 0;
char log_buf[100];

namespace {

constexpr char KESTFS_MARK[] = "/kestfs";
// Characters of a piece kept to find a mark that straddles two fgets() reads.
constexpr size_t CARRY = sizeof(KESTFS_MARK) - 2;

void write_log_buf() {
    fwrite(log_buf, strlen(log_buf), 1, log_fp);
    fflush(log_fp);
}

}  // namespace

int ensure_mount_kestfs() {
    FILE* fp = os::fopen("/proc/mounts", "rb");
    if (fp == nullptr) return -1;

    char piece[40];
    char window[CARRY + sizeof(piece)];
    size_t carried = 0;
    memset(piece, 0, sizeof(piece));
    while (fgets(piece, sizeof(piece), fp) != nullptr) {
        // A long line arrives in pieces; search each piece together with the
        // tail of the previous piece of the same line.
        size_t len = strlen(piece);
        memcpy(window + carried, piece, len + 1);
        if (strstr(window, KESTFS_MARK) != nullptr) {
            fclose(fp);
            LOG_TEXT("kestfs is mounted ");
            return 1;
        }
        size_t total = carried + len;
        if (len > 0 && piece[len - 1] == '\n') {
            carried = 0;
        } else {
            carried = total < CARRY ? total : CARRY;
            memmove(window, window + total - carried, carried);
        }
    }
    fclose(fp);
    return -1;
}

void open_log() {
    log_fp = nullptr;
    log_on = 0;
    if (ensure_mount_kestfs() < 1) {
        puts("Can not open kest_emmc_test_log file !");
        return;
    }
    // As root at boot: never follow a planted symlink to some other file.
    int fd = os::open(KESTFS_LOG_PATH, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    log_fp = os::fdopen(fd, "a+");
    if (log_fp == nullptr) {
        os::close(fd);
        return;
    }
    if (os::fchmod(fd, 0777) == 0) {
        log_on = 1;
        log_msg("\n--- open kest_emmc_test_log file ok! ---\n\n");
    }
}

void log_msg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (log_on) {
        vsnprintf(log_buf, sizeof(log_buf), format, ap);
        write_log_buf();
    } else {
        vprintf(format, ap);
    }
    va_end(ap);
}

void log_text(const char* log_form, const char* console_form) {
    if (log_on) {
        snprintf(log_buf, sizeof(log_buf), "%s", log_form);
        write_log_buf();
    } else {
        puts(console_form);
    }
}
