// How the OS seam answers calls that go wrong, or nearly: bad and closed
// descriptors, the wrong access mode, positions at and past the end, block
// requests where they do not belong. One table, run in order on a fresh phone
// through whichever binding of include/os.h the program is linked with: the
// kernel tier runs it on loop devices in a throwaway root and on the simulated
// phone, and compares them row by row; the unit tests hold the simulated phone
// to the kernel's answers.
//
// Each row gives the answer the kernel gave (Linux 6.18, loop devices, tmpfs,
// procfs); the simulation follows kernels from 5.19 on, and a row where older
// kernels answer otherwise says so. A row where the simulated phone answers
// otherwise on purpose, because a loop device is not the phone's eMMC, says so
// and gives the simulated answer.
//
// Every row belongs to a group that says what it compares: the simulation's own
// answers (its block devices, PMIC node and procfs files, its requests where they
// do not belong) with the kernel's, or calls that the simulation only passes to
// the host kernel (regular files, bad descriptors), where both sides are the same
// kernel.
#pragma once

#include <linux/fb.h>
#include <linux/fs.h>
#include <linux/mmc/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "os.h"

namespace seam_table {

inline constexpr const char* USERDATA = "/dev/block/platform/bootdevice/by-name/userdata";
inline constexpr const char* PROINFO = "/dev/block/by-name/proinfo";
inline constexpr const char* MOUNTS = "/proc/mounts";
inline constexpr const char* PMIC = "/sys/devices/platform/mt-pmic/pmic_access";
inline constexpr const char* FILE_PATH = "/kestfs/seam_probe.bin";  // a regular file
inline constexpr const char* MISSING = "/kestfs/missing/file";
// The sizes the throwaway root gives its loop devices.
inline constexpr int64_t USERDATA_SIZE = 0x310000;
inline constexpr int64_t PROINFO_SIZE = 4 << 20;
inline constexpr int64_t FILE_SIZE = 4096;

// Where the rows go.
class Sink {
public:
    virtual ~Sink() = default;
    // `answer`: what this binding said; `kernel`: what the kernel says.
    virtual void row(const std::string& name, const std::string& answer, const char* kernel) = 0;
    // A row the simulated phone answers otherwise on purpose (`sim`), and why.
    virtual void differs(const std::string& name, const std::string& answer, const char* kernel,
                         const char* sim, const char* why) = 0;
    // The rows from here on: `device` when they compare the simulation's own answers with the
    // kernel's, else calls the simulation passes to the host kernel.
    virtual void compares(bool device, const char* title) {
        (void)device;
        (void)title;
    }
};
inline constexpr bool DEVICE = true;
inline constexpr bool HOST = false;

inline std::string errno_text(int err) {
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : "errno " + std::to_string(err);
}

// The answers as the table writes them: "-1 EBADF" for a failure, else the value.
inline std::string ans(long long r) {
    return r < 0 ? "-1 " + errno_text(errno) : std::to_string(r);
}
inline std::string fd_ans(int fd) {
    return fd >= 0 ? "fd" : ans(fd);
}
// posix_fadvise returns the error number.
inline std::string advice_ans(int rc) {
    return rc == 0 ? "0" : errno_text(rc);
}
// `r` is the ioctl's result, `value` what it stored.
template <typename T>
std::string value_ans(int r, const T* value) {
    if (r != 0) return ans(r);
    char text[48];
    snprintf(text, sizeof(text), "0 value 0x%llx", static_cast<unsigned long long>(*value));
    return text;
}
inline std::string map_ans(void* p, size_t length) {
    if (p == MAP_FAILED) return "-1 " + errno_text(errno);
    munmap(p, length);
    return "mapped";
}
inline std::string file_ans(FILE* fp) {
    if (fp == nullptr) return "-1 " + errno_text(errno);
    fclose(fp);
    return "FILE";
}

inline void run(Sink& s) {
    static char buf[1024];
    uint64_t value = 0;
    unsigned int zeroes = 7;
    uint64_t range[2];
    mmc_ioc_cmd cmd{};
    fb_var_screeninfo var{};
    struct timespec ts {};
    auto request = [&](int fd, unsigned long req, uint64_t start, uint64_t length) {
        range[0] = start;
        range[1] = length;
        return os::ioctl(fd, req, range);
    };
    // The size BLKGETSIZE64 stores, or the failure.
    auto size_ans = [&](int fd) {
        value = 0;
        int r = os::ioctl(fd, BLKGETSIZE64, &value);
        return value_ans(r, &value);
    };
    auto str = [](long long v) { return std::to_string(v); };
    const std::string ud_size = str(USERDATA_SIZE);

    // Paths.
    s.compares(HOST, "paths");
    s.row("open: missing file", fd_ans(os::open(MISSING, O_RDONLY)), "-1 ENOENT");
    s.row("open: O_CREAT in a missing folder", fd_ans(os::open(MISSING, O_WRONLY | O_CREAT, 0644)),
          "-1 ENOENT");
    s.row("open: a folder for writing", fd_ans(os::open("/kestfs", O_WRONLY)), "-1 EISDIR");
    s.row("open: userdata with O_CREAT | O_EXCL",
          fd_ans(os::open(USERDATA, O_RDWR | O_CREAT | O_EXCL, 0644)), "-1 EEXIST");
    s.row("access: missing file", ans(os::access(MISSING, F_OK)), "-1 ENOENT");
    s.row("fopen: missing file", file_ans(os::fopen(MISSING, "rb")), "-1 ENOENT");
    s.row("clock_gettime: unknown clock", ans(os::clock_gettime(clockid_t{100}, &ts)), "-1 EINVAL");

    // The regular file, and a descriptor closed at once.
    s.compares(HOST, "a regular file and descriptors that are not open");
    int file = os::open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
    s.row("open: regular file, created", fd_ans(file), "fd");
    s.row("write: regular file, 1024 bytes", ans(os::write(file, buf, 1024)), "1024");
    int closed = os::open(FILE_PATH, O_RDWR);
    s.row("close: a fresh descriptor", ans(os::close(closed)), "0");
    for (int i = 1; i < FILE_SIZE / 1024; ++i) os::write(file, buf, 1024);

    // Every call that takes a descriptor, on -1 and on one just closed (nothing
    // has been opened since, so its number is still free).
    for (int fd : {-1, closed}) {
        std::string p = fd < 0 ? "descriptor -1: " : "closed descriptor: ";
        s.row(p + "read", ans(os::read(fd, buf, 1)), "-1 EBADF");
        s.row(p + "write", ans(os::write(fd, buf, 1)), "-1 EBADF");
        s.row(p + "lseek64", ans(os::lseek64(fd, 0, SEEK_SET)), "-1 EBADF");
        s.row(p + "fsync", ans(os::fsync(fd)), "-1 EBADF");
        s.row(p + "posix_fadvise", advice_ans(os::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED)),
              "EBADF");
        s.row(p + "ioctl BLKGETSIZE64", ans(os::ioctl(fd, BLKGETSIZE64, &value)), "-1 EBADF");
        s.row(p + "ioctl BLKDISCARD", ans(request(fd, BLKDISCARD, 0, 512)), "-1 EBADF");
        s.row(p + "ioctl MMC_IOC_CMD", ans(os::ioctl(fd, MMC_IOC_CMD, &cmd)), "-1 EBADF");
        s.row(p + "ioctl FBIOGET_VSCREENINFO", ans(os::ioctl(fd, FBIOGET_VSCREENINFO, &var)),
              "-1 EBADF");
        s.row(p + "mmap",
              map_ans(os::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), 4096),
              "-1 EBADF");
        s.row(p + "fchmod", ans(os::fchmod(fd, 0644)), "-1 EBADF");
        s.row(p + "fdopen", file_ans(os::fdopen(fd, "r")), "-1 EBADF");
        s.row(p + "close", ans(os::close(fd)), "-1 EBADF");
    }

    s.compares(DEVICE, "opening the block devices and the PMIC node; the wrong access mode");
    int ud = os::open(USERDATA, O_RDWR);
    int ud_ro = os::open(USERDATA, O_RDONLY);
    int ud_wo = os::open(USERDATA, O_WRONLY);
    int file_ro = os::open(FILE_PATH, O_RDONLY);
    int mounts = os::open(MOUNTS, O_RDONLY);
    int pmic = os::open(PMIC, O_WRONLY);
    int pmic_ro = os::open(PMIC, O_RDONLY);
    int proinfo = os::open(PROINFO, O_RDWR);
    s.row("open: userdata O_RDWR", fd_ans(ud), "fd");
    s.row("open: userdata O_RDONLY", fd_ans(ud_ro), "fd");
    s.row("open: userdata O_WRONLY", fd_ans(ud_wo), "fd");
    s.row("open: regular file O_RDONLY", fd_ans(file_ro), "fd");
    s.row("open: /proc/mounts O_RDONLY", fd_ans(mounts), "fd");
    s.row("open: PMIC node O_WRONLY", fd_ans(pmic), "fd");
    s.row("open: PMIC node O_RDONLY", fd_ans(pmic_ro), "fd");
    s.row("open: proinfo O_RDWR", fd_ans(proinfo), "fd");
    // O_EXCL claims a block device: the plain opens above are no claim, a second claim is
    // refused, and the claim ends with its descriptor.
    int claim = os::open(USERDATA, O_RDONLY | O_EXCL);
    s.row("open: userdata O_RDONLY | O_EXCL, opened plainly elsewhere", fd_ans(claim), "fd");
    int second = os::open(USERDATA, O_RDWR | O_EXCL);
    s.row("open: userdata O_RDWR | O_EXCL while claimed", fd_ans(second), "-1 EBUSY");
    if (second >= 0) os::close(second);
    if (claim >= 0) os::close(claim);
    int reclaim = os::open(USERDATA, O_RDWR | O_EXCL);
    s.row("open: userdata O_RDWR | O_EXCL after the claim closed", fd_ans(reclaim), "fd");
    if (reclaim >= 0) os::close(reclaim);

    // The wrong access mode.
    s.row("write: userdata read-only", ans(os::write(ud_ro, buf, 512)), "-1 EBADF");
    s.row("write: regular file read-only", ans(os::write(file_ro, buf, 1)), "-1 EBADF");
    s.row("write: /proc/mounts read-only", ans(os::write(mounts, buf, 1)), "-1 EBADF");
    s.row("write: PMIC node read-only", ans(os::write(pmic_ro, "7", 1)), "-1 EBADF");
    s.row("write: PMIC node", ans(os::write(pmic, "7", 1)), "1");
    s.row("read: PMIC node write-only", ans(os::read(pmic, buf, 1)), "-1 EBADF");
    s.row("ioctl BLKGETSIZE64: userdata read-only", size_ans(ud_ro), "0 value 0x310000");
    s.row("ioctl BLKDISCARD: userdata read-only", ans(request(ud_ro, BLKDISCARD, 0, 4096)),
          "-1 EBADF");
    s.row("ioctl BLKZEROOUT: userdata read-only", ans(request(ud_ro, BLKZEROOUT, 0, 4096)),
          "-1 EBADF");
    s.row("ioctl BLKSECDISCARD: userdata read-only", ans(request(ud_ro, BLKSECDISCARD, 0, 4096)),
          "-1 EBADF");

    // Positions at and past the end. A block device has a fixed size: no seek
    // beyond it, no write at or past it, a write across it is cut short.
    s.row("lseek64 SEEK_SET: userdata, to its end", ans(os::lseek64(ud, USERDATA_SIZE, SEEK_SET)),
          ud_size.c_str());
    s.row("read: userdata at its end", ans(os::read(ud, buf, 512)), "0");
    s.row("lseek64 SEEK_SET: userdata, past its end",
          ans(os::lseek64(ud, USERDATA_SIZE + 512, SEEK_SET)), "-1 EINVAL");
    s.row("lseek64 SEEK_END +1: userdata", ans(os::lseek64(ud, 1, SEEK_END)), "-1 EINVAL");
    s.row("lseek64 SEEK_END -512: userdata", ans(os::lseek64(ud, -512, SEEK_END)),
          str(USERDATA_SIZE - 512).c_str());
    s.row("lseek64 SEEK_CUR +512: userdata, to its end", ans(os::lseek64(ud, 512, SEEK_CUR)),
          ud_size.c_str());
    s.row("lseek64 SEEK_SET: userdata, negative", ans(os::lseek64(ud, -512, SEEK_SET)),
          "-1 EINVAL");
    s.row("lseek64 SEEK_DATA 0: userdata", ans(os::lseek64(ud, 0, SEEK_DATA)), "-1 EINVAL");
    s.row("lseek64 SEEK_HOLE 0: userdata", ans(os::lseek64(ud, 0, SEEK_HOLE)), "-1 EINVAL");
    s.row("lseek64 whence 99: userdata", ans(os::lseek64(ud, 0, 99)), "-1 EINVAL");
    os::lseek64(ud, USERDATA_SIZE - 100, SEEK_SET);
    s.row("read: userdata across its end", ans(os::read(ud, buf, 512)), "100");
    os::lseek64(ud, USERDATA_SIZE - 100, SEEK_SET);
    s.row("write: userdata across its end", ans(os::write(ud, buf, 512)), "100");
    s.row("write: userdata at its end", ans(os::write(ud, buf, 512)), "-1 ENOSPC");
    s.row("write: userdata at its end, 0 bytes", ans(os::write(ud, buf, 0)), "0");
    s.row("ioctl BLKGETSIZE64: userdata after the writes at its end", size_ans(ud),
          "0 value 0x310000");
    os::lseek64(proinfo, PROINFO_SIZE - 10, SEEK_SET);
    s.row("read: proinfo across its end", ans(os::read(proinfo, buf, 512)), "10");
    s.row("lseek64 SEEK_SET: regular file, past its end",
          ans(os::lseek64(file, FILE_SIZE + 512, SEEK_SET)), str(FILE_SIZE + 512).c_str());
    s.row("read: regular file past its end", ans(os::read(file, buf, 512)), "0");
    s.row("lseek64 SEEK_DATA: regular file, past its end",
          ans(os::lseek64(file, FILE_SIZE + 512, SEEK_DATA)), "-1 ENXIO");
    os::lseek64(file, FILE_SIZE - 100, SEEK_SET);
    s.row("read: regular file across its end", ans(os::read(file, buf, 512)), "100");
    os::lseek64(file, FILE_SIZE - 100, SEEK_SET);
    s.row("write: regular file across its end", ans(os::write(file, buf, 512)), "512");
    s.row("lseek64 SEEK_END 0: regular file, grown", ans(os::lseek64(file, 0, SEEK_END)),
          str(FILE_SIZE + 412).c_str());
    int ud_append = os::open(USERDATA, O_WRONLY | O_APPEND);
    s.row("write: userdata opened O_APPEND", ans(os::write(ud_append, buf, 512)), "512");
    s.row("lseek64 SEEK_CUR 0: userdata after the O_APPEND write",
          ans(os::lseek64(ud_append, 0, SEEK_CUR)), "512");
    os::close(ud_append);
    int ud_trunc = os::open(USERDATA, O_WRONLY | O_TRUNC);
    s.row("open: userdata O_TRUNC", fd_ans(ud_trunc), "fd");
    s.row("ioctl BLKGETSIZE64: userdata after O_TRUNC", size_ans(ud_trunc), "0 value 0x310000");
    os::close(ud_trunc);

    // Block requests on the block device.
    s.compares(DEVICE, "block requests on the block devices");
    s.row("ioctl BLKGETSIZE64: userdata", size_ans(ud), "0 value 0x310000");
    s.row("ioctl BLKGETSIZE64: proinfo", size_ans(proinfo), "0 value 0x400000");
    s.row("ioctl BLKGETSIZE64: userdata write-only", size_ans(ud_wo), "0 value 0x310000");
    s.row("ioctl BLKDISCARDZEROES: userdata write-only",
          value_ans(os::ioctl(ud_wo, BLKDISCARDZEROES, &zeroes), &zeroes), "0 value 0x0");
    s.row("ioctl BLKZEROOUT: userdata write-only", ans(request(ud_wo, BLKZEROOUT, 0, 4096)), "0");
    s.row("read: userdata write-only", ans(os::read(ud_wo, buf, 512)), "-1 EBADF");
    s.row("ioctl BLKDISCARDZEROES: userdata",
          value_ans(os::ioctl(ud, BLKDISCARDZEROES, &zeroes), &zeroes), "0 value 0x0");
    // Other queries the program could make, and a NULL where the kernel stores or reads a
    // value: the kernel faults on the address.
    int ival = -1;
    unsigned long sectors = 0;
    s.row("ioctl BLKSSZGET: userdata", value_ans(os::ioctl(ud, BLKSSZGET, &ival), &ival),
          "0 value 0x200");
    s.row("ioctl BLKGETSIZE: userdata", value_ans(os::ioctl(ud, BLKGETSIZE, &sectors), &sectors),
          "0 value 0x1880");
    ival = -1;
    s.row("ioctl BLKROGET: userdata", value_ans(os::ioctl(ud, BLKROGET, &ival), &ival),
          "0 value 0x0");
    s.row("ioctl BLKBSZGET: userdata", value_ans(os::ioctl(ud, BLKBSZGET, &ival), &ival),
          "0 value 0x1000");
    s.row("ioctl BLKFLSBUF: userdata", ans(os::ioctl(ud, BLKFLSBUF, nullptr)), "0");
    s.row("ioctl BLKGETSIZE64: userdata, NULL", ans(os::ioctl(ud, BLKGETSIZE64, nullptr)),
          "-1 EFAULT");
    s.row("ioctl BLKDISCARD: userdata, NULL", ans(os::ioctl(ud, BLKDISCARD, nullptr)), "-1 EFAULT");
    s.row("ioctl BLKDISCARDZEROES: userdata, NULL", ans(os::ioctl(ud, BLKDISCARDZEROES, nullptr)),
          "-1 EFAULT");
    // O_DIRECT takes whole sectors: length and position.
    alignas(4096) static char sector_buf[4096];
    int ud_direct = os::open(USERDATA, O_RDONLY | O_DIRECT);
    s.row("open: userdata O_RDONLY | O_DIRECT", fd_ans(ud_direct), "fd");
    s.row("read O_DIRECT: userdata, 512 bytes", ans(os::read(ud_direct, sector_buf, 512)), "512");
    s.row("read O_DIRECT: userdata, 100 bytes", ans(os::read(ud_direct, sector_buf, 100)),
          "-1 EINVAL");
    os::lseek64(ud_direct, 100, SEEK_SET);
    s.row("read O_DIRECT: userdata at offset 100", ans(os::read(ud_direct, sector_buf, 512)),
          "-1 EINVAL");
    os::close(ud_direct);
    s.compares(DEVICE, "the mount table opened for writing");
    int mounts_rw = os::open(MOUNTS, O_RDWR);
    s.row("open: /proc/mounts O_RDWR", fd_ans(mounts_rw), "fd");
    s.row("write: /proc/mounts opened read-write", ans(os::write(mounts_rw, buf, 1)), "-1 EINVAL");
    os::close(mounts_rw);
    s.compares(DEVICE, "erase requests on the block devices");
    struct Erase {
        unsigned long req;
        const char* name;
    };
    for (Erase e : {Erase{BLKDISCARD, "BLKDISCARD"}, Erase{BLKZEROOUT, "BLKZEROOUT"},
                    Erase{BLKSECDISCARD, "BLKSECDISCARD"}}) {
        struct Case {
            const char* what;
            uint64_t start, length;
            const char* kernel;
        };
        const Case cases[] = {
            {"the first 4 KiB", 0, 4096, "0"},
            {"the last 4 KiB", USERDATA_SIZE - 4096, 4096, "0"},
            {"across the end", USERDATA_SIZE - 512, 1024, "-1 EINVAL"},
            {"past the end", USERDATA_SIZE, 512, "-1 EINVAL"},
            {"start not a multiple of 512", 100, 512, "-1 EINVAL"},
            {"length not a multiple of 512", 0, 100, "-1 EINVAL"},
            {"length 0", 512, 0, "-1 EINVAL"},
            {"range wrapping around", 512, UINT64_MAX - 511, "-1 EINVAL"},
        };
        for (const Case& c : cases) {
            std::string name = std::string("ioctl ") + e.name + ": userdata, " + c.what;
            std::string a = ans(request(ud, e.req, c.start, c.length));
            // The phone is run here as a loop device is: no secure discard, refused before the
            // range is looked at (kernels before 5.19 check the range first: EINVAL).
            s.row(name, a, e.req == BLKSECDISCARD ? "-1 EOPNOTSUPP" : c.kernel);
        }
    }
    s.row("ioctl FBIOGET_VSCREENINFO: userdata", ans(os::ioctl(ud, FBIOGET_VSCREENINFO, &var)),
          "-1 EINVAL");
    s.differs("ioctl MMC_IOC_CMD: userdata", ans(os::ioctl(ud, MMC_IOC_CMD, &cmd)), "-1 EINVAL",
              "-1 EPERM",
              "the MMC driver takes commands on the whole device only and refuses them on a "
              "partition; a loop device knows no such request");

    // Block and MMC requests where they do not belong.
    s.compares(DEVICE, "block and MMC requests on a regular file, procfs and the PMIC node");
    struct Other {
        const char* name;
        int fd;
    };
    for (Other o :
         {Other{"regular file", file}, Other{"/proc/mounts", mounts}, Other{"PMIC node", pmic}}) {
        std::string p = std::string(": ") + o.name;
        s.row("ioctl BLKGETSIZE64" + p, ans(os::ioctl(o.fd, BLKGETSIZE64, &value)), "-1 ENOTTY");
        s.row("ioctl BLKDISCARDZEROES" + p, ans(os::ioctl(o.fd, BLKDISCARDZEROES, &zeroes)),
              "-1 ENOTTY");
        s.row("ioctl BLKDISCARD" + p, ans(request(o.fd, BLKDISCARD, 0, 512)), "-1 ENOTTY");
        s.row("ioctl BLKSECDISCARD" + p, ans(request(o.fd, BLKSECDISCARD, 0, 512)), "-1 ENOTTY");
        s.row("ioctl BLKZEROOUT" + p, ans(request(o.fd, BLKZEROOUT, 0, 512)), "-1 ENOTTY");
        s.row("ioctl MMC_IOC_CMD" + p, ans(os::ioctl(o.fd, MMC_IOC_CMD, &cmd)), "-1 ENOTTY");
    }

    // fsync, posix_fadvise, fchmod and mmap on each kind.
    s.compares(DEVICE, "fsync, posix_fadvise, fchmod and mmap on each kind (regular files: host)");
    struct Kind {
        const char* name;
        int fd;
        const char* fsync;
        const char* fchmod;
        const char* mmap;  // shared, for reading
    };
    for (Kind k : {Kind{"userdata", ud, "0", "0", "mapped"},
                   Kind{"userdata read-only", ud_ro, "0", "0", "mapped"},
                   Kind{"userdata write-only", ud_wo, "0", "0", "-1 EACCES"},
                   Kind{"proinfo", proinfo, "0", "0", "mapped"},
                   Kind{"regular file", file, "0", "0", "mapped"},
                   Kind{"regular file read-only", file_ro, "0", "0", "mapped"},
                   Kind{"/proc/mounts", mounts, "-1 EINVAL", "-1 EPERM", "-1 ENODEV"},
                   Kind{"PMIC node write-only", pmic, "0", "0", "-1 EACCES"}}) {
        std::string p = std::string(": ") + k.name;
        s.row("fsync" + p, ans(os::fsync(k.fd)), k.fsync);
        s.row("posix_fadvise DONTNEED" + p,
              advice_ans(os::posix_fadvise(k.fd, 0, 0, POSIX_FADV_DONTNEED)), "0");
        s.row("posix_fadvise SEQUENTIAL" + p,
              advice_ans(os::posix_fadvise(k.fd, 0, 0, POSIX_FADV_SEQUENTIAL)), "0");
        s.row("posix_fadvise advice 99" + p, advice_ans(os::posix_fadvise(k.fd, 0, 0, 99)),
              "EINVAL");
        s.row("posix_fadvise negative length" + p,
              advice_ans(os::posix_fadvise(k.fd, 0, -1, POSIX_FADV_DONTNEED)), "EINVAL");
        s.row("fchmod 0660" + p, ans(os::fchmod(k.fd, 0660)), k.fchmod);
        s.row("mmap shared, for reading" + p,
              map_ans(os::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, k.fd, 0), 4096), k.mmap);
    }
    s.row("mmap shared, for writing: userdata read-only",
          map_ans(os::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ud_ro, 0), 4096),
          "-1 EACCES");

    // fdopen in the wrong mode, then in the right one (its fclose closes the descriptor).
    s.compares(HOST, "fdopen");
    int spare = os::open(FILE_PATH, O_RDONLY);
    s.row("fdopen \"w\": read-only descriptor", file_ans(os::fdopen(spare, "w")), "-1 EINVAL");
    s.row("fdopen \"r\": read-only descriptor", file_ans(os::fdopen(spare, "r")), "FILE");

    for (int fd : {ud, ud_ro, ud_wo, file, file_ro, mounts, pmic, pmic_ro, proinfo}) os::close(fd);
}

}  // namespace seam_table
