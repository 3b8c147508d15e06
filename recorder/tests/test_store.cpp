// Naming and retention over the library, against a fake card: a byte
// budget over the root's type directories (free space = budget - bytes of
// the files), so that deleting a file frees exactly its size.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "rec_fixture.h"

namespace {

using rec::Removal;
using rec::Store;
using rec_test::TempRoot;

constexpr size_t kClip = 100000;  // bytes of one test file

std::vector<std::string> AllTypeDirs(const std::string &root) {
    std::vector<std::string> dirs;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        dirs.push_back(root + "/" + rec::TypeName(k));
    }
    return dirs;
}

// A card whose reads can be made to fail.
class FlakySpace : public rec::SpaceSource {
public:
    bool Read(rec::Space *pSpace, std::string *pError) override {
        if (fail) {
            *pError = "statvfs failed";
            return false;
        }
        pSpace->freeBytes = 0;
        pSpace->totalBytes = 1;
        return true;
    }
    bool fail = false;
};

class StoreTest : public TempRoot {
protected:
    void OpenWithBudget(uint64_t budget, uint64_t minFree, uint64_t eventQuota = 0) {
        m_space = std::make_unique<rec::BudgetSpace>(budget, AllTypeDirs(m_root));
        m_store = std::make_unique<Store>(*m_space, m_names);
        m_store->SetNotice([this](const std::string &text) { m_notices.push_back(text); });
        std::string error;
        ASSERT_TRUE(m_store->Open(m_root, &error)) << error;
        rec::RetentionPolicy policy;
        policy.minFree = minFree;
        policy.eventQuota = eventQuota;
        m_store->SetPolicy(policy);
    }

    // A clip of the past: main and sub-stream, optionally its event copies.
    void PastClip(const std::string &base, bool event = false) {
        Put("Movie", base + ".MP4", kClip);
        Put("Movie_s", base + "_s.MP4", kClip / 10);
        if (event) {
            Put("EMR", base + ".MP4", kClip);
            Put("EMR_s", base + "_s.MP4", kClip / 10);
        }
    }

    std::vector<Removal> MakeRoom(bool *pShort = nullptr, uint32_t extraFiles = 2) {
        std::vector<Removal> removed;
        bool shortOfRoom = false;
        std::string error;
        EXPECT_TRUE(m_store->MakeRoom(0, extraFiles, &removed, &shortOfRoom, &error)) << error;
        if (pShort != nullptr) {
            *pShort = shortOfRoom;
        }
        return removed;
    }

    void ExpectListMatchesCard() {
        std::string detail;
        EXPECT_TRUE(m_store->ListMatchesCard(&detail)) << detail;
    }

    rec::SweepReport Sweep() {
        rec::SweepReport report;
        std::string error;
        EXPECT_TRUE(m_store->SweepCard(&report, &error)) << error;
        return report;
    }

    // The base of a recording i minutes after 2020-01-01 00:00 (UTC).
    static std::string MinuteBase(size_t i) {
        const time_t t = 1577836800 + static_cast<time_t>(i) * 60;
        struct tm tm;
        gmtime_r(&t, &tm);
        char base[32];
        strftime(base, sizeof base, "%Y_%m_%d_%H%M%S_00", &tm);
        return base;
    }

    static std::vector<std::string> Paths(const std::vector<Removal> &removed) {
        std::vector<std::string> paths;
        for (const Removal &r : removed) {
            paths.push_back(r.path);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::unique_ptr<rec::SpaceSource> m_space;
    rec::NameIndex m_names;
    std::unique_ptr<Store> m_store;
    std::vector<std::string> m_notices;
};

TEST_F(StoreTest, NewRecordingReservesTheClipAndItsCounterparts) {
    OpenWithBudget(1 << 30, 0);
    // Each path is told before its file exists: a power cut between the
    // create and the caller's record must not leave a file nobody named.
    std::vector<std::string> told;
    m_store->SetReserving([&](const std::string &p) {
        EXPECT_FALSE(Exists(p)) << p << " told after it was made";
        told.push_back(p);
    });
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B,
                                                      ROVA_DIR_MOVIE_B_S},
                                      &paths, &error))
        << error;
    ASSERT_EQ(paths.size(), 4u);
    std::string base = rec::BaseName(paths[0]);
    EXPECT_EQ(paths[0], m_root + "/Movie/" + base + ".MP4");
    EXPECT_EQ(paths[1], m_root + "/Movie_s/" + base + "_s.MP4");
    EXPECT_EQ(paths[2], m_root + "/Movie_b/" + base + "_b.MP4");
    EXPECT_EQ(paths[3], m_root + "/Movie_b_s/" + base + "_b_s.MP4");
    for (const std::string &p : paths) {
        EXPECT_TRUE(Exists(p)) << p;  // reserved before any muxer opens it
        EXPECT_EQ(Read(p), "");
        EXPECT_TRUE(m_names.Taken(p));
    }
    EXPECT_EQ(told, paths);
    EXPECT_TRUE(Listed(*m_store).empty());  // listed only once closed
    m_store->Release(paths[3]);
    EXPECT_FALSE(Exists(paths[3]));
}

// Names of the seconds around now, in lower case: any of them on the card
// blocks the library's upper-case name, and must be stepped over untouched.
// The library's counter of a second lives as long as the process, so a test
// before this one in the same second has used its first numbers: ten are
// planted, more than any such test takes.
TEST_F(StoreTest, NamesTakenInAnyCaseAreSkipped) {
    constexpr int kPlanted = 10;
    std::vector<std::string> planted;
    time_t now = time(nullptr);
    for (time_t t = now - 1; t <= now + 2; ++t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y_%m_%d_%H%M%S", &tm);
        for (int nn = 0; nn < kPlanted; ++nn) {
            char name[64];
            std::snprintf(name, sizeof name, "%s_%02d_s.mp4", stamp, nn);
            planted.push_back(Put("Movie_s", name, 10, 'o'));
        }
    }
    OpenWithBudget(1 << 30, 0);
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &paths, &error)) << error;
    int nn = std::stoi(rec::BaseName(paths[0]).substr(18, 2));
    EXPECT_GE(nn, kPlanted);
    EXPECT_GE(m_store->NamesSkipped(), 1u);
    for (const std::string &p : planted) {
        EXPECT_EQ(Read(p), std::string(10, 'o'));
    }
}

// A file that appears behind the index's back (after the start) still
// blocks its name: O_EXCL, and the attempt's other reservations are undone.
TEST_F(StoreTest, ANameCreatedAfterTheStartIsNotOverwritten) {
    OpenWithBudget(1 << 30, 0);
    std::vector<std::string> first;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &first, &error));
    // Plant the sub-stream names of the next few numbers of this second.
    std::string base = rec::BaseName(first[0]);
    std::vector<std::string> planted;
    for (int nn = std::stoi(base.substr(18, 2)) + 1; nn < 100 && planted.size() < 5; ++nn) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%02d_s.MP4", base.substr(0, 17).c_str(), nn);
        planted.push_back(Put("Movie_s", name, 7, 'o'));
    }
    std::vector<std::string> next;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &next, &error)) << error;
    for (const std::string &p : planted) {
        EXPECT_EQ(Read(p), std::string(7, 'o'));
        EXPECT_NE(next[1], p);
        // The main-stream reservation of a blocked attempt is given back.
        std::string main = m_root + "/Movie/" + rec::BaseName(p) + ".MP4";
        EXPECT_TRUE(main == next[0] || !Exists(main)) << main;
    }
}

// A run that starts within the second of the card's newest clips gets that
// second's numbers from 00 again; once the rule has deleted those clips
// their names are free on the card, but they belong to older recordings.
TEST_F(StoreTest, TheNamesOfTheNewestSecondAreNotMadeAgainAfterTheirDeletion) {
    std::set<std::string> planted;
    time_t now = time(nullptr);
    for (time_t t = now; t <= now + 1; ++t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y_%m_%d_%H%M%S", &tm);
        for (int nn = 0; nn < 3; ++nn) {
            char base[64];
            std::snprintf(base, sizeof base, "%s_%02d", stamp, nn);
            PastClip(base);
            planted.insert(base);
        }
    }
    OpenWithBudget(7 * kClip, 7 * kClip);  // six clips of 110000: all must go
    EXPECT_EQ(MakeRoom().size(), 12u);
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &paths, &error)) << error;
    EXPECT_EQ(planted.count(rec::BaseName(paths[0])), 0u) << paths[0];
}

