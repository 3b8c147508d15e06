// Loop recording end to end: a recorder writes clips with their rear-camera
// counterparts and occasional event copies, and deletes the oldest movie
// clips whenever more than a fixed number are on disk.  The list must follow
// the disk throughout and agree with a fresh scan at the end.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "list_support.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

class LoopTest : public RovaTest {};

bool IsMovieType(uint32_t enDir) {
    return enDir == ROVA_DIR_MOVIE || enDir == ROVA_DIR_MOVIE_S || enDir == ROVA_DIR_MOVIE_B ||
           enDir == ROVA_DIR_MOVIE_B_S;
}

// After a scan the order among equal names is not defined; put each run of
// equal names in type order so that two lists can be compared entry by entry.
std::vector<ListEntry> Canonical(std::vector<ListEntry> list) {
    auto begin = list.begin();
    while (begin != list.end()) {
        auto end = std::find_if(begin, list.end(),
                                [&](const ListEntry &e) { return BaseName(e.path) != BaseName(begin->path); });
        std::sort(begin, end, [](const ListEntry &a, const ListEntry &b) { return a.enDir < b.enDir; });
        begin = end;
    }
    return list;
}

TEST_F(LoopTest, ListFollowsTheDiskAndMatchesAFreshScan) {
    constexpr int kClips = 300;
    constexpr size_t kKeep = 24;  // movie files kept on disk
    const std::vector<uint32_t> scanned = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_B, ROVA_DIR_EMR, ROVA_DIR_EMR_B};
    const uint32_t movieTypes[] = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S};

    InitDefault();
    FakeClock::Install();
    uint32_t amount = 0;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(scanned.data(), static_cast<uint32_t>(scanned.size()), &amount));
    ASSERT_EQ(0u, amount);

    std::set<std::string> movies;  // movie files on disk
    std::set<std::string> events;  // event files on disk
    int64_t now = kListEpoch + 14 * 3600;
    int removed = 0;
    auto record = [&](const std::string &path, uint32_t enDir, std::set<std::string> &onDisk) {
        TouchFile(path);
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_AddFile(path.c_str(), enDir)) << path;
        onDisk.insert(path);
    };

    for (int clip = 0; clip < kClips; ++clip) {
        SCOPED_TRACE(clip);
        // Mostly one-minute clips; now and then a clip cut within the same
        // second, which gets the next sequence number.
        if (clip % 7 != 3) {
            now += 60;
        }
        FakeClock::Set(now, 250000);
        char front[256];
        char rear[256];
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, front, sizeof(front)));
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetRelatedFilePath(front, ROVA_DIR_MOVIE_B, rear, sizeof(rear)));
        record(front, ROVA_DIR_MOVIE, movies);
        record(rear, ROVA_DIR_MOVIE_B, movies);

        // The newest recording is at the top: the rear name ("_b.MP4")
        // collates above the front one (".MP4").
        char path[256];
        uint32_t enDir = ROVA_DIR_COUNT;
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(0, path, sizeof(path), &enDir));
        EXPECT_EQ(std::string(rear), path);
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(1, path, sizeof(path), &enDir));
        EXPECT_EQ(std::string(front), path);

        if (clip % 10 == 0) {
            char event[256];
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetEmrFilePath(front, event, sizeof(event)));
            record(event, ROVA_DIR_EMR, events);
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetEmrFilePath(rear, event, sizeof(event)));
            record(event, ROVA_DIR_EMR_B, events);
        }

        while (movies.size() > kKeep) {
            uint32_t index = 0;
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFileIndex(movieTypes, 4, &index));
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(index, path, sizeof(path), &enDir));
            ASSERT_TRUE(IsMovieType(enDir)) << path;
            ASSERT_EQ(1u, movies.count(path)) << path;
            // The oldest movie file on disk by its name.
            auto oldest = std::min_element(movies.begin(), movies.end(),
                                           [](const auto &a, const auto &b) { return BaseName(a) < BaseName(b); });
            EXPECT_EQ(*oldest, path);
            ASSERT_EQ(0, ::unlink(path));
            movies.erase(path);

            uint32_t before = 0;
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileAmount(&before));
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DelFileByIndex(index, &amount));
            EXPECT_EQ(before - 1, amount);
            ++removed;
        }
    }

    EXPECT_EQ(kKeep, movies.size());
    EXPECT_EQ(60u, events.size());
    EXPECT_EQ(2 * kClips - static_cast<int>(kKeep), removed);
    EXPECT_EQ("", log().text) << "the recorder's calls must not fail";

    const auto live = ReadList();
    std::set<std::string> listed;
    for (const auto &e : live) {
        listed.insert(e.path);
    }
    std::set<std::string> onDisk = movies;
    onDisk.insert(events.begin(), events.end());
    EXPECT_EQ(onDisk, listed);
    for (const auto &path : events) {
        EXPECT_TRUE(Exists(path)) << "an event clip was deleted: " << path;
    }

    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(scanned.data(), static_cast<uint32_t>(scanned.size()), &amount));
    EXPECT_EQ(live.size(), amount);
    EXPECT_EQ(Canonical(live), Canonical(ReadList()));
}

}  // namespace
}  // namespace rovatest
