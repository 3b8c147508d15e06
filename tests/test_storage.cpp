// File list storage: growth steps, limit, release and the newest-first order.
#include <gmock/gmock.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "list_support.h"
#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

using rova::g_rovaScanFileList;

// A list record allocated the way the module allocates its own.
struct dirent *NewRecord(const std::string &name) {
    // Goes through the platform table so that the record can later be released with the table's
    // free, and so that the fault counters see both calls.
    auto *pstDirent = static_cast<struct dirent *>(rova::g_rovaPlat.malloc(sizeof(struct dirent)));
    std::memset(pstDirent, 0, sizeof(*pstDirent));
    // Copies at most one byte less than the field holds. Together with the zeroing above, this
    // leaves a terminated string even when a name is cut short.
    std::strncpy(pstDirent->d_name, name.c_str(), sizeof(pstDirent->d_name) - 1);
    return pstDirent;
}

// Distinct names, newest first for increasing i.
std::string NameAt(uint32_t i) { return Recording(-static_cast<int64_t>(i)); }

// Hands out memory full of garbage, so that only an explicit zeroing shows
// as zero.
void *DirtyMalloc(size_t size) {
    void *p = std::malloc(size);
    if (p != nullptr) {
        // Any nonzero fill would do: a slot that the growth step forgets to clear then shows a
        // non-null pointer and a nonzero type.
        std::memset(p, 0xA5, size);
    }
    return p;
}

class StorageTest : public RovaTest {
protected:
    // Puts n entries into the list through the growth step, as a scan does.
    void Fill(uint32_t n) {
        // A failed ASSERT here only returns from Fill and does not end the calling test, which
        // would carry on with a shorter list.
        ASSERT_EQ(ZU_SUCCESS, rova::ROVA_ExpandFileList(n));
        for (uint32_t i = 0; i < n; ++i) {
            // Indexes by the current count and not by i, so Fill appends to entries that are
            // already there. The names continue from the count too, which keeps the whole list
            // newest first.
            auto &entry = g_rovaScanFileList.pstDirentList[g_rovaScanFileList.u32DirentlistCount];
            entry.pstDirent = NewRecord(NameAt(g_rovaScanFileList.u32DirentlistCount));
            entry.enDir = ROVA_DIR_MOVIE;
            // The growth step reserves room without touching the count, so whoever fills the slots
            // has to raise it.
            ++g_rovaScanFileList.u32DirentlistCount;
        }
    }

    // Snapshot of the list record and its entries, to show "unchanged".
    struct Snapshot {
        rova::RovaDirentEntry *block;
        uint32_t count;
        uint32_t capacity;
        std::vector<struct dirent *> records;
        bool operator==(const Snapshot &o) const {
            // Comparing the block address as well as the contents catches a growth step that moves
            // the same entries to new storage of the same size.
            return block == o.block && count == o.count && capacity == o.capacity && records == o.records;
        }
    };
    static Snapshot Take() {
        Snapshot s{g_rovaScanFileList.pstDirentList, g_rovaScanFileList.u32DirentlistCount,
                   g_rovaScanFileList.u32DirentlistCapacity, {}};
        // Reads only the slots in use, so an empty list with no storage is never dereferenced.
        for (uint32_t i = 0; i < s.count; ++i) {
            s.records.push_back(s.block[i].pstDirent);
        }
        return s;
    }
};

// ---------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------

struct GrowthCase {
    uint32_t count;     // entries already in the list
    uint32_t size;      // growth asked for
    uint32_t capacity;  // capacity afterwards
};

// googletest finds this overload through the type's namespace and prints a case with it instead of
// dumping its bytes.
void PrintTo(const GrowthCase &c, std::ostream *os) {
    *os << c.count << " + " << c.size << " -> capacity " << c.capacity;
}

class GrowthTest : public StorageTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(GrowthTest, SmallestStepNotBelowTheNeed) {
    const GrowthCase &c = GetParam();
    // Fill(0) asks for a growth of nothing, so the cases with count 0 begin without storage and
    // with capacity 0.
    Fill(c.count);
    const Snapshot before = Take();
    ASSERT_EQ(ZU_SUCCESS, rova::ROVA_ExpandFileList(c.size));
    EXPECT_EQ(c.capacity, g_rovaScanFileList.u32DirentlistCapacity);
    // Growing changes the capacity alone; the requested entries are not counted until someone
    // fills them.
    EXPECT_EQ(c.count, g_rovaScanFileList.u32DirentlistCount);
    EXPECT_THAT(MaskedLines(log()), IsEmpty());
    if (c.capacity == before.capacity) {
        EXPECT_TRUE(before == Take()) << "nothing changes when the need fits";
    } else {
        EXPECT_NE(nullptr, g_rovaScanFileList.pstDirentList);
        // The records themselves are not copied. The new block holds the same pointers in the same
        // positions.
        EXPECT_EQ(before.records, Take().records) << "records keep their place";
    }
}

