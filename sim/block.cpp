/*
 * Simulates the phone's block devices on image files with the kernel's block-device answers to
 * reads, writes, seeks and ioctls. For the userdata descriptor, a fake part from the options (a
 * wrap or an alias) remaps address ranges through userdata_cells onto other offsets of the image,
 * so reads, writes and erases all reach the same misplaced cells. Each erase and BLKDISCARDZEROES
 * request is recorded from block_setup on, and block_finish turns that record and the fake part
 * into one report line.
 */
#include "block.h"

#include <sys/types.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/mmc/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "options.h"
#include "state.h"

namespace sim {

namespace {

// Each BLKDISCARDZEROES and erase request in call order, with its result and errno.
std::vector<BlockRequest> requests;

// The libc failure convention in one call: errno set, -1 returned.
int fail_with(int err) {
    errno = err;
    return -1;
}

// Writes from one static 1 MiB block of zeroes, so 2.5 MiB goes out as 1, 1 and 0.5 MiB. A write
// of 0 or a failure returns false rather than looping.
bool write_zeroes(int fd, uint64_t start, uint64_t length) {
    static const unsigned char zeroes[1 << 20] = {};
    while (length > 0) {
        size_t n = length < sizeof(zeroes) ? static_cast<size_t>(length) : sizeof(zeroes);
        ssize_t w = ::pwrite(fd, zeroes, n, static_cast<off_t>(start));
        if (w <= 0) return false;
        start += static_cast<uint64_t>(w);
        length -= static_cast<uint64_t>(w);
    }
    return true;
}

// A discarded range reads back as zeroes here; a hole also shows that it was discarded.
bool punch_hole(int fd, uint64_t start, uint64_t length) {
    // FALLOC_FL_KEEP_SIZE keeps the image's length, so fstat still gives the device size after a
    // hole.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                    static_cast<off_t>(length)) == 0) {
        return true;
    }
    // Only a file system without hole punching falls back to writing zeroes; any other fallocate
    // failure is a failure.
    return errno == EOPNOTSUPP && write_zeroes(fd, start, length);
}

// The checks the kernel makes before an erase of `range` reaches the device. A
// device without discard refuses BLKDISCARD before it looks at the range.
int check_erase(int fd, unsigned long request, const uint64_t* range, uint64_t size) {
    // Returns an errno value, 0 when the erase may go on; an erase needs a descriptor opened for
    // writing.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return EBADF;
    if (request == BLKDISCARD && !state().cfg.block.discard) return EOPNOTSUPP;
    // Since 5.19 secure erase has its own path, which checks support first too.
    if (request == BLKSECDISCARD && !state().cfg.block.secure_discard) return EOPNOTSUPP;
    if (range == nullptr) return EFAULT;
    uint64_t start = range[0], length = range[1];
    // OR-ing tests both for multiples of 512 at once: start 0x200 and length 0x300 give 0x100,
    // EINVAL.
    if ((start | length) & 511) return EINVAL;
    // start + length < start catches a sum that wraps past 2^64.
    if (length == 0 || start + length < start || start + length > size) return EINVAL;
    return 0;
}

// Only a descriptor the simulation opened on the userdata node can be remapped; an unknown
// descriptor is not userdata.
bool is_userdata(int fd) {
    auto it = state().fds.find(fd);
    return it != state().fds.end() && it->second.node == Node::userdata;
}

bool fake_part() {
    const FakePart& c = state().cfg.part;
    return c.wrap_at != 0 || c.alias.len != 0;
}

// An erase reaches the cells behind its range.
int erase(int fd, unsigned long request, const uint64_t* range) {
    const BlockConfig& cfg = state().cfg.block;
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    int err = check_erase(fd, request, range, static_cast<uint64_t>(st.st_size));
    if (err != 0) return fail_with(err);
    if (request == BLKSECDISCARD && !cfg.secure_discard) return fail_with(EOPNOTSUPP);
    // A zero-out set to fail meets the range checks first, so a misaligned range still gets EINVAL
    // rather than EIO.
    if (request == BLKZEROOUT && !cfg.zeroout) return fail_with(EIO);
    bool done = true;
    // Zero-out writes zeroes and the discards punch holes in each cell run; once a run fails, done
    // stays false and the && skips the later runs' work.
    block_cells(fd, range[0], range[1], [&](uint64_t cell, uint64_t len) {
        done = done &&
               (request == BLKZEROOUT ? write_zeroes(fd, cell, len) : punch_hole(fd, cell, len));
    });
    return done ? 0 : fail_with(EIO);
}

std::string bytes_text(uint64_t v) {
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// Splits [start, start + length) into runs that are each contiguous in the cells, in address
// order. With wrap_at 0x1000, start 0x1800 and length 0x1000 give (0x800, 0x800) then (0, 0x800).
void userdata_cells(uint64_t start, uint64_t length,
                    const std::function<void(uint64_t, uint64_t)>& each) {
    const FakePart& c = state().cfg.part;
    while (length > 0) {
        uint64_t cell = start, run = length;
        if (c.wrap_at != 0) {
            cell = start % c.wrap_at;
            run = std::min(run, c.wrap_at - cell);
        } else if (c.alias.len != 0) {
            const FakePart::Alias& a = c.alias;
            if (start >= a.from && start - a.from < a.len) {
                cell = a.to + (start - a.from);
                run = std::min(run, a.len - (start - a.from));
            } else if (start < a.from) {
                run = std::min(run, a.from - start);
            }
        }
        each(cell, run);
        start += run;
        length -= run;
    }
}

// Other descriptors, and userdata without a fake part, get one unmapped run; a zero length makes
// no call.
void block_cells(int fd, uint64_t start, uint64_t length,
                 const std::function<void(uint64_t, uint64_t)>& each) {
    if (is_userdata(fd) && fake_part()) {
        userdata_cells(start, length, each);
    } else if (length > 0) {
        each(start, length);
    }
}

// An empty result means the part fits userdata of size bytes. beyond compares len with size - at
// so that at + len cannot overflow.
std::string block_check(const FakePart& c, uint64_t size) {
    auto beyond = [size](uint64_t at, uint64_t len) { return at > size || len > size - at; };
    if (c.wrap_at != 0 && c.alias.len != 0)
        return "--wrap-at and --alias describe two different parts; give one of them";
    // A wrap at or above the size would be reached by no address.
    if (c.wrap_at != 0 && c.wrap_at >= size) {
        return "--wrap-at " + std::to_string(c.wrap_at) + ": not below the userdata size (" +
               std::to_string(size) + " bytes); a part that wraps keeps less than it claims";
    }
    if (c.alias.len == 0) return "";
    const FakePart::Alias& a = c.alias;
    std::string head =
        "--alias " + bytes_text(a.from) + "," + bytes_text(a.to) + "," + bytes_text(a.len) + ": ";
    if (beyond(a.from, a.len) || beyond(a.to, a.len))
        return head + "a range reaches beyond userdata (" + std::to_string(size) + " bytes)";
    // The half-open ranges overlap when each starts before the other ends: from 0, to 0x200 and
    // len 0x400 overlap.
    if (a.from < a.to + a.len && a.to < a.from + a.len) return head + "the two ranges overlap";
    return "";
}

std::string block_part_text(const FakePart& c) {
    if (c.wrap_at != 0) {
        return "The part keeps only the first " + std::to_string(c.wrap_at) +
               " bytes of userdata and wraps beyond them (--wrap-at).";
    }
    if (c.alias.len != 0) {
        return "The part's " + std::to_string(c.alias.len) + " bytes of userdata at " +
               bytes_text(c.alias.from) + " are the cells at " + bytes_text(c.alias.to) +
               " (--alias).";
    }
    return "";
}

// Dropping O_TRUNC and O_APPEND keeps an open from emptying the image or sending every write to
// its end. With O_CREAT, O_EXCL keeps its file meaning.
int block_open_flags(int flags) {
    // O_DIRECT's alignment is checked by the seam; the image itself needs no direct I/O. O_EXCL
    // claims the device: the seam answers it.
    int excl = (flags & O_CREAT) == 0 ? O_EXCL : 0;
    return flags & ~(O_TRUNC | O_APPEND | O_DIRECT | excl);
}

// With a fake part, reads from the file position, clipped to the image size, through pread on each
// cell run. It then moves the position past what was read.
ssize_t block_read(int fd, void* buf, size_t count) {
    if (!is_userdata(fd) || !fake_part()) return ::read(fd, buf, count);
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fstat(fd, &st) != 0) return -1;
    if ((flags & O_ACCMODE) == O_WRONLY) return fail_with(EBADF);
    off64_t pos = ::lseek64(fd, 0, SEEK_CUR);
    if (pos < 0) return -1;
    // At or past the end, or for zero bytes, 0: end of file.
    if (pos >= st.st_size || count == 0) return 0;
    count = std::min(count, static_cast<size_t>(st.st_size - pos));
    size_t done = 0;
    bool failed = false;
    userdata_cells(static_cast<uint64_t>(pos), count, [&](uint64_t cell, uint64_t len) {
        if (failed) return;
        ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len, static_cast<off_t>(cell));
        if (n > 0) done += static_cast<size_t>(n);
        // A short or failed run stops the later ones, so done counts only bytes read contiguously
        // from the start.
        failed = n != static_cast<ssize_t>(len);
    });
    // A failure with nothing read is an error; after some bytes it is a short read, as read(2)
    // reports one.
    if (failed && done == 0) return -1;
    ::lseek64(fd, pos + static_cast<off64_t>(done), SEEK_SET);
    return static_cast<ssize_t>(done);
}

