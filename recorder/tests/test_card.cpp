// The card room: free space from statvfs (with the fusefat defect), names
// taken in any letter case, and file creation that never overwrites.
#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <cstring>
#include <map>
#include <set>

#include "rec_fixture.h"

namespace {

using rec::Space;
using rec::StatvfsFigures;
using rec_test::TempRoot;

struct SpaceCase {
    const char *name;
    StatvfsFigures figures;
    uint64_t freeBytes;
    uint64_t totalBytes;
};

// Figures as read on this project's test cards (64 MiB images).
const SpaceCase kSpaceCases[] = {
    // fusefat, mkfs.vfat -F 32 (512-byte clusters): 0 blocks, clusters in
    // the inode fields, the cluster size as st_blksize.
    {"fusefat_512", {1024, 1024, 0, 0, 0, 129022, 108541, 512}, 108541ull * 512, 129022ull * 512},
    // fusefat with 4 KiB clusters: its block figures are right.
    {"fusefat_4k", {1024, 1024, 65392, 65388, 65388, 16348, 16347, 4096}, 65388ull * 1024, 65392ull * 1024},
    // exfat-fuse.
    {"exfat", {4096, 4096, 16384, 15868, 15868, 15872, 15868, 4096}, 15868ull * 4096, 16384ull * 4096},
    // A file system whose fragment size differs from its block size.
    {"frsize", {4096, 1024, 1000, 600, 500, 100, 50, 4096}, 500ull * 1024, 1000ull * 1024},
    // Large cards, as read from sparse images: every count fits 32 bits,
    // the bytes they make do not, so a 32-bit build must multiply in 64.
    // exfat-fuse, 512 GiB (128 KiB clusters).
    {"exfat_512g", {131072, 131072, 4194304, 4194162, 4194162, 4194168, 4194162, 4096}, 4194162ull * 131072,
     512ull << 30},
    // fusefat, 64 GiB FAT32 with its default 32 KiB clusters (1-KiB blocks).
    {"fusefat_64g", {1024, 1024, 67092416, 67092384, 67092384, 2096638, 2096637, 32768}, 67092384ull * 1024,
     67092416ull * 1024},
    // fusefat, 64 GiB FAT32 with 512-byte clusters: 0 blocks, clusters in the
    // inode fields.
    {"fusefat_64g_512", {1024, 1024, 0, 0, 0, 132152800, 132152799, 512}, 132152799ull * 512, 132152800ull * 512},
};

void PrintTo(const SpaceCase &c, std::ostream *os) { *os << c.name; }

class SpaceFromStatvfsTest : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceFromStatvfsTest, FreeAndTotalBytes) {
    Space space = rec::SpaceFromStatvfs(GetParam().figures);
    EXPECT_EQ(space.freeBytes, GetParam().freeBytes);
    EXPECT_EQ(space.totalBytes, GetParam().totalBytes);
}

INSTANTIATE_TEST_SUITE_P(Cards, SpaceFromStatvfsTest, ::testing::ValuesIn(kSpaceCases),
                         [](const ::testing::TestParamInfo<SpaceCase> &info) { return info.param.name; });

using CardTest = TempRoot;

TEST_F(CardTest, BudgetCountsTheFilesOfItsDirectories) {
    Put("Movie", "a.MP4", 3000);
    Put("EMR", "b.MP4", 1000);
    Put("Other", "c.MP4", 5000);  // not one of the budget's directories
    rec::BudgetSpace budget(10000, {m_root + "/Movie", m_root + "/EMR", m_root + "/Missing"});
    Space space;
    std::string error;
    ASSERT_TRUE(budget.Read(&space, &error)) << error;
    EXPECT_EQ(space.freeBytes, 6000u);
    EXPECT_EQ(space.totalBytes, 10000u);
    rec::BudgetSpace tight(3000, {m_root + "/Movie", m_root + "/EMR"});
    ASSERT_TRUE(tight.Read(&space, &error));
    EXPECT_EQ(space.freeBytes, 0u);  // over the budget: nothing free, no wrap-around
}

