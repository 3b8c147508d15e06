// The thumbnails' cache against a maker of its own: made once however many
// ask at once, kept within its bound (the least recently shown go), a
// failure remembered for a while, and a request that would wait too long
// told to come back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thumbs.h"

namespace {

using rec::Thumbnails;
using namespace std::chrono_literals;

// A maker whose pictures are their path's bytes, which counts what it was
// asked, fails for paths beginning with '!', and can be held.
struct FakeMaker {
    std::mutex mutex;
    std::condition_variable released;
    bool hold = false;
    std::map<std::string, int> made;
    std::atomic<int> calls{0};

    Thumbnails::Maker Get() {
        return [this](const std::string &path, Thumbnails::Jpeg *pJpeg, std::string *pError) {
            std::unique_lock<std::mutex> lock(mutex);
            ++calls;
            ++made[path];
            released.wait(lock, [this] { return !hold; });
            if (path[0] == '!') {
                *pError = "no picture in " + path;
                return false;
            }
            pJpeg->assign(path.begin(), path.end());
            return true;
        };
    }
    int Made(const std::string &path) {
        std::lock_guard<std::mutex> lock(mutex);
        return made[path];
    }
    void Hold(bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            hold = on;
        }
        released.notify_all();
    }
};

std::string Got(Thumbnails &t, const std::string &name, Thumbnails::Answer want = Thumbnails::Answer::kReady) {
    Thumbnails::Jpeg jpeg;
    std::string error;
    EXPECT_EQ(t.Get(name, "/card/" + name, 5s, &jpeg, &error), want) << error;
    return std::string(jpeg.begin(), jpeg.end());
}

TEST(ThumbnailsTest, MadeOnceForEveryoneAskingAtOnce) {
    FakeMaker maker;
    maker.Hold(true);
    Thumbnails thumbs(maker.Get());
    std::vector<std::thread> askers;
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back([&] {
            ready += Got(thumbs, "Movie_s/a.MP4") == "/card/Movie_s/a.MP4";
        });
    }
    std::this_thread::sleep_for(50ms);
    maker.Hold(false);
    for (std::thread &t : askers) {
        t.join();
    }
    EXPECT_EQ(ready, 8);
    EXPECT_EQ(maker.Made("/card/Movie_s/a.MP4"), 1);
    EXPECT_EQ(Got(thumbs, "Movie_s/a.MP4"), "/card/Movie_s/a.MP4");
    EXPECT_EQ(maker.calls, 1);
    EXPECT_EQ(thumbs.Made(), 1u);
}

TEST(ThumbnailsTest, TheLeastRecentlyShownGoPastTheBound) {
    FakeMaker maker;
    Thumbnails::Limits limits;
    limits.bytes = 3 * 8;  // "/card/a", "/card/b"... are 7 bytes: three fit
    Thumbnails thumbs(maker.Get(), limits);
    for (const char *name : {"a", "b", "c"}) {
        Got(thumbs, name);
    }
    Got(thumbs, "a");  // shown again: b is now the least recent
    Got(thumbs, "d");
    EXPECT_LE(thumbs.Bytes(), limits.bytes);
    EXPECT_EQ(thumbs.Bytes(), 3u * 7);
    for (const char *kept : {"a", "c", "d"}) {
        Got(thumbs, kept);
        EXPECT_EQ(maker.Made(std::string("/card/") + kept), 1) << kept;
    }
    Got(thumbs, "b");
    EXPECT_EQ(maker.Made("/card/b"), 2);
    // A deleted file's thumbnail goes at once.
    thumbs.Forget("b");
    EXPECT_EQ(thumbs.Bytes(), 2u * 7);
    Got(thumbs, "b");
    EXPECT_EQ(maker.Made("/card/b"), 3);
}

TEST(ThumbnailsTest, AFailureIsRememberedForAWhile) {
    FakeMaker maker;
    Thumbnails::Limits limits;
    limits.retryFailed = 200ms;
    Thumbnails thumbs(maker.Get(), limits);
    Thumbnails::Jpeg jpeg;
    std::string error;
    EXPECT_EQ(thumbs.Get("x", "!x", 5s, &jpeg, &error), Thumbnails::Answer::kFailed);
    EXPECT_EQ(error, "no picture in !x");
    error.clear();
    EXPECT_EQ(thumbs.Get("x", "!x", 5s, &jpeg, &error), Thumbnails::Answer::kFailed);
    EXPECT_EQ(error, "no picture in !x");
    EXPECT_EQ(maker.Made("!x"), 1);
    std::this_thread::sleep_for(250ms);
    // Tried again: the clip has a frame by now.
    EXPECT_EQ(thumbs.Get("x", "/card/x", 5s, &jpeg, &error), Thumbnails::Answer::kReady);
    EXPECT_EQ(maker.Made("/card/x"), 1);
}

TEST(ThumbnailsTest, AWaitTooLongOrAFullQueueIsComeBackLater) {
    FakeMaker maker;
    Thumbnails::Limits limits;
    limits.queued = 1;
    Thumbnails thumbs(maker.Get(), limits);
    maker.Hold(true);
    Thumbnails::Jpeg jpeg;
    std::string error;
    EXPECT_EQ(thumbs.Get("a", "/card/a", 30ms, &jpeg, &error), Thumbnails::Answer::kLater);  // being made
    while (maker.calls == 0) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(thumbs.Get("b", "/card/b", 10ms, &jpeg, &error), Thumbnails::Answer::kLater);  // queued
    EXPECT_EQ(thumbs.Get("c", "/card/c", 10ms, &jpeg, &error), Thumbnails::Answer::kLater);
    EXPECT_EQ(error, "thumbnails are being made for other recordings");
    maker.Hold(false);
    EXPECT_EQ(Got(thumbs, "a"), "/card/a");
    EXPECT_EQ(Got(thumbs, "b"), "/card/b");
    EXPECT_EQ(Got(thumbs, "c"), "/card/c");
    EXPECT_EQ(maker.calls, 3);  // each once: the one asked while queued was not queued twice
}

TEST(ThumbnailsTest, TheCacheEndsWhileOneIsBeingMade) {
    FakeMaker maker;
    auto thumbs = std::make_unique<Thumbnails>(maker.Get());
    maker.Hold(true);
    Thumbnails::Jpeg jpeg;
    std::string error;
    EXPECT_EQ(thumbs->Get("a", "/card/a", 10ms, &jpeg, &error), Thumbnails::Answer::kLater);
    EXPECT_EQ(thumbs->Get("b", "/card/b", 10ms, &jpeg, &error), Thumbnails::Answer::kLater);
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        maker.Hold(false);
    });
    thumbs.reset();  // the one being made is finished, b is never made
    release.join();
    EXPECT_EQ(maker.calls, 1);
}

}  // namespace