// A target outside [0, size] is EINVAL, where a regular file would accept a point beyond its end.
off64_t block_seek(int fd, off64_t offset, int whence) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    off64_t base;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = ::lseek64(fd, 0, SEEK_CUR);
            break;
        case SEEK_END:
            base = st.st_size;
            break;
        default:  // no SEEK_DATA or SEEK_HOLE on a block device
            return fail_with(EINVAL);
    }
    off64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > st.st_size) {
        return fail_with(EINVAL);
    }
    return ::lseek64(fd, target, SEEK_SET);
}

ssize_t block_write(int fd, const void* buf, size_t count) {
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fstat(fd, &st) != 0) return -1;
    if ((flags & O_ACCMODE) == O_RDONLY) return fail_with(EBADF);
    if (count == 0) return 0;
    off64_t pos = ::lseek64(fd, 0, SEEK_CUR);
    if (pos < 0) return -1;
    // A write starting at the end gets ENOSPC, and one crossing the end is cut: position size -
    // 512 with count 4096 writes 512 bytes.
    if (pos >= st.st_size) return fail_with(ENOSPC);
    uint64_t room = static_cast<uint64_t>(st.st_size - pos);
    count = count < room ? count : static_cast<size_t>(room);
    if (!is_userdata(fd) || !fake_part()) {
        // cache_before_write hears of each range at the image offsets the bytes go to: here the
        // file position, below each run's cell.
        cache_before_write(fd, pos, count);
        return ::write(fd, buf, count);
    }
    size_t done = 0;
    bool failed = false;
    userdata_cells(static_cast<uint64_t>(pos), count, [&](uint64_t cell, uint64_t len) {
        if (failed) return;
        cache_before_write(fd, static_cast<int64_t>(cell), len);
        ssize_t n =
            ::pwrite(fd, static_cast<const char*>(buf) + done, len, static_cast<off_t>(cell));
        if (n > 0) done += static_cast<size_t>(n);
        failed = n != static_cast<ssize_t>(len);
    });
    // As in block_read, a failure with nothing written is -1 and otherwise a short count.
    if (failed && done == 0) return -1;
    ::lseek64(fd, pos + static_cast<off64_t>(done), SEEK_SET);
    return static_cast<ssize_t>(done);
}