TEST_F(CardTest, NamesAreTakenInAnyLetterCase) {
    Put("Movie", "2024_03_05_140710_00.mp4", 10);
    rec::NameIndex names;
    names.Load(m_root + "/Movie");
    names.Load(m_root + "/Missing");  // nothing, no failure
    EXPECT_TRUE(names.Taken(m_root + "/Movie/2024_03_05_140710_00.MP4"));
    EXPECT_TRUE(names.Taken(m_root + "/MOVIE/2024_03_05_140710_00.Mp4"));
    EXPECT_FALSE(names.Taken(m_root + "/Movie/2024_03_05_140710_01.MP4"));
    EXPECT_FALSE(names.Taken(m_root + "/EMR/2024_03_05_140710_00.MP4"));
    names.Insert(m_root + "/EMR/2024_03_05_140710_00.MP4");
    EXPECT_TRUE(names.Taken(m_root + "/emr/2024_03_05_140710_00.mp4"));
    names.Erase(m_root + "/Movie/2024_03_05_140710_00.MP4");
    EXPECT_FALSE(names.Taken(m_root + "/Movie/2024_03_05_140710_00.mp4"));
}

TEST_F(CardTest, CreationNeverTouchesAnExistingFile) {
    std::string clip = Put("Movie", "clip.MP4", 100, 'c');
    std::string photo = Put("Photo", "photo.JPG", 50, 'p');
    EXPECT_EQ(rec::ReserveFile(clip), EEXIST);
    EXPECT_EQ(rec::CopyAtomically(photo, clip, /*replace=*/false), EEXIST);
    EXPECT_FALSE(Exists(rec::CopyTempPath(clip)));
    EXPECT_EQ(rec::WriteNewFile(clip, "new", 3), EEXIST);
    EXPECT_EQ(rec::WriteReservedFile(clip, "new", 3), EEXIST);  // not empty: not a reservation
    EXPECT_EQ(Read(clip), std::string(100, 'c'));

    std::string fresh = m_root + "/Movie/fresh.MP4";
    ASSERT_EQ(rec::ReserveFile(fresh), 0);
    EXPECT_EQ(Read(fresh), "");
    ASSERT_EQ(rec::WriteReservedFile(fresh, "jpeg", 4), 0);
    EXPECT_EQ(Read(fresh), "jpeg");

    std::string copy = m_root + "/Photo/copy.JPG";
    ASSERT_EQ(rec::CopyAtomically(photo, copy, /*replace=*/false), 0);
    EXPECT_EQ(Read(copy), std::string(50, 'p'));
    EXPECT_EQ(rec::CopyTempPath(copy), m_root + "/Photo/rova_copy.copy.JPG");
    EXPECT_FALSE(Exists(rec::CopyTempPath(copy)));
    ASSERT_EQ(rec::WriteNewFile(m_root + "/Photo/new.JPG", "abc", 3), 0);
    EXPECT_EQ(Read(m_root + "/Photo/new.JPG"), "abc");
    EXPECT_EQ(rec::SyncFile(copy), 0);
}

TEST_F(CardTest, FailedCreationLeavesNothingBehind) {
    std::string dst = m_root + "/EMR/copy.MP4";
    Put("EMR", "x", 0);
    EXPECT_EQ(rec::CopyAtomically(m_root + "/Movie/missing.MP4", dst, false), ENOENT);
    EXPECT_FALSE(Exists(dst));
    EXPECT_EQ(rec::WriteReservedFile(m_root + "/EMR/never_reserved.JPG", "x", 1), ENOENT);
    EXPECT_FALSE(Exists(m_root + "/EMR/never_reserved.JPG"));
    // A source that cannot be read (a directory): the temporary goes.
    EXPECT_EQ(rec::CopyAtomically(m_root + "/EMR", dst, false), EISDIR);
    EXPECT_FALSE(Exists(dst));
    EXPECT_FALSE(Exists(rec::CopyTempPath(dst)));
}

