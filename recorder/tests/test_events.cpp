// Events and photos: copies that are real files (FAT has no links), made
// with O_EXCL, never over an older file of the same name.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "events.h"
#include "rec_fixture.h"

namespace {

using rec_test::TempRoot;

class EventsTest : public TempRoot {
protected:
    void Open() {
        std::vector<std::string> dirs;
        for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
            dirs.push_back(m_root + "/" + rec::TypeName(k));
        }
        m_space = std::make_unique<rec::BudgetSpace>(1 << 30, dirs);
        m_store = std::make_unique<rec::Store>(*m_space, m_names);
        std::string error;
        ASSERT_TRUE(m_store->Open(m_root, &error)) << error;
    }
    void ExpectListMatchesCard() {
        std::string detail;
        EXPECT_TRUE(m_store->ListMatchesCard(&detail)) << detail;
    }
    std::unique_ptr<rec::SpaceSource> m_space;
    rec::NameIndex m_names;
    std::unique_ptr<rec::Store> m_store;
};

TEST_F(EventsTest, AClipIsCopiedWithItsCounterparts) {
    std::string main = Put("Movie", "2020_01_01_000000_00.MP4", 3000, 'm');
    std::string sub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 300, 's');
    std::string rear = Put("Movie_b", "2020_01_01_000000_00_b.MP4", 2000, 'b');
    Open();
    rec::EventResult result;
    std::string error;
    ASSERT_TRUE(rec::CopyEvent(*m_store, m_names, {main, sub, rear}, &result, &error)) << error;
    EXPECT_EQ(result.copies, (std::vector<std::string>{m_root + "/EMR/2020_01_01_000000_00.MP4",
                                                        m_root + "/EMR_s/2020_01_01_000000_00_s.MP4",
                                                        m_root + "/EMR_b/2020_01_01_000000_00_b.MP4"}));
    EXPECT_EQ(Read(result.copies[0]), std::string(3000, 'm'));
    EXPECT_EQ(Read(result.copies[1]), std::string(300, 's'));
    EXPECT_EQ(Read(result.copies[2]), std::string(2000, 'b'));
    EXPECT_EQ(Read(main), std::string(3000, 'm'));  // the clip itself stays
    EXPECT_EQ(m_store->EventBytes(), 5300u);
    ExpectListMatchesCard();
}

TEST_F(EventsTest, AnOlderEventOfTheSameNameIsKept) {
    std::string main = Put("Movie", "2020_01_01_000000_00.MP4", 3000, 'm');
    std::string sub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 300, 's');
    std::string older = Put("EMR", "2020_01_01_000000_00.mp4", 10, 'o');  // same name on FAT
    Open();
    rec::EventResult result;
    std::string error;
    ASSERT_TRUE(rec::CopyEvent(*m_store, m_names, {main, sub}, &result, &error)) << error;
    EXPECT_EQ(result.skipped, (std::vector<std::string>{m_root + "/EMR/2020_01_01_000000_00.MP4"}));
    EXPECT_EQ(result.copies, (std::vector<std::string>{m_root + "/EMR_s/2020_01_01_000000_00_s.MP4"}));
    EXPECT_EQ(Read(older), std::string(10, 'o'));
    ExpectListMatchesCard();
}

TEST_F(EventsTest, ParkingClipsHaveNoEventCopies) {
    std::string park = Put("Park", "2020_01_01_000000_00.MP4", 100);
    Open();
    rec::EventResult result;
    std::string error;
    ASSERT_TRUE(rec::CopyEvent(*m_store, m_names, {park}, &result, &error)) << error;
    EXPECT_TRUE(result.copies.empty());
    EXPECT_TRUE(Listed(*m_store) == (std::vector<std::string>{park}));
}