// The wait for the next naming second is a span from the reading, never an
// absolute time of a clock that can be set back meanwhile.
TEST(NamingSecondWaitTest, TwoMillisecondsPastTheNextHalfSecondMark) {
    const struct {
        long usec;
        uint64_t wait;
    } cases[] = {{0, 502000}, {499999, 2001}, {500000, 2000}, {500001, 1001999}, {999999, 502001}};
    for (const auto &c : cases) {
        struct timeval tv;
        tv.tv_sec = 1700000000;
        tv.tv_usec = c.usec;
        EXPECT_EQ(rec::NamingSecondWait(tv), c.wait) << c.usec;
    }
}

// The same after a restart: a run that begins within the second of the
// card's newest clips, after an earlier run deleted the first of that
// second (a fast ignition cycle on a full card), does not make those names
// again: the library's numbers of a second start at 00 in a new process.
// Also when the card's newest names are ahead of the clock (a run that
// jumped a year ahead and back): the second to protect is that of the
// newest recording not ahead of it.
TEST_F(StoreTest, ARestartWithinTheSecondDoesNotRemakeNamesDeletedBefore) {
    for (bool yearAhead : {false, true}) {
        SCOPED_TRACE(yearAhead ? "newest names a year ahead" : "newest names now");
        ASSERT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
        // At the start of a naming second, so that all of it runs within
        // one (the library rounds to the nearest second).
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        usleep(static_cast<useconds_t>(rec::NamingSecondWait(tv)));
        gettimeofday(&tv, nullptr);
        time_t second = tv.tv_sec + (tv.tv_usec > 500000 ? 1 : 0);
        auto base = [](time_t at, int nn) {
            struct tm tm;
            localtime_r(&at, &tm);
            char stamp[32];
            strftime(stamp, sizeof stamp, "%Y_%m_%d_%H%M%S", &tm);
            return std::string(stamp) + (nn < 10 ? "_0" : "_") + std::to_string(nn);
        };
        std::vector<std::string> bases;
        for (int nn = 0; nn < 6; ++nn) {
            bases.push_back(base(second, nn));
            PastClip(bases.back());
        }
        OpenWithBudget(7 * kClip, 3 * kClip);  // the first three go
        EXPECT_EQ(MakeRoom().size(), 6u);
        m_store->Close();
        if (yearAhead) {
            PastClip(base(second + 365 * 86400, 0));
        }
        OpenWithBudget(1 << 30, 0);  // the next run
        std::vector<std::string> paths;
        std::string error;
        ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &paths, &error))
            << error;
        EXPECT_GT(rec::BaseName(paths[0]), bases.back()) << paths[0];
        m_store->Close();
    }
}

TEST_F(StoreTest, TheHundredAndFirstNameWaitsForTheNextSecond) {
    OpenWithBudget(1 << 30, 0);
    std::set<std::string> names;
    std::string error;
    // 201 names cannot fit into the two naming seconds that so many quick
    // calls span without a wait.
    for (int i = 0; i < 201; ++i) {
        std::vector<std::string> paths;
        ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_JPG, {ROVA_DIR_PHOTO}, &paths, &error)) << error;
        EXPECT_TRUE(names.insert(rec::BaseName(paths[0])).second) << paths[0];
    }
    EXPECT_GE(m_store->SecondWaits(), 1u);
}

TEST_F(StoreTest, RetentionDeletesTheOldestClipWithItsCounterpartsOnly) {
    PastClip("2020_01_01_000000_00", true);  // oldest, with an event copy
    PastClip("2020_01_01_000100_00");
    PastClip("2020_01_01_000200_00");
    Put("Photo", "2019_01_01_000000_00.JPG", 1000);
    // Used: 3 clips (110000 each) + events 110000 + photo 1000 = 441000.
    OpenWithBudget(500000, 200000);
    std::vector<Removal> removed = MakeRoom();
    // 59000 free: the two oldest movie clips must go, 110000 each (the
    // event copy and the photo are not the rule's to delete).
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Movie/2020_01_01_000000_00.MP4",
                                                         m_root + "/Movie/2020_01_01_000100_00.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000000_00_s.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000100_00_s.MP4"}));
    for (const Removal &r : removed) {
        EXPECT_FALSE(Exists(r.path));
        EXPECT_EQ(r.reason, "free space");
    }
    EXPECT_TRUE(Exists(m_root + "/EMR/2020_01_01_000000_00.MP4"));
    EXPECT_TRUE(Exists(m_root + "/EMR_s/2020_01_01_000000_00_s.MP4"));
    EXPECT_TRUE(Exists(m_root + "/Movie_s/2020_01_01_000200_00_s.MP4"));
    rec::Space space;
    std::string error;
    ASSERT_TRUE(m_store->ReadSpace(&space, &error));
    EXPECT_EQ(space.freeBytes, 279000u);
    EXPECT_EQ(m_store->LowestFree(), space.freeBytes);
    ExpectListMatchesCard();
}

// Sizes past 4 GiB on a large card: the rule compares 64-bit figures.  The
// threshold lies just above 2^32 and the free space just below it, so a
// figure cut to 32 bits anywhere would see room to spare and delete nothing.
TEST_F(StoreTest, RetentionWorksWithSizesPastFourGiB) {
    PastClip("2020_01_01_000000_00");
    PastClip("2020_01_01_000100_00");
    PastClip("2020_01_01_000200_00");
    const uint64_t fourGiB = 1ull << 32;
    // 330000 bytes used: free = 2^32 - 80000; the rule wants 2^32 + 50000.
    OpenWithBudget(fourGiB + 250000, fourGiB + 50000);
    std::vector<Removal> removed = MakeRoom();
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Movie/2020_01_01_000000_00.MP4",
                                                         m_root + "/Movie/2020_01_01_000100_00.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000000_00_s.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000100_00_s.MP4"}));
    EXPECT_EQ(m_store->RuleFree(), fourGiB + 140000);
    ExpectListMatchesCard();
}

TEST_F(StoreTest, EventClipsAreNeverDeletedForSpace) {
    PastClip("2020_01_01_000000_00", true);
    Put("Park", "2020_01_01_000050_00.MP4", kClip);
    OpenWithBudget(300000, 200000);
    bool shortOfRoom = false;
    std::vector<Removal> removed = MakeRoom(&shortOfRoom);
    // Movie and parking clips go; then only the event copies are left.
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_TRUE(shortOfRoom);
    EXPECT_TRUE(Exists(m_root + "/EMR/2020_01_01_000000_00.MP4"));
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_NE(m_notices[0].find("nothing the rule may delete is left: 2 event files, and files that are not "
                                "recordings"),
              std::string::npos)
        << m_notices[0];
    // The warning is given once while the card stays short.
    MakeRoom(&shortOfRoom);
    EXPECT_TRUE(shortOfRoom);
    EXPECT_EQ(m_notices.size(), 1u);
    ExpectListMatchesCard();
}

TEST_F(StoreTest, TheEventQuotaDeletesTheOldestEventFirst) {
    PastClip("2020_01_01_000000_00", true);
    PastClip("2020_01_01_000100_00", true);
    PastClip("2020_01_01_000200_00");
    OpenWithBudget(10000000, 0, 250000);  // events hold 220000 of 250000
    Sweep();                              // counts them
    EXPECT_EQ(m_store->EventBytes(), 220000u);
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    std::string error;
    ASSERT_TRUE(m_store->MakeEventRoom(m_root + "/Movie/2020_01_01_000200_00.MP4", 110000, 2, &removed,
                                       &shortOfRoom, &error))
        << error;
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/EMR/2020_01_01_000000_00.MP4",
                                                         m_root + "/EMR_s/2020_01_01_000000_00_s.MP4"}));
    EXPECT_EQ(removed[0].reason, "event quota");
    EXPECT_EQ(m_store->EventBytes(), 110000u);
    EXPECT_TRUE(Exists(m_root + "/Movie/2020_01_01_000000_00.MP4"));  // the movie clip is not an event
    ExpectListMatchesCard();
}

