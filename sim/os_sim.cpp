// Simulated binding of the OS seam: real files in the sandbox, device models for
// the ioctls a workstation has no kernel for, and faults injected on request.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cache.h"
#include "fault_report.h"
#include "os.h"
#include "phone.h"
#include "state.h"

namespace sim {

const char* node_name(Node node) {
    switch (node) {
        case Node::any:
            return "any";
        case Node::other:
            return "other";
        case Node::proinfo:
            return "proinfo";
        case Node::userdata:
            return "userdata";
        case Node::mounts:
            return "mounts";
        case Node::kestfs:
            return "kestfs";
        case Node::pmic:
            return "pmic";
        case Node::fb:
            return "fb";
        case Node::mmc:
            return "mmc";
        case Node::cid:
            return "cid";
    }
    return "?";
}

std::optional<Node> node_from_name(std::string_view name) {
    for (Node n : {Node::any, Node::other, Node::proinfo, Node::userdata, Node::mounts,
                   Node::kestfs, Node::pmic, Node::fb, Node::mmc, Node::cid}) {
        if (name == node_name(n)) return n;
    }
    if (name == "log") return Node::kestfs;
    return std::nullopt;
}

const char* op_name(Op op) {
    switch (op) {
        case Op::open:
            return "open";
        case Op::close:
            return "close";
        case Op::read:
            return "read";
        case Op::write:
            return "write";
        case Op::seek:
            return "seek";
        case Op::fsync:
            return "fsync";
        case Op::fadvise:
            return "fadvise";
        case Op::ioctl:
            return "ioctl";
        case Op::mmap:
            return "mmap";
        case Op::access:
            return "access";
        case Op::fchmod:
            return "fchmod";
        case Op::sync:
            return "sync";
        case Op::fopen:
            return "fopen";
        case Op::fdopen:
            return "fdopen";
        case Op::clock:
            return "clock";
    }
    return "?";
}

std::optional<Op> op_from_name(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(Op::clock); ++i) {
        Op op = static_cast<Op>(i);
        if (name == op_name(op)) return op;
    }
    return std::nullopt;
}

namespace {

Node node_of(int fd) {
    auto it = state().fds.find(fd);
    return it == state().fds.end() ? Node::other : it->second.node;
}

// What a matched fault asks for, if any.
struct Hit {
    Fault* fault = nullptr;
    explicit operator bool() const { return fault != nullptr; }
};

// Counts the call and finds the fault (or the numbered call failure) that applies.
// lo/hi: the byte range the call covers (hi exclusive), or -1 when it has none.
// arg: an ioctl's argument, to tell which MMC command a fault fails.
Hit match(Op op, Node node, int64_t lo, int64_t hi, unsigned long request = 0,
          const void* arg = nullptr) {
    State& s = state();
    ++s.ncalls;
    if (s.ncalls == 1) cache_reset();
    // A power cut or a watchdog kill: nothing after this point runs, no handler, no exit().
    if (s.cfg.kill_call != 0 && s.ncalls == s.cfg.kill_call) raise(SIGKILL);
    // A power cut also loses what was never synced.
    if (s.cfg.cut_call != 0 && s.ncalls == s.cfg.cut_call) {
        cache_cut(s.cfg.cut_seed);
        raise(SIGKILL);
    }
    // A fault that acts notes whether the program looks at this call's result.
    auto acted = [&](Fault& f) {
        ++f.applied;
        if (const IgnoredCall* ignored = ignored_call(op, node, request, arg)) {
            ++f.ignored;
            f.ignored_what = ignored->what;
        }
    };
    if (s.cfg.fail_call != 0 && s.ncalls == s.cfg.fail_call) {
        s.numbered = Fault{};
        s.numbered.op = op;
        acted(s.numbered);
        return Hit{&s.numbered};
    }
    // Every fault counts every call it matches, even one that another fault takes.
    Hit hit;
    for (Fault& f : s.cfg.faults) {
        if (f.op != op) continue;
        if (f.node != Node::any && f.node != node) continue;
        if (f.request != 0 && f.request != request) continue;
        if (f.offset >= 0) {
            if (lo < 0) continue;
            if (op == Op::seek ? f.offset != lo : (f.offset < lo || f.offset >= hi)) continue;
        }
        ++f.seen;
        if (f.nth != 0 && f.seen != f.nth) continue;
        if (!hit) hit.fault = &f;
    }
    if (hit) acted(*hit.fault);
    return hit;
}

long long record(Op op, Node node, long long arg, long long result) {
    state().calls.push_back(Call{op, node, arg, result});
    return result;
}

long long fail(Op op, Node node, long long arg, const Hit& hit) {
    errno = hit.fault->err;
    return record(op, node, arg, -1);
}

int64_t position(int fd) {
    return static_cast<int64_t>(::lseek64(fd, 0, SEEK_CUR));
}

// The partitions: block devices of a fixed size on the phone, image files here.
bool is_block(Node node) {
    return node == Node::userdata || node == Node::proinfo;
}

// O_DIRECT on a block device: the buffer, the length and the position must be whole sectors.
bool direct_misaligned(int fd, Node node, const void* buf, size_t count, int64_t pos) {
    auto it = state().fds.find(fd);
    if (!is_block(node) || it == state().fds.end() || (it->second.flags & O_DIRECT) == 0) {
        return false;
    }
    return ((reinterpret_cast<uintptr_t>(buf) | count | static_cast<uint64_t>(pos)) & 511) != 0;
}

// Files of procfs on the phone: no fsync, no mapping.
bool is_proc(Node node) {
    return node == Node::mounts || node == Node::cid;
}

}  // namespace

}  // namespace sim

