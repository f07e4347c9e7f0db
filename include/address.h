// The address check: every 512-byte sector of userdata written with data of its own
// and read back, so that a part which maps two addresses onto the same cells, or
// keeps less than it claims, is caught where one byte everywhere cannot catch it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SECTOR_SIZE = 512;
// Bad sectors named one by one, the first ones by address.
inline constexpr int LISTED_SECTORS = 8;

// What a sector read back holds.
enum class sector_kind : unsigned char {
    good,          // its own data of this run
    other_sector,  // the data this run wrote for another sector
    earlier_run,   // a whole sector of another run's data
    unwritten,     // every byte the same value
    damaged,       // anything else
};

struct sector_finding {
    uint64_t at;           // byte offset of the sector read
    uint64_t written_for;  // other_sector: the byte offset whose data it holds
    sector_kind kind;
};

// What the read pass found, sector by sector, in ascending order.
struct address_tally {
    uint64_t bad;
    int listed;
    sector_finding first[LISTED_SECTORS];
    uint64_t first_bad, bad_end;  // the bad sectors' span: [first_bad, bad_end)
    bool contiguous;              // no good sector inside that span
    bool all_other;               // every bad sector holds data of another sector of this run
    uint64_t others;              // bad sectors holding data of another sector of this run
    bool one_shift;               // ... always the same distance away
    uint64_t shift;               // that distance (written_for - at, modulo 2^64)
    bool shifts_up;               // every written_for lies above its sector
    uint64_t shift_gcd;           // greatest common divisor of those distances
    uint64_t lowest_source;       // the lowest written_for
};
extern address_tally addr_tally;

// Starts a check of `size` bytes with the run's nonce; clears the tally.
void address_begin(uint64_t nonce, uint64_t size);
// Fills buf with the sectors of [offset, offset + n); offset is a multiple of SECTOR_SIZE.
void address_fill(unsigned char* buf, uint64_t offset, uint32_t n);
// Checks the sectors of [offset, offset + n) read into buf and adds the bad ones to the tally.
void address_verify(const unsigned char* buf, uint64_t offset, uint32_t n);
// What the sector at `at` (len bytes, a whole sector but at the partition's end) holds;
// *written_for is set for other_sector.
sector_kind address_classify(const unsigned char* sector, uint32_t len, uint64_t at,
                             uint64_t* written_for);

// The part keeps only its first *keeps bytes and wraps beyond them: the bad sectors are
// exactly what such a part returns.
bool address_wrap(uint64_t* keeps);
// One contiguous range of *len bytes at *at holds the data written at *from.
bool address_alias(uint64_t* len, uint64_t* at, uint64_t* from);

// The phone program's --address-check: with erase_bytes null a dry run (exit 2); else the
// check of userdata, which must measure exactly erase_bytes (decimal text). Returns the
// exit status: 0 pass, 1 bad sectors, 2 usage error or dry run, 255 not finished.
int address_check(const char* erase_bytes);
