// find_mismatch and each of its paths must give the byte scan's answer: the first differing
// position, whatever the length, alignment, pattern or number of bad bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exercise.h"

size_t find_mismatch_portable(const unsigned char* buf, size_t n, unsigned char pattern);
#if defined(__x86_64__)
size_t find_mismatch_avx2(const unsigned char* buf, size_t n, unsigned char pattern);
#endif

namespace {

using Finder = size_t (*)(const unsigned char*, size_t, unsigned char);

struct Path {
    const char* name;
    Finder find;
};

// Every path this CPU can run, the dispatching entry point first.
std::vector<Path> paths() {
    std::vector<Path> v{{"find_mismatch", find_mismatch}, {"portable", find_mismatch_portable}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) v.push_back({"avx2", find_mismatch_avx2});
#endif
    return v;
}

size_t byte_scan(const unsigned char* buf, size_t n, unsigned char pattern) {
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] != pattern) return i;
    }
    return n;
}

// Larger than any path's block, with a tail that fills no block.
constexpr size_t LEN = 4 * 256 + 37;

TEST(FindMismatch, FindsASingleBadByteAtEveryOffset) {
    for (const Path& p : paths()) {
        for (unsigned char pattern : {0x00, 0xA5, 0xFF}) {
            std::vector<unsigned char> buf(LEN, pattern);
            ASSERT_EQ(p.find(buf.data(), LEN, pattern), LEN) << p.name;
            for (size_t off = 0; off < LEN; ++off) {
                buf[off] = static_cast<unsigned char>(pattern ^ 0x01);
                ASSERT_EQ(p.find(buf.data(), LEN, pattern), off)
                    << p.name << " pattern " << int(pattern);
                buf[off] = pattern;
            }
        }
    }
}

TEST(FindMismatch, ReportsTheFirstOfSeveralBadBytes) {
    const std::vector<std::vector<size_t>> cases = {
        {5, 6},             // neighbours in one block
        {255, 256},         // the last byte of a block and the first of the next
        {300, 200, 900},    // placed out of order
        {0, LEN - 1},       // both ends
        {1030, 1031, 1035}  // in the tail only
    };
    for (const Path& p : paths()) {
        for (const auto& bad : cases) {
            std::vector<unsigned char> buf(LEN, 0x0F);
            size_t first = LEN;
            for (size_t off : bad) {
                buf[off] = 0xF0;
                first = std::min(first, off);
            }
            EXPECT_EQ(p.find(buf.data(), LEN, 0x0F), first) << p.name << " first " << first;
        }
        std::vector<unsigned char> all_bad(LEN, 0x7F);
        EXPECT_EQ(p.find(all_bad.data(), LEN, 0x80), 0u) << p.name;
    }
}

TEST(FindMismatch, LooksAtExactlyTheGivenLength) {
    const size_t lengths[] = {
        0,         1,   7,   8,   15,  16,  31,  32,  63,  64,   127,  128,  129,
        255,       256, 257, 511, 512, 513, 767, 769, 999, 1000, 4095, 4097, CHUNK_SIZE - 1,
        CHUNK_SIZE};
    for (const Path& p : paths()) {
        for (size_t n : lengths) {
            // Exactly n bytes, so a read past the end shows under a memory checker.
            std::vector<unsigned char> buf(n, 0x80);
            EXPECT_EQ(p.find(buf.data(), n, 0x80), n) << p.name << " clean, n " << n;
            if (n == 0) continue;
            buf[n - 1] = 0x00;
            EXPECT_EQ(p.find(buf.data(), n, 0x80), n - 1) << p.name << " last byte, n " << n;
            // A bad byte just past the end is not part of the chunk.
            std::vector<unsigned char> longer(n + 1, 0x80);
            longer[n] = 0x81;
            EXPECT_EQ(p.find(longer.data(), n, 0x80), n) << p.name << " byte past end, n " << n;
        }
        unsigned char bad = 0x00;
        EXPECT_EQ(p.find(&bad, 0, 0xA5), 0u) << p.name << " n 0";
    }
}

TEST(FindMismatch, AnyStartAddressGivesTheSameAnswer) {
    std::vector<unsigned char> storage(LEN + 64);
    for (const Path& p : paths()) {
        for (size_t shift = 0; shift < 64; ++shift) {
            for (size_t off : {size_t{0}, size_t{31}, size_t{257}, LEN - 1, LEN}) {
                memset(storage.data(), 0x5A, storage.size());
                unsigned char* buf = storage.data() + shift;
                if (off < LEN) buf[off] = 0x5B;
                EXPECT_EQ(p.find(buf, LEN, 0x5A), off) << p.name << " shift " << shift;
                EXPECT_EQ(p.find(buf, LEN, 0x5A), byte_scan(buf, LEN, 0x5A));
            }
        }
    }
}

// A check that looked only at some bits (sign, nibbles) or some pattern values would pass
// a bad byte here.
TEST(FindMismatch, EveryPatternAndEverySingleBitFlipIsCaught) {
    std::vector<unsigned char> buf(LEN);
    for (const Path& p : paths()) {
        for (int pattern = 0; pattern < 256; ++pattern) {
            const auto pat = static_cast<unsigned char>(pattern);
            memset(buf.data(), pat, LEN);
            ASSERT_EQ(p.find(buf.data(), LEN, pat), LEN) << p.name << " pattern " << pattern;
            for (int bit = 0; bit < 8; ++bit) {
                const size_t off = 600 + static_cast<size_t>(bit) * 53;
                buf[off] = static_cast<unsigned char>(pat ^ (1u << bit));
                ASSERT_EQ(p.find(buf.data(), LEN, pat), off)
                    << p.name << " pattern " << pattern << " bit " << bit;
                buf[off] = pat;
            }
        }
    }
}

}  // namespace
