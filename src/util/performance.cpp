/*
 * Cuts the monotonic clock to 32-bit milliseconds and measures intervals by subtracting two such
 * readings.
 */
#include "performance.h"

#include <time.h>

uint32_t CPerformance::TimeGetTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

bool CPerformance::HasElapsed(uint32_t previousTicks, uint32_t thresholdTicks)
{
    // Unsigned subtraction holds across the wrap: from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t elapsed = TimeGetTime() - previousTicks;
    return elapsed >= thresholdTicks;
}

uint32_t CPerformance::StopWatch(uint32_t& startTicks)
{
    uint32_t now = TimeGetTime();
    uint32_t elapsed = now - startTicks;
    startTicks = now;
    return elapsed;
}
