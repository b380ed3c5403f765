// A few worker threads that push many streams' frames into their pipelines, in place of a
// streaming thread per stream woken for every frame. A stream with frames waiting is a lane in
// the ready list; a worker takes it, drains it and takes the next, so the frames of one instant
// go out in one wake-up. A lane is drained by one worker at a time, in the order its frames came.
// The workers go over the ready lanes in rounds, in the order the lanes were made: cameras that
// post at the same instant have their frames sent in the same order each time, so that the wait
// each frame has in the list stays the same from frame to frame (no jitter from the order in
// which the posting threads happened to come), and no lane waits more than one round.
// A push may block (a sink held in preroll, a client that does not read): the lane stays with
// that worker, and when no worker is free while some have been inside one push for longer than
// the stuck time, another worker is started, so that a stuck stream never holds the others. When
// lanes wait longer than the lag for a worker (more streams than the workers kept push in time),
// workers are added up to a number of their own. The extra workers end once idle a while.
#ifndef CAMREPLAY_RTSP_PUSHER_H
#define CAMREPLAY_RTSP_PUSHER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace camreplay {

class CPushLane {
public:
    CPushLane();
    virtual ~CPushLane() = default;
    // On a worker: pushes what the lane holds. Called again when it was posted meanwhile.
    virtual void Drain() = 0;

private:
    friend class CSharedPusher;
    uint64_t m_order;       // its place in a round
    int64_t m_sinceNs = 0;  // queued since
    bool m_queued = false;  // in the ready list
    bool m_busy = false;    // a worker drains it
    bool m_again = false;   // posted while drained
};

class CSharedPusher {
public:
    // workers: the threads kept; stuckNs: a push this long counts as stuck; lagNs: a lane that
    // waited this long for a worker adds one, up to busyWorkers in all (0: never).
    CSharedPusher(int workers, int64_t stuckNs, int64_t lagNs = 0, int busyWorkers = 0, int maxWorkers = 256);
    ~CSharedPusher();
    CSharedPusher(const CSharedPusher&) = delete;
    CSharedPusher& operator=(const CSharedPusher&) = delete;

    void Start();
    // The lane has something to push. Never waits for a push; the lane must outlive Stop.
    void Post(CPushLane* lane);
    // Waits for the pushes under way (which must come to an end) and ends every worker.
    void Stop();
    // Workers started besides the kept ones, because pushes were stuck.
    uint64_t ExtraWorkers() const { return m_extra; }
    // Workers started besides the kept ones, because lanes waited.
    uint64_t AddedWorkers() const { return m_added; }

private:
    struct SWorker {
        std::thread thread;
        bool draining = false;
        int64_t sinceNs = 0;
        bool done = false;
    };
    void Work(SWorker* self);
    void Watch();
    void StartWorkerLocked();
    void QueueLocked(CPushLane* lane);
    bool AnyLaneLocked() const { return !m_round.empty() || !m_nextRound.empty(); }

    const int m_keep;
    const int64_t m_stuckNs;
    const int64_t m_lagNs;
    const int m_busy;
    const int m_max;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_watch;
    // The ready lanes, by their order: those still ahead in this round, and those for the next.
    std::deque<CPushLane*> m_round, m_nextRound;
    uint64_t m_cursor = 0;  // the order of the lane taken last in this round
    std::list<SWorker> m_workers;
    int m_idle = 0;
    bool m_stop = false;
    bool m_started = false;
    std::thread m_watcher;
    std::atomic<uint64_t> m_extra{0};
    std::atomic<uint64_t> m_added{0};
    int64_t m_addedNs = 0;  // when a worker was last added for a lane that waited
};

}  // namespace camreplay

#endif
