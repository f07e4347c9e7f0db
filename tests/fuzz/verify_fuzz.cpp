// The bytes read back from userdata are the device's word: the pattern check on any
// chunk (each of its paths, on a buffer of exactly that length), and the write and
// read-verify passes over a partition of any size and content whose every call may
// fail, must report the first bad byte exactly and never touch memory beyond a buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "exercise.h"
#include "fuzz_phone.h"
#include "log.h"
#include "pe_test.h"

size_t find_mismatch_portable(const unsigned char* buf, size_t n, unsigned char pattern);
#if defined(__x86_64__)
size_t find_mismatch_avx2(const unsigned char* buf, size_t n, unsigned char pattern);
#endif

namespace {

[[noreturn]] void finding(const std::string& what) {
    fprintf(stderr, "%s\nlog:\n%s\n", what.c_str(), fuzz::file(KESTFS_LOG_PATH).c_str());
    abort();
}

void check_chunk(FuzzedDataProvider& in) {
    unsigned char pattern = in.ConsumeIntegral<unsigned char>();
    size_t n = in.ConsumeIntegralInRange<size_t>(0, CHUNK_SIZE);
    std::string bytes = in.ConsumeBytesAsString(n);
    // A chunk mostly of the pattern, with the input's bytes at its end.
    auto buf = std::make_unique<unsigned char[]>(n);
    memset(buf.get(), pattern, n);
    memcpy(buf.get() + (n - bytes.size()), bytes.data(), bytes.size());
    size_t want = n;
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] != pattern) {
            want = i;
            break;
        }
    }
    if (find_mismatch(buf.get(), n, pattern) != want) finding("find_mismatch");
    if (find_mismatch_portable(buf.get(), n, pattern) != want) finding("portable path");
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && find_mismatch_avx2(buf.get(), n, pattern) != want) {
        finding("avx2 path");
    }
#endif
}

void check_passes(FuzzedDataProvider& in) {
    uint64_t size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 3 * CHUNK_SIZE)
                                     : in.ConsumeIntegral<uint64_t>();
    cur_pattern = in.ConsumeIntegral<unsigned char>();
    bool write_first = in.ConsumeBool();
    // The partition: the pattern up to some length, with a few bytes changed.
    std::string content(in.ConsumeIntegralInRange<size_t>(0, 3 * CHUNK_SIZE),
                        static_cast<char>(cur_pattern));
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0 && !content.empty(); --k) {
        content[in.ConsumeIntegralInRange<size_t>(0, content.size() - 1)] =
            static_cast<char>(in.ConsumeIntegral<unsigned char>());
    }
    fuzz::set_file(USERDATA_DEVICE, content);
    fuzz::set_fate(&in);

    if (write_first && write_pattern_part(size) != 0) return;
    const std::string on_device = fuzz::file(USERDATA_DEVICE);
    int r = read_pattern_part(size);
    if (fuzz::open_descriptors() != 0) finding("userdata was left open");
    const std::string& log = fuzz::file(KESTFS_LOG_PATH);
    if (!log.empty() && log.back() != '\n') finding("the log ends in an open line");

    size_t first_bad = 0;
    while (first_bad < on_device.size() && first_bad < size &&
           static_cast<unsigned char>(on_device[first_bad]) == cur_pattern) {
        ++first_bad;
    }
    if (r == 0 && first_bad < size) finding("a pass over a bad partition");
    unsigned long long base = 0;
    unsigned offset = 0, value = 0;
    size_t at = log.find(" Read-verify: ");
    if (at != std::string::npos) {
        if (sscanf(log.c_str() + at, " Read-verify: base %llx, offse %x (%x) Failed", &base,
                   &offset, &value) != 3) {
            finding("unreadable mismatch line");
        }
        if (base + offset != first_bad || base % CHUNK_SIZE != 0 ||
            value != static_cast<unsigned char>(on_device[first_bad])) {
            finding("the mismatch line does not name the first bad byte");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_with_file_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::reset();
    fuzz::clear_file(KESTFS_LOG_PATH);
    if (in.ConsumeBool()) {
        check_chunk(in);
    } else {
        check_passes(in);
    }
    return 0;
}