namespace os {

using sim::Hit;
using sim::Node;
using sim::Op;

int open(const char* path, int flags, mode_t mode) {
    Node node = sim::classify(path);
    if (Hit hit = sim::match(Op::open, node, -1, -1)) return sim::fail(Op::open, node, flags, hit);
    if (node == Node::kestfs && sim::state().cfg.mounts == sim::Mounts::readonly &&
        ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0)) {
        errno = EROFS;
        return static_cast<int>(sim::record(Op::open, node, flags, -1));
    }
    // An exclusive open of a partition that is mounted or claimed already: the kernel's EBUSY.
    if (node == Node::userdata && (flags & O_EXCL) != 0 && (flags & O_CREAT) == 0 &&
        sim::userdata_busy()) {
        errno = EBUSY;
        return static_cast<int>(sim::record(Op::open, node, flags, -1));
    }
    int host_flags = sim::is_block(node) ? sim::block_open_flags(flags) : flags;
    int fd = ::open(sim::host_path(path).c_str(), host_flags, mode);
    if (fd >= 0) sim::state().fds[fd] = sim::FdInfo{node, flags, -1, -1};
    if (fd >= 0) sim::cache_opened(fd, node, sim::host_path(path), flags);
    return static_cast<int>(sim::record(Op::open, node, flags, fd));
}

int close(int fd) {
    Node node = sim::node_of(fd);
    sim::state().fds.erase(fd);
    if (Hit hit = sim::match(Op::close, node, -1, -1)) {
        ::close(fd);  // a failed close still releases the descriptor
        return static_cast<int>(sim::fail(Op::close, node, fd, hit));
    }
    return static_cast<int>(sim::record(Op::close, node, fd, ::close(fd)));
}

ssize_t read(int fd, void* buf, size_t count) {
    Node node = sim::node_of(fd);
    int64_t pos = sim::position(fd);
    int64_t end = pos + static_cast<int64_t>(count);
    Hit hit = sim::match(Op::read, node, pos, end);
    if (hit && hit.fault->effect == sim::Effect::fail) {
        return sim::fail(Op::read, node, static_cast<long long>(count), hit);
    }
    size_t want = hit && hit.fault->effect == sim::Effect::short_io ? count / 2 : count;
    if (sim::direct_misaligned(fd, node, buf, count, pos)) {
        errno = EINVAL;
        return sim::record(Op::read, node, static_cast<long long>(count), -1);
    }
    ssize_t n = sim::is_block(node) ? sim::block_read(fd, buf, want) : ::read(fd, buf, want);
    if (hit && hit.fault->effect == sim::Effect::corrupt && n > 0) {
        int64_t at = hit.fault->offset < 0 ? pos : hit.fault->offset;
        if (at >= pos && at < pos + n) {
            auto* b = static_cast<unsigned char*>(buf) + (at - pos);
            *b = hit.fault->value >= 0 ? static_cast<unsigned char>(hit.fault->value)
                                       : static_cast<unsigned char>(~*b);
        }
    }
    return sim::record(Op::read, node, static_cast<long long>(count), n);
}

