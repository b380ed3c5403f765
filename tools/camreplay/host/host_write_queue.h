// A queue between the plug-in's posting threads and one writing thread, so that a
// sink that writes files never makes a posting thread wait for the disk. The posting
// side only moves an item in; the thread takes them in batches, in order, and hands
// each to the writer. Beyond a byte limit items are refused and counted.
#ifndef CAMREPLAY_HOST_WRITE_QUEUE_H
#define CAMREPLAY_HOST_WRITE_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace camreplay {

template <typename T>
class CWriteQueue {
public:
    typedef std::function<void(T&)> Writer;

    CWriteQueue(Writer writer, size_t limitBytes) : m_writer(std::move(writer)), m_limit(limitBytes) {}
    ~CWriteQueue() { Stop(); }
    CWriteQueue(const CWriteQueue&) = delete;
    CWriteQueue& operator=(const CWriteQueue&) = delete;

    void Start()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running)
            return;
        m_running = true;
        m_stopping = false;
        m_thread = std::thread([this] { Run(); });
    }

    // On a posting thread. False (and counted) when the writer is this far behind, or stopped.
    bool Push(T&& item, size_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running || m_stopping || m_queuedBytes + bytes > m_limit) {
                ++m_refused;
                return false;
            }
            m_queuedBytes += bytes;
            m_queue.push_back(SItem{std::move(item), bytes});
            // The writer wakes on its own every interval; a wake-up per item would cost
            // the posting thread a system call.
            if (m_queue.size() < WAKE_AT_ITEMS && m_queuedBytes < WAKE_AT_BYTES)
                return true;
        }
        m_wake.notify_one();
        return true;
    }

    // Writes what is queued and stops the thread.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running)
                return;
            m_stopping = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }

    uint64_t Refused() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refused;
    }
    size_t QueuedBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queuedBytes;
    }

    static const size_t WAKE_AT_ITEMS = 256;
    static const size_t WAKE_AT_BYTES = 1u << 20;

private:
    struct SItem {
        T item;
        size_t bytes;
    };
    void Run()
    {
        std::deque<SItem> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] {
                    return m_stopping || m_queue.size() >= WAKE_AT_ITEMS || m_queuedBytes >= WAKE_AT_BYTES;
                });
                if (m_queue.empty() && m_stopping)
                    return;
                batch.swap(m_queue);
                for (const SItem& i : batch)
                    m_queuedBytes -= i.bytes;
            }
            for (SItem& i : batch)
                m_writer(i.item);
            batch.clear();
        }
    }

    Writer m_writer;
    const size_t m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<SItem> m_queue;   // under m_mutex
    size_t m_queuedBytes = 0;    // under m_mutex
    uint64_t m_refused = 0;      // under m_mutex
    bool m_running = false;      // under m_mutex
    bool m_stopping = false;     // under m_mutex
    std::thread m_thread;
};

}  // namespace camreplay

#endif
