// Many full rounds of the module's life: Init (default and caller names),
// scans over directories that make the list grow several times, new paths
// added, duplicates and allocation failures refused, removals, a rescan and
// DeInit.  Every round ends with no seam allocation held.  The valgrind stage
// runs this program under memcheck, which checks what the seam cannot see:
// the records that scandir allocates and every invalid access.
#include <cstring>
#include <string>

#include "list_support.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

constexpr int kRounds = 120;
constexpr int kFilesPerDir = 30;  // the list grows 10 -> 20 -> 40 -> 80 -> 160
constexpr int kAdds = 5;
constexpr int kRemovals = 10;
// The card's recordings lie a year before Recording(0), so that they are older
// than every name the clock below makes and the removals take them first.
constexpr int64_t kCardSeconds = -365 * 86400;

class CyclesTest : public RovaTest {};

TEST_F(CyclesTest, RoundsLeaveNothingBehind) {
    static char callerNames[ROVA_DIR_COUNT][64];
    std::memcpy(callerNames, rova::g_azDefaultDirNames, sizeof(callerNames));
    std::strcpy(callerNames[ROVA_DIR_MOVIE], "Video");
    MakeDir(Root());
    for (const char *dir : {"Movie", "Video", "EMR", "Park"}) {
        MakeDir(Root() + "/" + dir);
        MakeRecordings(Root() + "/" + dir, Recordings(kCardSeconds, kFilesPerDir));
    }
    const uint32_t types[] = {ROVA_DIR_MOVIE, ROVA_DIR_EMR, ROVA_DIR_PARK, ROVA_DIR_PHOTO};
    const uint32_t scanned = 3 * kFilesPerDir;  // Photo is empty
    FakeClock::Install();

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool named = round % 2 == 1;
        const std::string movieDir = Root() + (named ? "/Video/" : "/Movie/");
        Faults::FailMalloc(0);  // count every seam allocation, fail none
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), named ? callerNames : nullptr));

        uint32_t amount = 0;
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(types, 4, &amount));
        ASSERT_EQ(scanned, amount);

        char path[256];
        char derived[256];
        std::string first;
        for (int k = 0; k < kAdds; ++k) {
            FakeClock::Set(1700000000 + round * 100 + k, 0);
            const uint32_t type = (k % 2 == 0) ? ROVA_DIR_MOVIE : ROVA_DIR_EMR;
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, type, path, sizeof(path)));
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_AddFile(path, type));
            if (k == 0) {
                first = path;
                ASSERT_EQ(0u, first.rfind(movieDir, 0)) << first;
            }
        }
        // Refused adds free what they made: a duplicate, then a record and a
        // storage block that cannot be had.
        EXPECT_EQ(ZU_ROVA_ERR_FILE_EXIST, ZU_ROVA_AddFile(first.c_str(), ROVA_DIR_MOVIE));
        FakeClock::Set(1700000000 + round * 100 + 50, 0);
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_TS, ROVA_DIR_PARK, path, sizeof(path)));
        Faults::FailMalloc(1);
        EXPECT_EQ(ZU_ROVA_ERR_NO_MEM, ZU_ROVA_AddFile(path, ROVA_DIR_PARK));
        Faults::FailMalloc(0);

        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetRelatedFilePath(first.c_str(), ROVA_DIR_MOVIE_S, derived, sizeof(derived)));
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetEmrFilePath(first.c_str(), derived, sizeof(derived)));
        uint32_t dir = ROVA_DIR_COUNT;
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileDirType(derived, &dir));
        EXPECT_EQ(uint32_t{ROVA_DIR_EMR}, dir);
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(0, path, sizeof(path), &dir));
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFilePath(ROVA_DIR_PARK, path, sizeof(path)));

        // Loop recording: the oldest movie or event clip goes, ten times.
        const uint32_t clips[] = {ROVA_DIR_MOVIE, ROVA_DIR_EMR};
        for (int k = 0; k < kRemovals; ++k) {
            uint32_t index = 0;
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFileIndex(clips, 2, &index));
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DelFileByIndex(index, &amount));
        }
        EXPECT_EQ(scanned + kAdds - kRemovals, amount);
        EXPECT_EQ("", ListInvariants(true));

        // A rescan whose second directory cannot get its storage, then a
        // good one: the list is the card's again.
        Faults::FailMalloc(2);
        EXPECT_EQ(ZU_ROVA_ERR_SYSTEM, ZU_ROVA_Scan(types, 4, &amount));
        Faults::FailMalloc(0);
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(types, 4, &amount));
        EXPECT_EQ(scanned, amount);

        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
        EXPECT_EQ(0, Faults::LiveAllocations());
        Faults::Reset();
        FakeClock::Install();
    }
}

}  // namespace
}  // namespace rovatest