// Faults of the file layer under a copy, injected through rec::g_fileCalls
// (restored at the end of each case).  Writes are counted; `at` is the
// write (1-based) a fault begins with.
struct Faults {
    enum Kind { kShortWrites, kTornWrite, kFlippedByte, kNoSpace, kSyncFails, kRenameFails };
    static Kind kind;
    static int at;
    static int writes;
    static ssize_t Write(int fd, const void *data, size_t size) {
        ++writes;
        const char *bytes = static_cast<const char *>(data);
        switch (kind) {
            case kShortWrites:  // legal: a write may take fewer bytes than asked
                return ::write(fd, data, std::min<size_t>(size, 1000));
            case kTornWrite:  // says it wrote all, kept 20 bytes (the card lost the rest)
                if (writes == at) {
                    return ::write(fd, data, std::min<size_t>(size, 20)) < 0 ? -1 : static_cast<ssize_t>(size);
                }
                break;
            case kFlippedByte:
                if (writes == at && size > 0) {
                    std::string changed(bytes, size);
                    changed[size / 2] ^= 0x40;
                    return ::write(fd, changed.data(), size);
                }
                break;
            case kNoSpace:
                if (writes >= at) {
                    errno = ENOSPC;
                    return -1;
                }
                break;
            default:
                break;
        }
        return ::write(fd, data, size);
    }
    static int Fsync(int fd) {
        if (kind == kSyncFails) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }
    static int Rename(const char *from, const char *to) {
        if (kind == kRenameFails) {
            errno = EACCES;
            return -1;
        }
        return ::rename(from, to);
    }
    explicit Faults(Kind k, int first = 1) : saved(rec::g_fileCalls) {
        kind = k;
        at = first;
        writes = 0;
        rec::g_fileCalls.write = Write;
        rec::g_fileCalls.fsync = Fsync;
        rec::g_fileCalls.rename = Rename;
    }
    ~Faults() { rec::g_fileCalls = saved; }
    rec::FileCalls saved;
};
Faults::Kind Faults::kind = Faults::kShortWrites;
int Faults::at = 1;
int Faults::writes = 0;

// A clip of three copy pieces (256 KiB each) with bytes that differ.
std::string ClipBytes(size_t size = 600 * 1024) {
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Every fault leaves the event name as it was (nothing there) and no
// temporary; only short writes, which are legal, still give a whole copy.
TEST_F(CardTest, ACopyIsWholeAndReadBackOrNotThereAtAll) {
    const std::string bytes = ClipBytes();
    const std::string clip = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    std::ofstream(clip, std::ios::binary) << bytes;
    const std::string dst = m_root + "/EMR/2020_01_01_000000_00.MP4";
    mkdir((m_root + "/EMR").c_str(), 0755);
    const struct {
        const char *name;
        Faults::Kind kind;
        int at;
        int result;
    } cases[] = {
        {"short_writes", Faults::kShortWrites, 1, 0},
        {"torn_second_write", Faults::kTornWrite, 2, rec::kCopyMismatch},
        {"flipped_byte", Faults::kFlippedByte, 3, rec::kCopyMismatch},
        {"no_space_in_the_second_piece", Faults::kNoSpace, 2, ENOSPC},
        {"sync_fails", Faults::kSyncFails, 1, EIO},
        {"rename_fails", Faults::kRenameFails, 1, EACCES},
    };
    for (const auto &c : cases) {
        {
            Faults faults(c.kind, c.at);
            EXPECT_EQ(rec::CopyAtomically(clip, dst, /*replace=*/false), c.result) << c.name;
        }
        EXPECT_FALSE(Exists(rec::CopyTempPath(dst))) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(Read(dst), bytes) << c.name;
            unlink(dst.c_str());
        } else {
            EXPECT_FALSE(Exists(dst)) << c.name;
        }
    }
    EXPECT_EQ(Read(clip), bytes);
}

// With `replace`, a copy goes over what is at the event name (a short copy)
// only once it is whole; a fault leaves that file as it was.
TEST_F(CardTest, ACopyReplacesAShortCopyOnlyWhole) {
    const std::string bytes = ClipBytes();
    const std::string clip = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    std::ofstream(clip, std::ios::binary) << bytes;
    const std::string dst = Put("EMR", "2020_01_01_000000_00.MP4", 0);
    std::ofstream(dst, std::ios::binary) << bytes.substr(0, 1000);
    // A temporary that an earlier cut left is no obstacle.
    std::ofstream(rec::CopyTempPath(dst), std::ios::binary) << bytes.substr(0, 300000);
    {
        Faults faults(Faults::kNoSpace, 2);
        EXPECT_EQ(rec::CopyAtomically(clip, dst, /*replace=*/true), ENOSPC);
    }
    EXPECT_EQ(Read(dst), bytes.substr(0, 1000));
    EXPECT_FALSE(Exists(rec::CopyTempPath(dst)));
    EXPECT_EQ(rec::CopyAtomically(clip, dst, /*replace=*/false), EEXIST);
    EXPECT_EQ(Read(dst), bytes.substr(0, 1000));
    EXPECT_EQ(rec::CopyAtomically(clip, dst, /*replace=*/true), 0);
    EXPECT_EQ(Read(dst), bytes);
}

