// rova-record: the live view (live.h).
#include "live.h"

#include <utility>

namespace rec {

// Encodes the newest waiting frame on one thread and hands the result to any number of waiting
// viewers. A job goes through a one-place slot, runs with m_mutex released, and its JPEG is
// published under a rising number. Closing is final and wakes the encoder and every viewer.
LiveView::LiveView() : m_thread([this] { Run(); }) {}

LiveView::~LiveView() {
    Close();
    m_thread.join();
}

void LiveView::Submit(Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return;
        }
        m_job = std::move(job);
    }
    m_jobReady.notify_one();
}

bool LiveView::WaitNewer(uint64_t *pSeq, Jpeg *pJpeg, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t after = *pSeq;
    if (!m_frameReady.wait_for(lock, timeout, [&] { return m_closed || (m_seq > after && m_frame); }) || m_closed) {
        return false;
    }
    *pSeq = m_seq;
    std::shared_ptr<const Jpeg> frame = m_frame;
    lock.unlock();
    // Copied outside the lock: a viewer on a slow link holds nobody up.
    *pJpeg = *frame;
    return true;
}

void LiveView::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_job = nullptr;
    }
    m_jobReady.notify_all();
    m_frameReady.notify_all();
}

void LiveView::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_jobReady.wait(lock, [this] { return m_closed || m_job; });
        if (m_closed) {
            return;
        }
        Job job = std::move(m_job);
        // A moved-from std::function may still test true, so without this the loop could run the
        // leftover as a new job.
        m_job = nullptr;
        lock.unlock();
        auto jpeg = std::make_shared<const Jpeg>(job());
        lock.lock();
        // An empty result keeps the previous frame and number.
        if (!jpeg->empty()) {
            m_frame = std::move(jpeg);
            ++m_seq;
            m_frameReady.notify_all();
        }
    }
}

}  // namespace rec
