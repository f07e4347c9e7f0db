// Device binding of the OS seam: each call is the libc call of the same name.
#include "os.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

// The mode is always passed; without O_CREAT the kernel ignores it.
int open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int close(int fd) {
    return ::close(fd);
}
ssize_t read(int fd, void* buf, size_t count) {
    return ::read(fd, buf, count);
}
ssize_t write(int fd, const void* buf, size_t count) {
    return ::write(fd, buf, count);
}
// Offsets are 64-bit, so positions past 2 GiB on a large partition still fit.
off64_t lseek64(int fd, off64_t offset, int whence) {
    return ::lseek64(fd, offset, whence);
}
int fsync(int fd) {
    return ::fsync(fd);
}
// This returns an error number directly instead of -1 with errno set.
int posix_fadvise(int fd, off64_t offset, off64_t len, int advice) {
    return ::posix_fadvise64(fd, offset, len, advice);
}
int ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
// A failure gives MAP_FAILED, not a null pointer.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int access(const char* path, int mode) {
    return ::access(path, mode);
}
int fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
// sync reports nothing, so a caller cannot learn whether the flush succeeded.
void sync() {
    ::sync();
}
FILE* fopen(const char* path, const char* mode) {
    return ::fopen(path, mode);
}
FILE* fdopen(int fd, const char* mode) {
    return ::fdopen(fd, mode);
}
int clock_gettime(clockid_t clock, struct timespec* ts) {
    return ::clock_gettime(clock, ts);
}
// Always reads CLOCK_MONOTONIC, so a change to the wall clock does not move this clock.
int watch_clock(struct timespec* ts) {
    return ::clock_gettime(CLOCK_MONOTONIC, ts);
}

}  // namespace os