// Photos have a quota of their own: the oldest go first, a card's older
// ones before this run's, with their rear counterparts, and no clip goes for
// it; short of free space a photo makes room as a clip does.
TEST_F(StoreTest, ThePhotoQuotaDeletesTheOldestPhotosAndThenTheRuleMakesRoom) {
    Put("Photo", "2020_01_01_000000_00.JPG", 30000);
    Put("Photo_b", "2020_01_01_000000_00_b.JPG", 30000);
    Put("Photo", "2020_01_01_000100_00.JPG", 30000);
    PastClip("2020_01_01_000200_00");
    OpenWithBudget(1000000, 0);
    rec::RetentionPolicy policy = m_store->Policy();
    policy.photoQuota = 100000;  // photos hold 90000
    m_store->SetPolicy(policy);
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_JPG, {ROVA_DIR_PHOTO}, &paths, &error)) << error;

    // The card's photos are not counted before the sweep: the quota waits.
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    EXPECT_FALSE(m_store->PhotosSized());
    ASSERT_TRUE(m_store->MakePhotoRoom(30000, 1, &removed, &shortOfRoom, &error)) << error;
    EXPECT_TRUE(removed.empty());
    Sweep();
    EXPECT_TRUE(m_store->PhotosSized());
    ASSERT_TRUE(m_store->MakePhotoRoom(30000, 1, &removed, &shortOfRoom, &error)) << error;
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Photo/2020_01_01_000000_00.JPG",
                                                         m_root + "/Photo_b/2020_01_01_000000_00_b.JPG"}));
    EXPECT_EQ(removed[0].reason, "photo quota");
    ASSERT_EQ(rec::WriteReservedFile(paths[0], std::string(30000, 'j').data(), 30000), 0);
    ASSERT_TRUE(m_store->Add(paths[0], ROVA_DIR_PHOTO, &error)) << error;

    // Photos now 60000: the next one fits the quota, but the free space is
    // short of it, so the oldest clip goes, not a photo.
    policy.minFree = 1000000 - 60000 - kClip - kClip / 10 - 10000;
    m_store->SetPolicy(policy);
    removed.clear();
    ASSERT_TRUE(m_store->MakePhotoRoom(30000, 1, &removed, &shortOfRoom, &error)) << error;
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Movie/2020_01_01_000200_00.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000200_00_s.MP4"}));
    // The quota passed again: the card's older photo goes before this run's.
    policy.minFree = 0;
    policy.photoQuota = 70000;
    m_store->SetPolicy(policy);
    removed.clear();
    ASSERT_TRUE(m_store->MakePhotoRoom(30000, 1, &removed, &shortOfRoom, &error)) << error;
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Photo/2020_01_01_000100_00.JPG"}));
    EXPECT_TRUE(Exists(paths[0]));
    ExpectListMatchesCard();
}

// On a full card the clip an event copy is made of is often the oldest
// movie clip: making room for its copy must not delete it.
TEST_F(StoreTest, MakingRoomForAnEventKeepsItsClip) {
    PastClip("2020_01_01_000000_00");
    PastClip("2020_01_01_000100_00");
    OpenWithBudget(400000, 150000);  // 180000 free, 260000 wanted with the copy
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    std::string error;
    ASSERT_TRUE(m_store->MakeEventRoom(m_root + "/Movie/2020_01_01_000000_00.MP4", 110000, 2, &removed,
                                       &shortOfRoom, &error))
        << error;
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Movie/2020_01_01_000100_00.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000100_00_s.MP4"}));
    EXPECT_TRUE(Exists(m_root + "/Movie/2020_01_01_000000_00.MP4"));
    EXPECT_TRUE(Exists(m_root + "/Movie_s/2020_01_01_000000_00_s.MP4"));
    // Until the copy is made no boundary may take the clip either; then it
    // is an ordinary movie clip again.
    removed.clear();
    ASSERT_TRUE(m_store->MakeRoom(300000, 0, &removed, &shortOfRoom, &error)) << error;
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(shortOfRoom);
    m_store->EventDone(m_root + "/Movie/2020_01_01_000000_00.MP4");
    ASSERT_TRUE(m_store->MakeRoom(300000, 0, &removed, &shortOfRoom, &error)) << error;
    EXPECT_EQ(removed.size(), 2u);
}

// A person's deletion (the HTTP API's): one recording's files of the types
// asked for, its event copies only when asked, the quota's bytes and the
// list kept true; a clip kept for its copy is refused whole.
TEST_F(StoreTest, DeletingARecordingTakesItsFilesOfTheTypesAsked) {
    PastClip("2020_01_01_000000_00", true);
    PastClip("2020_01_01_000100_00");
    Put("Photo", "2020_01_01_000200_00.JPG", 1000);
    Put("Photo_b", "2020_01_01_000200_00_b.JPG", 1000);
    OpenWithBudget(10000000, 0, 1000000);
    Sweep();
    ASSERT_EQ(m_store->EventBytes(), 110000u);
    std::vector<std::string> journal;
    m_store->SetDeleting([&](const Removal &r) {
        EXPECT_TRUE(Exists(r.path)) << r.path << " told after it went";
        journal.push_back(r.path + " " + r.reason);
    });
    const uint32_t loop[] = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S,
                             ROVA_DIR_PHOTO, ROVA_DIR_PHOTO_B};
    const uint32_t events[] = {ROVA_DIR_EMR, ROVA_DIR_EMR_S};
    std::vector<Removal> removed;
    bool kept = false;
    std::string error;
    // The clip of an event copy: its loop files go, the copy stays.
    ASSERT_TRUE(m_store->DeleteRecording("2020_01_01_000000_00", loop, 6, "requested", &removed, &kept, &error))
        << error;
    EXPECT_FALSE(kept);
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Movie/2020_01_01_000000_00.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000000_00_s.MP4"}));
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{m_root + "/Movie/2020_01_01_000000_00.MP4 requested",
                                                  m_root + "/Movie_s/2020_01_01_000000_00_s.MP4 requested"}));
    EXPECT_TRUE(Exists(m_root + "/EMR/2020_01_01_000000_00.MP4"));
    EXPECT_EQ(m_store->EventBytes(), 110000u);
    // Then the copy, asked for by its types; nothing of the others' is left
    // to delete a second time.
    removed.clear();
    ASSERT_TRUE(m_store->DeleteRecording("2020_01_01_000000_00", events, 2, "requested", &removed, &kept, &error));
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(m_store->EventBytes(), 0u);
    removed.clear();
    ASSERT_TRUE(m_store->DeleteRecording("2020_01_01_000000_00", loop, 6, "requested", &removed, &kept, &error));
    EXPECT_TRUE(removed.empty());
    // A photo with its rear counterpart.
    ASSERT_TRUE(m_store->DeleteRecording("2020_01_01_000200_00", loop, 6, "requested", &removed, &kept, &error));
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Photo/2020_01_01_000200_00.JPG",
                                                         m_root + "/Photo_b/2020_01_01_000200_00_b.JPG"}));
    // A clip waiting for its event copy is not touched.
    removed.clear();
    m_store->KeepForCopy(m_root + "/Movie/2020_01_01_000100_00.MP4");
    ASSERT_TRUE(m_store->DeleteRecording("2020_01_01_000100_00", loop, 6, "requested", &removed, &kept, &error));
    EXPECT_TRUE(kept);
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(Exists(m_root + "/Movie/2020_01_01_000100_00.MP4"));
    std::vector<rec::Entry> entries;
    ASSERT_TRUE(m_store->ReadRecording("2020_01_01_000100_00", &entries, &error)) << error;
    std::set<std::string> listed;
    for (const rec::Entry &e : entries) {
        listed.insert(e.path);
    }
    EXPECT_EQ(listed, (std::set<std::string>{m_root + "/Movie/2020_01_01_000100_00.MP4",
                                             m_root + "/Movie_s/2020_01_01_000100_00_s.MP4"}));
    ExpectListMatchesCard();
}

