// Log channel: decided once per run, file mode or console mode.
#include "log.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstring>

#include "os.h"

FILE* log_fp = nullptr;
unsigned char log_on = 0;
unsigned char log_tee = 0;
char log_buf[100];

namespace {

// The log file's descriptor while log_fp is open on it.
int log_fd = -1;

constexpr char KESTFS_MARK[] = "/kestfs";
constexpr char KESTFS_DIR[] = "/kestfs";
// Characters of a piece kept to find a mark that straddles two fgets() reads.
constexpr size_t CARRY = sizeof(KESTFS_MARK) - 2;

// A message cut at the end of log_buf still ends its line, so the next one starts
// on a line of its own. `full_len`: the length the message would have had.
void write_log_buf(int full_len, const char* form) {
    size_t form_len = strlen(form);
    if (full_len >= static_cast<int>(sizeof(log_buf)) && form_len > 0 &&
        form[form_len - 1] == '\n') {
        log_buf[sizeof(log_buf) - 2] = '\n';
    }
    fwrite(log_buf, strlen(log_buf), 1, log_fp);
    fflush(log_fp);
    // The log is the run's only record: each line is on the medium before the test goes
    // on, so a power cut loses at most the line being written.
    os::fsync(log_fd);
    if (log_tee) fputs(log_buf, stdout);
}

// A newly created log file survives a power cut only once its directory entry does.
void sync_log_dir() {
    int dir = os::open(KESTFS_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    os::fsync(dir);
    os::close(dir);
}

}  // namespace

bool kestfs_mounted() {
    FILE* fp = os::fopen("/proc/mounts", "rb");
    if (fp == nullptr) return false;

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
            return true;
        }
        // Only a full piece without a newline continues its line; a shorter one
        // ended the line, the file, or was cut by a NUL byte that hides what follows.
        size_t total = carried + len;
        if (len == sizeof(piece) - 1 && piece[len - 1] != '\n') {
            carried = total < CARRY ? total : CARRY;
            memmove(window, window + total - carried, carried);
        } else {
            carried = 0;
        }
    }
    fclose(fp);
    return false;
}

int ensure_mount_kestfs() {
    if (!kestfs_mounted()) return -1;
    LOG_TEXT("kestfs is mounted ");
    return 1;
}

void open_log() {
    log_fp = nullptr;
    log_on = 0;
    log_fd = -1;
    if (ensure_mount_kestfs() < 1) {
        puts("Can not open kest_emmc_test_log file !");
        return;
    }
    open_log_file();
}

void open_log_file() {
    log_fp = nullptr;
    log_on = 0;
    log_fd = -1;
    // As root at boot: never follow a planted symlink to some other file.
    int fd = os::open(KESTFS_LOG_PATH, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    log_fp = os::fdopen(fd, "a+");
    if (log_fp == nullptr) {
        os::close(fd);
        return;
    }
    if (os::fchmod(fd, 0777) == 0) {
        log_fd = fd;
        log_on = 1;
        sync_log_dir();
        log_msg("\n--- open kest_emmc_test_log file ok! ---\n\n");
    }
}

void log_msg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (log_on) {
        int n = vsnprintf(log_buf, sizeof(log_buf), format, ap);
        write_log_buf(n, format);
    } else {
        vprintf(format, ap);
    }
    va_end(ap);
}

void log_text(const char* log_form, const char* console_form) {
    if (log_on) {
        int n = snprintf(log_buf, sizeof(log_buf), "%s", log_form);
        write_log_buf(n, log_form);
    } else {
        puts(console_form);
    }
}
