// The address check's sectors: what a sector read back is taken for, and what a whole read
// pass concludes about the part, on parts modelled in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "address.h"

namespace {

// Two run identifiers: each sector's header carries its run's nonce (checked at head[1] below), so
// data made with EARLIER looks like a previous run's.
constexpr uint64_t NONCE = 0x0123456789abcdefULL;
constexpr uint64_t EARLIER = 0x0fedcba987654321ULL;
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// address_begin sets the current run, so the bytes depend on nonce, size and offset together; it
// also leaves that run current, which is why the classify test calls address_begin again after
// building each sector.
std::vector<unsigned char> sector_of(uint64_t nonce, uint64_t size, uint64_t offset) {
    address_begin(nonce, size);
    std::vector<unsigned char> s(SECTOR_SIZE);
    address_fill(s.data(), offset, SECTOR_SIZE);
    return s;
}

// A part as the check meets it: each address reaches the cell cell_of(address). The write
// pass fills every sector in ascending order, the read pass checks them in the same order.
void check_part(uint64_t size, const std::function<uint64_t(uint64_t)>& cell_of,
                const std::function<void(std::vector<unsigned char>&)>& damage = {}) {
    // cells is the part's storage and cell_of maps an address to a cell offset, which must leave a
    // whole sector inside size. Because the write pass goes upward, a cell reached by several
    // addresses ends holding the highest one's data: with 4 MiB and a % MiB, cell 0 holds address
    // 3 MiB's sector.
    std::vector<unsigned char> cells(size);
    address_begin(NONCE, size);
    for (uint64_t a = 0; a < size; a += SECTOR_SIZE)
        address_fill(cells.data() + cell_of(a), a, SECTOR_SIZE);
    // Damage lands between the passes, like a cell failing after it was written.
    if (damage) damage(cells);
    // The read pass records its findings in addr_tally, which the tests inspect afterwards.
    for (uint64_t a = 0; a < size; a += SECTOR_SIZE)
        address_verify(cells.data() + cell_of(a), a, SECTOR_SIZE);
}

std::string wrap_text() {
    uint64_t keeps = 0;
    return address_wrap(&keeps) ? "keeps " + std::to_string(keeps) : "no wrap";
}

std::string alias_text() {
    uint64_t len = 0, at = 0, from = 0;
    if (!address_alias(&len, &at, &from)) return "no alias";
    return std::to_string(len) + " at " + std::to_string(at) + " from " + std::to_string(from);
}

}  // namespace

// The offset word is bytes 0 to 7 and the nonce bytes 8 to 15, read in host order; 64 offsets
// under 2 nonces must give 128 distinct bodies from byte 16 on.
TEST(AddressSector, EverySectorAndEveryRunHoldsBytesOfItsOwn) {
    // Bodies too, not only the header words: a part that keeps only each sector's first bytes
    // must not pass.
    std::set<std::string> bodies;
    for (uint64_t nonce : {NONCE, EARLIER}) {
        for (uint64_t offset = 0; offset < 64 * SECTOR_SIZE; offset += SECTOR_SIZE) {
            auto s = sector_of(nonce, MiB, offset);
            uint64_t head[2];
            memcpy(head, s.data(), sizeof(head));
            EXPECT_EQ(head[0], offset);
            EXPECT_EQ(head[1], nonce);
            bodies.insert(std::string(s.begin() + 16, s.end()));
        }
    }
    EXPECT_EQ(bodies.size(), 128u);
}