// With the clock behind the card, this run's clips have the oldest names:
// the card's recordings (newer names, recorded before) go first, oldest
// name first, and then the run's own in the order recorded, never the other
// way round.
TEST_F(StoreTest, AClockBehindTheCardDeletesInRecordingOrder) {
    PastClip("2099_01_01_000100_00");
    PastClip("2099_01_01_000000_00");
    OpenWithBudget(10000000, 0);
    std::vector<std::string> run;
    std::string error;
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> paths;
        ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &paths, &error));
        for (size_t s = 0; s < paths.size(); ++s) {
            int fd = open(paths[s].c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, std::string(kClip, 'r').data(), kClip), static_cast<ssize_t>(kClip));
            close(fd);
            ASSERT_TRUE(m_store->Add(paths[s], s == 0 ? ROVA_DIR_MOVIE : ROVA_DIR_MOVIE_S, &error)) << error;
        }
        run.push_back(rec::BaseName(paths[0]));
    }
    EXPECT_TRUE(m_store->ClockBehind());
    ASSERT_FALSE(m_notices.empty());
    EXPECT_NE(m_notices[0].find("earlier than the newest recording"), std::string::npos);
    // One clip's room at a time, four times: the order of the deletions.
    // The run's own clips deleted are counted (for the summary) from the
    // first of them, not before.
    std::vector<std::string> order;
    std::vector<uint32_t> ownDeleted;
    for (int i = 0; i < 4; ++i) {
        rec::RetentionPolicy policy = m_store->Policy();
        rec::Space space;
        ASSERT_TRUE(m_store->ReadSpace(&space, &error));
        policy.minFree = space.freeBytes + 1;
        m_store->SetPolicy(policy);
        std::vector<Removal> removed = MakeRoom();
        ASSERT_EQ(removed.size(), 2u);  // a clip and its sub-stream
        EXPECT_EQ(rec::BaseName(removed[0].path), rec::BaseName(removed[1].path));
        order.push_back(rec::BaseName(removed[0].path));
        ownDeleted.push_back(m_store->RunClipsDeleted());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2099_01_01_000000_00", "2099_01_01_000100_00", run[0], run[1]}));
    EXPECT_EQ(ownDeleted, (std::vector<uint32_t>{0, 0, 1, 2}));
    ExpectListMatchesCard();
}

// A name is free only when no file on the card has its base, in any type
// and any letter case: an event copy or a parking clip left from an older
// recording of that name would otherwise pair with the new clip (and go
// with it when the rule deletes either).
TEST_F(StoreTest, ABaseNameTakenInAnyTypeIsSkipped) {
    std::vector<std::string> planted;
    time_t now = time(nullptr);
    const char *const dirs[] = {"EMR", "Park_s", "Photo"};
    const char *const suffixes[] = {".mp4", "_s.MP4", ".jpg"};
    for (time_t t = now - 1; t <= now + 2; ++t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y_%m_%d_%H%M%S", &tm);
        for (int nn = 0; nn < 3; ++nn) {
            char name[64];
            std::snprintf(name, sizeof name, "%s_%02d%s", stamp, nn, suffixes[nn]);
            planted.push_back(Put(dirs[nn], name, 10, 'o'));
        }
    }
    OpenWithBudget(1 << 30, 0);
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &paths, &error)) << error;
    EXPECT_GE(std::stoi(rec::BaseName(paths[0]).substr(18, 2)), 3);
    for (const std::string &p : planted) {
        EXPECT_EQ(Read(p), std::string(10, 'o'));
        EXPECT_NE(rec::BaseName(p), rec::BaseName(paths[0]));
    }
}

// At the library's own limit of 10240 entries, a boundary that will add
// four files first makes room for them.
TEST_F(StoreTest, FullListIsTrimmedBeforeTheNextClip) {
    const uint32_t limit = ZU_ROVA_SCAN_FILE_AMOUNT_MAX;
    for (uint32_t i = 0; i < limit - 1; ++i) {
        Put("Movie", MinuteBase(i) + ".MP4", 1);
    }
    OpenWithBudget(1ull << 40, 0);
    ASSERT_EQ(Listed(*m_store).size(), limit - 1);
    std::vector<Removal> removed = MakeRoom(nullptr, 4);
    ASSERT_EQ(removed.size(), 3u);  // 10239 + 4 > 10240: the three oldest go
    EXPECT_EQ(removed[0].path, m_root + "/Movie/2020_01_01_000000_00.MP4");
    EXPECT_EQ(removed[0].reason, "list limit");
    EXPECT_EQ(Listed(*m_store).size(), limit - 4);
}

// A card of more names than the list can hold (ZU_ROVA_Scan fails past
// 10240): the start deletes the oldest loop clips with their counterparts,
// in the rule's order (a clip named ahead of the clock first), each told
// before it goes, until the list is 16 entries short of its limit.  A
// photo older than all, a clip whose event copy is not checked yet (and
// that copy), and a directory named like a clip are left; the directory
// still counts, as every scan lists it.
TEST_F(StoreTest, ACardPastTheListLimitLosesItsOldestLoopClipsAtTheStart) {
    constexpr uint32_t kLimit = ZU_ROVA_SCAN_FILE_AMOUNT_MAX;
    const std::string photo = Put("Photo", "2019_01_01_000000_00.JPG", 1);
    PastClip("2019_06_01_000000_00", true);
    const std::string dir = m_root + "/Movie/2019_06_02_000000_00.MP4";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    Put("Movie", "2099_01_01_000000_00.MP4", 1);
    Put("Movie_s", "2099_01_01_000000_00_s.MP4", 1);
    // 10300 names in all: 8 above, 2 x 5146 clips, one a minute from 2020.
    std::vector<std::string> bases;
    while (bases.size() < 5146) {
        bases.push_back(MinuteBase(bases.size()));
        Put("Movie", bases.back() + ".MP4", 1);
        Put("Movie_s", bases.back() + "_s.MP4", 1);
    }
    std::vector<std::string> told;
    bool toldAhead = true;
    m_space = std::make_unique<rec::BudgetSpace>(1ull << 40, AllTypeDirs(m_root));
    m_store = std::make_unique<Store>(*m_space, m_names);
    m_store->SetNotice([this](const std::string &text) { m_notices.push_back(text); });
    m_store->SetDeleting([&](const Removal &r) {
        EXPECT_EQ(r.reason, "list limit");
        toldAhead = toldAhead && Exists(r.path);
        told.push_back(r.path);
    });
    std::string error;
    ASSERT_TRUE(m_store->Open(m_root, &error)) << error;
    // 10300 - 76 = 10224 = 10240 - 16: the clip ahead of the clock and the
    // 37 oldest of 2020.
    EXPECT_TRUE(std::find(m_notices.begin(), m_notices.end(),
                          "the card holds 10300 recordings, more than the 10240 the list can hold: deleting the "
                          "oldest 38 loop clips (76 files) to make room") != m_notices.end())
        << ::testing::PrintToString(m_notices);
    std::vector<std::string> expected{m_root + "/Movie/2099_01_01_000000_00.MP4",
                                      m_root + "/Movie_s/2099_01_01_000000_00_s.MP4"};
    for (size_t i = 0; i < 37; ++i) {
        expected.push_back(m_root + "/Movie/" + bases[i] + ".MP4");
        expected.push_back(m_root + "/Movie_s/" + bases[i] + "_s.MP4");
    }
    EXPECT_EQ(told, expected);
    EXPECT_TRUE(toldAhead) << "a file was told of after it was deleted";
    EXPECT_EQ(Paths(m_store->Trimmed()), [&] {
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }());
    for (const std::string &p : expected) {
        EXPECT_FALSE(Exists(p)) << p;
        EXPECT_FALSE(m_names.Taken(p)) << p;
    }
    for (const std::string &p : {photo, dir, m_root + "/Movie/2019_06_01_000000_00.MP4",
                                 m_root + "/EMR/2019_06_01_000000_00.MP4", m_root + "/Movie/" + bases[37] + ".MP4"}) {
        EXPECT_TRUE(Exists(p)) << p;
    }
    EXPECT_FALSE(m_store->Full());
    EXPECT_EQ(Listed(*m_store).size(), kLimit - 16 - 1);  // the directory is not the list's
    // The next clip and the one in flight fit: the rule deletes nothing.
    std::vector<std::string> inFlight;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &inFlight, &error)) << error;
    EXPECT_TRUE(MakeRoom().empty());
    for (const std::string &p : inFlight) {
        m_store->Release(p);
    }
    ExpectListMatchesCard();
}