// Capacity starts at 10 and doubles up to 10240, stopping at the first step that covers count plus
// size. The cases sit on both sides of a step: 40 fits 40, while 41 needs 80. In the last one 15 +
// 30 = 45 passes over 40 and also ends at 80.
INSTANTIATE_TEST_SUITE_P(Steps, GrowthTest,
                         ::testing::Values(GrowthCase{0, 0, 0}, GrowthCase{0, 1, 10}, GrowthCase{0, 10, 10},
                                           GrowthCase{0, 11, 20}, GrowthCase{0, 40, 40}, GrowthCase{0, 41, 80},
                                           GrowthCase{0, 5120, 5120}, GrowthCase{0, 5121, 10240},
                                           GrowthCase{0, 10000, 10240}, GrowthCase{0, 10240, 10240},
                                           GrowthCase{9, 1, 10}, GrowthCase{10, 0, 10}, GrowthCase{10, 1, 20},
                                           GrowthCase{15, 30, 80}));

TEST_F(StorageTest, GrowingKeepsEntriesAndZeroesTheNewSlots) {
    // Set before Fill, so that both the first block and the larger one that replaces it come from
    // dirty memory.
    rova::g_rovaPlat.malloc = DirtyMalloc;
    // Ten entries fill the first step completely, so a growth of one more has to move the list to
    // 20 slots.
    Fill(10);
    ASSERT_EQ(10u, g_rovaScanFileList.u32DirentlistCapacity);
    const Snapshot before = Take();
    ASSERT_EQ(ZU_SUCCESS, rova::ROVA_ExpandFileList(1));
    ASSERT_EQ(20u, g_rovaScanFileList.u32DirentlistCapacity);
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(before.records[i], g_rovaScanFileList.pstDirentList[i].pstDirent) << i;
        EXPECT_EQ(static_cast<uint32_t>(ROVA_DIR_MOVIE), g_rovaScanFileList.pstDirentList[i].enDir) << i;
        // Reading the name through the new block also shows that the records were not freed when
        // the old block was given up.
        EXPECT_EQ(NameAt(i), g_rovaScanFileList.pstDirentList[i].pstDirent->d_name) << i;
    }
    for (uint32_t i = 10; i < 20; ++i) {
        EXPECT_EQ(nullptr, g_rovaScanFileList.pstDirentList[i].pstDirent) << i;
        EXPECT_EQ(0u, g_rovaScanFileList.pstDirentList[i].enDir) << i;
    }
}

class LimitTest : public StorageTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LimitTest, BeyondTheLimitFailsAndChangesNothing) {
    // 10235 entries already need the last step, 10240, so the accepted growth of 5 below fits the
    // present storage and must leave the snapshot valid.
    Fill(ZU_ROVA_SCAN_FILE_AMOUNT_MAX - 5);
    log().Clear();
    const Snapshot before = Take();
    EXPECT_EQ(ZU_SUCCESS, rova::ROVA_ExpandFileList(5)) << "a need of exactly 10240 is accepted";
    const uint32_t size = GetParam();
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, rova::ROVA_ExpandFileList(size));
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(At("ROVA_ExpandFileList", "u32DirentlistCount:10235 +  u32size:" + std::to_string(size) +
                                                          " > ZU_ROVA_SCAN_FILE_AMOUNT_MAX:10240")));
    // Compared with the snapshot taken before both calls, so neither the accepted growth nor the
    // refused one may have changed the list. For size 0xFFFFFFFF a 32-bit sum would wrap to 10234
    // and look as if it fitted.
    EXPECT_TRUE(before == Take());
}

// 0xFFFFFFFF would wrap the 32-bit sum round to a small need; it is refused
// like any other growth past the limit.
INSTANTIATE_TEST_SUITE_P(Sizes, LimitTest, ::testing::Values(6u, 10240u, 0xFFFFFFFFu));

class GrowthMallocFailureTest : public StorageTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(GrowthMallocFailureTest, SystemErrorAndListUnchanged) {
    Faults::FailMalloc(0);  // count the calls, fail none yet
    Fill(GetParam());
    log().Clear();
    const Snapshot before = Take();
    // Starts the call count again, so the very next allocation fails whatever Fill has used
    // before.
    Faults::FailMalloc(1);
    // A growth of 11 needs new storage in both cases: 11 entries need 20 slots, and 10 + 11 = 21
    // need 40.
    EXPECT_EQ(ZU_ROVA_ERR_SYSTEM, rova::ROVA_ExpandFileList(11));
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(At("ROVA_ExpandFileList", "malloc mem error, errno:" + std::to_string(ENOMEM))));
    EXPECT_TRUE(before == Take());
    // One call only: after the failure the growth step does not try again with a smaller size.
    EXPECT_EQ(1, Faults::MallocCalls());
}

// With 0 entries there is no old block at all; with 10 there is a full one, which must not be
// given up before the new one exists.
INSTANTIATE_TEST_SUITE_P(FromEmptyAndFromFull, GrowthMallocFailureTest, ::testing::Values(0u, 10u));

