// The OS seam bound to an in-memory phone for the fuzz targets.
#include "fuzz_phone.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "os.h"

namespace fuzz {
namespace {

// put stops every write at this size: a write that starts at or beyond it fails with ENOSPC, and
// one that would cross it is cut short.
constexpr size_t MAX_FILE = 1u << 20;  // a file the program writes stops growing here
// reset restores this limit, so a set_max_mapping call lasts for one input only.
constexpr size_t DEFAULT_MAX_MAPPING = 64u << 20;

// The descriptor names its file by path, so each read and write looks the bytes up afresh and sees
// what other descriptors wrote; flags from open later decide the O_APPEND and O_DIRECTORY
// handling.
struct Descriptor {
    std::string path;
    size_t pos = 0;
    int flags = 0;
};

// reset clears everything here except next_fd and clock_us, so descriptor numbers and the clock
// keep rising from one input to the next.
struct Phone {
    std::map<std::string, std::string> files;
    std::map<int, Descriptor> fds;
    int next_fd = 100;
    std::vector<void*> mappings;
    // A deque keeps the earlier strings in place as new ones are added, so the buffers that
    // earlier fmemopen streams read stay where they are.
    std::deque<std::string> stream_bytes;  // what fmemopen streams read from
    IoctlHandler ioctl = nullptr;
    FuzzedDataProvider* fate = nullptr;
    size_t max_mapping = DEFAULT_MAX_MAPPING;
    long clock_us = 0;
};

// Never destroyed: what the last input left (a mapping, a stream) stays reachable
// through it when the leak check runs at exit.
Phone& phone() {
    static Phone* p = new Phone;
    return *p;
}

// True when the input says this call fails; sets errno for it.
bool fails(int err = EIO) {
    FuzzedDataProvider* f = phone().fate;
    // Each call that asks takes one bit of input, so the order of the program's seam calls decides
    // which bit governs which call.
    if (f == nullptr || f->remaining_bytes() == 0 || !f->ConsumeBool()) return false;
    errno = err;
    return true;
}

Descriptor* descriptor(int fd) {
    auto it = phone().fds.find(fd);
    if (it == phone().fds.end()) {
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

// Writes at pos into the file, growing it up to MAX_FILE; returns bytes written.
ssize_t put(const std::string& path, size_t pos, const void* buf, size_t count) {
    // operator[] creates the file when it is absent, so a write to a path that reset removed
    // brings it back.
    std::string& bytes = phone().files[path];
    if (pos >= MAX_FILE) {
        errno = ENOSPC;
        return -1;
    }
    // With pos 1048570 and count 100, n is 1048576 - 1048570 = 6: a short write of 6 bytes.
    size_t n = count < MAX_FILE - pos ? count : MAX_FILE - pos;
    // A write that starts past the end pads the gap with NUL bytes, as after a seek beyond the
    // end.
    if (bytes.size() < pos + n) bytes.resize(pos + n, '\0');
    memcpy(bytes.data() + pos, buf, n);
    return static_cast<ssize_t>(n);
}

// A write-only stream onto a file of the phone (the log file). Its cookie is the
// path, kept for the life of the process: a stream may outlive a reset.
ssize_t cookie_write(void* cookie, const char* buf, size_t size) {
    const std::string& path = *static_cast<const std::string*>(cookie);
    // Every write lands at the file's current end, whatever other descriptors wrote in between.
    return put(path, phone().files[path].size(), buf, size);
}

FILE* stream_onto(const std::string& path) {
    // Each distinct path is stored once, and deque elements keep their addresses as more are
    // added, so the cookie pointer stays valid after a reset.
    static auto* paths = new std::deque<std::string>;  // never destroyed, like phone()
    auto it = std::find(paths->begin(), paths->end(), path);
    std::string& kept = it != paths->end() ? *it : paths->emplace_back(path);
    // Only a write function is given, so the stream can only be written.
    cookie_io_functions_t io = {nullptr, cookie_write, nullptr, nullptr};
    return fopencookie(&kept, "a", io);
}

}  // namespace

// next_fd and clock_us survive. Pointers the program still holds into freed mappings are not
// cleared here.
void reset() {
    Phone& p = phone();
    p.files.clear();
    p.fds.clear();
    for (void* m : p.mappings) free(m);
    p.mappings.clear();
    p.stream_bytes.clear();
    p.ioctl = nullptr;
    p.fate = nullptr;
    p.max_mapping = DEFAULT_MAX_MAPPING;
}

void set_file(const std::string& path, std::string_view bytes) {
    phone().files[path] = std::string(bytes);
}

// An absent path yields one shared empty string. A present path yields a reference into the map,
// which stays valid until reset clears the map.
const std::string& file(const std::string& path) {
    static const std::string none;
    auto it = phone().files.find(path);
    return it == phone().files.end() ? none : it->second;
}

// An absent path stays absent; only an existing file is emptied.
void clear_file(const std::string& path) {
    auto it = phone().files.find(path);
    if (it != phone().files.end()) it->second.clear();
}

void set_ioctl(IoctlHandler handler) {
    phone().ioctl = handler;
}
void set_fate(FuzzedDataProvider* fate) {
    phone().fate = fate;
}
void set_max_mapping(size_t bytes) {
    phone().max_mapping = bytes;
}
// Directory descriptors count here too.
size_t open_descriptors() {
    return phone().fds.size();
}

void silence_stdout() {
    // stdout is flushed before fd 1 is swapped for /dev/null, so text already buffered goes to the
    // old output. If /dev/null cannot be opened, stdout is left as it was.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        fflush(stdout);
        dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

}  // namespace fuzz

namespace os {

using fuzz::phone;

int open(const char* path, int flags, mode_t) {
    // The fate bit is drawn before the lookup, so even an existing file can fail to open.
    if (fuzz::fails()) return -1;
    auto& files = phone().files;
    if ((flags & O_DIRECTORY) != 0) {
        // A directory exists while a file lies under it; it is opened only to be synced.
        std::string prefix = std::string(path) + "/";
        // lower_bound on "path/" finds the first key at or after the prefix. With path "/kestfs"
        // and a file "/kestfs/log.txt" the key matches. A file "/kestfsx" alone sorts after the
        // prefix and fails the compare.
        auto under = files.lower_bound(prefix);
        if (under == files.end() || under->first.compare(0, prefix.size(), prefix) != 0) {
            errno = ENOENT;
            return -1;
        }
        int fd = phone().next_fd++;
        phone().fds[fd] = fuzz::Descriptor{path, 0, flags};
        return fd;
    }
    auto it = files.find(path);
    if (it == files.end()) {
        if ((flags & O_CREAT) == 0) {
            errno = ENOENT;
            return -1;
        }
        it = files.emplace(path, std::string()).first;
    }
    // O_TRUNC empties the file whether it already existed or was just created.
    if ((flags & O_TRUNC) != 0) it->second.clear();
    int fd = phone().next_fd++;
    phone().fds[fd] = fuzz::Descriptor{path, 0, flags};
    return fd;
}

int close(int fd) {
    // The descriptor is erased before the fate bit is drawn, so a close that reports failure still
    // lowers open_descriptors.
    if (phone().fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return fuzz::fails() ? -1 : 0;
}

ssize_t read(int fd, void* buf, size_t count) {
    fuzz::Descriptor* d = fuzz::descriptor(fd);
    if (d == nullptr || fuzz::fails()) return -1;
    if ((d->flags & O_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    const std::string& bytes = phone().files[d->path];
    // A position at or past the end reads as end of file (0), including after a seek beyond the
    // end.
    if (d->pos >= bytes.size()) return 0;
    size_t n = count < bytes.size() - d->pos ? count : bytes.size() - d->pos;
    memcpy(buf, bytes.data() + d->pos, n);
    d->pos += n;
    return static_cast<ssize_t>(n);
}

ssize_t write(int fd, const void* buf, size_t count) {
    fuzz::Descriptor* d = fuzz::descriptor(fd);
    if (d == nullptr || fuzz::fails()) return -1;
    if ((d->flags & O_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    // With O_APPEND, pos moves to the file's end before every write, whatever lseek64 set.
    if ((d->flags & O_APPEND) != 0) d->pos = phone().files[d->path].size();
    ssize_t n = fuzz::put(d->path, d->pos, buf, count);
    // A short write advances pos by what was written; a failed put (-1) leaves pos unchanged.
    if (n > 0) d->pos += static_cast<size_t>(n);
    return n;
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    fuzz::Descriptor* d = fuzz::descriptor(fd);
    if (d == nullptr || fuzz::fails(EINVAL)) return -1;
    // Any whence other than SEEK_SET or SEEK_CUR is measured from the end.
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(d->pos)
                                        : static_cast<off64_t>(phone().files[d->path].size());
    // Only a negative result is refused: SEEK_SET with offset -5 gives EINVAL. Seeking past the
    // end is allowed.
    if (offset < 0 && base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    d->pos = static_cast<size_t>(base + offset);
    return static_cast<off64_t>(d->pos);
}

int fsync(int fd) {
    if (fuzz::descriptor(fd) == nullptr || fuzz::fails()) return -1;
    return 0;
}

int posix_fadvise(int fd, off64_t, off64_t, int) {
    // Returns the error number instead of setting errno, and draws no fate bit.
    return fuzz::descriptor(fd) == nullptr ? EBADF : 0;
}

int ioctl(int fd, unsigned long request, void* arg) {
    fuzz::Descriptor* d = fuzz::descriptor(fd);
    // The fate bit comes before the handler, so the handler's own input is read only when this
    // call passes.
    if (d == nullptr || fuzz::fails()) return -1;
    if (phone().ioctl == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    return phone().ioctl(d->path, request, arg);
}

void* mmap(void*, size_t length, int, int, int fd, off_t offset) {
    if (fuzz::descriptor(fd) == nullptr || fuzz::fails(ENOMEM)) return MAP_FAILED;
    if (length == 0 || offset != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (length > phone().max_mapping) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // The memory is calloc'd and starts zeroed. It is sized to exactly length and is not backed by
    // the file's bytes.
    void* mem = calloc(1, length);
    if (mem == nullptr) return MAP_FAILED;
    phone().mappings.push_back(mem);
    return mem;
}

int access(const char* path, int) {
    if (fuzz::fails(ENOENT)) return -1;
    // Only exact file paths exist here; the mode is ignored and a directory path is not found.
    if (phone().files.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int fchmod(int fd, mode_t) {
    if (fuzz::descriptor(fd) == nullptr || fuzz::fails(EPERM)) return -1;
    return 0;
}

void sync() {}

FILE* fopen(const char* path, const char* mode) {
    if (fuzz::fails()) return nullptr;
    auto it = phone().files.find(path);
    // Any mode not starting with 'r' gets an appending stream, even for a path with no file yet.
    if (mode[0] != 'r') return fuzz::stream_onto(path);
    if (it == phone().files.end()) {
        errno = ENOENT;
        return nullptr;
    }
    // An empty file reads as an immediate end of file through /dev/null.
    if (it->second.empty()) return ::fopen("/dev/null", "rb");
    // fmemopen reads in place: keep the bytes alive until the next reset.
    std::string& bytes = phone().stream_bytes.emplace_back(it->second);
    return fmemopen(bytes.data(), bytes.size(), "rb");
}

FILE* fdopen(int fd, const char* mode) {
    fuzz::Descriptor* d = fuzz::descriptor(fd);
    if (d == nullptr || fuzz::fails()) return nullptr;
    if (mode[0] == 'r') {
        errno = EINVAL;
        return nullptr;
    }
    // The stream holds only the path and has no close hook, so fclose leaves fd open.
    return fuzz::stream_onto(d->path);
}

int clock_gettime(clockid_t, struct timespec* ts) {
    if (fuzz::fails(EINVAL)) return -1;
    // Each successful call advances the clock 1 ms; a failed call does not. After 1500 calls
    // clock_us is 1500000, giving tv_sec 1 and tv_nsec 500000000.
    phone().clock_us += 1000;
    ts->tv_sec = phone().clock_us / 1000000;
    ts->tv_nsec = (phone().clock_us % 1000000) * 1000;
    return 0;
}

int watch_clock(struct timespec* ts) {
    // Reads the clock without advancing it, and never fails.
    ts->tv_sec = phone().clock_us / 1000000;
    ts->tv_nsec = (phone().clock_us % 1000000) * 1000;
    return 0;
}

}  // namespace os