// When what may not be deleted leaves fewer than 16 entries under the limit,
// the card is refused as full, and nothing is deleted for it.
TEST_F(StoreTest, ACardPastTheListLimitOfEventsAndPhotosIsFull) {
    for (int m = 0; m < 10; ++m) {
        PastClip("2019_01_01_00" + std::to_string(10 + m) + "00_00");
    }
    for (uint32_t i = 0; i < 10230; ++i) {
        Put(i < 10000 ? "EMR" : "Photo", MinuteBase(i) + (i < 10000 ? ".MP4" : ".JPG"), 1);
    }
    rec::BudgetSpace space(1ull << 40, AllTypeDirs(m_root));
    Store store(space, m_names);
    bool told = false;
    store.SetDeleting([&](const Removal &) { told = true; });
    std::string error;
    EXPECT_FALSE(store.Open(m_root, &error));
    EXPECT_TRUE(store.Full());
    EXPECT_FALSE(told);
    EXPECT_EQ(error,
              "the card holds 10250 recordings, more than the 10240 the list can hold, and 10230 of them may not be "
              "deleted (10000 event clips, 230 photos): fewer than 16 entries would be left to record. Copy the "
              "event clips and photos to keep off the card, delete them from it (or let 'rovactl --root " +
                  m_root + " trim --events --photos' delete the oldest), and start again");
    EXPECT_EQ(rec::ListNames(m_root + "/Movie").size(), 10u);
}

// The muxers name a clip before the one before it has closed: the files
// handed out and not yet added count against the list's limit, or
// the adds of two clips in flight would pass it (here a limit of 9).
TEST_F(StoreTest, FilesHandedOutCountAgainstTheListLimit) {
    for (int m = 0; m < 3; ++m) {
        PastClip("2020_01_01_000" + std::to_string(m) + "00_00");
    }
    OpenWithBudget(1 << 30, 0);
    rec::RetentionPolicy policy = m_store->Policy();
    policy.listLimit = 9;
    m_store->SetPolicy(policy);
    std::vector<std::string> inFlight;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &inFlight, &error)) << error;
    // 6 listed + 2 handed out + 2 for the next clip: one clip must go.
    std::vector<Removal> removed = MakeRoom();
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/Movie/2020_01_01_000000_00.MP4",
                                                         m_root + "/Movie_s/2020_01_01_000000_00_s.MP4"}));
    EXPECT_EQ(removed[0].reason, "list limit");
    // Given back, the two files count no more.
    for (const std::string &p : inFlight) {
        m_store->Release(p);
    }
    EXPECT_TRUE(MakeRoom(nullptr, 5).empty());  // 4 + 5
    ExpectListMatchesCard();
}

// A card of event clips and a file that is not a recording: the rule can
// delete nothing, and below two clips' room the card counts as full (the
// recorder stops rather than begin a clip it cannot finish); with room for
// two clips it is only short of its reserve.
TEST_F(StoreTest, ACardOfEventsAndForeignFilesIsFullBelowTwoClips) {
    PastClip("2020_01_01_000000_00", true);
    std::remove((m_root + "/Movie/2020_01_01_000000_00.MP4").c_str());
    std::remove((m_root + "/Movie_s/2020_01_01_000000_00_s.MP4").c_str());
    Put("Movie", "notes.txt", 20000);  // counted, never listed
    // Used: events 110000 + the foreign file 20000.
    struct Case {
        uint64_t budget;
        bool full;
    } cases[] = {{130000 + 2 * 50000 - 1, true}, {130000 + 2 * 50000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.budget);
        OpenWithBudget(c.budget, 500000);
        rec::RetentionPolicy policy = m_store->Policy();
        policy.clipBytes = 50000;
        m_store->SetPolicy(policy);
        bool shortOfRoom = false;
        EXPECT_TRUE(MakeRoom(&shortOfRoom).empty());
        EXPECT_TRUE(shortOfRoom);
        EXPECT_EQ(m_store->Full(), c.full);
        EXPECT_TRUE(Exists(m_root + "/EMR/2020_01_01_000000_00.MP4"));
        m_store->Close();
    }
}

// An unlink that fails (a card gone bad under one file) stops the rule
// with the file and the reason: nothing after it is deleted.
TEST_F(StoreTest, ADeletionThatFailsStopsTheRule) {
    PastClip("2020_01_01_000000_00");
    PastClip("2020_01_01_000100_00");
    OpenWithBudget(220000, 150000);
    struct Restore {
        rec::FileCalls saved = rec::g_fileCalls;
        ~Restore() { rec::g_fileCalls = saved; }
    } restore;
    rec::g_fileCalls.unlink = [](const char *) {
        errno = EIO;
        return -1;
    };
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    std::string error;
    EXPECT_FALSE(m_store->MakeRoom(0, 2, &removed, &shortOfRoom, &error));
    EXPECT_NE(error.find("cannot delete " + m_root + "/Movie/2020_01_01_000000_00.MP4: " + std::strerror(EIO)),
              std::string::npos)
        << error;
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(Exists(m_root + "/Movie/2020_01_01_000000_00.MP4"));
    EXPECT_TRUE(Exists(m_root + "/Movie/2020_01_01_000100_00.MP4"));
}

// The library lists by name alone: a directory, a link or a fifo named like
// the oldest clip is in its scan.  Whether readdir says so at the start or
// only a lookup finds it (a driver that does not say: here the file is
// replaced after the start), it is left as it is, said once, kept out of the
// list, and the rule goes on to the clips behind it.
struct NotAFileCase {
    const char *name;
    const char *kind;     // as said
    const char *foundBy;  // "start", "rule" or "sweep"
};

void PrintTo(const NotAFileCase &c, std::ostream *os) { *os << c.name; }