TEST(AddressSector, ASectorReadBackIsTakenForWhatItHolds) {
    // at is the sector being classified; other is a different sector of the same 1 MiB partition.
    const uint64_t size = MiB, at = 0x4000, other = 0x9a00;
    struct Case {
        const char* name;
        std::function<std::vector<unsigned char>()> bytes;
        sector_kind kind;
        uint64_t written_for;
    } cases[] = {
        {"its own data", [&] { return sector_of(NONCE, size, at); }, sector_kind::good, 0},
        {"another sector's data", [&] { return sector_of(NONCE, size, other); },
         sector_kind::other_sector, other},
        {"another sector's data with one body byte changed",
         [&] {
             auto s = sector_of(NONCE, size, other);
             // With one body byte changed, another sector's data is no longer recognised as that
             // sector's, so it is damaged rather than other_sector.
             s[300] ^= 0x01;
             return s;
         },
         sector_kind::damaged, 0},
        {"its own data with its offset word changed",
         [&] {
             auto s = sector_of(NONCE, size, at);
             s[1] ^= 0x02;  // 0x4000 reads 0x4200: a sector that exists, but not this data
             return s;
         },
         sector_kind::damaged, 0},
        {"its own data of an earlier run", [&] { return sector_of(EARLIER, size, at); },
         sector_kind::earlier_run, 0},
        {"another sector's data of an earlier run", [&] { return sector_of(EARLIER, size, other); },
         sector_kind::earlier_run, 0},
        {"an earlier run's data with one byte changed",
         [&] {
             // An earlier run's data counts as such only while intact; one flipped bit makes it
             // damaged.
             auto s = sector_of(EARLIER, size, at);
             s[511] ^= 0x80;
             return s;
         },
         sector_kind::damaged, 0},
        {"zeros", [] { return std::vector<unsigned char>(SECTOR_SIZE, 0); }, sector_kind::unwritten,
         0},
        {"0xff", [] { return std::vector<unsigned char>(SECTOR_SIZE, 0xff); },
         sector_kind::unwritten, 0},
        {"an endurance pattern", [] { return std::vector<unsigned char>(SECTOR_SIZE, 0xa5); },
         sector_kind::unwritten, 0},
        {"zeros but one byte",
         [] {
             // The uniform fills above (0x00, 0xff, 0xa5) are unwritten, but a single differing
             // byte makes the sector damaged.
             std::vector<unsigned char> s(SECTOR_SIZE, 0);
             s[17] = 1;
             return s;
         },
         sector_kind::damaged, 0},
        {"this run's data for a sector beyond the partition",
         [&] { return sector_of(NONCE, 2 * size, size + 0x200); }, sector_kind::damaged, 0},
        {"a header that names no sector",
         [&] {
             // Setting the offset word's low byte to 7 gives 0x9a07, which is not on a sector
             // boundary.
             auto s = sector_of(NONCE, size, other);
             s[0] = 0x07;
             return s;
         },
         sector_kind::damaged, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = c.bytes();
        // Reset after c.bytes(), since building an earlier-run or double-size sector leaves that
        // run current; every case is judged under NONCE and 1 MiB.
        address_begin(NONCE, size);
        uint64_t written_for = 0;
        // written_for is compared only for other_sector, the one kind whose data names another
        // address.
        EXPECT_EQ(address_classify(s.data(), SECTOR_SIZE, at, &written_for), c.kind);
        if (c.kind == sector_kind::other_sector) {
            EXPECT_EQ(written_for, c.written_for);
        }
    }
}

// 1124 bytes: two whole sectors and a 100-byte tail that starts at 1024.
TEST(AddressSector, APartitionEndingInPartOfASectorIsCheckedToItsLastByte) {
    const uint64_t size = 2 * SECTOR_SIZE + 100;
    std::vector<unsigned char> cells(size);
    address_begin(NONCE, size);
    address_fill(cells.data(), 0, static_cast<uint32_t>(size));
    address_verify(cells.data(), 0, static_cast<uint32_t>(size));
    EXPECT_EQ(addr_tally.bad, 0u);
    // Flipping byte 1123 must surface as one damaged sector at the tail's start; the run is begun
    // again so the second pass counts alone.
    cells[size - 1] ^= 0x10;
    address_begin(NONCE, size);
    address_verify(cells.data(), 0, static_cast<uint32_t>(size));
    ASSERT_EQ(addr_tally.bad, 1u);
    EXPECT_EQ(addr_tally.first[0].at, 2 * SECTOR_SIZE);
    EXPECT_EQ(addr_tally.first[0].kind, sector_kind::damaged);
}

// Traces: keeping a quarter of 4 MiB, cells end with the data of 3 to 4 MiB, so all 6144 sectors
// below 3 MiB are bad. At 3.5 MiB with 1 MiB kept, 2.5 to 3.5 MiB read their own data and 2.5 MiB
// below do not. Keeping 2 MiB of 3 MiB, only 0 to 1 MiB is overwritten, so that range shows as an
// alias from 2 MiB as well as a wrap. Either direction of the 64 KiB alias leaves the range at 1
// MiB reading 3 MiB's data.
TEST(AddressSector, WrapsAndAliasesAreNamedExactly) {
    struct Case {
        const char* name;
        uint64_t size;
        std::function<uint64_t(uint64_t)> cell_of;
        uint64_t bad;
        std::string wrap, alias;
        uint64_t first_at, first_for;  // the first bad sector and whose data it holds
    } cases[] = {
        {"a good part", 4 * MiB, [](uint64_t a) { return a; }, 0, "no wrap", "no alias", 0, 0},
        {"keeps a quarter", 4 * MiB, [](uint64_t a) { return a % MiB; }, 3 * MiB / SECTOR_SIZE,
         "keeps 1048576", "no alias", 0, 3 * MiB},
        // More than twice what it keeps: the sectors below hold data from several laps above.
        {"keeps less than half, size not a multiple", 3 * MiB + 512 * KiB,
         [](uint64_t a) { return a % MiB; }, (2 * MiB + 512 * KiB) / SECTOR_SIZE, "keeps 1048576",
         "no alias", 0, 3 * MiB},
        {"keeps more than half", 3 * MiB, [](uint64_t a) { return a % (2 * MiB); },
         MiB / SECTOR_SIZE, "keeps 2097152", "1048576 at 0 from 2097152", 0, 2 * MiB},
        {"keeps all but one sector", MiB, [](uint64_t a) { return a % (MiB - 512); }, 1,
         "keeps 1048064", "512 at 0 from 1048064", 0, MiB - 512},
        {"a range aliased onto a later one", 4 * MiB,
         [](uint64_t a) { return a >= MiB && a < MiB + 64 * KiB ? a + 2 * MiB : a; },
         64 * KiB / SECTOR_SIZE, "no wrap", "65536 at 1048576 from 3145728", MiB, 3 * MiB},
        {"a range aliased onto an earlier one", 4 * MiB,
         [](uint64_t a) { return a >= 3 * MiB && a < 3 * MiB + 64 * KiB ? a - 2 * MiB : a; },
         64 * KiB / SECTOR_SIZE, "no wrap", "65536 at 1048576 from 3145728", MiB, 3 * MiB},
        {"two aliased ranges", 4 * MiB,
         [](uint64_t a) {
             // Two ranges of 8 sectors each, sent 2 MiB and 1 MiB plus 8 KiB onward: 16 bad
             // sectors whose sources lie at different distances, so neither is named as the alias.
             if (a >= MiB && a < MiB + 4 * KiB) return a + 2 * MiB;
             if (a >= 2 * MiB && a < 2 * MiB + 4 * KiB) return a + MiB + 8 * KiB;
             return a;
         },
         16, "no wrap", "no alias", MiB, 3 * MiB},
    };
    // Each case runs its own write and read passes, so the tally holds only that case's results.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check_part(c.size, c.cell_of);
        EXPECT_EQ(addr_tally.bad, c.bad);
        EXPECT_EQ(wrap_text(), c.wrap);
        // The report names a wrap before an alias; the alias is what the tally shows.
        EXPECT_EQ(alias_text(), c.alias);
        // A good part has no first bad sector to inspect.
        if (c.bad == 0) continue;
        EXPECT_EQ(addr_tally.first[0].at, c.first_at);
        EXPECT_EQ(addr_tally.first[0].kind, sector_kind::other_sector);
        EXPECT_EQ(addr_tally.first[0].written_for, c.first_for);
    }
}

