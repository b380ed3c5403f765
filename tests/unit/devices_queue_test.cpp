/*
 * Exercises the queue of a CDeviceMgr: HandleConfig puts in a text given by pointer and length,
 * and TakeQueued hands over the waiting texts and leaves the queue empty. One test has eight
 * threads writing while the main thread takes, then checks content and order per thread; the other
 * checks null and zero-length input.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devicemgr.h"

namespace {

TEST(ConfigQueue, TextsFromManyThreadsArriveWholeAndInOrderPerThread)
{
    ox::CDeviceMgr mgr;
    const int threads = 8, perThread = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&mgr, t] {
            for (int i = 0; i < perThread; ++i) {
                // Texts of varying length with a zero byte inside: copied exactly.
                std::string text = "<t" + std::to_string(t) + " i=\"" + std::to_string(i) + "\"/>";
                text += std::string(1, '\0') + std::string(static_cast<size_t>(i % 97), 'p');
                mgr.HandleConfig(text.data(), text.size());
            }
        });
    }
    std::vector<std::string> got;
    // Takes overlap with the writers on purpose. The loop ends only once 8 * 2000 = 16000 texts
    // have come, so a lost text shows as a hang, not as a failed check.
    while (got.size() < static_cast<size_t>(threads * perThread)) {
        std::vector<std::string> part = mgr.TakeQueued();
        got.insert(got.end(), part.begin(), part.end());
        std::this_thread::yield();
    }
    for (std::thread& th : pool)
        th.join();
    EXPECT_TRUE(mgr.TakeQueued().empty());
    std::vector<int> next(threads, 0);
    for (const std::string& text : got) {
        int t = -1, i = -1;
        // Reading through c_str() stops at the embedded zero byte, so only the tag is parsed here;
        // the full comparison below covers the rest.
        ASSERT_EQ(sscanf(text.c_str(), "<t%d i=\"%d\"/>", &t, &i), 2) << text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
        std::string expected = "<t" + std::to_string(t) + " i=\"" + std::to_string(i) + "\"/>";
        expected += std::string(1, '\0') + std::string(static_cast<size_t>(i % 97), 'p');
        EXPECT_EQ(text, expected);
    }
}

TEST(ConfigQueue, NullOrEmptyTextsAreNotQueued)
{
    ox::CDeviceMgr mgr;
    mgr.HandleConfig(nullptr, 5);
    mgr.HandleConfig("abc", 0);
    EXPECT_TRUE(mgr.TakeQueued().empty());
    mgr.HandleConfig("abc", 2);
    std::vector<std::string> q = mgr.TakeQueued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0], "ab");
}

}  // namespace
