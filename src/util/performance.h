#ifndef CAMREPLAYER_PERFORMANCE_H
#define CAMREPLAYER_PERFORMANCE_H

#include <cstdint>

// Millisecond ticks of the monotonic clock; wrap after 2^32 ms.
class CPerformance {
public:
    static uint32_t TimeGetTime();
    static bool HasElapsed(uint32_t previousTicks, uint32_t thresholdTicks);
    static uint32_t StopWatch(uint32_t& startTicks);
};

#endif
