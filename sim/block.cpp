#include "block.h"

#include <sys/types.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/mmc/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "state.h"

namespace sim {

namespace {

std::vector<BlockRequest> requests;

int fail_with(int err) {
    errno = err;
    return -1;
}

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
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                    static_cast<off_t>(length)) == 0) {
        return true;
    }
    return errno == EOPNOTSUPP && write_zeroes(fd, start, length);
}

// The checks the kernel makes before an erase of `range` reaches the device. A
// device without discard refuses BLKDISCARD before it looks at the range.
int check_erase(int fd, unsigned long request, const uint64_t* range, uint64_t size) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return EBADF;
    if (request == BLKDISCARD && !state().cfg.block.discard) return EOPNOTSUPP;
    // Since 5.19 secure erase has its own path, which checks support first too.
    if (request == BLKSECDISCARD && !state().cfg.block.secure_discard) return EOPNOTSUPP;
    if (range == nullptr) return EFAULT;
    uint64_t start = range[0], length = range[1];
    if ((start | length) & 511) return EINVAL;
    if (length == 0 || start + length < start || start + length > size) return EINVAL;
    return 0;
}

int erase(int fd, unsigned long request, const uint64_t* range) {
    const BlockConfig& cfg = state().cfg.block;
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    int err = check_erase(fd, request, range, static_cast<uint64_t>(st.st_size));
    if (err != 0) return fail_with(err);
    switch (request) {
        case BLKSECDISCARD:
            if (!cfg.secure_discard) return fail_with(EOPNOTSUPP);
            return punch_hole(fd, range[0], range[1]) ? 0 : fail_with(EIO);
        case BLKDISCARD:
            return punch_hole(fd, range[0], range[1]) ? 0 : fail_with(EIO);
        default:  // BLKZEROOUT
            if (!cfg.zeroout) return fail_with(EIO);
            return write_zeroes(fd, range[0], range[1]) ? 0 : fail_with(EIO);
    }
}

bool is_userdata(int fd) {
    auto it = state().fds.find(fd);
    return it != state().fds.end() && it->second.node == Node::userdata;
}

}  // namespace

int block_open_flags(int flags) {
    // O_DIRECT's alignment is checked by the seam; the image itself needs no direct I/O.
    return flags & ~(O_TRUNC | O_APPEND | O_DIRECT);
}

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
    if (pos >= st.st_size) return fail_with(ENOSPC);
    uint64_t room = static_cast<uint64_t>(st.st_size - pos);
    return ::write(fd, buf, count < room ? count : static_cast<size_t>(room));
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
            if (request == BLKGETSIZE) *static_cast<unsigned long*>(arg) = size >> 9;
            if (request == BLKSSZGET) *static_cast<int*>(arg) = 512;
            if (request == BLKROGET) *static_cast<int*>(arg) = 0;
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
            requests.push_back(BlockRequest{request, is_userdata(fd), 0, value, fails ? -1 : 0,
                                            fails ? ENOTTY : 0});
            return fails ? fail_with(ENOTTY) : 0;
        }
        case BLKSECDISCARD:
        case BLKDISCARD:
        case BLKZEROOUT: {
            const auto* range = static_cast<const uint64_t*>(arg);
            int r = erase(fd, request, range);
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

void block_options(CLI::App& app, BlockConfig& config) {
    const char* group = "The userdata block device (what the wipe after a failed run meets)";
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
}

std::string block_finish(const BlockConfig&) {
    std::string line;
    char item[128];
    for (const BlockRequest& r : requests) {
        if (r.request == BLKDISCARDZEROES) {
            if (r.result == 0)
                snprintf(item, sizeof(item), "BLKDISCARDZEROES %llu",
                         static_cast<unsigned long long>(r.length));
            else
                snprintf(item, sizeof(item), "BLKDISCARDZEROES failed (%s)", strerror(r.err));
        } else {
            snprintf(item, sizeof(item), "%s %s 0x%llx+0x%llx %s%s%s%s",
                     block_request_name(r.request), r.userdata ? "userdata" : "proinfo",
                     static_cast<unsigned long long>(r.start),
                     static_cast<unsigned long long>(r.length), r.result == 0 ? "done" : "failed",
                     r.result == 0 ? "" : " (", r.result == 0 ? "" : strerror(r.err),
                     r.result == 0 ? "" : ")");
        }
        line += line.empty() ? "Erase requests: " : ", ";
        line += item;
    }
    if (!line.empty()) line += ".";
    return line;
}

}  // namespace sim
