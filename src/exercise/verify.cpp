// Pattern check of one chunk of the read-verify pass.
//
// The read pass must keep up with the medium, so a chunk is checked a block at a time: every
// byte of the block is XORed with the pattern and the differences ORed together, with no branch
// inside the block. Only a block that differs is scanned byte by byte for the exact position,
// which happens once in a failing run. The pattern is the same byte in every lane, so nothing
// depends on the host's byte order, and the byte scan gives the first position in memory order.
#include "exercise.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The paths behind find_mismatch, exported for the tests and the benchmark.
size_t find_mismatch_portable(const unsigned char* buf, size_t n, unsigned char pattern);
#if defined(__x86_64__)
size_t find_mismatch_avx2(const unsigned char* buf, size_t n, unsigned char pattern);
#endif

namespace {

// Index of the first byte of buf[from, to) that differs from pattern, or n if none does.
size_t scan_bytes(const unsigned char* buf, size_t from, size_t to, size_t n,
                  unsigned char pattern) {
    for (size_t i = from; i < to; ++i) {
        if (buf[i] != pattern) return i;
    }
    return n;
}

// A byte loop with a fixed trip count is what compilers vectorise at -O2 (SSE2 on x86-64, NEON on
// arm64); unrolled, it becomes 16 vector loads, XORs and ORs with one reduction and one branch.
// GCC needs to be told to unroll the vector loop.
constexpr size_t PORTABLE_BLOCK = 256;

}  // namespace

size_t find_mismatch_portable(const unsigned char* buf, size_t n, unsigned char pattern) {
    size_t i = 0;
    for (; n - i >= PORTABLE_BLOCK; i += PORTABLE_BLOCK) {
        const unsigned char* p = buf + i;
        unsigned char diff = 0;
#if !defined(__clang__)  // clang unrolls it unasked, and worse when asked
#pragma GCC unroll 16
#endif
        for (size_t k = 0; k < PORTABLE_BLOCK; ++k)
            diff |= static_cast<unsigned char>(p[k] ^ pattern);
        if (diff != 0) return scan_bytes(buf, i, i + PORTABLE_BLOCK, n, pattern);
    }
    return scan_bytes(buf, i, n, n, pattern);
}

#if defined(__x86_64__)

// 256 bytes: eight unaligned 32-byte loads, one test.
__attribute__((target("avx2"))) size_t find_mismatch_avx2(const unsigned char* buf, size_t n,
                                                          unsigned char pattern) {
    constexpr size_t BLOCK = 256;
    const __m256i pat = _mm256_set1_epi8(static_cast<char>(pattern));
    size_t i = 0;
    for (; n - i >= BLOCK; i += BLOCK) {
        const __m256i* p = reinterpret_cast<const __m256i*>(buf + i);
        __m256i d0 = _mm256_xor_si256(_mm256_loadu_si256(p + 0), pat);
        __m256i d1 = _mm256_xor_si256(_mm256_loadu_si256(p + 1), pat);
        __m256i d2 = _mm256_xor_si256(_mm256_loadu_si256(p + 2), pat);
        __m256i d3 = _mm256_xor_si256(_mm256_loadu_si256(p + 3), pat);
        __m256i d4 = _mm256_xor_si256(_mm256_loadu_si256(p + 4), pat);
        __m256i d5 = _mm256_xor_si256(_mm256_loadu_si256(p + 5), pat);
        __m256i d6 = _mm256_xor_si256(_mm256_loadu_si256(p + 6), pat);
        __m256i d7 = _mm256_xor_si256(_mm256_loadu_si256(p + 7), pat);
        __m256i d =
            _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(d0, d1), _mm256_or_si256(d2, d3)),
                            _mm256_or_si256(_mm256_or_si256(d4, d5), _mm256_or_si256(d6, d7)));
        if (!_mm256_testz_si256(d, d)) return scan_bytes(buf, i, i + BLOCK, n, pattern);
    }
    return i + find_mismatch_portable(buf + i, n - i, pattern);
}

#endif

size_t find_mismatch(const unsigned char* buf, size_t n, unsigned char pattern) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return find_mismatch_avx2(buf, n, pattern);
#endif
    return find_mismatch_portable(buf, n, pattern);
}
