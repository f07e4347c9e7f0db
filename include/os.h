// The only door from device code to the kernel and to device-facing libc calls.
// Two bindings exist: src/os (forwards to libc, used on the phone and the kernel
// tests) and sim/ (a simulated phone in a sandbox directory). Device code never
// knows which one it is linked with.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

namespace os {

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
off64_t lseek64(int fd, off64_t offset, int whence);
int fsync(int fd);
int posix_fadvise(int fd, off64_t offset, off64_t len, int advice);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int access(const char* path, int mode);
int fchmod(int fd, mode_t mode);
void sync();
FILE* fopen(const char* path, const char* mode);
FILE* fdopen(int fd, const char* mode);
int clock_gettime(clockid_t clock, struct timespec* ts);
// The monotonic clock for what only a watcher sees (the speed on a terminal line): a simulated
// phone neither numbers nor fails it, so call numbers stay the same whatever standard error is.
int watch_clock(struct timespec* ts);

}  // namespace os
