/*
 * Spreads the draining of many lanes over a small set of threads. Post puts a lane into one of two
 * queues sorted by lane order, Work takes lanes from the current round and calls Drain outside the
 * lock, and Watch joins ended workers and starts another when too many are stuck. Queues, lane
 * flags and worker records are shared under m_mutex. Post does nothing before Start or after Stop,
 * and Stop leaves the object ready for another Start.
 */
#include "rtsp_pusher.h"

#include <algorithm>
#include <chrono>

namespace camreplay {

namespace {

const auto WATCH_EVERY = std::chrono::milliseconds(50);
// An extra worker that found nothing to do for this long ends.
const auto EXTRA_IDLE = std::chrono::seconds(2);

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<uint64_t> g_laneOrder{0};

}  // namespace

// The first lane gets order 1, so a cursor of 0 lies before every lane.
CPushLane::CPushLane() : m_order(++g_laneOrder) {}

CSharedPusher::CSharedPusher(int workers, int64_t stuckNs, int64_t lagNs, int busyWorkers, int maxWorkers)
    : m_keep(std::max(1, workers)),
      m_stuckNs(stuckNs),
      m_lagNs(lagNs),
      m_busy(busyWorkers),
      m_max(std::max(m_keep, maxWorkers))
{
}

CSharedPusher::~CSharedPusher()
{
    Stop();
}

void CSharedPusher::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started)
        return;
    m_started = true;
    m_stop = false;
    for (int i = 0; i < m_keep; ++i)
        StartWorkerLocked();
    m_watcher = std::thread([this] { Watch(); });
}

void CSharedPusher::StartWorkerLocked()
{
    m_workers.emplace_back();
    // List nodes keep their address while others are added, erased or swapped out, so each thread
    // can hold a pointer to its own record.
    SWorker* w = &m_workers.back();
    w->thread = std::thread([this, w] { Work(w); });
}

void CSharedPusher::Post(CPushLane* lane)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started || m_stop)
        return;
    // A lane being drained is only marked: if it were queued now, a second worker could drain it
    // at the same time.
    if (lane->m_busy) {
        lane->m_again = true;
        return;
    }
    if (lane->m_queued)
        return;
    QueueLocked(lane);
    if (m_idle > 0)
        m_ready.notify_one();
}

// Callers hold m_mutex and have checked that the lane is in neither queue. With the cursor at 5,
// lane 7 still joins this round, while lanes 3 and 5 go to the next, so a lane that posts
// constantly cannot pass the others.
void CSharedPusher::QueueLocked(CPushLane* lane)
{
    lane->m_queued = true;
    lane->m_sinceNs = NowNs();
    std::deque<CPushLane*>& into = lane->m_order > m_cursor ? m_round : m_nextRound;
    const auto at = std::upper_bound(into.begin(), into.end(), lane->m_order,
                                     [](uint64_t order, const CPushLane* l) { return order < l->m_order; });
    into.insert(at, lane);
}

void CSharedPusher::Work(SWorker* self)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto idleSince = std::chrono::steady_clock::now();
    while (!m_stop) {
        if (!AnyLaneLocked()) {
            // Extra workers end once idle a while; the kept ones wait for good.
            if (static_cast<int>(m_workers.size()) > m_keep &&
                std::chrono::steady_clock::now() - idleSince >= EXTRA_IDLE)
                break;
            ++m_idle;
            if (static_cast<int>(m_workers.size()) > m_keep)
                m_ready.wait_for(lock, EXTRA_IDLE);
            else
                m_ready.wait(lock);
            --m_idle;
            continue;
        }
        if (m_round.empty()) {
            m_round.swap(m_nextRound);
            m_cursor = 0;
        }
        CPushLane* lane = m_round.front();
        m_round.pop_front();
        m_cursor = lane->m_order;
        // It waited too long: the workers do not keep up; one more, at most one a lag.
        if (m_lagNs > 0 && m_idle == 0 && static_cast<int>(m_workers.size()) < m_busy) {
            const int64_t now = NowNs();
            // With a lag of 20 ms, a lane queued 25 ms ago starts a worker only if the last one
            // was added over 20 ms ago.
            if (now - lane->m_sinceNs > m_lagNs && now - m_addedNs > m_lagNs) {
                m_addedNs = now;
                StartWorkerLocked();
                ++m_added;
            }
        }
        lane->m_queued = false;
        lane->m_busy = true;
        self->draining = true;
        self->sinceNs = NowNs();
        // Drain may block, so it runs unlocked; m_busy keeps the lane from other workers
        // meanwhile.
        lock.unlock();
        lane->Drain();
        lock.lock();
        self->draining = false;
        lane->m_busy = false;
        if (lane->m_again) {
            lane->m_again = false;
            QueueLocked(lane);
        }
        idleSince = std::chrono::steady_clock::now();
    }
    self->done = true;
    m_watch.notify_one();
}

void CSharedPusher::Watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_watch.wait_for(lock, WATCH_EVERY);
        if (m_stop)
            break;
        // Ended extra workers are joined.
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (it->done) {
                // Joining under the lock cannot deadlock: done is set with the mutex held, and the
                // worker does not take it again.
                it->thread.join();
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
        if (!AnyLaneLocked() || m_idle > 0)
            continue;
        const int64_t now = NowNs();
        // With 2 kept and 3 workers, two of them stuck, free is 1 and a fourth starts if m_max
        // allows.
        int free = 0;
        for (const SWorker& w : m_workers)
            if (!w.draining || now - w.sinceNs < m_stuckNs)
                ++free;
        // Lanes wait and every worker but the stuck ones is busy: as many workers as were kept move on.
        if (free < m_keep && static_cast<int>(m_workers.size()) < m_max) {
            StartWorkerLocked();
            ++m_extra;
        }
    }
}

void CSharedPusher::Stop()
{
    std::list<SWorker> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started)
            return;
        m_stop = true;
        m_started = false;
        m_ready.notify_all();
        m_watch.notify_all();
    }
    if (m_watcher.joinable())
        m_watcher.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    // Joined without the mutex, which the workers need in order to finish.
    for (SWorker& w : workers)
        if (w.thread.joinable())
            w.thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::deque<CPushLane*>* lanes : {&m_round, &m_nextRound}) {
        for (CPushLane* lane : *lanes) {
            // Lanes left here are not drained; with the flags cleared, a Post after the next Start
            // queues them again.
            lane->m_queued = false;
            lane->m_again = false;
        }
        lanes->clear();
    }
    m_cursor = 0;
    m_idle = 0;
}

}  // namespace camreplay