class NotAFileTest : public StoreTest, public ::testing::WithParamInterface<NotAFileCase> {
protected:
    void Make(const std::string &path) {
        const std::string kind = GetParam().kind;
        if (kind == "a directory") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            Put("Movie/" + path.substr(path.find_last_of('/') + 1), "inside", 10);
        } else if (kind == "a symbolic link") {
            ASSERT_EQ(symlink((m_root + "/Movie/2020_01_01_000200_00.MP4").c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        }
    }
};

TEST_P(NotAFileTest, IsLeftAloneAndTheRuleGoesOn) {
    const NotAFileCase &c = GetParam();
    for (int m = 0; m < 3; ++m) {
        PastClip("2020_01_01_000" + std::to_string(m) + "00_00");
    }
    const std::string odd = m_root + "/Movie/2019_12_31_000000_00.MP4";
    const bool atStart = std::string(c.foundBy) == "start";
    if (atStart) {
        Make(odd);
    } else {
        Put("Movie", "2019_12_31_000000_00.MP4", 10);  // a file when the card is read, then not
    }
    // 330000 of clips: two of them go for 200000 free.
    OpenWithBudget(400000, 200000);
    if (!atStart) {
        ASSERT_EQ(unlink(odd.c_str()), 0);
        Make(odd);
    }
    std::vector<Removal> told;
    m_store->SetDeleting([&](const Removal &r) { told.push_back(r); });
    if (std::string(c.foundBy) == "sweep") {
        Sweep();
    }
    std::vector<Removal> removed = MakeRoom();
    std::vector<std::string> expected;
    for (const char *base : {"2020_01_01_000000_00", "2020_01_01_000100_00"}) {
        expected.push_back(m_root + "/Movie/" + base + ".MP4");
        expected.push_back(m_root + "/Movie_s/" + base + "_s.MP4");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Paths(removed), expected);
    EXPECT_EQ(Paths(told), expected);  // never told of as a deletion either
    struct stat st;
    ASSERT_EQ(lstat(odd.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    EXPECT_EQ(Listed(*m_store), (std::vector<std::string>{m_root + "/Movie_s/2020_01_01_000200_00_s.MP4",
                                                           m_root + "/Movie/2020_01_01_000200_00.MP4"}));
    if (std::string(c.foundBy) != "sweep") {
        Sweep();  // looks at it again: no second warning
    }
    ExpectListMatchesCard();
    EXPECT_TRUE(MakeRoom().empty());
    const std::string said = "warning: " + odd + " is " + c.kind + ", not a recording";
    EXPECT_EQ(std::count_if(m_notices.begin(), m_notices.end(),
                            [&](const std::string &n) { return n.find(odd) != std::string::npos; }),
              1)
        << ::testing::PrintToString(m_notices);
    EXPECT_TRUE(std::any_of(m_notices.begin(), m_notices.end(),
                            [&](const std::string &n) { return n.rfind(said, 0) == 0; }))
        << ::testing::PrintToString(m_notices);
}

INSTANTIATE_TEST_SUITE_P(Entries, NotAFileTest,
                         ::testing::Values(NotAFileCase{"directory", "a directory", "start"},
                                           NotAFileCase{"symlink_to_a_clip", "a symbolic link", "start"},
                                           NotAFileCase{"fifo", "a fifo", "start"},
                                           NotAFileCase{"directory_found_by_the_rule", "a directory", "rule"},
                                           NotAFileCase{"fifo_found_by_the_sweep", "a fifo", "sweep"}),
                         [](const ::testing::TestParamInfo<NotAFileCase> &info) { return info.param.name; });

// A listed name whose stamp is no time (month 13, day 32, hour 99) was made
// by no clock: it is no newest footage and no clock to be behind, and the
// rule takes it first, with the names ahead of the clock, whether its digits
// sort among the oldest, the newest or the far future.
TEST_F(StoreTest, AStampThatIsNoTimeGoesFirstAndIsNoNewestRecording) {
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char lastYear[64];
    std::snprintf(lastYear, sizeof lastYear, "%04d_13_01_000000_00", tm.tm_year + 1900 - 1);
    char thisMonth[64];  // day 32, hour 99: sorts before now, behind every real clip
    std::snprintf(thisMonth, sizeof thisMonth, "%04d_%02d_32_990000_00", tm.tm_year + 1900, tm.tm_mon + 1);
    PastClip("2020_01_01_000000_00");
    PastClip("2020_01_01_000100_00");
    PastClip(lastYear);
    PastClip(thisMonth);
    PastClip("9999_99_99_999999_00");
    OpenWithBudget(1 << 30, 0);
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &paths, &error)) << error;
    EXPECT_FALSE(m_store->ClockBehind()) << ::testing::PrintToString(m_notices);
    for (const std::string &p : paths) {
        m_store->Release(p);
    }
    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) {
        rec::RetentionPolicy policy = m_store->Policy();
        rec::Space space;
        ASSERT_TRUE(m_store->ReadSpace(&space, &error));
        policy.minFree = space.freeBytes + 1;
        m_store->SetPolicy(policy);
        std::vector<Removal> removed = MakeRoom();
        ASSERT_EQ(removed.size(), 2u);
        order.push_back(rec::BaseName(removed[0].path));
    }
    EXPECT_EQ(order, (std::vector<std::string>{lastYear, thisMonth, "9999_99_99_999999_00", "2020_01_01_000000_00",
                                               "2020_01_01_000100_00"}));
    ExpectListMatchesCard();
}

TEST_F(StoreTest, AnUnreadableCardIsAnError) {
    FlakySpace space;
    Store store(space, m_names);
    std::string error;
    ASSERT_TRUE(store.Open(m_root, &error)) << error;
    space.fail = true;
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    EXPECT_FALSE(store.MakeRoom(0, 2, &removed, &shortOfRoom, &error));
    EXPECT_EQ(error, "statvfs failed");
}

TEST_F(StoreTest, StartRemovesEmptyLeftoversAndKeepsCutClips) {
    std::string empty = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    std::string emptySub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 0);
    std::string cut = Put("Movie", "2020_01_01_000100_00.MP4", 5000);
    OpenWithBudget(1 << 30, 0);
    EXPECT_FALSE(Exists(empty));
    EXPECT_FALSE(Exists(emptySub));
    EXPECT_EQ(m_store->Leftovers().size(), 2u);
    EXPECT_EQ(Listed(*m_store), (std::vector<std::string>{cut}));
    ExpectListMatchesCard();
}

// A power cut in the middle of an event copy leaves it empty or short; its
// clip is whole (copies are made of closed clips only).  The sweep makes the
// copy again, or the event would be lost with the clip's rotation; a file
// that is not a prefix of its clip is another recording and stays.
TEST_F(StoreTest, AnEventCopyCutShortIsMadeAgainByTheSweep) {
    std::string clip(3000, 'c');
    for (size_t i = 0; i < clip.size(); ++i) {
        clip[i] = static_cast<char>('a' + i % 26);
    }
    std::string main = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    std::ofstream(main, std::ios::binary) << clip;
    std::string sub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 300, 's');
    std::string shortCopy = Put("EMR", "2020_01_01_000000_00.MP4", 0);
    std::ofstream(shortCopy, std::ios::binary) << clip.substr(0, 1000);
    std::string emptyCopy = Put("EMR_s", "2020_01_01_000000_00_s.MP4", 0);
    Put("Movie", "2020_01_01_000100_00.MP4", 500, 'm');
    std::string other = Put("EMR", "2020_01_01_000100_00.MP4", 200, 'e');  // not a prefix
    OpenWithBudget(1 << 30, 0);
    // Open leaves the event types to the sweep: nothing read, nothing counted.
    EXPECT_EQ(Read(shortCopy), clip.substr(0, 1000));
    EXPECT_FALSE(m_store->EventsSized());
    rec::SweepReport report = Sweep();
    EXPECT_TRUE(report.finished);
    EXPECT_EQ(Read(shortCopy), clip);
    EXPECT_EQ(Read(emptyCopy), std::string(300, 's'));
    EXPECT_EQ(Read(other), std::string(200, 'e'));
    std::sort(report.remade.begin(), report.remade.end());
    EXPECT_EQ(report.remade, (std::vector<std::string>{shortCopy, emptyCopy}));
    EXPECT_TRUE(report.leftovers.empty());  // the empty copy is made again, not removed
    EXPECT_TRUE(m_store->EventsSized());
    EXPECT_EQ(m_store->EventBytes(), 3000u + 300u + 200u);
    EXPECT_EQ(report.listed.size(), 6u);
    ExpectListMatchesCard();
}

