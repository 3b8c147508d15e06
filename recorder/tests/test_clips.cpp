// The clips bookkeeping: files closed one by one, in any order, on several
// threads; a clip handed out once, whole, when its last file is closed, and
// the other clips in the book untouched by it.
#include "clips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rec::Clip;
using rec::ClipBook;
using Result = ClipBook::Result;

Clip Named(const std::string &base, bool spill = false) {
    Clip clip;
    clip.paths = spill ? std::vector<std::string>{"/dev/null", "/dev/null"}
                       : std::vector<std::string>{"/sd/Movie/" + base + ".MP4", "/sd/Movie_s/" + base + "_s.MP4"};
    clip.spill = spill;
    return clip;
}

TEST(ClipBookTest, AClipIsHandedOutWholeOnceItsLastFileCloses) {
    ClipBook book;
    book.emplace(1, Named("2026_01_01_000000_00"));
    book.emplace(2, Named("2026_01_01_000001_00"));
    book.emplace(3, Named("2026_01_01_000002_00"));

    // The sub-stream often closes first.
    ClipBook::Closing c = book.Close(1, "/sd/Movie_s/2026_01_01_000000_00_s.MP4", 100);
    EXPECT_EQ(c.result, Result::kClosed);
    EXPECT_EQ(book.Close(1, "/sd/Movie_s/2026_01_01_000000_00_s.MP4", 100).result, Result::kUnknown)
        << "a file closed twice counted twice";
    c = book.Close(0, "/sd/Movie/2026_01_01_000000_00.MP4", 1000);
    ASSERT_EQ(c.result, Result::kComplete);
    EXPECT_EQ(c.done.paths, Named("2026_01_01_000000_00").paths);
    EXPECT_EQ(c.done.bytes, 1100U);
    EXPECT_EQ(c.done.closedCount, 2U);
    EXPECT_EQ(book.find(1), book.end());

    // Completing one clip leaves the others as they were: each still
    // completes by its own files, and only by them.
    ASSERT_EQ(book.size(), 2U);
    EXPECT_EQ(book.Close(0, "/sd/Movie/2026_01_01_000000_00.MP4", 1).result, Result::kUnknown);
    EXPECT_EQ(book.Close(0, "/sd/Movie/2026_01_01_000002_00.MP4", 3).result, Result::kClosed);
    EXPECT_EQ(book.Close(0, "/sd/Movie/2026_01_01_000001_00.MP4", 2).result, Result::kClosed);
    c = book.Close(1, "/sd/Movie_s/2026_01_01_000001_00_s.MP4", 20);
    ASSERT_EQ(c.result, Result::kComplete);
    EXPECT_EQ(c.done.paths[0], "/sd/Movie/2026_01_01_000001_00.MP4");
    EXPECT_EQ(c.done.bytes, 22U);
    c = book.Close(1, "/sd/Movie_s/2026_01_01_000002_00_s.MP4", 30);
    ASSERT_EQ(c.result, Result::kComplete);
    EXPECT_EQ(c.done.bytes, 33U);
    EXPECT_TRUE(book.empty());
}

TEST(ClipBookTest, ClipsSharingAPathCloseOldestFirst) {
    // A card gone: every clip after it writes to /dev/null.
    ClipBook book;
    book.emplace(4, Named("", true));
    book.emplace(5, Named("", true));
    EXPECT_EQ(book.Close(0, "/dev/null", 0).result, Result::kClosed);
    EXPECT_EQ(book.Close(0, "/dev/null", 0).result, Result::kClosed);  // fragment 5's
    ClipBook::Closing c = book.Close(1, "/dev/null", 0);
    ASSERT_EQ(c.result, Result::kComplete);
    EXPECT_TRUE(c.spill);
    EXPECT_EQ(book.find(4), book.end());
    ASSERT_NE(book.find(5), book.end()) << "the other clip of the same path left the book";
    EXPECT_EQ(book.Close(1, "/dev/null", 0).result, Result::kComplete);
    EXPECT_TRUE(book.empty());
}

// A failed write marks the file its stream is writing: the oldest of the
// stream still open, never one it closed, nor another stream's.
TEST(ClipBookTest, AFailedWriteMarksTheFileItsStreamIsWriting) {
    ClipBook book;
    EXPECT_FALSE(book.MarkDamaged(0)) << "no file open";
    book.emplace(1, Named("2026_01_01_000000_00"));
    book.emplace(2, Named("2026_01_01_000001_00"));
    EXPECT_FALSE(book.Close(0, "/sd/Movie/2026_01_01_000000_00.MP4", 1).damaged);
    ASSERT_TRUE(book.MarkDamaged(0));  // fragment 2's main file
    EXPECT_FALSE(book.Close(1, "/sd/Movie_s/2026_01_01_000000_00_s.MP4", 1).damaged);
    EXPECT_FALSE(book.Close(1, "/sd/Movie_s/2026_01_01_000001_00_s.MP4", 1).damaged);
    ClipBook::Closing c = book.Close(0, "/sd/Movie/2026_01_01_000001_00.MP4", 1);
    EXPECT_TRUE(c.damaged);
    ASSERT_EQ(c.result, Result::kComplete);
    EXPECT_EQ(c.done.damaged, (std::vector<bool>{true, false}));
    EXPECT_FALSE(book.MarkDamaged(0));
}

TEST(ClipBookTest, AFragmentIsBookedOnce) {
    ClipBook book;
    EXPECT_TRUE(book.emplace(1, Named("2026_01_01_000000_00")).second);
    EXPECT_FALSE(book.emplace(1, Named("2026_01_01_000009_00")).second);
    EXPECT_EQ(book.Close(0, "/sd/Movie/2026_01_01_000009_00.MP4", 1).result, Result::kUnknown);
    EXPECT_EQ(book.find(1)->second.closed.size(), 2U);
}

}  // namespace
