// Wipe of userdata after a failed run: the strongest erase the device offers,
// falling back to a plain discard (only where it reads back as zeroes) or a zero-out.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "exercise.h"
#include "kernel_abi.h"
#include "log.h"
#include "os.h"
#include "pe_test.h"

int wipe_userdata() {
    uint64_t range[2] = {0, 0};  // {start, length}, as the kernel's erase requests take it
    unsigned int discard_zeroes = 0;

    int fd = open_userdata(O_WRONLY);
    if (fd < 0) return -1;
    if (os::ioctl(fd, BLKGETSIZE64, &range[1]) != 0 || range[1] == 0) {
        LOG_TEXT("Failed to get partition size");
        os::close(fd);
        return -1;
    }

    record_time(&tv_start);
    log_msg("Trying BLKSECDISCARD %s from %llx to %llx ...\n", USERDATA_DEVICE,
            static_cast<unsigned long long>(range[0]), static_cast<unsigned long long>(range[1]));
    if (os::ioctl(fd, BLKSECDISCARD, range) != 0) {
        LOG_TEXT("  Failed");
        unsigned long request;
        // The two announcements leave the line open: the outcome completes it.
        if (os::ioctl(fd, BLKDISCARDZEROES, &discard_zeroes) == 0 && discard_zeroes != 0) {
            log_msg("  Trying BLKDISCARD...");
            request = BLKDISCARD;
        } else {
            log_msg("  Trying BLKZEROOUT...");
            request = BLKZEROOUT;
        }
        fflush(stdout);  // a zero-out of a large partition takes minutes: show what runs
        if (os::ioctl(fd, request, range) != 0) {
            LOG_TEXT("  Failed");
            os::close(fd);
            return -1;
        }
    }
    LOG_TEXT("  Done");
    os::close(fd);
    record_time(&tv_end);
    return -1;
}
