// A phone in memory for the fuzz targets: the OS seam bound to a handful of files
// whose bytes a target sets, an ioctl handler the target supplies, and pixel
// memory allocated at exactly the mapped length (so AddressSanitizer sees every
// byte written past it). Far faster than the sandbox of the simulated phone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "log.h"

namespace fuzz {

// Handles os::ioctl on a descriptor opened on `path`; returns the ioctl's result
// (set errno on -1).
using IoctlHandler = int (*)(const std::string& path, unsigned long request, void* arg);

// Forgets every file, descriptor, mapping and handler; every call succeeds again.
void reset();

// Makes `path` exist with these bytes (opened by os::open or os::fopen).
void set_file(const std::string& path, std::string_view bytes);
// The bytes of `path` now (what the program wrote to it), "" if absent.
const std::string& file(const std::string& path);
void clear_file(const std::string& path);

void set_ioctl(IoctlHandler handler);

// When set, each seam call that can fail asks `fate` whether it does (one bit of
// input per call; an exhausted input means success).
void set_fate(FuzzedDataProvider* fate);

// Largest mapping granted (64 MiB unless set); a longer os::mmap fails with ENOMEM.
void set_max_mapping(size_t bytes);

// Descriptors the program opened and has not closed.
size_t open_descriptors();

// Discards the program's standard output (a fuzz run prints millions of messages).
void silence_stdout();

// Start-up of a target whose program logs to the file: console silenced, log
// partition mounted, log channel open in file mode (aborts otherwise).
// (Inline: the program's code links after this library.)
inline void start_with_file_log() {
    silence_stdout();
    reset();
    set_file("/proc/mounts", "/dev/block/by-name/kestfs /kestfs ext4 rw,seclabel 0 0\n");
    open_log();
    if (log_on != 1) abort();
}

}  // namespace fuzz
