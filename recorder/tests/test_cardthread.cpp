// The card thread's hand-offs: a post never waits for the card, tasks run
// in order on the one card thread, a job's follow-up comes back to it, and
// a stop or a drain leaves nothing in flight.  The watchdog's pings: only
// from the card thread, and only while no file's sync hangs.
#include "cardthread.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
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

// Until pred holds, or 10 s.
template <typename Pred>
bool WaitFor(Pred pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(CardThreadTest, OnlyTheSyncsOnAWorkerAreTimed) {
    CardThread card(3);
    card.Start();
    EXPECT_EQ(card.LongestSync(), CardThread::Clock::duration::zero());
    Gate sweep, sync;
    std::atomic<int> running{0};
    card.Offload([&] { ++running; sweep.Wait(); }, nullptr);  // long by nature: not timed
    ASSERT_TRUE(WaitFor([&] { return running == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(card.LongestSync(), CardThread::Clock::duration::zero());
    card.OffloadSync([&] { ++running; sync.Wait(); }, nullptr);
    ASSERT_TRUE(WaitFor([&] { return running == 2; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_GE(card.LongestSync(), 30ms);
    sync.Open();
    ASSERT_TRUE(WaitFor([&] { return card.LongestSync() == CardThread::Clock::duration::zero(); }));
    sweep.Open();
    card.Stop();
}

// The pings and the warnings of one watchdog over a card thread.
struct Pings {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<std::string> warnings;
    size_t Warned() {
        std::lock_guard<std::mutex> lock(mutex);
        return warnings.size();
    }
    std::string Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return warnings.empty() ? std::string() : warnings.back();
    }
};

TEST(CardWatchdogTest, PingsOnlyWhileTheCardThreadRunsItsCheckAndNoSyncHangs) {
    CardThread card(3);
    card.Start();
    Pings pings;
    const auto limit = 50ms;
    rec::CardWatchdog dog(
        card, limit,
        [&] {
            EXPECT_TRUE(card.OnCardThread());
            ++pings.count;
        },
        [&](const std::string &why) {
            std::lock_guard<std::mutex> lock(pings.mutex);
            pings.warnings.push_back(why);
        });
    auto pinged = [&](int n) { return WaitFor([&] { return pings.count == n; }); };

    dog.Tick();
    ASSERT_TRUE(pinged(1));

    // The start's sweep on a worker for longer than the interval: the card
    // is busy, not hung.
    Gate sweep;
    card.Offload([&] { sweep.Wait(); }, nullptr);
    std::this_thread::sleep_for(2 * limit);
    dog.Tick();
    ASSERT_TRUE(pinged(2));

    // An fdatasync that does not return: no ping from the check, which says
    // why once; the pings go on once it has returned.
    Gate fdatasync;
    card.OffloadSync([&] { fdatasync.Wait(); }, nullptr);
    std::this_thread::sleep_for(2 * limit);
    for (int i = 0; i < 3; ++i) {
        dog.Tick();
        ASSERT_TRUE(WaitFor([&] { return pings.Warned() == 1; }));
        std::this_thread::sleep_for(limit / 2);  // time for a check that would ping
    }
    EXPECT_EQ(pings.count, 2);
    EXPECT_NE(pings.Last().find("sync has not returned"), std::string::npos) << pings.Last();
    fdatasync.Open();
    ASSERT_TRUE(WaitFor([&] { return card.LongestSync() == CardThread::Clock::duration::zero(); }));
    dog.Tick();
    ASSERT_TRUE(pinged(3));
    EXPECT_EQ(pings.Warned(), 2u);  // and that they go on

    // The card thread itself stuck in a task (a sync of its own): the check
    // never runs, and the main loop's ticks say so once and post no more.
    Gate task;
    card.Post([&] { task.Wait(); });
    dog.Tick();
    std::this_thread::sleep_for(2 * limit);
    dog.Tick();
    dog.Tick();
    EXPECT_EQ(pings.count, 3);
    ASSERT_EQ(pings.Warned(), 3u);
    EXPECT_NE(pings.Last().find("card thread has been in one task"), std::string::npos) << pings.Last();
    task.Open();
    ASSERT_TRUE(pinged(4));  // the check posted before it, once
    std::this_thread::sleep_for(limit);
    EXPECT_EQ(pings.count, 4);
    dog.Tick();
    ASSERT_TRUE(pinged(5));

    sweep.Open();
    card.Stop();  // before the watchdog goes: its checks run on the card thread
}

// The HTTP server's questions: a card thread busy past the first bound is
// told at once and the task, when it comes, does nothing; a task begun goes
// on to its end though its asker stopped waiting; one in time answers.
TEST(CardCallTest, EachBoundIsKeptAndATaskNotBegunInTimeDoesNothing) {
    CardThread card;
    card.Start();
    Gate busy;
    card.Post([&] { busy.Wait(); });
    struct Question {
        rec::CardCall call;
        int answer = 0;
    };
    std::atomic<int> done{0};
    auto ask = [&](std::shared_ptr<Question> q, Gate *hold) {
        card.Post([&done, q, hold] {
            if (!q->call.Begin()) {
                return;
            }
            if (hold != nullptr) {
                hold->Wait();
            }
            ++done;
            q->answer = 42;
            q->call.Finish();
        });
    };
    auto late = std::make_shared<Question>();
    ask(late, nullptr);
    const auto start = CardThread::Clock::now();
    EXPECT_EQ(late->call.Wait(start + 100ms, start + 10s), rec::CardCall::Outcome::kNotBegun);
    EXPECT_LT(CardThread::Clock::now() - start, 5s);
    busy.Open();
    card.Drain();
    EXPECT_EQ(done, 0) << "a task its asker gave up on did its work";

    Gate slow;
    auto begun = std::make_shared<Question>();
    ask(begun, &slow);
    const auto now = CardThread::Clock::now();
    EXPECT_EQ(begun->call.Wait(now + 10s, now + 100ms), rec::CardCall::Outcome::kBegun);
    slow.Open();
    card.Drain();
    EXPECT_EQ(done, 1) << "a task begun was cut off";

    auto inTime = std::make_shared<Question>();
    ask(inTime, nullptr);
    const auto then = CardThread::Clock::now();
    ASSERT_EQ(inTime->call.Wait(then + 10s, then + 10s), rec::CardCall::Outcome::kFinished);
    EXPECT_EQ(inTime->answer, 42);
    card.Stop();
}

}  // namespace