void block_setup(const BlockConfig&) {
    requests.clear();
}

const std::vector<BlockRequest>& block_requests() {
    return requests;
}

const char* block_request_name(unsigned long request) {
    switch (request) {
        case BLKSECDISCARD:
            return "BLKSECDISCARD";
        case BLKDISCARD:
            return "BLKDISCARD";
        case BLKZEROOUT:
            return "BLKZEROOUT";
        case BLKDISCARDZEROES:
            return "BLKDISCARDZEROES";
        case BLKGETSIZE64:
            return "BLKGETSIZE64";
    }
    return "?";
}

// Size queries come from fstat, BLKFLSBUF does nothing, BLKDISCARDZEROES answers from the options,
// erases go through erase, and MMC commands are refused.
int block_ioctl(int fd, unsigned long request, void* arg) {
    switch (request) {
        case BLKGETSIZE64:
        case BLKGETSIZE:
        case BLKSSZGET:
        case BLKBSZGET:
        case BLKROGET: {
            struct stat st;
            if (fstat(fd, &st) != 0) return -1;
            if (arg == nullptr) return fail_with(EFAULT);  // the kernel's put_user fails
            auto size = static_cast<uint64_t>(st.st_size);
            if (request == BLKGETSIZE64) *static_cast<uint64_t*>(arg) = size;
            // 512-byte sectors: a 1 MiB image gives 2048.
            if (request == BLKGETSIZE) *static_cast<unsigned long*>(arg) = size >> 9;
            if (request == BLKSSZGET) *static_cast<int*>(arg) = 512;
            if (request == BLKROGET) *static_cast<int*>(arg) = 0;
            // A 6144-byte image gives 2048, since 4096 does not divide it; the loop stops at 512
            // at least.
            if (request == BLKBSZGET) {
                // The largest power of two up to a page that divides the size.
                int bsize = 4096;
                while (bsize > 512 && size % static_cast<uint64_t>(bsize) != 0) bsize /= 2;
                *static_cast<int*>(arg) = bsize;
            }
            return 0;
        }
        case BLKFLSBUF:
            return 0;
        case BLKDISCARDZEROES: {
            if (arg == nullptr) return fail_with(EFAULT);
            DiscardZeroes dz = state().cfg.block.discard_zeroes;
            unsigned int value = dz == DiscardZeroes::one ? 1 : 0;
            bool fails = dz == DiscardZeroes::fail;
            if (!fails) *static_cast<unsigned int*>(arg) = value;
            // The answer goes in the length slot, which block_finish prints as the
            // BLKDISCARDZEROES value.
            requests.push_back(BlockRequest{request, is_userdata(fd), 0, value, fails ? -1 : 0,
                                            fails ? ENOTTY : 0});
            return fails ? fail_with(ENOTTY) : 0;
        }
        case BLKSECDISCARD:
        case BLKDISCARD:
        case BLKZEROOUT: {
            const auto* range = static_cast<const uint64_t*>(arg);
            int r = erase(fd, request, range);
            // errno is taken before push_back and set again after it, so the caller sees erase's
            // error whatever the recording does to errno.
            int err = r ? errno : 0;
            uint64_t start = range != nullptr ? range[0] : 0,
                     length = range != nullptr ? range[1] : 0;
            requests.push_back(BlockRequest{request, is_userdata(fd), start, length, r, err});
            errno = err;
            return r;
        }
        case MMC_IOC_CMD:  // the MMC driver takes commands on the whole device, not a partition
            return fail_with(EPERM);
    }
    return fail_with(EINVAL);  // the driver's answer to a request it does not know
}

