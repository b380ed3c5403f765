// The clocks of a fleet's cursors and the schedule that orders them by due time.
// Nothing here allocates once the schedule is reserved.
#ifndef CAMREPLAYER_FLEET_SCHEDULE_H
#define CAMREPLAYER_FLEET_SCHEDULE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pstypes.h"

namespace ox {

// When a cursor's frame of playing time playMs is due on the steady clock, and the
// stamp it carries: a drifting device's frames and stamps both run at its rate, so
// its stamps gain on the wall clock by ppm.
struct SCursorClock {
    int64_t StartNs = 0;       // steady time of playing time 0
    int64_t StampBaseMs = 0;   // stamp of playing time 0, ms since 1970
    double Rate = 1.0;         // 1 + ppm / 1e6

    void SetDriftPpm(double ppm) { Rate = 1.0 + ppm * 1e-6; }
    int64_t DueNs(int64_t playMs) const
    {
        return StartNs + static_cast<int64_t>(std::llround(static_cast<double>(playMs) * 1e6 / Rate));
    }
    int64_t StampMs(int64_t playMs) const { return StampBaseMs + playMs; }
};

// A min-heap of (due, cursor); ties go to the lower cursor, so that a run repeats exactly.
class CDueHeap {
public:
    void Reserve(size_t n) { m_Items.reserve(n); }
    void Clear() { m_Items.clear(); }
    bool Empty() const { return m_Items.empty(); }
    size_t Size() const { return m_Items.size(); }
    void Push(int64_t due, size_t cursor);
    // The cursor due first and its due time.
    size_t Top() const { return m_Items.front().second; }
    int64_t TopDue() const { return m_Items.front().first; }
    // Gives the first cursor a new due time.
    void UpdateTop(int64_t due);
    void Pop();

private:
    std::vector<std::pair<int64_t, size_t>> m_Items;
};

// The usual step of a channel: the median of the first steps seen on it.
class CStepSampler {
public:
    static constexpr size_t SAMPLES = 255;
    CStepSampler();
    void Add(unsigned channel, int64_t ms);
    // The channel's usual step; that of every channel together when the channel has
    // none; fallbackMs when none has.
    int64_t Step(unsigned channel, int64_t fallbackMs) const;

private:
    std::vector<int64_t> m_Steps[PSFILE_CHANNELS];
    int64_t m_Last[PSFILE_CHANNELS];
};

}  // namespace ox

#endif