// ---------------------------------------------------------------------------
// Release
// ---------------------------------------------------------------------------

class ReleaseTest : public StorageTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ReleaseTest, FreesEverythingAndZeroesTheRecord) {
    Faults::FailMalloc(0);  // count what the seam hands out
    // Reserves storage even for the case with 0 entries, so that there is always something to
    // release.
    ASSERT_EQ(ZU_SUCCESS, rova::ROVA_ExpandFileList(1));
    Fill(GetParam());
    // No scan has run, so the scanned set is filled in by hand. Both values are nonzero, so a slot
    // that is not cleared will show.
    g_rovaScanFileList.u32ScanDirCount = 2;
    g_rovaScanFileList.aenScanDirs[0] = ROVA_DIR_MOVIE;
    g_rovaScanFileList.aenScanDirs[1] = ROVA_DIR_COUNT;
    ASSERT_GT(Faults::LiveAllocations(), 0);

    rova::RovaFreeScanNameList();
    EXPECT_EQ(0, Faults::LiveAllocations());
    EXPECT_EQ(nullptr, g_rovaScanFileList.pstDirentList);
    EXPECT_EQ(0u, g_rovaScanFileList.u32DirentlistCount);
    EXPECT_EQ(0u, g_rovaScanFileList.u32DirentlistCapacity);
    EXPECT_EQ(0u, g_rovaScanFileList.u32ScanDirCount);
    // Walks all the slots and not just the two set above, because the whole record has to be zero
    // again.
    for (uint32_t slot : g_rovaScanFileList.aenScanDirs) {
        EXPECT_EQ(0u, slot);
    }
    EXPECT_THAT(MaskedLines(log()), IsEmpty());
}

// 0 releases storage without records, and 3 stays within the first block of 10. 25 needs 40 slots,
// so a first block not freed during the growth would show up as a live allocation.
INSTANTIATE_TEST_SUITE_P(Entries, ReleaseTest, ::testing::Values(0u, 3u, 25u));

// ---------------------------------------------------------------------------
// Order
// ---------------------------------------------------------------------------

struct OrderCase {
    const char *first;   // sorts before
    const char *second;  // this one
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.first << " before " << c.second; }

class OrderTest : public StorageTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderTest, NewestFirst) {
    rova::RovaDirentEntry a{NewRecord(GetParam().first), ROVA_DIR_MOVIE};
    rova::RovaDirentEntry b{NewRecord(GetParam().second), ROVA_DIR_PARK};
    // Both directions are checked, since qsort needs a comparison whose sign flips when its
    // arguments are swapped.
    EXPECT_LT(rova::CompareFileNameDesc(&a, &b), 0);
    EXPECT_GT(rova::CompareFileNameDesc(&b, &a), 0);
    // Starts in the wrong order, so the sort has to swap the two. The type check below shows that
    // each type moves along with its record.
    rova::RovaDirentEntry entries[] = {b, a};
    std::qsort(entries, 2, sizeof(entries[0]), rova::CompareFileNameDesc);
    EXPECT_STREQ(GetParam().first, entries[0].pstDirent->d_name);
    EXPECT_EQ(static_cast<uint32_t>(ROVA_DIR_MOVIE), entries[0].enDir);
    // The array holds copies of the same two pointers, so the records are freed through a and b
    // only.
    rova::g_rovaPlat.free(a.pstDirent);
    rova::g_rovaPlat.free(b.pstDirent);
}

// In the last pair a later second with counter 00 comes before an earlier second with counter 99,
// so time outweighs the counter.
INSTANTIATE_TEST_SUITE_P(
    Pairs, OrderTest,
    ::testing::Values(OrderCase{"2024_01_02_000000_00.MP4", "2024_01_01_235959_99.MP4"},  // later day
                      OrderCase{"2024_01_01_120000_01.MP4", "2024_01_01_120000_00.MP4"},  // same second
                      OrderCase{"2025_01_01_000000_00.TS", "2024_12_31_235959_99.TS"},    // later year
                      OrderCase{"2024_01_01_120001_00.JPG", "2024_01_01_120000_99.JPG"}));

TEST_F(StorageTest, EqualNamesCompareEqual) {
    rova::RovaDirentEntry a{NewRecord("2024_01_01_120000_00.MP4"), ROVA_DIR_MOVIE};
    rova::RovaDirentEntry b{NewRecord("2024_01_01_120000_00.MP4"), ROVA_DIR_EMR};
    // The types differ but the result is 0: the type is no tie-breaker, so callers must not rely
    // on the order of equal names from different directories.
    EXPECT_EQ(0, rova::CompareFileNameDesc(&a, &b));
    rova::g_rovaPlat.free(a.pstDirent);
    rova::g_rovaPlat.free(b.pstDirent);
}

}  // namespace
}  // namespace rovatest