// Registers the block options on app; each callback checks its text and reports bad text through
// usage_error.
void block_options(CLI::App& app, BlockConfig& config, FakePart& part) {
    const char* group =
        "The userdata block device (what the wipe after a failed run meets, and fake parts)";
    // True for the first word a, false for b: --zeroout fail gives false.
    auto choice = [](const std::string& option, const std::string& v, const char* a,
                     const char* b) {
        if (v != a && v != b) {
            usage_error(option, "'" + v + "' is not " + a + " or " + b);
        }
        return v == a;
    };
    add_value(app, "--secure-discard", "yes|no", "BLKSECDISCARD supported (default yes) or refused",
              [&config, choice](const std::string& v) {
                  config.secure_discard = choice("--secure-discard", v, "yes", "no");
              })
        ->group(group);
    add_value(app, "--discard", "yes|no", "BLKDISCARD supported (default yes) or refused",
              [&config, choice](const std::string& v) {
                  config.discard = choice("--discard", v, "yes", "no");
              })
        ->group(group);
    add_value(app, "--discard-zeroes", "1|0|fail",
              "what BLKDISCARDZEROES reports (default 0, as current\n"
              "kernels do); fail: the query itself fails",
              [&config](const std::string& v) {
                  if (v == "1")
                      config.discard_zeroes = DiscardZeroes::one;
                  else if (v == "0")
                      config.discard_zeroes = DiscardZeroes::zero;
                  else if (v == "fail")
                      config.discard_zeroes = DiscardZeroes::fail;
                  else
                      usage_error("--discard-zeroes", "'" + v + "' is not 1, 0 or fail");
              })
        ->group(group);
    add_value(app, "--zeroout", "yes|fail",
              "BLKZEROOUT works (default) or fails with EIO.\n"
              "Discards leave a hole in the image, zero-out writes\n"
              "zeroes; both read back as zeroes.",
              [&config, choice](const std::string& v) {
                  config.zeroout = choice("--zeroout", v, "yes", "fail");
              })
        ->group(group);
    add_value(app, "--wrap-at", "BYTES",
              "a fake part that keeps only the first BYTES of\n"
              "userdata (a multiple of 512, suffix K, M or G\n"
              "allowed): an address beyond them reaches the cells\n"
              "at address mod BYTES. Kept with a kept phone.",
              [&part](const std::string& v) {
                  const char* expected =
                      "a capacity (bytes, suffix K, M or G allowed; a non-zero multiple of 512)";
                  uint64_t bytes = size_value("--wrap-at", v, INT64_MAX, expected);
                  // Whether the wrap lies below the userdata size is left to block_check.
                  if (bytes == 0 || bytes % 512 != 0)
                      usage_error("--wrap-at", "'" + v + "' is not " + expected);
                  part.wrap_at = bytes;
              })
        ->group(group);
    add_value(app, "--alias", "FROM,TO,LEN",
              "a fake part whose LEN bytes of userdata at FROM are\n"
              "the cells at TO: reads and writes there reach TO's\n"
              "cells (multiples of 512, suffix K, M or G allowed;\n"
              "the ranges must not overlap). Kept with a kept phone.",
              [&part](const std::string& v) {
                  const char* expected =
                      "FROM,TO,LEN (three byte counts, multiples of 512, LEN not 0)";
                  uint64_t n[3];
                  size_t start = 0;
                  // The first two items must end with a comma and the last must not: 0,4K,4K
                  // passes, 0,4K fails at the second item.
                  for (int i = 0; i < 3; ++i) {
                      size_t comma = v.find(',', start);
                      if ((i < 2) != (comma != std::string::npos))
                          usage_error("--alias", "'" + v + "' is not " + expected);
                      std::string item = v.substr(start, i < 2 ? comma - start : std::string::npos);
                      n[i] = size_value("--alias", item, INT64_MAX, expected);
                      if (n[i] % 512 != 0) usage_error("--alias", "'" + v + "' is not " + expected);
                      start = comma + 1;
                  }
                  if (n[2] == 0) usage_error("--alias", "'" + v + "' is not " + expected);
                  // Partial overlaps and ranges beyond userdata are left to block_check, which
                  // knows the size.
                  if (n[0] == n[1])
                      usage_error("--alias", "'" + v + "': FROM and TO are the same range");
                  part.alias = FakePart::Alias{n[0], n[1], n[2]};
              })
        ->group(group);
}