TEST_F(CardTest, OnlyEmptyRecordingsAreLeftovers) {
    std::string empty = Put("Movie", "2024_03_05_140710_00.MP4", 0);
    std::string emptyLower = Put("Movie", "2024_03_05_140710_01_s.mp4", 0);
    std::string cut = Put("Movie", "2024_03_05_140710_02.MP4", 4096);
    std::string foreign = Put("Movie", "notes.txt", 0);
    std::string nearMiss = Put("Movie", "2024_03_05_140710_3.MP4", 0);
    mkdir((m_root + "/Movie/2024_03_05_140710_04.MP4").c_str(), 0755);  // a directory: not a file
    std::string newest = Put("Movie", "2024_03_05_140710_05.MP4", 10);
    const std::vector<std::string> names = rec::ListNames(m_root + "/Movie");
    EXPECT_EQ(names.size(), 7u);
    // Only among the newest names when asked: the newest has footage, and
    // the empty ones before it are not looked at.
    EXPECT_TRUE(rec::RemoveEmptyLeftovers(m_root + "/Movie", names, 1).empty());
    EXPECT_TRUE(Exists(empty));
    std::vector<std::string> removed = rec::RemoveEmptyLeftovers(m_root + "/Movie", names, SIZE_MAX);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{empty, emptyLower}));
    EXPECT_FALSE(Exists(empty));
    EXPECT_TRUE(Exists(cut));
    EXPECT_TRUE(Exists(foreign));
    EXPECT_TRUE(Exists(nearMiss));
    EXPECT_TRUE(Exists(newest));
    EXPECT_TRUE(Exists(m_root + "/Movie/2024_03_05_140710_04.MP4"));
}

// ListedName is the recorder's word for what ZU_ROVA_Scan lists (the names
// that count against its limit): checked against the library's own scan.
TEST_F(CardTest, ListedNamesAreThoseTheScanLists) {
    const char *const names[] = {
        "2024_03_05_140710_00.MP4",  "2024_03_05_140710_01_s.MP4", "2024_03_05_140710_02_b.TS",
        "2024_03_05_140710_03_b_s.JPG", "2024_13_45_999999_04.MP4",  // listed: no calendar in the grammar
        "2024_03_05_140710_05.mp4",  "2024_03_05_140710_06_S.MP4", "0024_03_05_140710_07.MP4",
        "2024_03_05_140710_08_x.MP4", "2024_03_05_140710_09.MP4.part", "2024_03_05_140710_10.MOV",
        "2024_03_05_140710_1.MP4",   "notes.txt",
    };
    std::set<std::string> expected;
    for (const char *name : names) {
        Put("Movie", name, 1);
        if (rec::ListedName(name)) {
            expected.insert(m_root + "/Movie/" + name);
        }
    }
    EXPECT_EQ(expected.size(), 5u);
    ASSERT_EQ(ZU_ROVA_Init(m_root.c_str(), nullptr), ZU_SUCCESS);
    const uint32_t movie = ROVA_DIR_MOVIE;
    uint32_t amount = 0;
    ASSERT_EQ(ZU_ROVA_Scan(&movie, 1, &amount), ZU_SUCCESS);
    std::set<std::string> listed;
    for (uint32_t i = 0; i < amount; ++i) {
        char path[256];
        uint32_t enDir = ROVA_DIR_COUNT;
        ASSERT_EQ(ZU_ROVA_GetFileByIndex(i, path, sizeof path, &enDir), ZU_SUCCESS);
        listed.insert(path);
    }
    EXPECT_EQ(ZU_ROVA_DeInit(), ZU_SUCCESS);
    EXPECT_EQ(listed, expected);
}

