// rova-record: the recordings' thumbnails (thumbs.h).
#include "thumbs.h"

#include <utility>

namespace rec {

// The worker starts inside the initializer list, so Run() may execute before the constructor
// returns: every member it touches must be declared ahead of m_thread.
Thumbnails::Thumbnails(Maker maker, Limits limits)
    : m_maker(std::move(maker)), m_limits(limits), m_thread([this] { Run(); }) {}

// Jobs still queued are dropped, but a maker already running is not interrupted: join() waits for
// it to return.
Thumbnails::~Thumbnails() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_queue.clear();
    }
    m_queued.notify_all();
    m_madeOne.notify_all();
    m_thread.join();
}

// Serves from m_entries or queues a job for Run(), then waits for at most `wait`. The job outlives
// a timed-out call, so a zero wait merely starts the work and a later call can find the result.
Thumbnails::Answer Thumbnails::Get(const std::string &name, const std::string &path, std::chrono::milliseconds wait,
                                   Jpeg *pJpeg, std::string *pError) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const Clock::time_point until = Clock::now() + wait;
    bool queued = false;
    for (;;) {
        auto it = m_entries.find(name);
        if (it != m_entries.end() && it->second.jpeg) {
            // splice moves the node without invalidating the iterator kept in the entry.
            m_lru.splice(m_lru.begin(), m_lru, it->second.lru);
            // This reference keeps the picture alive if Keep() evicts it once the lock is
            // released.
            std::shared_ptr<const Jpeg> jpeg = it->second.jpeg;
            lock.unlock();
            *pJpeg = *jpeg;  // copied outside the lock
            return Answer::kReady;
        }
        if (it != m_entries.end() && Clock::now() - it->second.failedAt < m_limits.retryFailed) {
            *pError = it->second.error;
            return Answer::kFailed;
        }
        if (m_closing) {
            *pError = "the recorder is stopping";
            return Answer::kLater;
        }
        // m_pending names a job from queueing until Keep(), so further callers for the same name
        // only wait.
        if (!queued && m_pending.count(name) == 0) {
            // The job being made has already left m_queue: with a limit of 2, three names can be
            // pending.
            if (m_queue.size() >= m_limits.queued) {
                *pError = "thumbnails are being made for other recordings";
                return Answer::kLater;
            }
            m_queue.emplace_back(name, path);
            m_pending.insert(name);
            m_queued.notify_one();
        }
        queued = true;
        // Any finished job wakes every waiter, hence the loop; the fixed deadline keeps such
        // wakeups from extending the wait.
        if (m_madeOne.wait_until(lock, until) == std::cv_status::timeout) {
            // (Made just now, or not: one more look, then the answer.)
            it = m_entries.find(name);
            if (it != m_entries.end() && (it->second.jpeg || Clock::now() - it->second.failedAt < m_limits.retryFailed)) {
                continue;
            }
            *pError = "the thumbnail is being made";
            return Answer::kLater;
        }
    }
}

void Thumbnails::Forget(const std::string &name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        return;
    }
    // Only pictures have a node in m_lru and a share of m_bytes; failures have neither.
    if (it->second.jpeg) {
        m_bytes -= it->second.jpeg->size();
        m_lru.erase(it->second.lru);
    }
    m_entries.erase(it);
}

size_t Thumbnails::Bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

uint64_t Thumbnails::Made() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_made;
}

void Thumbnails::Keep(const std::string &name, std::shared_ptr<const Jpeg> jpeg, const std::string &error) {
    // Forget() takes m_mutex itself, so it must come before the lock; emplace below would not
    // replace an old entry.
    Forget(name);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.erase(name);
    Entry entry;
    if (jpeg) {
        ++m_made;
        m_lru.push_front(name);
        entry.lru = m_lru.begin();
        m_bytes += jpeg->size();
        entry.jpeg = std::move(jpeg);
    } else {
        entry.error = error;
        entry.failedAt = Clock::now();
    }
    m_entries.emplace(name, std::move(entry));
    // The least recently shown go past the bound; the one just made stays
    // (it is being waited for).
    while (m_bytes > m_limits.bytes && m_lru.size() > 1) {
        auto oldest = m_entries.find(m_lru.back());
        m_bytes -= oldest->second.jpeg->size();
        m_entries.erase(oldest);
        m_lru.pop_back();
    }
    // Failures are few (one per file asked for) but would otherwise stay
    // for ever: those past their wait go.
    const Clock::time_point now = Clock::now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        it = !it->second.jpeg && now - it->second.failedAt >= m_limits.retryFailed ? m_entries.erase(it)
                                                                                   : std::next(it);
    }
}

void Thumbnails::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_closing || !m_queue.empty(); });
        if (m_closing) {
            return;
        }
        std::pair<std::string, std::string> job = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked while the maker works, so Get() can still answer for other names; Keep() also
        // needs the mutex free.
        lock.unlock();
        auto jpeg = std::make_shared<Jpeg>();
        std::string error;
        const bool made = m_maker(job.second, jpeg.get(), &error) && !jpeg->empty();
        if (made) {
            Keep(job.first, std::move(jpeg), std::string());
        } else {
            Keep(job.first, nullptr, error.empty() ? "no picture in the file" : error);
        }
        lock.lock();
        m_madeOne.notify_all();
    }
}

}  // namespace rec
