// Block device model of the simulated phone: ioctls on the userdata and proinfo images.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A fake part behind userdata. wrap_at: it keeps only its first wrap_at bytes, and an address
// beyond them reaches the cells at address mod wrap_at (0: none). alias: the len bytes at
// `from` are the cells at `to` (len 0: none).
struct FakePart {
    uint64_t wrap_at = 0;
    struct Alias {
        uint64_t from = 0, to = 0, len = 0;
        bool operator==(const Alias&) const = default;
    } alias;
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
// Reads and writes at the position, through the part's cells on userdata. A write tells the
// volatile cache which pages it changes.
ssize_t block_read(int fd, void* buf, size_t count);
ssize_t block_write(int fd, const void* buf, size_t count);
// Calls each(cell, len) for the runs of contiguous cells behind [start, start + length) of the
// partition open on fd: the range itself but on a fake userdata part.
void block_cells(int fd, uint64_t start, uint64_t length,
                 const std::function<void(uint64_t, uint64_t)>& each);
// The same for userdata by address, whatever is open.
void userdata_cells(uint64_t start, uint64_t length,
                    const std::function<void(uint64_t, uint64_t)>& each);
// What is wrong with the fake part for a userdata of `size` bytes ("" when nothing).
std::string block_check(const FakePart& part, uint64_t size);
// "The part keeps ..." for the summary, "" for a good part.
std::string block_part_text(const FakePart& part);
// Handles a block ioctl on an image file; returns the ioctl's result (errno set on -1).
// Erases change the image: discards punch a hole, zero-out writes zeroes.
int block_ioctl(int fd, unsigned long request, void* arg);
// Every erase request and discard-zeroes query since the last setup, in order.
const std::vector<BlockRequest>& block_requests();
const char* block_request_name(unsigned long request);

// emmc-sim's options of the block device.
void block_options(CLI::App& app, BlockConfig& config, FakePart& part);
// A line for the summary: the fake part, the erase requests of the run ("" when neither).
std::string block_finish(const BlockConfig& config);

}  // namespace sim