TEST(StampIsATimeTest, TheCalendarsDaysAndTheClocksHours) {
    const struct {
        const char *name;
        bool time;
    } cases[] = {
        {"2024_03_05_140710_00.MP4", true},   {"2024_02_29_000000_00_s.MP4", true},  // a leap year
        {"2000_02_29_235959_99.TS", true},    {"2016_12_31_235960_00.MP4", true},    // a leap second
        {"2023_02_29_000000_00.MP4", false},  {"1900_02_29_000000_00.MP4", false},
        {"2024_13_01_000000_00.MP4", false},  {"2024_00_10_000000_00.MP4", false},
        {"2024_04_31_000000_00.MP4", false},  {"2024_01_32_000000_00.MP4", false},
        {"2024_01_00_000000_00.MP4", false},  {"2024_01_05_240000_00.MP4", false},
        {"2024_01_05_990000_00.MP4", false},  {"2024_01_05_126000_00.MP4", false},
        {"2024_01_05_120061_00.MP4", false},  {"notes.txt", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rec::StampIsATime(c.name), c.time) << c.name;
    }
}

// readdir says what an entry is without a lookup (where the driver tells):
// the start knows a directory, a link or a fifo named like a clip for free.
TEST_F(CardTest, ListNamesSaysWhichEntriesAreNoFiles) {
    Put("Movie", "2024_03_05_140710_00.MP4", 1);
    ASSERT_EQ(mkdir((m_root + "/Movie/2024_03_05_140710_01.MP4").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((m_root + "/Movie/2024_03_05_140710_02.MP4").c_str(), 0644), 0);
    ASSERT_EQ(symlink("2024_03_05_140710_00.MP4", (m_root + "/Movie/2024_03_05_140710_03.MP4").c_str()), 0);
    std::map<std::string, std::string> notFiles;
    EXPECT_EQ(rec::ListNames(m_root + "/Movie", &notFiles).size(), 4u);
    EXPECT_EQ(notFiles, (std::map<std::string, std::string>{{"2024_03_05_140710_01.MP4", "a directory"},
                                                             {"2024_03_05_140710_02.MP4", "a fifo"},
                                                             {"2024_03_05_140710_03.MP4", "a symbolic link"}}));
}

TEST(HumanBytesTest, Units) {
    EXPECT_EQ(rec::HumanBytes(512), "512 B");
    EXPECT_EQ(rec::HumanBytes(1536), "1.5 KiB");
    EXPECT_EQ(rec::HumanBytes(64ull << 20), "64.0 MiB");
    EXPECT_EQ(rec::HumanBytes(3ull << 30), "3.0 GiB");
    EXPECT_EQ(rec::HumanBytes((512ull << 30) - (1ull << 26)), "511.9 GiB");  // past 32 bits
    EXPECT_EQ(rec::HumanBytes(3ull << 40), "3.0 TiB");
}

// Real clips of mp4mux cut at every length, as a power cut can leave them.
// The shortest prefixes that show a frame in gst-launch (qtdemux, decodebin)
// and ffprobe were found with those players: a fragmented clip from the end
// of its first fragment's first sample; a clip of the first-moov layout from
// the end of the moov that indexes its first fragment (ffmpeg reads two
// frames from a moov short of its last byte, GStreamer none).  Shorter than
// a box header (8 bytes) a file is not plainly an MP4: it is left alone.
TEST_F(CardTest, AnMp4CutAtAnyLengthHasAFrameOnlyOnceOneIsOnTheCard) {
    const struct {
        const char *fixture;
        size_t firstFrame;
    } clips[] = {
        {"fragmented.mp4", 3082},
        {"before_finalise.mp4", 3668},
    };
    const std::string path = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    for (const auto &c : clips) {
        const std::string bytes = Fixture(c.fixture);
        ASSERT_GT(bytes.size(), c.firstFrame);
        size_t wrong = 0;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        for (size_t length = bytes.size(); length > 0; --length) {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(length)), 0);
            bool expected = length < 8 || length >= c.firstFrame;
            if (rec::Mp4HasFrame(path) != expected && ++wrong <= 5) {
                ADD_FAILURE() << c.fixture << " cut at " << length << " bytes: expected " << expected;
            }
        }
        EXPECT_EQ(wrong, 0u) << c.fixture;
    }
    // mp4mux's close in the first-moov layout, cut after its first write
    // (the moov renamed) or its second (the first mdat stretched over the
    // rest of the file): frames, but nothing indexes them.
    std::string closing = Fixture("before_finalise.mp4");
    closing[closing.find("moov")] = 'h';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << closing;
    EXPECT_FALSE(rec::Mp4HasFrame(path));
    const uint32_t rest = static_cast<uint32_t>(closing.size() - 40);
    for (int i = 0; i < 4; ++i) {
        closing[40 + i] = static_cast<char>(rest >> (24 - 8 * i));
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << closing;
    EXPECT_FALSE(rec::Mp4HasFrame(path));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(500, 'n');
    EXPECT_TRUE(rec::Mp4HasFrame(path));  // not an MP4 at all
}

