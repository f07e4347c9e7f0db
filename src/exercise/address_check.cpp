// The address check of userdata: a dry run that says what it would do, or a write pass of
// sectors that each carry their own offset and the run's nonce, then a read pass that
// names what every bad sector holds instead.
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "address.h"
#include "display.h"
#include "exercise.h"
#include "health.h"
#include "log.h"
#include "os.h"
#include "pe_test.h"

namespace {

constexpr char RANDOM_DEVICE[] = "/dev/urandom";
// The dry run's estimate: speeds an eMMC usually reaches (MiB/s), writing with a flush
// per chunk and reading.
constexpr double ESTIMATE_WRITE = 40;
constexpr double ESTIMATE_READ = 150;

constexpr int EXIT_BAD = 1;
constexpr int EXIT_DRY_RUN = 2;
constexpr int EXIT_NOT_FINISHED = 255;

// Decimal digits only, no leading zero, not 0, no overflow.
bool parse_bytes(const char* text, uint64_t* out) {
    if (text[0] < '1' || text[0] > '9') return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned d = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Measures userdata without keeping it; *busy when another holds it (mounted). Null, or
// what failed ("open", "measure") with errno set.
const char* measure(uint64_t* size, bool* busy) {
    *busy = false;
    int fd = os::open(USERDATA_DEVICE, O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) {
        *busy = true;
        fd = os::open(USERDATA_DEVICE, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return "open";
    *size = 0;
    int r = os::ioctl(fd, BLKGETSIZE64, size);
    int err = errno;
    os::close(fd);
    if (r == 0 && *size == 0) err = EINVAL;  // a partition of no size has nothing to check
    errno = err;
    return r == 0 && *size != 0 ? nullptr : "measure";
}

int not_finished() {
    LOG_TEXT("Address check: not finished");
    return EXIT_NOT_FINISHED;
}

// "write at 0x80000 failed: Input/output error", or the length a short transfer reached.
void io_failed(const char* what, uint64_t at, ssize_t done, uint32_t wanted, int err) {
    progress_end();
    if (done < 0)
        log_msg("Address check: %s at 0x%llx failed: %s\n", what,
                static_cast<unsigned long long>(at), strerror(err));
    else
        log_msg("Address check: %s at 0x%llx failed: short %s, %lld of %u bytes\n", what,
                static_cast<unsigned long long>(at), what, static_cast<long long>(done), wanted);
}

bool seek(int fd, uint64_t offset) {
    if (os::lseek64(fd, static_cast<off64_t>(offset), SEEK_SET) >= 0) return true;
    io_failed("seek", offset, -1, 0, errno);
    return false;
}

// A fresh nonce per run; from the clocks when no random device can be read.
uint64_t make_nonce() {
    uint64_t nonce = 0;
    int fd = os::open(RANDOM_DEVICE, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = os::read(fd, &nonce, sizeof(nonce));
        os::close(fd);
        if (n == static_cast<ssize_t>(sizeof(nonce))) return nonce;
    }
    struct timespec real {
    }, mono{};
    os::clock_gettime(CLOCK_REALTIME, &real);
    os::clock_gettime(CLOCK_MONOTONIC, &mono);
    return (static_cast<uint64_t>(real.tv_sec) * 1000000000ULL +
            static_cast<uint64_t>(real.tv_nsec)) ^
           (static_cast<uint64_t>(mono.tv_nsec) << 32) ^ static_cast<uint64_t>(mono.tv_sec);
}

bool write_pass(int fd, uint64_t size) {
    LOG_TEXT("Address check: writing every sector");
    record_time(&tv_start);
    progress_begin("ADDR WRITE", size, false);
    for (uint64_t offset = 0; offset < size;) {
        if (!seek(fd, offset)) return false;
        uint32_t n = chunk_len(size, offset);
        address_fill(write_buf, offset, n);
        ssize_t w = os::write(fd, write_buf, n);
        if (w != static_cast<ssize_t>(n)) {
            io_failed("write", offset, w, n, errno);
            return false;
        }
        // A chunk counts as written only once it reached the medium.
        if (os::fsync(fd) != 0) {
            io_failed("fsync", offset, -1, 0, errno);
            return false;
        }
        offset += n;
        progress_step(offset);
    }
    finish_pass(-1, size);
    return true;
}

bool read_pass(int fd, uint64_t size) {
    // Verify the medium, not the pages the write pass left in the cache.
    os::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    os::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    LOG_TEXT("Address check: reading every sector");
    record_time(&tv_start);
    progress_begin("ADDR READ", size, false);
    for (uint64_t offset = 0; offset < size;) {
        if (!seek(fd, offset)) return false;
        uint32_t n = chunk_len(size, offset);
        ssize_t r = os::read(fd, read_buf, n);
        if (r != static_cast<ssize_t>(n)) {
            io_failed("read", offset, r, n, errno);
            return false;
        }
        address_verify(read_buf, offset, n);
        offset += n;
        progress_step(offset);
    }
    finish_pass(-1, size);
    return true;
}

void report_sector(const sector_finding& f) {
    auto at = static_cast<unsigned long long>(f.at);
    switch (f.kind) {
        case sector_kind::other_sector:
            log_msg("Address check: sector at 0x%llx holds the data written for sector 0x%llx\n",
                    at, static_cast<unsigned long long>(f.written_for));
            break;
        case sector_kind::earlier_run:
            log_msg("Address check: sector at 0x%llx holds data of an earlier run\n", at);
            break;
        case sector_kind::unwritten:
            log_msg("Address check: sector at 0x%llx is unwritten\n", at);
            break;
        default:
            log_msg("Address check: sector at 0x%llx is damaged\n", at);
    }
}

// The verdict lines; the exit status.
int report(uint64_t size) {
    const address_tally& t = addr_tally;
    if (t.bad == 0) {
        LOG_TEXT("Address check: PASS");
        return 0;
    }
    for (int i = 0; i < t.listed; ++i) report_sector(t.first[i]);
    log_msg("Address check: %llu bad sectors of %llu\n", static_cast<unsigned long long>(t.bad),
            static_cast<unsigned long long>((size + SECTOR_SIZE - 1) / SECTOR_SIZE));
    uint64_t keeps, len, at, from;
    if (address_wrap(&keeps)) {
        log_msg("Address check: the part keeps %llu bytes and wraps beyond them\n",
                static_cast<unsigned long long>(keeps));
    } else if (address_alias(&len, &at, &from)) {
        log_msg("Address check: %llu bytes at 0x%llx hold the data written at 0x%llx\n",
                static_cast<unsigned long long>(len), static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(from));
    }
    LOG_TEXT("Address check: FAIL");
    return EXIT_BAD;
}

// In file mode every line goes to the log and to standard output.
void open_check_log() {
    log_on = 0;
    log_tee = 0;
    if (kestfs_mounted()) open_log_file();
    log_tee = log_on;
}

void close_check_log() {
    if (log_fp != nullptr) fclose(log_fp);
    log_fp = nullptr;
    log_on = 0;
    log_tee = 0;
}

int dry_run() {
    uint64_t size = 0;
    bool busy = false;
    if (const char* what = measure(&size, &busy)) {
        printf("Address check: cannot %s userdata: %s\n", what, strerror(errno));
        return not_finished();
    }
    double mib = static_cast<double>(size) / 1048576.0;
    double secs = mib / ESTIMATE_WRITE + mib / ESTIMATE_READ;
    char time[32];
    if (secs < 120)
        snprintf(time, sizeof(time), "about %.0f s", secs < 1 ? 1.0 : secs);
    else if (secs < 7200)
        snprintf(time, sizeof(time), "about %.0f min", secs / 60);
    else
        snprintf(time, sizeof(time), "about %.1f h", secs / 3600);
    printf(
        "Address check, dry run: nothing was written.\n"
        "Device: %s\n"
        "Size: %llu bytes\n"
        "Time: %s, estimated at %.0f MiB/s writing (a flush per 512 KiB)\n"
        "  and %.0f MiB/s reading, usual eMMC speeds; the endurance test's\n"
        "  timing lines give this phone's own\n"
        "It writes every sector of userdata, whose contents are lost, then reads\n"
        "every sector back. userdata must not be mounted or in use.\n",
        USERDATA_DEVICE, static_cast<unsigned long long>(size), time, ESTIMATE_WRITE,
        ESTIMATE_READ);
    if (busy) printf("userdata is in use now (mounted or held): the check would refuse it.\n");
    printf("To run it:\n  emmc_pe_test --address-check --erase-userdata=%llu\n",
           static_cast<unsigned long long>(size));
    return EXIT_DRY_RUN;
}

}  // namespace

int address_check(const char* erase_bytes) {
    log_on = 0;
    log_tee = 0;
    if (erase_bytes == nullptr) return dry_run();

    uint64_t bytes = 0;
    if (!parse_bytes(erase_bytes, &bytes)) {
        fprintf(stderr,
                "emmc_pe_test: --erase-userdata=%s: not a size in bytes (decimal digits, as "
                "emmc_pe_test --address-check prints it)\n",
                erase_bytes);
        return EXIT_DRY_RUN;
    }
    uint64_t size = 0;
    bool busy = false;
    if (const char* what = measure(&size, &busy)) {
        int err = errno;
        open_check_log();
        log_msg("Address check: cannot %s userdata: %s\n", what, strerror(err));
        int status = not_finished();
        close_check_log();
        return status;
    }
    if (bytes != size) {
        fprintf(stderr,
                "emmc_pe_test: --erase-userdata=%s: userdata has %llu bytes (emmc_pe_test "
                "--address-check prints them)\n",
                erase_bytes, static_cast<unsigned long long>(size));
        return EXIT_DRY_RUN;
    }

    open_check_log();
    // Exclusive: a mounted or otherwise claimed partition is refused by the kernel.
    int fd = os::open(USERDATA_DEVICE, O_RDWR | O_EXCL | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        log_msg("Address check: cannot open userdata: %s\n", strerror(errno));
        int status = not_finished();
        close_check_log();
        return status;
    }
    uint64_t nonce = make_nonce();
    address_begin(nonce, size);
    log_msg("Address check: userdata %llu bytes, nonce %016llx\n",
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(nonce));
    report_emmc_identity();
    map_fb();  // only the progress row is drawn: no clear, no banner

    bool done = write_pass(fd, size) && read_pass(fd, size);
    os::close(fd);
    int status = done ? report(size) : not_finished();
    close_check_log();
    return status;
}