TEST_F(EventsTest, AMissingClipIsAnError) {
    Open();
    rec::EventResult result;
    std::string error;
    EXPECT_FALSE(rec::CopyEvent(*m_store, m_names, {m_root + "/Movie/2020_01_01_000000_00.MP4"}, &result, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

// Faults under the copy's writes, through rec::g_fileCalls: the write of a
// chosen number (1-based) corrupts a byte of what it stores, or every write
// from it on fails with ENOSPC.  Restored at the end of the scope.
class WriteFaults {
public:
    enum Kind { kFlip, kNoSpace };
    WriteFaults(Kind kind, std::vector<int> at) : m_saved(rec::g_fileCalls) {
        s_kind = kind;
        s_at = std::move(at);
        s_writes = 0;
        rec::g_fileCalls.write = Write;
    }
    ~WriteFaults() { rec::g_fileCalls = m_saved; }

private:
    static ssize_t Write(int fd, const void *data, size_t size) {
        ++s_writes;
        bool hit = std::find(s_at.begin(), s_at.end(), s_writes) != s_at.end() ||
                   (s_kind == kNoSpace && !s_at.empty() && s_writes >= s_at.front());
        if (hit && s_kind == kNoSpace) {
            errno = ENOSPC;
            return -1;
        }
        if (hit && size > 0) {
            std::string changed(static_cast<const char *>(data), size);
            changed[0] ^= 0x01;
            return ::write(fd, changed.data(), size);
        }
        return ::write(fd, data, size);
    }
    static Kind s_kind;
    static std::vector<int> s_at;
    static int s_writes;
    rec::FileCalls m_saved;
};
WriteFaults::Kind WriteFaults::s_kind = WriteFaults::kFlip;
std::vector<int> WriteFaults::s_at;
int WriteFaults::s_writes = 0;

// A copy that does not read back as its clip is never listed as made: it is
// told, made once more, and given up after a second mismatch while the
// clip's other files are still copied.  (One write per file: the test clips
// are smaller than a copy piece.)
TEST_F(EventsTest, ACopyThatDoesNotReadBackIsToldAndMadeOnceMore) {
    std::string main = Put("Movie", "2020_01_01_000000_00.MP4", 3000, 'm');
    std::string sub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 300, 's');
    std::string rear = Put("Movie_b", "2020_01_01_000000_00_b.MP4", 2000, 'b');
    Open();
    const std::string copy = m_root + "/EMR/2020_01_01_000000_00.MP4";
    const std::string subCopy = m_root + "/EMR_s/2020_01_01_000000_00_s.MP4";
    const std::string rearCopy = m_root + "/EMR_b/2020_01_01_000000_00_b.MP4";
    rec::EventResult result;
    std::string error;
    {
        // main: wrong, then right; sub: wrong twice; rear: right.
        WriteFaults faults(WriteFaults::kFlip, {1, 3, 4});
        ASSERT_TRUE(rec::CopyEvent(*m_store, m_names, {main, sub, rear}, &result, &error)) << error;
    }
    EXPECT_EQ(result.mismatched, (std::vector<std::string>{copy, subCopy}));
    EXPECT_EQ(result.copies, (std::vector<std::string>{copy, rearCopy}));
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].path, subCopy);
    EXPECT_NE(result.failed[0].reason.find("differs from its clip"), std::string::npos);
    EXPECT_EQ(Read(copy), std::string(3000, 'm'));
    EXPECT_EQ(Read(rearCopy), std::string(2000, 'b'));
    EXPECT_FALSE(Exists(subCopy));
    EXPECT_FALSE(Exists(rec::CopyTempPath(subCopy)));
    EXPECT_EQ(m_store->EventBytes(), 5000u);
    ExpectListMatchesCard();
}

// A full card in the middle of a copy: its temporary goes, the failure is
// told with its reason, and the clip is not kept back for another try (the
// rule may delete it at the next boundary like any loop clip).
TEST_F(EventsTest, AFullCardDuringACopyLeavesNoCopyAndTheClipToTheLoop) {
    std::string main = Put("Movie", "2020_01_01_000000_00.MP4", 3000, 'm');
    std::string sub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 300, 's');
    Open();
    rec::EventResult result;
    std::string error;
    {
        WriteFaults faults(WriteFaults::kNoSpace, {1});
        EXPECT_FALSE(rec::CopyEvent(*m_store, m_names, {main, sub}, &result, &error));
    }
    const std::string copy = m_root + "/EMR/2020_01_01_000000_00.MP4";
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].path, copy);
    EXPECT_EQ(result.failed[0].reason, "No space left on device");
    EXPECT_TRUE(result.copies.empty());
    EXPECT_FALSE(Exists(copy));
    EXPECT_FALSE(Exists(rec::CopyTempPath(copy)));
    // Not kept: with no room wanted above what is used, the rule takes it.
    rec::RetentionPolicy policy;
    policy.minFree = (1u << 30) - 1000;
    m_store->SetPolicy(policy);
    std::vector<rec::Removal> removed;
    bool shortOfRoom = false;
    ASSERT_TRUE(m_store->MakeRoom(0, 2, &removed, &shortOfRoom, &error)) << error;
    EXPECT_FALSE(Exists(main));
    ExpectListMatchesCard();
}