ssize_t write(int fd, const void* buf, size_t count) {
    Node node = sim::node_of(fd);
    int64_t pos = sim::position(fd);
    int64_t end = pos + static_cast<int64_t>(count);
    Hit hit = sim::match(Op::write, node, pos, end);
    if (hit && hit.fault->effect != sim::Effect::short_io) {
        return sim::fail(Op::write, node, static_cast<long long>(count), hit);
    }
    size_t want = hit ? count / 2 : count;
    ssize_t n;
    if (node == Node::pmic && (sim::state().fds[fd].flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        n = -1;
    } else if (sim::direct_misaligned(fd, node, buf, count, pos) ||
               (node == Node::mounts && fcntl(fd, F_GETFL) >= 0 &&
                (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY)) {
        // procfs's mount table takes no write: the kernel has no write for it.
        errno = EINVAL;
        n = -1;
    } else if (node == Node::pmic) {
        // A sysfs attribute takes each write whole; keep them apart, exactly as written.
        std::string rec = sim::host_path("/sys/devices/platform/mt-pmic/pmic_access") + ".writes";
        int rfd = ::open(rec.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        uint32_t len = static_cast<uint32_t>(want);
        n = -1;
        if (rfd >= 0 && ::write(rfd, &len, 4) == 4 && ::write(rfd, buf, want) == (ssize_t)want) {
            n = static_cast<ssize_t>(want);
        }
        if (rfd >= 0) ::close(rfd);
    } else {
        if (sim::is_block(node)) {
            n = sim::block_write(fd, buf, want);
        } else {
            sim::cache_before_write(fd, pos, want);
            n = ::write(fd, buf, want);
        }
    }
    if (n > 0) {
        auto& info = sim::state().fds[fd];
        info.last_write_lo = pos;
        info.last_write_hi = pos + n;
    }
    return sim::record(Op::write, node, static_cast<long long>(count), n);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    Node node = sim::node_of(fd);
    int64_t target = whence == SEEK_SET ? offset : -1;
    if (Hit hit = sim::match(Op::seek, node, target, target)) {
        return sim::fail(Op::seek, node, offset, hit);
    }
    return sim::record(
        Op::seek, node, offset,
        sim::is_block(node) ? sim::block_seek(fd, offset, whence) : ::lseek64(fd, offset, whence));
}

int fsync(int fd) {
    Node node = sim::node_of(fd);
    auto it = sim::state().fds.find(fd);
    int64_t lo = it == sim::state().fds.end() ? -1 : it->second.last_write_lo;
    int64_t hi = it == sim::state().fds.end() ? -1 : it->second.last_write_hi;
    if (Hit hit = sim::match(Op::fsync, node, lo, hi)) return sim::fail(Op::fsync, node, fd, hit);
    // The sandbox files need no durability; a real flush per chunk would only cost time.
    int r = fcntl(fd, F_GETFD) < 0 ? -1 : 0;
    if (r == 0 && sim::is_proc(node)) {
        errno = EINVAL;
        r = -1;
    }
    if (r == 0) sim::cache_synced(fd);
    return static_cast<int>(sim::record(Op::fsync, node, fd, r));
}

int posix_fadvise(int fd, off64_t offset, off64_t len, int advice) {
    Node node = sim::node_of(fd);
    if (Hit hit = sim::match(Op::fadvise, node, -1, -1)) {
        sim::record(Op::fadvise, node, advice, -1);
        return hit.fault->err;  // posix_fadvise returns the error number
    }
    return static_cast<int>(
        sim::record(Op::fadvise, node, advice, ::posix_fadvise64(fd, offset, len, advice)));
}

int ioctl(int fd, unsigned long request, void* arg) {
    Node node = sim::node_of(fd);
    if (Hit hit = sim::match(Op::ioctl, node, -1, -1, request, arg)) {
        return static_cast<int>(sim::fail(Op::ioctl, node, static_cast<long long>(request), hit));
    }
    // A descriptor that is not open is refused before any driver sees the request.
    if (fcntl(fd, F_GETFD) < 0) {
        return static_cast<int>(sim::record(Op::ioctl, node, static_cast<long long>(request), -1));
    }
    int r;
    switch (node) {
        case Node::userdata:
        case Node::proinfo:
            r = sim::block_ioctl(fd, request, arg);
            if (r == 0 &&
                (request == BLKDISCARD || request == BLKSECDISCARD || request == BLKZEROOUT)) {
                // The erase reached the cells behind its range.
                const auto* range = static_cast<const uint64_t*>(arg);
                sim::block_cells(fd, range[0], range[1],
                                 [fd, request](uint64_t cell, uint64_t len) {
                                     uint64_t cells[2] = {cell, len};
                                     sim::cache_ioctl(fd, request, cells);
                                 });
            }
            break;
        case Node::fb:
            r = sim::fb_ioctl(fd, request, arg);
            break;
        case Node::mmc:
            r = sim::mmc_ioctl(fd, request, arg);
            break;
        default:
            errno = ENOTTY;
            r = -1;
    }
    return static_cast<int>(sim::record(Op::ioctl, node, static_cast<long long>(request), r));
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    Node node = sim::node_of(fd);
    if (Hit hit = sim::match(Op::mmap, node, -1, -1)) {
        sim::fail(Op::mmap, node, static_cast<long long>(length), hit);
        return MAP_FAILED;
    }
    void* p = ::mmap(addr, length, prot, flags, fd, offset);
    if (p != MAP_FAILED && sim::is_proc(node)) {
        // Past the checks of the descriptor and the protection, procfs has no mapping.
        ::munmap(p, length);
        p = MAP_FAILED;
        errno = ENODEV;
    }
    sim::record(Op::mmap, node, static_cast<long long>(length), p == MAP_FAILED ? -1 : 0);
    return p;
}

int access(const char* path, int mode) {
    Node node = sim::classify(path);
    if (Hit hit = sim::match(Op::access, node, -1, -1)) {
        return static_cast<int>(sim::fail(Op::access, node, mode, hit));
    }
    return static_cast<int>(
        sim::record(Op::access, node, mode, ::access(sim::host_path(path).c_str(), mode)));
}

int fchmod(int fd, mode_t mode) {
    Node node = sim::node_of(fd);
    if (Hit hit = sim::match(Op::fchmod, node, -1, -1)) {
        return static_cast<int>(sim::fail(Op::fchmod, node, mode, hit));
    }
    int r;
    if (node == Node::mounts && fcntl(fd, F_GETFD) == 0) {
        // /proc/mounts links to /proc/self/mounts, whose mode cannot change.
        errno = EPERM;
        r = -1;
    } else {
        r = ::fchmod(fd, mode);
    }
    return static_cast<int>(sim::record(Op::fchmod, node, mode, r));
}

void sync() {
    sim::match(Op::sync, Node::any, -1, -1);  // nothing to fail: sync() has no result
    sim::cache_synced_all();
    sim::record(Op::sync, Node::any, 0, 0);
}

FILE* fopen(const char* path, const char* mode) {
    Node node = sim::classify(path);
    if (Hit hit = sim::match(Op::fopen, node, -1, -1)) {
        sim::fail(Op::fopen, node, 0, hit);
        return nullptr;
    }
    FILE* fp = ::fopen(sim::host_path(path).c_str(), mode);
    sim::record(Op::fopen, node, 0, fp == nullptr ? -1 : 0);
    return fp;
}

FILE* fdopen(int fd, const char* mode) {
    Node node = sim::node_of(fd);
    if (Hit hit = sim::match(Op::fdopen, node, -1, -1)) {
        sim::fail(Op::fdopen, node, fd, hit);
        return nullptr;
    }
    FILE* fp = ::fdopen(fd, mode);
    sim::record(Op::fdopen, node, fd, fp == nullptr ? -1 : 0);
    return fp;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    if (Hit hit = sim::match(Op::clock, Node::any, -1, -1)) {
        return static_cast<int>(sim::fail(Op::clock, Node::any, clock, hit));
    }
    return static_cast<int>(sim::record(Op::clock, Node::any, clock, ::clock_gettime(clock, ts)));
}

int watch_clock(struct timespec* ts) {
    return ::clock_gettime(CLOCK_MONOTONIC, ts);  // not a numbered call: see os.h
}

}  // namespace os