// One line: the fake part's sentence, then each request in order, e.g. BLKDISCARD userdata
// 0x0+0x100000 done.
std::string block_finish(const BlockConfig&) {
    std::string line = block_part_text(state().cfg.part);
    std::string erases;
    char item[128];
    for (const BlockRequest& r : requests) {
        if (r.request == BLKDISCARDZEROES) {
            if (r.result == 0)
                snprintf(item, sizeof(item), "BLKDISCARDZEROES %llu",
                         static_cast<unsigned long long>(r.length));
            else
                snprintf(item, sizeof(item), "BLKDISCARDZEROES failed (%s)", strerror(r.err));
        } else {
            // Any descriptor other than userdata is labelled proinfo; a failed request adds its
            // strerror text in parentheses.
            snprintf(item, sizeof(item), "%s %s 0x%llx+0x%llx %s%s%s%s",
                     block_request_name(r.request), r.userdata ? "userdata" : "proinfo",
                     static_cast<unsigned long long>(r.start),
                     static_cast<unsigned long long>(r.length), r.result == 0 ? "done" : "failed",
                     r.result == 0 ? "" : " (", r.result == 0 ? "" : strerror(r.err),
                     r.result == 0 ? "" : ")");
        }
        erases += erases.empty() ? "Erase requests: " : ", ";
        erases += item;
    }
    // Empty when there is neither a fake part nor a request.
    if (!erases.empty()) line += (line.empty() ? "" : " ") + erases + ".";
    return line;
}

}  // namespace sim