// The write of the event copy's thread holds until the sweep is done (or,
// when the sweep rightly waits for the copy, for a while): the event copy
// and the start's check of what a cut left meet at the same clip.
class HeldCopy {
public:
    HeldCopy() : m_saved(rec::g_fileCalls) {
        s_self = this;
        rec::g_fileCalls.write = Write;
    }
    ~HeldCopy() { rec::g_fileCalls = m_saved; }
    void HoldThread(std::thread::id id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = id;
    }
    bool WaitForHold() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_holding; });
    }
    void SweepDone() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sweepDone = true;
        m_wake.notify_all();
    }

private:
    static ssize_t Write(int fd, const void *data, size_t size) {
        HeldCopy &self = *s_self;
        std::unique_lock<std::mutex> lock(self.m_mutex);
        if (std::this_thread::get_id() == self.m_held && !self.m_holding) {
            self.m_holding = true;
            self.m_wake.notify_all();
            self.m_wake.wait_for(lock, std::chrono::seconds(2), [&self] { return self.m_sweepDone; });
        }
        lock.unlock();
        return ::write(fd, data, size);
    }
    static HeldCopy *s_self;
    rec::FileCalls m_saved;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread::id m_held;
    bool m_holding = false;
    bool m_sweepDone = false;
};
HeldCopy *HeldCopy::s_self = nullptr;

// An event of the new run reaches back to the clip whose copy the power cut
// left under its temporaries, while the start's sweep is at the same clip.
// One of them makes each copy, once, whole; the event counts the copies as
// its own; nothing is told as a mismatch or as an older file in the way.
TEST_F(EventsTest, AnEventCopyAndTheSweepNeverShareATemporary) {
    std::string clip(3000, 'c');
    for (size_t i = 0; i < clip.size(); ++i) {
        clip[i] = static_cast<char>('a' + i % 19);
    }
    const std::string main = Put("Movie", "2020_01_01_000000_00.MP4", 0);
    std::ofstream(main, std::ios::binary) << clip;
    const std::string sub = Put("Movie_s", "2020_01_01_000000_00_s.MP4", 300, 's');
    const std::string copy = m_root + "/EMR/2020_01_01_000000_00.MP4";
    const std::string subCopy = m_root + "/EMR_s/2020_01_01_000000_00_s.MP4";
    Put("EMR", "rova_copy.2020_01_01_000000_00.MP4", 1000, 'a');
    Put("EMR_s", "rova_copy.2020_01_01_000000_00_s.MP4", 100, 's');
    Open();
    rec::EventResult result;
    std::string copyError;
    bool copied = false;
    HeldCopy held;
    std::thread event([&] {
        held.HoldThread(std::this_thread::get_id());
        copied = rec::CopyEvent(*m_store, m_names, {main, sub}, &result, &copyError);
    });
    ASSERT_TRUE(held.WaitForHold());
    rec::SweepReport report;
    std::string error;
    EXPECT_TRUE(m_store->SweepCard(&report, &error)) << error;
    held.SweepDone();
    event.join();
    ASSERT_TRUE(copied) << copyError;
    EXPECT_EQ(result.copies, (std::vector<std::string>{copy, subCopy}));
    EXPECT_TRUE(result.mismatched.empty());
    EXPECT_TRUE(result.skipped.empty());
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(Read(copy), clip);
    EXPECT_EQ(Read(subCopy), std::string(300, 's'));
    EXPECT_FALSE(Exists(rec::CopyTempPath(copy)));
    EXPECT_FALSE(Exists(rec::CopyTempPath(subCopy)));
    const std::vector<std::string> listed = Listed(*m_store);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), copy), 1);
    ExpectListMatchesCard();
}

TEST_F(EventsTest, APhotoAndItsRearCounterpartAreWrittenAndListed) {
    Open();
    std::vector<std::string> paths;
    std::string error;
    std::vector<unsigned char> front{0xFF, 0xD8, 'f', 0xFF, 0xD9};
    std::vector<unsigned char> rear{0xFF, 0xD8, 'r', 'r', 0xFF, 0xD9};
    ASSERT_TRUE(rec::SavePhoto(*m_store, {front, rear}, &paths, &error)) << error;
    ASSERT_EQ(paths.size(), 2u);
    std::string base = rec::BaseName(paths[0]);
    EXPECT_EQ(paths[0], m_root + "/Photo/" + base + ".JPG");
    EXPECT_EQ(paths[1], m_root + "/Photo_b/" + base + "_b.JPG");
    EXPECT_EQ(Read(paths[0]), std::string(front.begin(), front.end()));
    EXPECT_EQ(Read(paths[1]), std::string(rear.begin(), rear.end()));
    ExpectListMatchesCard();
}

}  // namespace
