// The write and read-verify passes over the whole userdata partition.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "exercise.h"
#include "log.h"
#include "os.h"
#include "pe_test.h"

// Set by record_time; tv_start also times the address check's passes and feeds the progress line's
// speed and time left.
struct timeval tv_start, tv_end;

// One chunk buffer per direction, shared with the address check, which fills write_buf through
// address_fill instead of memset.
alignas(4096) unsigned char write_buf[CHUNK_SIZE];
alignas(4096) unsigned char read_buf[CHUNK_SIZE];

// Callers loop only while offset < size, so left never wraps; e.g. size = CHUNK_SIZE + 100 at
// offset CHUNK_SIZE gives a last chunk of 100.
uint32_t chunk_len(uint64_t size, uint64_t offset) {
    uint64_t left = size - offset;
    return left < CHUNK_SIZE ? static_cast<uint32_t>(left) : CHUNK_SIZE;
}

// A negative fd means the caller keeps and closes its own descriptor; the close comes before
// tv_end, so its time counts in the speed.
void finish_pass(int fd, uint64_t size) {
    progress_end();
    LOG_TEXT("  Done");
    if (fd >= 0) os::close(fd);
    record_time(&tv_end);
    show_speed(elapsed_us(tv_start, tv_end), size);
}

namespace {

// Seeks to offset; on failure reports the seek's result, closes fd and returns false.
bool seek_chunk(int fd, uint64_t offset) {
    // Closes fd itself, so a caller that gets false must return without closing it again.
    off64_t r = os::lseek64(fd, static_cast<off64_t>(offset), SEEK_SET);
    if (r >= 0) return true;
    progress_end();
    log_msg(" lseek %llx Failed\n", static_cast<unsigned long long>(r));
    os::close(fd);
    return false;
}

}  // namespace

void record_time(struct timeval* tv) {
    struct timespec ts;
    // A failed clock reads as time 0, which elapsed_us turns into 0 and show_speed into a 0MB/s
    // line.
    if (os::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
    }
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}

uint64_t elapsed_us(const struct timeval& start, const struct timeval& end) {
    int64_t ds = static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec);
    int64_t du = static_cast<int64_t>(end.tv_usec) - static_cast<int64_t>(start.tv_usec);
    // Borrow a second: start 5 s 900000 us, end 7 s 100000 us gives ds 2, du -800000, then 1 s
    // 200000 us, so 1200000.
    if (du < 0 && ds > 0) {
        du += 1000000;
        ds -= 1;
    }
    if (du < 0 || end.tv_sec < start.tv_sec) return 0;
    return static_cast<uint64_t>(ds * 1000000 + du);
}

// For example, 2500000 us over 100 MiB prints 2s.500ms and 40.00MB/s; zero time or size skips the
// division.
void show_speed(uint64_t us, uint64_t size) {
    int secs = static_cast<int>(us / 1000000);
    int ms = static_cast<int>((us / 1000) % 1000);
    if (us != 0 && size != 0) {
        // MiB per second of the exact elapsed time.
        double speed = static_cast<double>(size) / 1048576.0 / (static_cast<double>(us) / 1e6);
        log_msg("----- Timestamp: %ds.%dms ,Speed: %.02fMB/s-----\n", secs, ms, speed);
    } else {
        log_msg("----- Timestamp: %ds.%dms ,Speed: 0MB/s-----\n", secs, ms);
    }
}

int open_userdata(int flags) {
    int fd = os::open(USERDATA_DEVICE, flags);
    if (fd < 0) log_msg("Failed to open %s\n", USERDATA_DEVICE);
    return fd;
}

// Every chunk carries the same byte, so the buffer is filled once per pass; each failure path
// closes fd and returns -1.
int write_pattern_part(uint64_t size) {
    int fd = open_userdata(O_WRONLY);
    if (fd < 0) return -1;
    memset(write_buf, cur_pattern, sizeof(write_buf));
    record_time(&tv_start);
    log_msg("Trying WRITE %x to partition(size: %llx)...\n", cur_pattern,
            static_cast<unsigned long long>(size));
    progress_begin("WRITE", size);
    for (uint64_t offset = 0; offset < size;) {
        if (!seek_chunk(fd, offset)) return -1;
        uint32_t n = chunk_len(size, offset);
        // A chunk counts as written only once fsync says it reached the medium.
        if (os::write(fd, write_buf, n) != static_cast<ssize_t>(n) || os::fsync(fd) != 0) {
            progress_end();
            log_msg(" write buffer size: %x Failed\n", n);
            os::close(fd);
            return -1;
        }
        offset += n;
        progress_step(offset);
    }
    finish_pass(fd, size);
    return 0;
}

int read_pattern_part(uint64_t size) {
    int fd = open_userdata(O_RDONLY);
    if (fd < 0) return -1;
    // The write pass just put these pages in the cache: verify the medium, not memory.
    os::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // The pass reads front to back: a larger readahead window keeps the medium busy while
    // a chunk is checked.
    os::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    record_time(&tv_start);
    log_msg("Trying READ %x from partition(size: %llx)...\n", cur_pattern,
            static_cast<unsigned long long>(size));
    progress_begin("READ", size);
    for (uint64_t offset = 0; offset < size;) {
        if (!seek_chunk(fd, offset)) return -1;
        uint32_t n = chunk_len(size, offset);
        // A short read fails the pass, as does a failed read.
        if (os::read(fd, read_buf, n) != static_cast<ssize_t>(n)) {
            progress_end();
            log_msg(" read buffer size: %x Failed\n", n);
            os::close(fd);
            return -1;
        }
        // An index below n means the byte there differs from cur_pattern; the log names the
        // chunk's base, that index and the byte found.
        size_t i = find_mismatch(read_buf, n, cur_pattern);
        if (i < n) {
            progress_end();
            log_msg(" Read-verify: base %llx, offse %x (%x) Failed\n",
                    static_cast<unsigned long long>(offset), static_cast<unsigned>(i),
                    static_cast<unsigned>(read_buf[i]));
            os::close(fd);
            return -1;
        }
        offset += n;
        progress_step(offset);
    }
    // Reached only when every chunk matched, so a return of 0 means the whole partition held
    // cur_pattern.
    finish_pass(fd, size);
    return 0;
}