// A cut in the middle of an event copy leaves its temporary (a part of the
// clip, or all of it before the rename) and nothing at the event name.  The
// sweep makes the copy from its clip, whole, under the event name, and lists
// it; a temporary whose clip is gone, or whose event copy is whole, just
// goes.
TEST_F(StoreTest, AnEventCopyCutUnderItsTemporaryNameIsMadeByTheSweep) {
    std::string clip(3000, 'c');
    for (size_t i = 0; i < clip.size(); ++i) {
        clip[i] = static_cast<char>('a' + i % 23);
    }
    const std::string main = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    std::ofstream(main, std::ios::binary) << clip;
    const std::string sub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 300, 's');
    Put("EMR", "rova_copy.2020_01_01_000000_00.MP4", 0);
    std::ofstream(m_root + "/EMR/rova_copy.2020_01_01_000000_00.MP4", std::ios::binary) << clip.substr(0, 1200);
    const std::string subTemp = Put("EMR_s", "rova_copy.2020_01_01_000000_00_s.MP4", 300, 's');  // whole, not renamed
    // A clip rotated away since its copy was cut: nothing to make it from.
    const std::string orphan = Put("EMR", "rova_copy.2020_01_01_000100_00.MP4", 700, 'o');
    // A copy made whole and renamed; the temporary is of a later try.
    Put("Movie", "2020_01_01_000200_00.MP4", 400, 'w');
    const std::string made = Put("EMR", "2020_01_01_000200_00.MP4", 400, 'w');
    const std::string stale = Put("EMR", "rova_copy.2020_01_01_000200_00.MP4", 100, 'w');
    std::vector<std::string> told;
    m_space = std::make_unique<rec::BudgetSpace>(1 << 30, AllTypeDirs(m_root));
    m_store = std::make_unique<Store>(*m_space, m_names);
    m_store->SetDeleting([&](const Removal &r) { told.push_back(r.reason + " " + r.path); });
    std::string error;
    ASSERT_TRUE(m_store->Open(m_root, &error)) << error;
    EXPECT_TRUE(told.empty());
    rec::SweepReport report = Sweep();
    const std::string copy = m_root + "/EMR/2020_01_01_000000_00.MP4";
    const std::string subCopy = m_root + "/EMR_s/2020_01_01_000000_00_s.MP4";
    EXPECT_EQ(Read(copy), clip);
    EXPECT_EQ(Read(subCopy), std::string(300, 's'));
    EXPECT_EQ(Read(made), std::string(400, 'w'));
    for (const std::string &temp : {m_root + "/EMR/rova_copy.2020_01_01_000000_00.MP4", subTemp, orphan, stale}) {
        EXPECT_FALSE(Exists(temp)) << temp;
    }
    std::vector<std::string> completed = report.remade;
    std::vector<std::string> temporaries = report.temporaries;
    std::sort(completed.begin(), completed.end());
    std::sort(temporaries.begin(), temporaries.end());
    EXPECT_EQ(completed, (std::vector<std::string>{copy, subCopy}));
    EXPECT_EQ(temporaries, (std::vector<std::string>{orphan, stale}));
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"copy temporary " + orphan, "copy temporary " + stale,
                                              "cut copy " + copy, "cut copy " + subCopy}));
    EXPECT_EQ(m_store->EventBytes(), 3000u + 300u + 400u);
    const std::vector<std::string> listed = Listed(*m_store);
    EXPECT_NE(std::find(listed.begin(), listed.end(), copy), listed.end());
    ExpectListMatchesCard();
    (void)main;
    (void)sub;
}

// The files of a directory (none when it is missing), with their bytes.
std::map<std::string, std::string> FilesIn(const std::string &dir) {
    std::map<std::string, std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                std::ifstream in(path, std::ios::binary);
                files[e->d_name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        closedir(d);
    }
    return files;
}

// The close of mp4mux's first-moov-then-finalise mode, on a real clip with
// every fragment on the card: the moov that indexes the first fragment is
// renamed "hoov", the first mdat (its 32-bit size at offset 40) stretched to
// the end of the file, then a new moov appended.  A cut between those
// writes, or a card that kept only some of them, leaves frames without a
// moov.  Whatever a start makes of such a file, no byte of it may go: it is
// listed where it lies, or kept whole outside the library's names.
TEST_F(StoreTest, AClipCutInTheMuxersCloseKeepsItsBytes) {
    const std::string clip = Fixture("before_finalise.mp4");
    const size_t moov = clip.find("moov") - 4;
    ASSERT_EQ(clip.substr(44, 4), "mdat");  // after ftyp and an empty free box
    auto renamed = [moov](std::string bytes) { return bytes.replace(moov + 4, 1, "h"); };
    auto stretched = [](std::string bytes) {
        const uint32_t size = static_cast<uint32_t>(bytes.size() - 40);
        for (int i = 0; i < 4; ++i) {
            bytes[40 + i] = static_cast<char>(size >> (24 - 8 * i));
        }
        return bytes;
    };
    const std::pair<const char *, std::string> cases[] = {
        {"2020_01_01_000000_00.MP4", renamed(clip)},             // the first write only
        {"2020_01_01_000100_00.MP4", stretched(renamed(clip))},  // both, before the moov
        {"2020_01_01_000200_00.MP4", stretched(clip)},           // the second write only
    };
    for (const auto &c : cases) {
        std::ofstream(Put("Movie", c.first, 0), std::ios::binary) << c.second;
    }
    OpenWithBudget(1 << 30, 0);
    const std::vector<std::string> listed = Listed(*m_store);
    for (const auto &c : cases) {
        const std::string path = m_root + "/Movie/" + c.first;
        bool kept = Exists(path) && Read(path) == c.second &&
                    std::find(listed.begin(), listed.end(), path) != listed.end();
        for (const auto &aside : FilesIn(m_root + "/rova_unplayable")) {
            kept = kept || aside.second == c.second;
        }
        EXPECT_TRUE(kept) << c.first << " lost at the start";
    }
    ExpectListMatchesCard();
}

// Empty files beyond the newest names of their directory (a clock set back
// when the power was cut, a start cut short before its own repair) and in
// the event types are the sweep's: listed and taken until then, then
// removed from the card, the list and the names, each told before it goes.
TEST_F(StoreTest, TheSweepRemovesTheLeftoversOpenDidNotLookAt) {
    std::string oldEmpty = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    std::string oldEmptySub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 0);
    std::string lower = Put("Movie_s", "2020_01_01_000000_01_s.mp4", 0);  // never listed, still a leftover
    std::string emptyEvent = Put("EMR", "2020_01_01_000500_00.MP4", 0);  // no clip to copy from
    for (int m = 1; m <= 4; ++m) {
        PastClip("2020_01_01_000" + std::to_string(m) + "00_00");
    }
    OpenWithBudget(1 << 30, 0);
    EXPECT_TRUE(m_store->Leftovers().empty());
    const std::vector<std::string> atOpen = Listed(*m_store);
    EXPECT_EQ(atOpen.size(), 11u);
    for (const std::string &p : {oldEmpty, lower, emptyEvent}) {
        EXPECT_TRUE(m_names.Taken(p)) << p;
    }
    std::vector<std::string> told;
    m_store->SetDeleting([&](const Removal &r) {
        EXPECT_TRUE(Exists(r.path)) << r.path << " told after it went";
        EXPECT_EQ(r.reason, "empty leftover");
        told.push_back(r.path);
    });
    rec::SweepReport report = Sweep();
    std::vector<std::string> expected{oldEmpty, oldEmptySub, lower, emptyEvent};
    std::sort(expected.begin(), expected.end());
    std::sort(report.leftovers.begin(), report.leftovers.end());
    std::sort(told.begin(), told.end());
    EXPECT_EQ(report.leftovers, expected);
    EXPECT_EQ(told, expected);
    for (const std::string &p : expected) {
        EXPECT_FALSE(Exists(p)) << p;
        EXPECT_FALSE(m_names.Taken(p)) << p;
    }
    std::vector<std::string> listed;
    for (const rec::Entry &e : report.listed) {
        listed.push_back(e.path);
    }
    EXPECT_EQ(listed.size(), 8u);
    EXPECT_EQ(listed, Listed(*m_store));
    ExpectListMatchesCard();
}

