// The card room: free space from statvfs (with the fusefat defect), names
// taken in any letter case, and file creation that never overwrites.
#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <cstring>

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
    EXPECT_EQ(rec::CopyNewFile(photo, clip), EEXIST);
    EXPECT_EQ(rec::WriteNewFile(clip, "new", 3), EEXIST);
    EXPECT_EQ(rec::WriteReservedFile(clip, "new", 3), EEXIST);  // not empty: not a reservation
    EXPECT_EQ(Read(clip), std::string(100, 'c'));

    std::string fresh = m_root + "/Movie/fresh.MP4";
    ASSERT_EQ(rec::ReserveFile(fresh), 0);
    EXPECT_EQ(Read(fresh), "");
    ASSERT_EQ(rec::WriteReservedFile(fresh, "jpeg", 4), 0);
    EXPECT_EQ(Read(fresh), "jpeg");

    std::string copy = m_root + "/Photo/copy.JPG";
    ASSERT_EQ(rec::CopyNewFile(photo, copy), 0);
    EXPECT_EQ(Read(copy), std::string(50, 'p'));
    ASSERT_EQ(rec::WriteNewFile(m_root + "/Photo/new.JPG", "abc", 3), 0);
    EXPECT_EQ(Read(m_root + "/Photo/new.JPG"), "abc");
    EXPECT_EQ(rec::SyncFile(copy), 0);
}

TEST_F(CardTest, FailedCreationLeavesNothingBehind) {
    std::string dst = m_root + "/EMR/copy.MP4";
    Put("EMR", "x", 0);
    EXPECT_EQ(rec::CopyNewFile(m_root + "/Movie/missing.MP4", dst), ENOENT);
    EXPECT_FALSE(Exists(dst));
    EXPECT_EQ(rec::WriteReservedFile(m_root + "/EMR/never_reserved.JPG", "x", 1), ENOENT);
    EXPECT_FALSE(Exists(m_root + "/EMR/never_reserved.JPG"));
    // A source that cannot be read (a directory): the partial copy goes.
    EXPECT_EQ(rec::CopyNewFile(m_root + "/EMR", dst), EISDIR);
    EXPECT_FALSE(Exists(dst));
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

TEST(HumanBytesTest, Units) {
    EXPECT_EQ(rec::HumanBytes(512), "512 B");
    EXPECT_EQ(rec::HumanBytes(1536), "1.5 KiB");
    EXPECT_EQ(rec::HumanBytes(64ull << 20), "64.0 MiB");
    EXPECT_EQ(rec::HumanBytes(3ull << 30), "3.0 GiB");
    EXPECT_EQ(rec::HumanBytes((512ull << 30) - (1ull << 26)), "511.9 GiB");  // past 32 bits
    EXPECT_EQ(rec::HumanBytes(3ull << 40), "3.0 TiB");
}

// MP4 layouts: the muxer writes ftyp and free, then the first fragment's
// mdat, then the moov that describes it, then moof and mdat pairs; a
// finished clip is rewritten with its moov first.
std::string Box(const char *type, size_t payload, size_t written = SIZE_MAX) {
    std::string box(8 + payload, '\x11');
    uint32_t size = static_cast<uint32_t>(8 + payload);
    box[0] = static_cast<char>(size >> 24);
    box[1] = static_cast<char>(size >> 16);
    box[2] = static_cast<char>(size >> 8);
    box[3] = static_cast<char>(size);
    std::memcpy(&box[4], type, 4);
    return box.substr(0, std::min(box.size(), written));
}

struct IndexCase {
    const char *name;
    std::string bytes;
    bool index;
};

TEST_F(CardTest, AnMp4CutBeforeItsFirstMoovHasNoIndex) {
    const std::string head = Box("ftyp", 24) + Box("free", 0);
    std::string big = head;
    big += std::string("\x00\x00\x00\x01mdat\x00\x00\x00\x00\x00\x00\x00\x18", 16) + std::string(8, 'x');
    big += Box("moov", 40);
    const IndexCase cases[] = {
        {"cut_in_the_first_fragment", head + Box("mdat", 1000, 600), false},
        {"first_fragment_whole", head + Box("mdat", 1000), false},
        {"with_its_moov", head + Box("mdat", 1000) + Box("moov", 300) + Box("moof", 50) + Box("mdat", 10, 5), true},
        {"moov_cut_short", head + Box("mdat", 1000) + Box("moov", 300, 100), false},
        {"finished", Box("ftyp", 24) + Box("moov", 300) + Box("mdat", 1000), true},
        {"ftyp_cut_short", Box("ftyp", 24, 20), false},
        {"sixty_four_bit_mdat", big, true},
        {"not_an_mp4", std::string(500, 'n'), true},
    };
    for (const IndexCase &c : cases) {
        std::string path = Put("Movie", std::string("2020_01_01_000000_00.") + c.name + ".MP4", 0);
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(rec::Mp4HasIndex(path), c.index) << c.name;
    }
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
// go.
TEST_F(CardTest, UnplayableCutClipsAreRemovedFromTheNewest) {
    const std::string noIndex = Box("ftyp", 24) + Box("free", 0) + Box("mdat", 1000, 400);
    const std::string whole = Box("ftyp", 24) + Box("moov", 300) + Box("mdat", 1000);
    const std::string tsFrame = TsPacket(0x41, 0xE0) + TsPacket(0x41);
    const std::string tsNoFrame = TsPacket(0) + tsFrame;
    auto put = [&](const char *name, const std::string &bytes) {
        std::string path = Put("Movie", name, 0);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    std::string oldCut = put("2020_01_01_000000_00.MP4", noIndex);   // not among the newest three
    std::string whole1 = put("2020_01_01_000100_00.MP4", whole);
    std::string tsPlays = put("2020_01_01_000200_00.TS", tsNoFrame + tsFrame);
    std::string empty = put("2020_01_01_000300_00.MP4", "");         // a reservation: not this rule's
    std::string photo = put("2020_01_01_000400_00.JPG", noIndex);     // not a clip
    std::string tsCut = put("2020_01_01_000500_00.TS", tsNoFrame);
    std::string newCut = put("2020_01_01_000600_00.mp4", noIndex);
    std::vector<std::string> told;
    std::vector<std::string> removed =
        rec::RemoveUnplayableCutClips(m_root + "/Movie", rec::ListNames(m_root + "/Movie"), 4,
                                      [&](const std::string &p) { told.push_back(p); });
    EXPECT_EQ(removed, (std::vector<std::string>{newCut, tsCut}));
    EXPECT_EQ(told, removed);
    for (const std::string &kept : {oldCut, whole1, tsPlays, empty, photo}) {
        EXPECT_TRUE(Exists(kept)) << kept;
    }
}

// A root on the machine's own file system (no card mounted): gone when it
// vanishes after it was there, back when it is there again; a root that
// does not exist yet is the library's to make.
TEST_F(CardTest, WatchTellsAGoneRootAndItsReturn) {
    rec::CardWatch watch;
    watch.Attach(m_root);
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

}  // namespace
