// The address check's sectors: what each one holds, and what a bad one holds instead.
//
// A sector starts with its own byte offset and the run's nonce (little-endian 64-bit
// words), so a hex dump names it; the other 62 words are the sector's seed XOR a table
// made from the nonce. The seed mixes offset and nonce, so no two sectors and no two runs
// hold the same bytes, and the body is one XOR per word, written for 128-bit vectors (SSE2,
// NEON): 62 words are 31 of them, with no scalar tail.
#include <cstring>

#include "address.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sector words are stored little-endian");

address_tally addr_tally;

namespace {

// Two 64-bit words of a byte buffer, for SSE2 and NEON alike; may alias anything, and need
// only the alignment of a word.
typedef uint64_t vec_t __attribute__((vector_size(16), may_alias, aligned(8)));

constexpr int WORDS = SECTOR_SIZE / 8;
constexpr int BODY = WORDS - 2;
constexpr int BODY_VECS = BODY / 2;

uint64_t run_nonce;
uint64_t run_size;
uint64_t run_key;                     // the nonce, mixed: each run's seeds are unrelated
alignas(16) uint64_t run_body[BODY];  // the nonce's table
// The table of the last other run met, so that a whole partition of it costs one table.
uint64_t other_nonce, other_key;
alignas(16) uint64_t other_body[BODY];
bool other_known = false;

// splitmix64's finaliser: a bijection that spreads every input bit.
uint64_t mix64(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

void make_table(uint64_t nonce, uint64_t* key, uint64_t* body) {
    *key = mix64(nonce ^ 0x6a09e667f3bcc909ULL);
    for (int i = 0; i < BODY; ++i)
        body[i] = mix64(nonce + static_cast<uint64_t>(i + 1) * 0x9e3779b97f4a7c15ULL);
}

uint64_t seed(uint64_t key, uint64_t offset) {
    return mix64(offset ^ key);
}

void fill_sector(unsigned char* sector, uint64_t offset, uint64_t nonce, uint64_t key,
                 const uint64_t* body) {
    uint64_t s = seed(key, offset);
    vec_t* out = reinterpret_cast<vec_t*>(sector);
    const vec_t* table = reinterpret_cast<const vec_t*>(body);
    const vec_t sv = {s, s};
    out[0] = vec_t{offset, nonce};
    for (int i = 0; i < BODY_VECS; ++i) out[1 + i] = table[i] ^ sv;
}

// Whether a whole sector holds exactly the data of `offset` for this nonce.
bool sector_is(const unsigned char* sector, uint64_t offset, uint64_t nonce, uint64_t key,
               const uint64_t* body) {
    uint64_t s = seed(key, offset);
    const vec_t* in = reinterpret_cast<const vec_t*>(sector);
    const vec_t* table = reinterpret_cast<const vec_t*>(body);
    const vec_t sv = {s, s};
    vec_t d = in[0] ^ vec_t { offset, nonce };
    for (int i = 0; i < BODY_VECS; ++i) d |= in[1 + i] ^ table[i] ^ sv;
    return (d[0] | d[1]) == 0;
}

// The same for a sector cut short by the partition's end: its first len bytes.
bool prefix_is(const unsigned char* sector, uint32_t len, uint64_t offset, uint64_t nonce,
               uint64_t key, const uint64_t* body) {
    if (len == SECTOR_SIZE) return sector_is(sector, offset, nonce, key, body);
    alignas(16) unsigned char expected[SECTOR_SIZE];
    fill_sector(expected, offset, nonce, key, body);
    return memcmp(sector, expected, len) == 0;
}

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void tally(uint64_t at, uint32_t len, sector_kind kind, uint64_t written_for) {
    address_tally& t = addr_tally;
    if (t.bad == 0) {
        t.first_bad = at;
    } else if (at != t.bad_end) {
        t.contiguous = false;
    }
    t.bad_end = at + len;
    ++t.bad;
    if (t.listed < LISTED_SECTORS) t.first[t.listed++] = sector_finding{at, written_for, kind};
    if (kind != sector_kind::other_sector) {
        t.all_other = false;
        return;
    }
    uint64_t shift = written_for - at;
    if (t.others++ == 0) {
        t.shift = shift;
    } else if (shift != t.shift) {
        t.one_shift = false;
    }
    if (written_for > at) {
        t.shift_gcd = gcd(t.shift_gcd, written_for - at);
        if (written_for < t.lowest_source) t.lowest_source = written_for;
    } else {
        t.shifts_up = false;
    }
}

}  // namespace

void address_begin(uint64_t nonce, uint64_t size) {
    run_nonce = nonce;
    run_size = size;
    make_table(nonce, &run_key, run_body);
    other_known = false;
    addr_tally = address_tally{};
    addr_tally.contiguous = true;
    addr_tally.all_other = true;
    addr_tally.one_shift = true;
    addr_tally.shifts_up = true;
    addr_tally.lowest_source = UINT64_MAX;
}

void address_fill(unsigned char* buf, uint64_t offset, uint32_t n) {
    uint32_t whole = n - n % SECTOR_SIZE;
    for (uint32_t k = 0; k < whole; k += SECTOR_SIZE)
        fill_sector(buf + k, offset + k, run_nonce, run_key, run_body);
    if (whole < n) {
        alignas(16) unsigned char last[SECTOR_SIZE];
        fill_sector(last, offset + whole, run_nonce, run_key, run_body);
        memcpy(buf + whole, last, n - whole);
    }
}

sector_kind address_classify(const unsigned char* sector, uint32_t len, uint64_t at,
                             uint64_t* written_for) {
    if (prefix_is(sector, len, at, run_nonce, run_key, run_body)) return sector_kind::good;
    // Never written, or erased: no sector of any run is one byte repeated.
    if (len > 0 && memcmp(sector, sector + 1, len - 1) == 0) return sector_kind::unwritten;
    if (len < 16) return sector_kind::damaged;
    uint64_t offset, nonce;
    memcpy(&offset, sector, 8);
    memcpy(&nonce, sector + 8, 8);
    if (offset % SECTOR_SIZE != 0) return sector_kind::damaged;
    if (nonce == run_nonce) {
        if (offset == at || offset >= run_size) return sector_kind::damaged;
        if (!prefix_is(sector, len, offset, run_nonce, run_key, run_body))
            return sector_kind::damaged;
        *written_for = offset;
        return sector_kind::other_sector;
    }
    if (!other_known || other_nonce != nonce) {
        make_table(nonce, &other_key, other_body);
        other_nonce = nonce;
        other_known = true;
    }
    return prefix_is(sector, len, offset, nonce, other_key, other_body) ? sector_kind::earlier_run
                                                                        : sector_kind::damaged;
}

void address_verify(const unsigned char* buf, uint64_t offset, uint32_t n) {
    for (uint32_t k = 0; k < n; k += SECTOR_SIZE) {
        const unsigned char* sector = buf + k;
        uint32_t left = n - k;
        // The common case first, in one pass over the sector.
        if (left >= SECTOR_SIZE && sector_is(sector, offset + k, run_nonce, run_key, run_body))
            continue;
        uint32_t len = left < SECTOR_SIZE ? left : SECTOR_SIZE;
        uint64_t written_for = 0;
        sector_kind kind = address_classify(sector, len, offset + k, &written_for);
        if (kind != sector_kind::good) tally(offset + k, len, kind, written_for);
    }
}

bool address_wrap(uint64_t* keeps) {
    const address_tally& t = addr_tally;
    // A part keeping C bytes returns, at every address below size - C, the data last written
    // to the same cell: the sector above it at a multiple of C, within the last C bytes.
    if (t.bad == 0 || !t.all_other || !t.contiguous || !t.shifts_up || t.first_bad != 0)
        return false;
    if (t.bad_end >= run_size) return false;
    uint64_t capacity = run_size - t.bad_end;
    if (t.lowest_source < t.bad_end || t.shift_gcd % capacity != 0) return false;
    *keeps = capacity;
    return true;
}

bool address_alias(uint64_t* len, uint64_t* at, uint64_t* from) {
    const address_tally& t = addr_tally;
    if (t.bad == 0 || !t.all_other || !t.contiguous || !t.one_shift) return false;
    *len = t.bad_end - t.first_bad;
    *at = t.first_bad;
    *from = t.first_bad + t.shift;
    return true;
}
