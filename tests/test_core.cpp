// Module core: status machine and guards, call frame, Init/DeInit/GetDirNames.
#include <gmock/gmock.h>

#include "rova_fixture.h"

namespace rovatest {
namespace {

class CoreTest : public RovaTest {};

TEST_F(CoreTest, DeInitAtLoadIsAStatusError) {
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_DeInit());
    auto lines = log().Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              R"(\[ROVA\] \[ZU_ROVA_DeInit\]\[[0-9]+\]:\[ROVA\] status error, current status:3)"));
}

TEST_F(CoreTest, InitCreatesTheFourteenDirectories) {
    InitDefault();
    for (const auto &name : rova::g_azDefaultDirNames) {
        EXPECT_TRUE(IsDir(Root() + "/" + name)) << name;
    }
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
}

}  // namespace
}  // namespace rovatest
