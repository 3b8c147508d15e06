// rova-record: the card thread.
//
// One thread owns every decision about the card: it reserves names, runs the
// retention rule, changes the list, writes the journal and makes event copies
// and photos, one task at a time, in the order they were posted.  The other
// threads only post to it: GStreamer's streaming threads (a clip closed, a
// write failed) and the main loop (an event, a photo, the stop).  A post
// takes the queue's lock for as long as a push_back, never longer, so a
// streaming thread never waits for the card.
//
// What blocks on the card for long (fsync, which a slow card makes seconds,
// hashing and copying a clip) is offloaded to a few worker threads; the task
// that follows it is posted back to the card thread when the job is done.
// The workers decide nothing and touch no shared state but what their job
// names; everything they learn goes back through that task.  So the card
// thread stays free for the clip boundary, which must not wait behind a
// sync.
//
// A periodic task (the syncs of the open clips) runs on the card thread at
// a fixed period, between other tasks.
//
// The jobs that sync a file are timed (OffloadSync): a healthy card, however
// slow, answers a sync within seconds, and one that has not returned for
// far longer is a hung card, which the service's watchdog is told of
// (watchdog.h).  The long jobs by nature (the start's sweep, event copies)
// are not timed.
#ifndef ROVA_RECORD_CARDTHREAD_H
#define ROVA_RECORD_CARDTHREAD_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace rec {

class CardThread {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    explicit CardThread(size_t workers = 3) : m_workerCount(workers) {}
    ~CardThread() { Stop(); }
    CardThread(const CardThread &) = delete;
    CardThread &operator=(const CardThread &) = delete;

    // Starts the thread and the workers; `tick` (if set) then runs every
    // `period` on the card thread.
    void Start(Task tick = nullptr, std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    // Runs the queue to its end (offloaded jobs and what follows them
    // included), then joins every thread.  Posts after Stop began are run
    // too, as long as they come before the queue is empty; later ones are
    // dropped.
    void Stop();

    // From any thread; never waits for a task.
    void Post(Task task);
    // `job` on a worker, then `then` on the card thread.  From the card
    // thread (or any thread).
    void Offload(Task job, Task then);
    // The same for a job that syncs a file: timed while on a worker.
    void OffloadSync(Task job, Task then);
    // How long the oldest timed job now on a worker has been running;
    // zero when none is.  From any thread.
    Clock::duration LongestSync() const;
    // From a thread other than the card thread: returns once every task
    // posted before the call, and everything those offloaded or posted in
    // turn, has run.
    void Drain();

    bool OnCardThread() const { return std::this_thread::get_id() == m_cardId; }
    bool Running() const;

private:
    struct Job {
        Task job;
        Task then;
        bool timed;
    };
    void Queue(Job job);
    void CardLoop();
    void WorkerLoop();

    const size_t m_workerCount;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // a task, a job, the stop
    std::condition_variable m_idle;  // m_pending fell to 0
    std::deque<Task> m_tasks;
    std::deque<Job> m_jobs;
    std::multiset<Clock::time_point> m_syncsRunning;  // when each timed job on a worker began
    // Tasks and jobs posted and not yet finished (a job counts until the task
    // that follows it is posted): 0 means nothing is left in flight.
    size_t m_pending = 0;
    bool m_running = false;
    bool m_stopping = false;
    Task m_tick;
    std::chrono::milliseconds m_period{1000};
    std::thread m_card;
    std::thread::id m_cardId;
    std::vector<std::thread> m_workers;
};

// A question to the card thread from a thread that may wait for it only so
// long (the HTTP server's): the asker posts a task that begins with
// Begin(), then waits (Wait) for the answer, bounded twice over: the task
// must begin by one time (a card thread busy for longer is told as such,
// 503) and finish by another.  A task that had not begun when its asker
// gave up does nothing when it comes (Begin says so): the asker answered
// that nothing was done, and nothing is.  A task that began does its work
// to the end whether the asker still waits or not (a copy under way is not
// cut off); what it answers is the asker's only if Finish came in time.
//
// What the answer is lies beside it, in the asker's own shared object:
// written before Finish on the card thread, read after a Wait that says
// kFinished (the call's lock orders the two), never otherwise.
class CardCall {
public:
    using Clock = CardThread::Clock;
    enum class Outcome { kNotBegun, kBegun, kFinished };

    // The task, first: false when its asker gave up before it began.
    bool Begin();
    // The answer is written: the asker may read it.
    void Finish();
    // The asker: until Finish or `finishBy`, but no longer than `beginBy`
    // unless the task has begun by then.  kNotBegun: it never will.
    Outcome Wait(Clock::time_point beginBy, Clock::time_point finishBy);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_begun = false;
    bool m_finished = false;
    bool m_abandoned = false;
};

}  // namespace rec

#endif  // ROVA_RECORD_CARDTHREAD_H
