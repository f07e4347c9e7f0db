// The wipe after a failed run on a block driver that reports any partition size and
// grants or refuses each erase request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exercise.h"
#include "fuzz_phone.h"
#include "kernel_abi.h"
#include "log.h"
#include "pe_test.h"

namespace {

// These are file-scope state that block_ioctl reads and writes during a run; the test sets or
// resets them at the start of each input.
FuzzedDataProvider* input = nullptr;
uint64_t reported_size = 0;
bool bad_range = false;

// Every call on userdata first consumes a bool that may refuse it with EOPNOTSUPP or EIO. Any
// other path gets ENOTTY.
int block_ioctl(const std::string& path, unsigned long request, void* arg) {
    FuzzedDataProvider& in = *input;
    if (path != USERDATA_DEVICE) {
        errno = ENOTTY;
        return -1;
    }
    if (in.ConsumeBool()) {
        errno = in.ConsumeBool() ? EOPNOTSUPP : EIO;
        return -1;
    }
    switch (request) {
        case BLKGETSIZE64:
            // Half of the inputs stay within 1 TiB; the rest may be any 64-bit size.
            reported_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 40)
                                             : in.ConsumeIntegral<uint64_t>();
            *static_cast<uint64_t*>(arg) = reported_size;
            return 0;
        case BLKDISCARDZEROES:
            *static_cast<unsigned int*>(arg) = in.ConsumeIntegral<unsigned int>();
            return 0;
        case BLKSECDISCARD:
        case BLKDISCARD:
        case BLKZEROOUT: {
            // Every erase covers the whole partition the driver reported.
            const auto* range = static_cast<const uint64_t*>(arg);
            if (range[0] != 0 || range[1] != reported_size) bad_range = true;
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_with_file_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    input = &in;
    // Reset here because the previous input left its size and its bad_range flag behind.
    reported_size = 0;
    bad_range = false;
    fuzz::reset();
    fuzz::clear_file(KESTFS_LOG_PATH);
    fuzz::set_file(USERDATA_DEVICE, "");
    fuzz::set_ioctl(block_ioctl);
    fuzz::set_fate(&in);

    // Whatever the driver grants or refuses, the wipe after a failed run must return -1.
    int r = wipe_userdata();
    const std::string& log = fuzz::file(KESTFS_LOG_PATH);
    const char* fault = nullptr;
    if (r != -1) fault = "the wipe returned other than -1";
    // Each later check overwrites fault, so only the last failing check is printed.
    if (bad_range) fault = "an erase request did not cover the reported partition";
    if (fuzz::open_descriptors() != 0) fault = "the device was left open";
    // The announcements without a newline are always followed by the outcome's line.
    if (!log.empty() && log.back() != '\n') fault = "the log ends in an open line";
    if (fault != nullptr) {
        fprintf(stderr, "%s\nlog:\n%s\n", fault, log.c_str());
        abort();
    }
    return 0;
}
