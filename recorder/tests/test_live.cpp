// The live view's hand-over of frames: encoded only on its own thread, only
// the newest of those that wait, each viewer woken by a newer frame or by
// the stop.
#include "live.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Jpeg = rec::LiveView::Jpeg;

Jpeg Frame(unsigned char tag) { return Jpeg{0xff, 0xd8, tag}; }

TEST(LiveViewTest, AViewerGetsEachNewerFrameOnce) {
    rec::LiveView live;
    uint64_t seq = 0;
    Jpeg jpeg;
    EXPECT_FALSE(live.WaitNewer(&seq, &jpeg, 50ms));  // nothing encoded yet
    live.Submit([] { return Frame(1); });
    ASSERT_TRUE(live.WaitNewer(&seq, &jpeg, 5s));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(jpeg, Frame(1));
    EXPECT_FALSE(live.WaitNewer(&seq, &jpeg, 50ms));  // the same frame is not sent twice
    // A frame the encoder lost (an empty one) is no frame.
    live.Submit([] { return Jpeg{}; });
    EXPECT_FALSE(live.WaitNewer(&seq, &jpeg, 100ms));
    live.Submit([] { return Frame(2); });
    ASSERT_TRUE(live.WaitNewer(&seq, &jpeg, 5s));
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(jpeg, Frame(2));
    // A viewer that comes late gets the newest at once.
    uint64_t late = 0;
    ASSERT_TRUE(live.WaitNewer(&late, &jpeg, 50ms));
    EXPECT_EQ(late, 2u);
}

TEST(LiveViewTest, OnlyTheNewestWaitingFrameIsEncoded) {
    rec::LiveView live;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> encoded{0};
    live.Submit([&] {
        started.set_value();
        go.wait();  // a slow encoding
        ++encoded;
        return Frame(1);
    });
    started.get_future().wait();
    // While it runs, three more frames come: the first two are replaced.
    for (unsigned char tag = 2; tag <= 4; ++tag) {
        live.Submit([&encoded, tag] {
            ++encoded;
            return Frame(tag);
        });
    }
    release.set_value();
    uint64_t seq = 0;
    Jpeg jpeg;
    ASSERT_TRUE(live.WaitNewer(&seq, &jpeg, 5s));
    if (jpeg == Frame(1)) {  // the slow one, then the newest
        ASSERT_TRUE(live.WaitNewer(&seq, &jpeg, 5s));
    }
    EXPECT_EQ(jpeg, Frame(4));
    EXPECT_EQ(encoded.load(), 2);
}

TEST(LiveViewTest, CloseEndsEveryWaitAndTakesNoMoreFrames) {
    rec::LiveView live;
    EXPECT_FALSE(live.Wanted());
    {
        rec::LiveView::Viewer a(live);
        rec::LiveView::Viewer b(live);
        EXPECT_TRUE(live.Wanted());
        EXPECT_EQ(live.Viewers(), 2);
    }
    EXPECT_FALSE(live.Wanted());
    rec::LiveView::Viewer viewer(live);
    auto waiting = std::async(std::launch::async, [&live] {
        uint64_t seq = 0;
        Jpeg jpeg;
        const auto t0 = std::chrono::steady_clock::now();
        const bool got = live.WaitNewer(&seq, &jpeg, 30s);
        return std::make_pair(got, std::chrono::steady_clock::now() - t0);
    });
    std::this_thread::sleep_for(50ms);
    live.Close();
    const auto [got, waited] = waiting.get();
    EXPECT_FALSE(got);
    EXPECT_LT(waited, 10s);  // woken by the close, not by its bound
    EXPECT_FALSE(live.Wanted());
    std::atomic<bool> ran{false};
    live.Submit([&ran] {
        ran = true;
        return Frame(9);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
}

}  // namespace