// Before the sweep the rule runs on what is known: the free space (here a
// budget, read at every boundary) deletes the oldest clips as ever, and an
// event copy of this run is counted as it is added.  The sweep adds the
// bytes of the card's own event clips, and only theirs; then the quota
// deletes the oldest events, the card's before the run's.
TEST_F(StoreTest, TheRuleBeforeAndAfterTheSweep) {
    PastClip("2020_01_01_000000_00", true);
    PastClip("2020_01_01_000100_00", true);
    PastClip("2020_01_01_000200_00");
    PastClip("2020_01_01_000300_00");
    // 660000 used, 250000 wanted free: one clip goes (its event copies
    // checked first: whole, they stay).
    OpenWithBudget(800000, 250000, 250000);
    EXPECT_FALSE(m_store->EventsSized());
    EXPECT_EQ(Paths(MakeRoom()), (std::vector<std::string>{m_root + "/Movie/2020_01_01_000000_00.MP4",
                                                            m_root + "/Movie_s/2020_01_01_000000_00_s.MP4"}));
    rec::RetentionPolicy policy = m_store->Policy();
    policy.minFree = 0;
    m_store->SetPolicy(policy);
    std::string error;
    for (const char *file : {"/2020_01_01_000300_00.MP4", "/2020_01_01_000300_00_s.MP4"}) {
        const bool sub = std::string(file).find("_s.") != std::string::npos;
        const std::string copy = m_root + (sub ? "/EMR_s" : "/EMR") + file;
        ASSERT_EQ(rec::CopyAtomically(m_root + (sub ? "/Movie_s" : "/Movie") + file, copy, false), 0);
        ASSERT_TRUE(m_store->Add(copy, sub ? ROVA_DIR_EMR_S : ROVA_DIR_EMR, &error)) << error;
    }
    EXPECT_EQ(m_store->EventBytes(), 110000u);
    rec::SweepReport report = Sweep();
    EXPECT_EQ(m_store->EventBytes(), 330000u);
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    ASSERT_TRUE(m_store->MakeEventRoom(m_root + "/Movie/2020_01_01_000200_00.MP4", 110000, 2, &removed,
                                       &shortOfRoom, &error))
        << error;
    EXPECT_EQ(Paths(removed), (std::vector<std::string>{m_root + "/EMR/2020_01_01_000000_00.MP4",
                                                         m_root + "/EMR/2020_01_01_000100_00.MP4",
                                                         m_root + "/EMR_s/2020_01_01_000000_00_s.MP4",
                                                         m_root + "/EMR_s/2020_01_01_000100_00_s.MP4"}));
    EXPECT_EQ(m_store->EventBytes(), 110000u);
    ExpectListMatchesCard();
}

// A boundary before the sweep that deletes a clip whose event copy a power
// cut left short makes the copy again first: the event's footage must not
// go with its clip.
TEST_F(StoreTest, AClipGoesOnlyAfterItsShortCopyIsMadeAgain) {
    const std::string clip(kClip, 'c');
    std::string main = Put("Movie", "2020_01_01_000000_00.MP4", kClip, 'c');
    std::string copy = Put("EMR", "2020_01_01_000000_00.MP4", kClip / 4, 'c');
    PastClip("2020_01_01_000100_00");
    PastClip("2020_01_01_000200_00");
    // 345000 used, 320000 once the copy is whole: one clip goes.
    OpenWithBudget(580000, 250000);
    std::vector<std::string> told;
    m_store->SetDeleting([&](const Removal &r) { told.push_back(r.reason + " " + r.path); });
    EXPECT_EQ(Paths(MakeRoom()), (std::vector<std::string>{main}));
    EXPECT_EQ(told, (std::vector<std::string>{"cut copy " + copy, "free space " + main}));
    EXPECT_EQ(Read(copy), clip);
    rec::SweepReport report = Sweep();
    EXPECT_EQ(report.remade, (std::vector<std::string>{copy}));
    EXPECT_EQ(m_store->EventBytes(), kClip);
    ExpectListMatchesCard();
}

// The sweep holds the lock only for each change: held between two files
// (by its hook, in its own thread), it lets a boundary delete and name a
// clip meanwhile.  A sweep that held the lock across the card would keep
// both waiting; the wait below only bounds that failure.
TEST_F(StoreTest, ABoundaryDuringTheSweepIsNotHeldUp) {
    for (int m = 0; m < 6; ++m) {
        PastClip("2020_01_01_000" + std::to_string(m) + "00_00", m == 5);
    }
    Put("Movie", "2020_01_01_000200_01.MP4", 0);  // a leftover beyond the newest, newer than the rule goes
    OpenWithBudget(900000, 250000);               // 770000 used: the two oldest clips go
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int looked = 0;
    m_store->SetSweeping([&](const std::string &) {
        if (++looked == 2) {
            held.set_value();
            released.wait();
        }
    });
    rec::SweepReport report;
    std::string sweepError;
    bool swept = false;
    std::thread sweeper([&] { swept = m_store->SweepCard(&report, &sweepError); });
    held.get_future().wait();
    auto boundary = std::async(std::launch::async, [this] {
        std::vector<Removal> removed = MakeRoom();
        std::vector<std::string> paths;
        std::string error;
        bool named = m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S}, &paths, &error);
        for (const std::string &p : paths) {
            m_store->Release(p);  // never written
        }
        return std::make_pair(removed.size(), named);
    });
    bool done = boundary.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    sweeper.join();
    ASSERT_TRUE(done) << "the boundary waited for the sweep";
    auto [removed, named] = boundary.get();
    EXPECT_GE(removed, 2u);
    EXPECT_TRUE(named);
    ASSERT_TRUE(swept) << sweepError;
    EXPECT_TRUE(report.finished);
    EXPECT_EQ(report.leftovers, (std::vector<std::string>{m_root + "/Movie/2020_01_01_000200_01.MP4"}));
    ExpectListMatchesCard();
}

// StopSweep ends the sweep between two files (what is left is the next
// start's) and a wait for the first recording; the list the run began with
// is reported all the same.
TEST_F(StoreTest, AStoppedSweepLeavesTheRestAndStillReportsTheList) {
    Put("Movie", "2020_01_01_000000_00.MP4", 0);
    Put("Movie", "2020_01_01_000000_01.MP4", 0);
    for (int m = 1; m <= 3; ++m) {
        PastClip("2020_01_01_000" + std::to_string(m) + "00_00");
    }
    OpenWithBudget(1 << 30, 0);
    m_store->SetSweeping([this](const std::string &) { m_store->StopSweep(); });
    rec::SweepReport report = Sweep();
    EXPECT_FALSE(report.finished);
    EXPECT_LE(report.leftovers.size(), 1u);
    EXPECT_EQ(report.listed.size(), 8u - report.leftovers.size());
    // (Bounded only so that a failure cannot hang the test.)
    std::future<bool> waited = std::async(std::launch::async, [this] { return m_store->WaitForFirstRecording(); });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    ExpectListMatchesCard();
}

TEST_F(StoreTest, TheWaitForTheFirstRecordingEndsWithIt) {
    OpenWithBudget(1 << 30, 0);
    std::future<bool> waited = std::async(std::launch::async, [this] { return m_store->WaitForFirstRecording(); });
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(m_store->NewRecording(ROVA_FILE_MP4, {ROVA_DIR_MOVIE}, &paths, &error)) << error;
    EXPECT_TRUE(waited.get());
}

// A root the library refuses names what breaks it and a way out; a file
// where the root should be is said to be no directory.
TEST_F(StoreTest, ABadRootIsReportedPlainly) {
    ASSERT_EQ(mkdir(m_tmp.c_str(), 0755) == 0 || errno == EEXIST, true);
    std::ofstream(m_tmp + "/afile") << "x";
    const std::string autoMount = m_tmp + "/3A2B-1C4D";
    const struct {
        std::string root;
        std::vector<std::string> says;
    } cases[] = {
        {m_tmp + "/with space",
         {"ZU_ROVA_Init", "ZU_ROVA_ERR_INVALID_PATH",
          "has ' ' at " + std::to_string(m_tmp.size() + 6) + ": mount the card at a path such as /mnt/sd"}},
        {autoMount, {"has '-' at " + std::to_string(m_tmp.size() + 6), "/mnt/sd"}},
        {m_tmp + "/afile", {"the card root " + m_tmp + "/afile is not a directory"}},
    };
    for (const auto &c : cases) {
        rec::BudgetSpace space(1, {});
        Store store(space, m_names);
        std::string error;
        EXPECT_FALSE(store.Open(c.root, &error)) << c.root;
        for (const std::string &text : c.says) {
            EXPECT_NE(error.find(text), std::string::npos) << error;
        }
    }
}

}  // namespace
