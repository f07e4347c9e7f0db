// The volatile cache of the simulated phone: what reaches the medium only when synced.
// Armed only when a power cut is asked for (--cut-at-call); otherwise every hook does nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "phone.h"

namespace sim {

// Forgets everything tracked: a new boot starts from what is on the medium.
void cache_reset();
// After a successful open: the log file (a regular file under /kestfs) and the partitions are
// tracked from here on; what they hold now is on the medium.
void cache_opened(int fd, Node node, const std::string& host_path, int flags);
// Before a write of [pos, pos + count) on a partition: the pages it changes become unsynced.
// (The log file is written through stdio, past the seam; its unsynced part is found at the cut.)
void cache_before_write(int fd, int64_t pos, size_t count);
// After a successful block ioctl: an erase request reaches the medium as it returns.
void cache_ioctl(int fd, unsigned long request, const void* arg);
// After a successful fsync of fd, or a sync(): its data is on the medium.
void cache_synced(int fd);
void cache_synced_all();
// A power cut: every tracked file goes back to what is on the medium. With a seed, a random
// part of the unsynced 4 KiB pages is kept instead (the kernel writes pages back in any order);
// a file grows only as far as its kept pages reach, so it never ends in bytes nobody wrote.
void cache_cut(std::optional<uint64_t> seed);

}  // namespace sim
