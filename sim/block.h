// Block device model of the simulated phone: ioctls on the userdata and proinfo images.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace sim {

// What BLKDISCARDZEROES answers.
enum class DiscardZeroes { one, zero, fail };

// The erase requests the device supports. Defaults: an eMMC on a current kernel,
// which supports secure discard and no longer promises zeroes after a discard.
struct BlockConfig {
    bool secure_discard = true;  // false: BLKSECDISCARD is refused (EOPNOTSUPP)
    bool discard = true;         // false: BLKDISCARD is refused (EOPNOTSUPP)
    DiscardZeroes discard_zeroes = DiscardZeroes::zero;  // fail: the query is unknown (ENOTTY)
    bool zeroout = true;                                 // false: BLKZEROOUT fails (EIO)
};

// One erase request or discard-zeroes query that reached the device model.
struct BlockRequest {
    unsigned long request;   // BLKSECDISCARD, BLKDISCARD, BLKZEROOUT or BLKDISCARDZEROES
    bool userdata;           // false: proinfo
    uint64_t start, length;  // the range; for BLKDISCARDZEROES: 0 and the value reported
    int result;              // 0 or -1
    int err;                 // errno when result is -1
};

void block_setup(const BlockConfig& config);

// A block device keeps its size: open flags that would change a file's size do
// nothing, a seek stays within the device, a write stops at its end. These take
// the place of the file calls on an image (errno set on -1, as the kernel would).
int block_open_flags(int flags);
off64_t block_seek(int fd, off64_t offset, int whence);
ssize_t block_write(int fd, const void* buf, size_t count);
// Handles a block ioctl on an image file; returns the ioctl's result (errno set on -1).
// Erases change the image: discards punch a hole, zero-out writes zeroes.
int block_ioctl(int fd, unsigned long request, void* arg);
// Every erase request and discard-zeroes query since the last setup, in order.
const std::vector<BlockRequest>& block_requests();
const char* block_request_name(unsigned long request);

// emmc-sim's options of the block device.
void block_options(CLI::App& app, BlockConfig& config);
// A line for the summary: the erase requests of the run ("" when none was made).
std::string block_finish(const BlockConfig& config);

}  // namespace sim