TEST(AddressSector, AWrapWithAnotherFaultIsNotCalledAWrap) {
    // Flipping cell 0x10100 damages the sector that addresses 0x10000, 1 MiB + 0x10000, 2 MiB +
    // 0x10000 and 3 MiB + 0x10000 all read, so they read as damaged rather than as another
    // sector's data, and one of them lies in the top lap.
    auto wrap = [](uint64_t a) { return a % MiB; };
    // One damaged cell: the bad sectors no longer show one consistent wrap.
    check_part(4 * MiB, wrap, [](std::vector<unsigned char>& cells) { cells[0x10100] ^= 1; });
    EXPECT_EQ(wrap_text(), "no wrap");
    EXPECT_EQ(alias_text(), "no alias");
    // A bad sector above the wrapped ones: not the wrap's pattern either.
    check_part(2 * MiB, wrap, [](std::vector<unsigned char>& cells) {
        // Zeroing cell 1 MiB - 512 makes address 2 MiB - 512, in the top lap that a plain wrap
        // leaves good, read zeros.
        std::memset(cells.data() + MiB - 512, 0, 512);
    });
    EXPECT_EQ(wrap_text(), "no wrap");
}

TEST(AddressSector, TheFirstEightBadSectorsAreListedByAddress) {
    // Scattered damage: every 100th sector from 0x3000 on, then the tally.
    check_part(
        MiB, [](uint64_t a) { return a; },
        [](std::vector<unsigned char>& cells) {
            // The stride is 51200 bytes, so the flipped sectors are 0x3000 + i*51200 for i from 0
            // to 20: 21 in all, which the ceiling division below also gives.
            for (uint64_t a = 0x3000; a < MiB; a += 100 * SECTOR_SIZE) cells[a + 40] ^= 0xff;
        });
    uint64_t expected_bad = (MiB - 0x3000 + 100 * SECTOR_SIZE - 1) / (100 * SECTOR_SIZE);
    EXPECT_EQ(addr_tally.bad, expected_bad);
    // The list stops at LISTED_SECTORS and holds the lowest bad addresses in ascending order.
    ASSERT_EQ(addr_tally.listed, LISTED_SECTORS);
    for (int i = 0; i < LISTED_SECTORS; ++i) {
        EXPECT_EQ(addr_tally.first[i].at, 0x3000 + static_cast<uint64_t>(i) * 100 * SECTOR_SIZE);
        EXPECT_EQ(addr_tally.first[i].kind, sector_kind::damaged);
    }
    EXPECT_EQ(wrap_text(), "no wrap");
    EXPECT_EQ(alias_text(), "no alias");
}