// One 188-byte transport packet of `pid`; `pes` begins a PES of that stream
// id in it; `adaptationBytes` of adaptation field before the payload.
std::string TsPacket(unsigned pid, int pes = -1, unsigned adaptationBytes = 0) {
    std::string packet(188, '\xff');
    packet[0] = '\x47';
    packet[1] = static_cast<char>((pes >= 0 ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    packet[2] = static_cast<char>(pid & 0xFF);
    packet[3] = static_cast<char>(adaptationBytes != 0 ? 0x30 : 0x10);
    size_t payload = 4;
    if (adaptationBytes != 0) {
        packet[4] = static_cast<char>(adaptationBytes - 1);
        payload += adaptationBytes;
    }
    if (pes >= 0) {
        packet.replace(payload, 4, std::string{'\0', '\0', '\1', static_cast<char>(pes)});
    }
    return packet;
}

TEST_F(CardTest, ATransportStreamCutBeforeItsSecondVideoPesHasNoFrame) {
    const std::string tables = TsPacket(0, 0) + TsPacket(0x20, 0);  // PAT and PMT (not PES)
    const std::string frame = TsPacket(0x41, 0xE0, 8) + TsPacket(0x41) + TsPacket(0x41);
    const struct {
        const char *name;
        std::string bytes;
        bool frame;
    } cases[] = {
        {"tables_only", tables, false},
        {"cut_in_the_first_frame", tables + frame + frame.substr(0, 100), false},
        {"an_audio_pes_is_no_frame", tables + frame + TsPacket(0x42, 0xC0), false},
        {"second_frame_begun", tables + frame + frame, true},
        {"second_frame_cut_short", tables + frame + frame.substr(0, 200), true},
        {"not_a_transport_stream", std::string(4096, 'n'), true},
    };
    for (const auto &c : cases) {
        std::string path = Put("Movie", std::string("2020_01_01_000000_00.") + c.name + ".TS", 0);
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(rec::TsHasFrame(path), c.frame) << c.name;
        EXPECT_EQ(rec::CutClipPlays(path), c.frame) << c.name;
    }
}

// Only the newest MP4 and TS clips of a directory are looked at (the cut
// clip is the newest of its run), and only those with data that cannot play
// are moved aside, bytes and all, under names that say where they were.
TEST_F(CardTest, UnplayableCutClipsAreMovedAsideFromTheNewest) {
    const std::string whole = Fixture("fragmented.mp4");
    const std::string noFrame = whole.substr(0, 2000);
    const std::string tsFrame = TsPacket(0x41, 0xE0) + TsPacket(0x41);
    const std::string tsNoFrame = TsPacket(0) + tsFrame;
    auto put = [&](const char *name, const std::string &bytes) {
        std::string path = Put("Movie", name, 0);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    std::string oldCut = put("2020_01_01_000000_00.MP4", noFrame);   // not among the newest three
    std::string whole1 = put("2020_01_01_000100_00.MP4", whole);
    std::string tsPlays = put("2020_01_01_000200_00.TS", tsNoFrame + tsFrame);
    std::string empty = put("2020_01_01_000300_00.MP4", "");         // a reservation: not this rule's
    std::string photo = put("2020_01_01_000400_00.JPG", noFrame);     // not a clip
    std::string tsCut = put("2020_01_01_000500_00.TS", tsNoFrame);
    std::string newCut = put("2020_01_01_000600_00.mp4", noFrame);
    const std::string aside = rec::UnplayableDir(m_root);
    EXPECT_EQ(aside, m_root + "/rova_unplayable");
    mkdir(aside.c_str(), 0755);
    std::ofstream(aside + "/Movie_2020_01_01_000600_00.mp4") << "an earlier one";  // taken: never replaced
    std::vector<std::string> told;
    std::vector<rec::MovedFile> moved =
        rec::MoveAsideUnplayableCutClips(m_root + "/Movie", rec::ListNames(m_root + "/Movie"), 4, aside,
                                         [&](const std::string &p) { told.push_back(p); });
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].from, newCut);
    EXPECT_EQ(moved[0].to, aside + "/Movie_2020_01_01_000600_00~1.mp4");
    EXPECT_EQ(moved[1].from, tsCut);
    EXPECT_EQ(moved[1].to, aside + "/Movie_2020_01_01_000500_00.TS");
    EXPECT_EQ(told, (std::vector<std::string>{newCut, tsCut}));
    EXPECT_EQ(Read(moved[0].to), noFrame);
    EXPECT_EQ(Read(moved[1].to), tsNoFrame);
    EXPECT_EQ(Read(aside + "/Movie_2020_01_01_000600_00.mp4"), "an earlier one");
    EXPECT_FALSE(Exists(newCut));
    EXPECT_FALSE(Exists(tsCut));
    for (const std::string &kept : {oldCut, whole1, tsPlays, empty, photo}) {
        EXPECT_TRUE(Exists(kept)) << kept;
    }
}

// A root on the machine's own file system taken as a card (--system-disk):
// gone when it vanishes after it was there, back when it is there again; a
// root that does not exist yet is the library's to make.
TEST_F(CardTest, WatchTellsAGoneRootAndItsReturn) {
    rec::CardWatch watch;
    watch.Attach(m_root, true);
    std::string why;
    EXPECT_EQ(watch.Probe(&why), rec::CardState::kPresent) << why;
    EXPECT_TRUE(watch.MountDir().empty());
    ASSERT_EQ(mkdir(m_root.c_str(), 0755), 0);
    watch.Settle();
    EXPECT_EQ(watch.Probe(&why), rec::CardState::kPresent) << why;
    ASSERT_EQ(rename(m_root.c_str(), (m_tmp + "/away").c_str()), 0);
    EXPECT_EQ(watch.Probe(&why), rec::CardState::kGone);
    EXPECT_EQ(why, "the card at " + m_root + " is gone (No such file or directory)");
    ASSERT_EQ(rename((m_tmp + "/away").c_str(), m_root.c_str()), 0);
    EXPECT_TRUE(watch.Back());
    EXPECT_EQ(watch.Probe(&why), rec::CardState::kPresent) << why;
}

// No card: a root on the file system of / (an empty mount point, a typo)
// is none unless the system disk will do, and a root whose parent is
// missing is none at all; neither comes back until a card is there.
TEST_F(CardTest, WatchFindsNoCardOnTheSystemDiskOrBelowAMissingDirectory) {
    const std::string onSystem = "/rova-record-test-no-card-" + std::to_string(getpid());
    const std::string belowMissing = onSystem + "/card";
    const struct {
        std::string root;
        bool systemDisk;
        rec::CardState state;
        std::string why;
    } cases[] = {
        {onSystem, false, rec::CardState::kGone,
         "no card at " + onSystem + ": it lies on the system disk (the file system of /), not on a mounted card "
         "(mount the card there, or give --system-disk to record on the system disk)"},
        {onSystem, true, rec::CardState::kPresent, ""},
        {belowMissing, false, rec::CardState::kGone,
         "no card at " + belowMissing + ": " + onSystem +
             " does not exist (mount the card there; the mount point is yours to make)"},
        {belowMissing, true, rec::CardState::kGone,
         "no card at " + belowMissing + ": " + onSystem +
             " does not exist (mount the card there; the mount point is yours to make)"},
    };
    for (const auto &c : cases) {
        rec::CardWatch watch;
        watch.Attach(c.root, c.systemDisk);
        std::string why;
        EXPECT_EQ(watch.Probe(&why), c.state) << c.root << " " << c.systemDisk;
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(watch.Back(), c.state == rec::CardState::kPresent) << c.root << " " << c.systemDisk;
    }
    EXPECT_FALSE(Exists(onSystem));  // nothing made
}

}  // namespace
