// The card thread's hand-offs: a post never waits for the card, tasks run
// in order on the one card thread, a job's follow-up comes back to it, and
// a stop or a drain leaves nothing in flight.
#include "cardthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rec::CardThread;

// A gate the card thread (or a worker) waits at until the test opens it.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

TEST(CardThreadTest, APostReturnsWhileTheCardThreadIsStuckAndTasksRunInOrderAfter) {
    CardThread card;
    card.Start();
    Gate gate;
    std::vector<int> order;  // written on the card thread only
    std::atomic<bool> onCard{true};
    card.Post([&] { gate.Wait(); });
    // A streaming thread posting while the card is stuck: if a post waited
    // for the card, this thread would never finish and the future would
    // time out.
    auto poster = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) {
            card.Post([&, i] {
                onCard = onCard && card.OnCardThread();
                order.push_back(i);
            });
        }
    });
    ASSERT_EQ(poster.wait_for(10s), std::future_status::ready) << "a post waited for the card thread";
    EXPECT_TRUE(order.empty());
    gate.Open();
    card.Drain();
    ASSERT_EQ(order.size(), 1000U);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[static_cast<size_t>(i)], i);
    }
    EXPECT_TRUE(onCard);
}

TEST(CardThreadTest, AnOffloadedJobLeavesTheCardThreadFreeAndItsFollowUpRunsOnIt) {
    CardThread card(1);
    card.Start();
    Gate slowSync;
    std::atomic<bool> jobOnCard{true}, thenOnCard{false}, boundaryRan{false};
    std::promise<void> boundary;
    card.Post([&] {
        card.Offload(
            [&] {
                jobOnCard = card.OnCardThread();
                slowSync.Wait();  // a sync that takes the card's time
            },
            [&] { thenOnCard = card.OnCardThread(); });
    });
    // The clip boundary posted after the slow job runs while it is stuck.
    card.Post([&] {
        boundaryRan = true;
        boundary.set_value();
    });
    ASSERT_EQ(boundary.get_future().wait_for(10s), std::future_status::ready)
        << "a task waited behind an offloaded job";
    EXPECT_FALSE(thenOnCard);
    slowSync.Open();
    card.Drain();  // the follow-up counts as in flight until it has run
    EXPECT_FALSE(jobOnCard);
    EXPECT_TRUE(thenOnCard);
}

TEST(CardThreadTest, StopRunsWhatIsInFlightAndTheTickRuns) {
    std::atomic<int> ticks{0}, done{0};
    {
        CardThread card(2);
        card.Start([&] { ++ticks; }, 5ms);
        for (int i = 0; i < 20; ++i) {
            card.Offload([] { std::this_thread::sleep_for(1ms); }, [&] { card.Post([&] { ++done; }); });
        }
        auto until = std::chrono::steady_clock::now() + 10s;
        while (ticks < 3 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        card.Stop();
        card.Post([&] { done += 100; });  // after the stop: dropped, not run
    }
    EXPECT_EQ(done, 20);
    EXPECT_GE(ticks, 3);
}

}  // namespace
