// The shared workers that push the streams' frames: each lane drained by one worker at a time,
// every post drained, and a lane stuck in a push holding up no other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rtsp_pusher.h"

namespace {

using camreplay::CPushLane;
using camreplay::CSharedPusher;
using namespace std::chrono_literals;

// Counts its frames: each post adds one, each drain takes all there are.
class CCountingLane : public CPushLane {
public:
    void Add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_queued;
    }
    void Drain() override
    {
        if (m_inside.fetch_add(1) != 0)
            m_overlapped = true;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_released.wait(lock, [this] { return !m_hold; });
            m_drained += m_queued;
            m_queued = 0;
        }
        m_inside.fetch_sub(1);
        m_changed.notify_all();
    }
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = hold;
        m_released.notify_all();
    }
    // Whether the lane has drained n frames within the bound.
    bool WaitDrained(int n, std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_drained >= n; });
    }
    int Drained()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_drained;
    }
    bool Overlapped() const { return m_overlapped; }

private:
    std::mutex m_mutex;
    std::condition_variable m_released, m_changed;
    bool m_hold = false;
    int m_queued = 0, m_drained = 0;
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_overlapped{false};
};

TEST(RtspPusher, DrainsEveryPostOfManyLanesFromManyThreadsOneWorkerALaneAtATime)
{
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        CSharedPusher pusher(workers, 1000000000LL);
        pusher.Start();
        std::vector<std::unique_ptr<CCountingLane>> lanes;
        for (int i = 0; i < 16; ++i)
            lanes.emplace_back(new CCountingLane);
        const int posts = 200;
        std::vector<std::thread> posters;
        for (int p = 0; p < 4; ++p)
            posters.emplace_back([&, p] {
                for (int n = 0; n < posts; ++n)
                    for (size_t i = static_cast<size_t>(p); i < lanes.size(); i += 4) {
                        lanes[i]->Add();
                        pusher.Post(lanes[i].get());
                    }
            });
        for (std::thread& t : posters)
            t.join();
        for (auto& lane : lanes) {
            EXPECT_TRUE(lane->WaitDrained(posts, 30s)) << lane->Drained();
            EXPECT_FALSE(lane->Overlapped());
        }
        pusher.Stop();
    }
}

TEST(RtspPusher, AStuckLaneHoldsUpNoOther)
{
    // One worker kept, so that only a worker started for the stuck push can serve the others.
    CSharedPusher pusher(1, 50 * 1000000LL);
    pusher.Start();
    CCountingLane stuck, other;
    stuck.Hold(true);
    stuck.Add();
    pusher.Post(&stuck);
    std::this_thread::sleep_for(20ms);  // the worker is in the stuck push
    for (int n = 0; n < 5; ++n) {
        other.Add();
        pusher.Post(&other);
        // A post to the stuck lane meanwhile waits for that lane's own worker.
        stuck.Add();
        pusher.Post(&stuck);
        EXPECT_TRUE(other.WaitDrained(n + 1, 20s)) << "frame " << n << " of the other lane";
    }
    EXPECT_EQ(0, stuck.Drained());
    EXPECT_GE(pusher.ExtraWorkers(), 1u);
    // Released, the stuck lane gets all it was posted.
    stuck.Hold(false);
    EXPECT_TRUE(stuck.WaitDrained(6, 20s)) << stuck.Drained();
    EXPECT_FALSE(stuck.Overlapped());
    pusher.Stop();
}

TEST(RtspPusher, PostsAfterStopAreIgnoredAndStartServesAgain)
{
    CSharedPusher pusher(2, 1000000000LL);
    CCountingLane lane;
    lane.Add();
    pusher.Post(&lane);  // not started: ignored
    pusher.Start();
    pusher.Post(&lane);
    EXPECT_TRUE(lane.WaitDrained(1, 20s));
    pusher.Stop();
    lane.Add();
    pusher.Post(&lane);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(1, lane.Drained());
    pusher.Start();
    pusher.Post(&lane);
    EXPECT_TRUE(lane.WaitDrained(2, 20s));
}

}  // namespace
