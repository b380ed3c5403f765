// The fleet settings of a scenario file, the plan they make per device, and the
// clock and schedule the cursors play by, with injected times.
#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>
#include <vector>

#include "fleet_schedule.h"
#include "scenario.h"
#include "scenario_fleet.h"

namespace ox {
namespace {

// Splices extra in after the empty faults list, so it has to open with a comma, or be empty for a
// scenario without fleet settings. The empty directory leaves the recording's path as written.
bool Parse(const std::string& extra, SScenario& sc, std::string& reason)
{
    return ParseScenario(R"({"recording": "r.ps", "faults": [])" + extra + "}", "", sc, reason);
}

struct BadCase {
    const char* text;
    const char* reason;
};

TEST(FleetSettings, AreCheckedWithTheirReasons)
{
    // Refusals go beyond a wrong type: 70000 is past the last device number, [100, -100] has its
    // least above its most, [1, 2, 3] has a number too many, and the table's "1" is text although
    // it reads as a number.
    const BadCase cases[] = {
        {R"(, "loop": "forever")", "\"loop\" must be \"pause\" or \"seamless\""},
        {R"(, "loop": 1)", "\"loop\" must be \"pause\" or \"seamless\""},
        {R"(, "offsets": "even")", "\"offsets\" must be \"spread\", \"random\" or a table of seconds by device"},
        {R"(, "offsets": [1, 2])", "\"offsets\" must be \"spread\", \"random\" or a table of seconds by device"},
        {R"(, "offsets": {"x": 1})", "\"offsets\" names devices by number (\"0\" to \"65535\"), not \"x\""},
        {R"(, "offsets": {"70000": 1})", "\"offsets\" names devices by number (\"0\" to \"65535\"), not \"70000\""},
        {R"(, "offsets": {"2": -1})", "\"offsets\" of device 2 must be 0 or more seconds (at most 1e8)"},
        {R"(, "offsets": {"2": "1"})", "\"offsets\" of device 2 must be 0 or more seconds (at most 1e8)"},
        {R"(, "drift_ppm": "fast")", "\"drift_ppm\" must be a number or [min, max], each from -100000 to 100000"},
        {R"(, "drift_ppm": [100, -100])", "\"drift_ppm\" must be a number or [min, max], each from -100000 to 100000"},
        {R"(, "drift_ppm": [1, 2, 3])", "\"drift_ppm\" must be a number or [min, max], each from -100000 to 100000"},
        {R"(, "drift_ppm": 1e9)", "\"drift_ppm\" must be a number or [min, max], each from -100000 to 100000"},
    };
    for (const BadCase& c : cases) {
        // Made anew for each case, so the reason compared belongs to this parse and is not left
        // over from the case before.
        SScenario sc;
        std::string reason;
        EXPECT_FALSE(Parse(c.text, sc, reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
}

TEST(FleetSettings, AreReadAndLeavePlainPlaybackAloneWhenAbsentOrDefault)
{
    // used is false also where the settings are written out with their default values: "pause"
    // with a drift of 0, or a drift of [0, 0], counts as having no fleet settings.
    struct Case {
        const char* text;
        bool used;
        ELoop loop;
        EOffsets offsets;
    } cases[] = {
        {"", false, LOOP_PAUSE, OFFSETS_NONE},
        {R"(, "loop": "pause", "drift_ppm": 0)", false, LOOP_PAUSE, OFFSETS_NONE},
        {R"(, "drift_ppm": [0, 0])", false, LOOP_PAUSE, OFFSETS_NONE},
        {R"(, "loop": "seamless")", true, LOOP_SEAMLESS, OFFSETS_NONE},
        {R"(, "offsets": "spread")", true, LOOP_PAUSE, OFFSETS_SPREAD},
        {R"(, "offsets": "random", "drift_ppm": 20)", true, LOOP_PAUSE, OFFSETS_RANDOM},
        {R"(, "offsets": {"3": 1.5, "1": 0.25})", true, LOOP_PAUSE, OFFSETS_TABLE},
    };
    for (const Case& c : cases) {
        SScenario sc;
        std::string reason;
        ASSERT_TRUE(Parse(c.text, sc, reason)) << c.text << ": " << reason;
        EXPECT_EQ(sc.Fleet.Used(), c.used) << c.text;
        EXPECT_EQ(sc.Fleet.Loop, c.loop) << c.text;
        EXPECT_EQ(sc.Fleet.Offsets, c.offsets) << c.text;
    }
}

TEST(FleetPlan, SpreadTableRandomAndDriftPerDevice)
{
    SScenario sc;
    std::string reason;
    ASSERT_TRUE(Parse(R"(, "offsets": "spread")", sc, reason)) << reason;
    // The list is unsorted and names device 3 twice; the plan holds one entry per device, in
    // rising order. Four devices share a pass of 2000 ms, so they start 2000 / 4 = 500 ms apart:
    // 0, 500, 1000 and 1500.
    std::vector<SDevicePlan> plans = PlanFleet(sc.Fleet, 0, {4, 1, 3, 2, 3}, 2000);
    ASSERT_EQ(plans.size(), 4u);
    for (size_t k = 0; k < plans.size(); ++k) {
        EXPECT_EQ(plans[k].Dev, static_cast<int>(k) + 1);
        EXPECT_EQ(plans[k].OffsetMs, static_cast<int64_t>(k) * 500);
        EXPECT_EQ(plans[k].DriftPpm, 0);
    }
    // Device 1 has neither offset nor drift and so stays in lockstep; an offset of 500 ms alone
    // takes device 2 out of it.
    EXPECT_TRUE(plans[0].Lockstep());
    EXPECT_FALSE(plans[1].Lockstep());

    // A table names devices; offsets past a pass wrap round it.
    ASSERT_TRUE(Parse(R"(, "offsets": {"2": 0.75, "3": 2.5}, "drift_ppm": 50)", sc, reason)) << reason;
    // Device 1 is not in the table and gets 0. Device 3's 2.5 s are 2500 ms, which is one pass of
    // 2000 ms and 500 over.
    plans = PlanFleet(sc.Fleet, 0, {1, 2, 3}, 2000);
    EXPECT_EQ(plans[0].OffsetMs, 0);
    EXPECT_EQ(plans[1].OffsetMs, 750);
    EXPECT_EQ(plans[2].OffsetMs, 500);
    for (const SDevicePlan& p : plans)
        EXPECT_EQ(p.DriftPpm, 50);

    // Random: within the pass and the range, the same for the same seed, other for another.
    ASSERT_TRUE(Parse(R"(, "offsets": "random", "drift_ppm": [-100, 100])", sc, reason)) << reason;
    std::vector<int> devs;
    for (int d = 1; d <= 64; ++d)
        devs.push_back(d);
    // a and b share a seed and must agree device by device; c differs from them in the seed alone.
    const std::vector<SDevicePlan> a = PlanFleet(sc.Fleet, 7, devs, 60000);
    const std::vector<SDevicePlan> b = PlanFleet(sc.Fleet, 7, devs, 60000);
    const std::vector<SDevicePlan> c = PlanFleet(sc.Fleet, 8, devs, 60000);
    std::set<int64_t> offsets;
    size_t same = 0;
    // Both start beyond the far end of the range, so the first drift replaces them.
    double lo = 1e9, hi = -1e9;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].OffsetMs, b[i].OffsetMs);
        EXPECT_EQ(a[i].DriftPpm, b[i].DriftPpm);
        same += a[i].OffsetMs == c[i].OffsetMs ? 1 : 0;
        EXPECT_GE(a[i].OffsetMs, 0);
        EXPECT_LT(a[i].OffsetMs, 60000);
        offsets.insert(a[i].OffsetMs);
        lo = std::min(lo, a[i].DriftPpm);
        hi = std::max(hi, a[i].DriftPpm);
    }
    // Even draws of 64 values out of 60000 would seldom meet, so the two limits leave room for a
    // few chance matches: repeats within one plan here, and equal offsets under two seeds in the
    // next check.
    EXPECT_GT(offsets.size(), 60u);
    EXPECT_LT(same, 4u);
    EXPECT_GE(lo, -100);
    EXPECT_LE(hi, 100);
    // Staying within the range is not enough, as a constant drift of 0 would do that too. With 64
    // even draws, the chance that none falls in the lowest quarter is 0.75^64, about one in a
    // hundred million.
    EXPECT_LT(lo, -50);
    EXPECT_GT(hi, 50);
}

TEST(FleetClock, ADriftOf500PpmGains30MsOfStampTimeIn60SecondsOfWallTime)
{
    // The expected gain is wallMs * ppm / 1000000, for example 3600000 * 100 / 1000000 = 360 ms.
    struct Case {
        double ppm;
        int64_t wallMs;
        int64_t gainMs;
    } cases[] = {{500, 60000, 30}, {-500, 60000, -30}, {100, 3600000, 360}, {0, 60000, 0}};
    for (const Case& c : cases) {
        SCursorClock clock;
        clock.StartNs = 5000000000LL;
        clock.StampBaseMs = 1700000000000LL;
        clock.SetDriftPpm(c.ppm);
        // The frames of a 40 ms step: the last one due by wallMs, and its stamp.
        int64_t playMs = 0;
        // Walks on frame by frame while the next one is still due within the wall time, so playMs
        // ends on the last frame that is.
        while (clock.DueNs(playMs + 40) - clock.StartNs <= c.wallMs * 1000000)
            playMs += 40;
        const int64_t wallNs = clock.DueNs(playMs) - clock.StartNs;
        // Stamp time passed less wall time passed, both up to that same frame. The frame may fall
        // up to a step short of wallMs, but 40 ms at 500 ppm is worth only 0.02 ms of gain, well
        // inside the tolerance of 1 ms.
        const double gain = static_cast<double>(clock.StampMs(playMs) - clock.StampBaseMs) - wallNs / 1e6;
        EXPECT_NEAR(gain, static_cast<double>(c.gainMs), 1.0) << c.ppm << " ppm";
        // Makes sure the loop ran to the end of the span. Without it the case of 0 ppm would pass
        // even if no frame had been stepped over.
        EXPECT_GT(wallNs, (c.wallMs - 41) * 1000000);
    }
}

TEST(FleetSchedule, PostsByDueTimeAndTiesByCursorWithoutGrowing)
{
    CDueHeap heap;
    heap.Reserve(4);
    // Pushed out of order, with cursors 3 and 1 tied at 100 and the higher one first, so the
    // result cannot come from the order of pushing.
    heap.Push(300, 0);
    heap.Push(100, 3);
    heap.Push(100, 1);
    heap.Push(200, 2);
    std::vector<size_t> order;
    // Each cursor is due again 250 later, twice.
    std::vector<int> left(4, 2);
    // The first round runs 1 and 3 at 100, 2 at 200 and 0 at 300. Each is then due 250 later, at
    // 350, 350, 450 and 550, which gives the same order again.
    while (!heap.Empty()) {
        const size_t c = heap.Top();
        order.push_back(c);
        if (--left[c] > 0)
            heap.UpdateTop(heap.TopDue() + 250);
        else
            heap.Pop();
    }
    EXPECT_EQ(order, (std::vector<size_t>{1, 3, 2, 0, 1, 3, 2, 0}));

    // Many cursors, many ties, and each cursor's turn moved a varying way later (or not at
    // all): the order is that of (due, cursor) every time.
    for (size_t n : {1, 2, 3, 7, 64, 129}) {
        CDueHeap many;
        // The plain model the heap is held against: entry c belongs to cursor c throughout, which
        // is what lets want[first.second] find the cursor just served.
        std::vector<std::pair<int64_t, size_t>> want;
        uint64_t seed = n;
        // A small generator seeded by n, so a failure comes back on the next run. The shift keeps
        // the high 31 bits, since the low bits of such a generator repeat after few steps.
        auto next = [&seed] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
        for (size_t c = 0; c < n; ++c) {
            const int64_t due = static_cast<int64_t>(next() % 5) * 40;
            many.Push(due, c);
            want.emplace_back(due, c);
        }
        for (int turn = 0; turn < 500; ++turn) {
            // Pairs compare by due time and then by cursor, which is exactly the order wanted.
            // This is a copy, because its entry in want is changed below.
            const auto first = *std::min_element(want.begin(), want.end());
            ASSERT_EQ(first.first, many.TopDue()) << n << " cursors, turn " << turn;
            ASSERT_EQ(first.second, many.Top()) << n << " cursors, turn " << turn;
            // Later by 0, 20 or 40. With 0 the same cursor is still the least pair and has to come
            // up again at once.
            const int64_t later = first.first + static_cast<int64_t>(next() % 3) * 20;
            many.UpdateTop(later);
            want[first.second].first = later;
        }
    }
}

TEST(FleetSchedule, TheUsualStepIsTheMedianOfEachChannelsFirstSteps)
{
    CStepSampler s;
    // The steps are 40, 40, 120, 40, 40 and 40: their mean would be about 53, while the median is
    // not moved by the gap.
    const int64_t video[] = {0, 40, 80, 200, 240, 280, 320};   // one gap of 120
    for (int64_t t : video)
        s.Add(0, 1000 + t);
    for (int64_t t = 0; t < 400; t += 20)
        s.Add(16, 1000 + t);
    // The second argument is the step to fall back on. Channel 1 does not get it, because other
    // channels have steps: 19 of 20, five of 40 and one of 120, with 20 in the middle. Only the
    // sampler that was given nothing returns its 99.
    EXPECT_EQ(s.Step(0, 99), 40);
    EXPECT_EQ(s.Step(16, 99), 20);
    EXPECT_EQ(s.Step(1, 99), 20);   // a channel without steps: all channels' median
    EXPECT_EQ(CStepSampler().Step(0, 99), 99);
}

}  // namespace
}  // namespace ox
