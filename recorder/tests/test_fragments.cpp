// One clip per fragment: the streams of a clip boundary that waited there
// together get the one clip that the first of them named.
#include "fragments.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

TEST(FragmentClipTest, StreamsThatWaitedTogetherShareOneClip) {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<unsigned, int> clips;
    int waiting = 0;
    int made = 0;
    // Each stream waits (the lock released) until both are at the boundary,
    // as when the main loop is behind.
    auto wait = [&](std::unique_lock<std::mutex> &lock) {
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return waiting == 2; });
    };
    auto stream = [&](int *pClip) {
        std::unique_lock<std::mutex> lock(mutex);
        *pClip = rec::FragmentClip(clips, 7U, lock, wait, [&] { return ++made; })->second;
    };
    int main = 0;
    int sub = 0;
    std::thread a(stream, &main);
    std::thread b(stream, &sub);
    a.join();
    b.join();
    EXPECT_EQ(made, 1) << "a second clip was named for the same fragment";
    EXPECT_EQ(main, sub);
    EXPECT_EQ(clips.size(), 1U);
}

TEST(FragmentClipTest, AFragmentAlreadyNamedNeitherWaitsNorNames) {
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    std::map<unsigned, int> clips{{3, 30}};
    int waits = 0;
    int made = 0;
    auto wait = [&](std::unique_lock<std::mutex> &) { ++waits; };
    auto make = [&] { return 40 + made++; };
    EXPECT_EQ(rec::FragmentClip(clips, 3U, lock, wait, make)->second, 30);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(rec::FragmentClip(clips, 4U, lock, wait, make)->second, 40);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(clips.size(), 2U);
}

}  // namespace
