// An eMMC that answers every MMC command from the fuzz input: each command fails
// or succeeds, and a successful read fills its whole data block with input bytes,
// as the kernel copies blksz x blocks bytes to the buffer the program named.
#pragma once

#include "kernel_abi.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_phone.h"
#include "health.h"
#include "log.h"

namespace fuzz {

inline FuzzedDataProvider* emmc_input = nullptr;

inline int emmc_ioctl(const std::string& path, unsigned long request, void* arg) {
    if (path != EMMC_DEVICE || request != MMC_IOC_CMD) {
        errno = ENOTTY;
        return -1;
    }
    auto* cmd = static_cast<struct mmc_ioc_cmd*>(arg);
    FuzzedDataProvider& in = *emmc_input;
    if (in.ConsumeBool()) {
        constexpr int errors[] = {EIO, ETIMEDOUT, EILSEQ, EINVAL};
        errno = errors[in.ConsumeIntegralInRange<size_t>(0, 3)];
        return -1;
    }
    size_t len = static_cast<size_t>(cmd->blksz) * cmd->blocks;
    if (len > 0) {
        if (cmd->data_ptr == 0 || len > 64 * 1024) {
            errno = EFAULT;
            return -1;
        }
        auto* data = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(cmd->data_ptr));
        if (cmd->write_flag != 0) {
            // The kernel reads every byte the program declared.
            volatile unsigned char sum = 0;
            for (size_t i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + data[i]);
        } else {
            std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(len);
            bytes.resize(len, in.ConsumeIntegral<uint8_t>());
            memcpy(data, bytes.data(), len);
        }
    }
    for (unsigned& r : cmd->response) r = in.ConsumeIntegral<uint32_t>();
    return 0;
}

// The log in file mode, as on the phone; each input starts it empty.
inline void emmc_fuzz_init() {
    start_with_file_log();
}

// A phone whose eMMC and seam calls answer from `in`.
inline void emmc_fuzz_phone(FuzzedDataProvider& in) {
    reset();
    clear_file(KESTFS_LOG_PATH);
    emmc_input = &in;
    set_ioctl(emmc_ioctl);
    set_file(EMMC_DEVICE, "");
    set_fate(&in);
}

// What holds after any procedure on any answers: the device is closed again and
// every message in the log is a whole line.
inline void emmc_fuzz_check() {
    if (open_descriptors() != 0) {
        fprintf(stderr, "a descriptor was left open\n");
        abort();
    }
    const std::string& log = file(KESTFS_LOG_PATH);
    if (!log.empty() && log.back() != '\n') {
        fprintf(stderr, "the log ends in a partial line: %s\n", log.c_str());
        abort();
    }
}

inline int fuzz_maker(int (*procedure)(), const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    emmc_fuzz_phone(in);
    procedure();
    emmc_fuzz_check();
    return 0;
}

}  // namespace fuzz
