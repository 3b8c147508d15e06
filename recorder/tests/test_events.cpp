// Events and photos: copies that are real files (FAT has no links), made
// with O_EXCL, never over an older file of the same name.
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
