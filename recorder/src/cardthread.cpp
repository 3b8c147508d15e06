// rova-record: the card thread.
#include "cardthread.h"

#include <algorithm>
#include <utility>

namespace rec {

// Runs two queues behind one mutex: tasks for the card thread and jobs for the workers, with
// m_pending counting what is unfinished in either. A worker runs a job unlocked, then puts its
// follow-up on the task queue, where the card thread runs it and lowers the count. Stop lets the
// card thread work until that count is 0, joins it, and only then clears m_running to release the
// workers. Posts made before Start are dropped. CardCall adds a bounded wait for one such task.
void CardThread::Start(Task tick, std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        return;
    }
    m_running = true;
    m_stopping = false;
    m_tick = std::move(tick);
    m_period = period;
    m_card = std::thread([this] { CardLoop(); });
    m_cardId = m_card.get_id();
    for (size_t i = 0; i < m_workerCount; ++i) {
        m_workers.emplace_back([this] { WorkerLoop(); });
    }
}

// Turns false as soon as Stop begins, although posts are still accepted until the card thread has
// been joined.
bool CardThread::Running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running && !m_stopping;
}

void CardThread::Post(Task task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) {
        return;
    }
    ++m_pending;
    m_tasks.push_back(std::move(task));
    // The card thread and the workers wait on the same condition, so waking just one could pick a
    // worker and leave the task lying.
    m_wake.notify_all();
}

void CardThread::Offload(Task job, Task then) { Queue(Job{std::move(job), std::move(then), false}); }

void CardThread::OffloadSync(Task job, Task then) { Queue(Job{std::move(job), std::move(then), true}); }

void CardThread::Queue(Job job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) {
        return;
    }
    // One count covers the job and its follow-up: the worker adds nothing when it queues `then`,
    // and CardLoop subtracts 1 after running it.
    ++m_pending;
    m_jobs.push_back(std::move(job));
    m_wake.notify_all();
}

CardThread::Clock::duration CardThread::LongestSync() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The set is ordered by start time, so its first entry is the oldest: syncs begun at 2 s and 5
    // s give 7 s at 9 s.
    return m_syncsRunning.empty() ? Clock::duration::zero() : Clock::now() - *m_syncsRunning.begin();
}

void CardThread::Drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A task calling this would wait for itself, since it counts until it has returned.
    m_idle.wait(lock, [this] { return m_pending == 0 || !m_running; });
}

void CardThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            return;
        }
        m_stopping = true;
        m_wake.notify_all();
    }
    m_card.join();  // returns once nothing is left in flight
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;  // the workers leave, and later posts are dropped
        m_wake.notify_all();
        m_idle.notify_all();
    }
    for (std::thread &w : m_workers) {
        w.join();
    }
    m_workers.clear();
    m_tick = nullptr;
    m_cardId = std::thread::id();
}

void CardThread::CardLoop() {
    auto nextTick = Clock::now() + m_period;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_tasks.empty()) {
            // An empty task queue is not enough to leave: a job still on a worker keeps the count
            // above 0, and its follow-up needs this thread.
            if (m_stopping && m_pending == 0) {
                return;
            }
            if (m_tick && !m_stopping) {
                // A task may arrive just as the wait times out; it then goes first, and the
                // overdue tick is picked up after it.
                if (m_wake.wait_until(lock, nextTick) == std::cv_status::timeout && m_tasks.empty()) {
                    lock.unlock();
                    m_tick();
                    lock.lock();
                    // Counted from the end of the tick: with a period of 1000 ms and a tick of 300
                    // ms, ticks start 1300 ms apart.
                    nextTick = Clock::now() + m_period;
                }
            } else {
                m_wake.wait(lock);
            }
            continue;
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        // An empty follow-up is skipped but still counted down.
        if (task) {
            task();
        }
        task = nullptr;  // what it holds goes before the count says idle
        bool tickDue = m_tick && !m_stopping && Clock::now() >= nextTick;
        if (tickDue) {
            // A busy queue must not starve the syncs.
            m_tick();
            nextTick = Clock::now() + m_period;
        }
        lock.lock();
        if (--m_pending == 0) {
            m_idle.notify_all();
        }
    }
}

void CardThread::WorkerLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_jobs.empty() || !m_running; });
        if (m_jobs.empty()) {
            return;  // stopped: the card thread left only when no job was in flight
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Timed from leaving the queue, so waiting for a free worker does not count. The iterator
        // stays valid while other workers insert and erase.
        auto began = job.timed ? m_syncsRunning.insert(Clock::now()) : m_syncsRunning.end();
        lock.unlock();
        job.job();
        lock.lock();
        if (job.timed) {
            m_syncsRunning.erase(began);
        }
        // The task that follows counts before the job stops counting, so
        // the count never reads 0 in between.
        m_tasks.push_back(std::move(job.then));
        m_wake.notify_all();
    }
}

// Begin and the giving up in Wait take the same lock, so just one of them wins.
bool CardCall::Begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_abandoned) {
        return false;
    }
    m_begun = true;
    m_changed.notify_all();
    return true;
}

void CardCall::Finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
}

CardCall::Outcome CardCall::Wait(Clock::time_point beginBy, Clock::time_point finishBy) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With beginBy at 2 s and finishBy at 10 s, a task begun at 1 s is awaited until 10 s; one not
    // begun by 2 s is abandoned.
    if (!m_changed.wait_until(lock, std::min(beginBy, finishBy), [this] { return m_begun; })) {
        m_abandoned = true;  // under the lock: Begin now says no
        return Outcome::kNotBegun;
    }
    return m_changed.wait_until(lock, finishBy, [this] { return m_finished; }) ? Outcome::kFinished
                                                                             : Outcome::kBegun;
}

}  // namespace rec
