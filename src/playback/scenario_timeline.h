// The windows of playing time in which a scenario's faults apply to a device, as a
// list: what `camreplay scenario` prints and what `camreplay compare` explains gaps by.
//
//   bool truncated = false;
//   for (const ox::SFaultWindow& w : ox::DeviceTimeline(sc, 2, false, 600000, 1000, truncated)) ...
#ifndef CAMREPLAYER_SCENARIO_TIMELINE_H
#define CAMREPLAYER_SCENARIO_TIMELINE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scenario.h"

namespace ox {

struct SFaultWindow {
    int64_t StartMs = 0;
    int64_t EndMs = -1;   // -1: until the end of the run
    size_t Fault = 0;     // index in SScenario::Faults
};

// The windows of a fault that start within the first untilMs of a device's run, at
// most maxWindows of them (truncated is then set).
std::vector<SFaultWindow> FaultWindows(const SFault& fault, size_t index, int64_t untilMs, size_t maxWindows,
                                       bool& truncated);

// The windows of every fault that applies to device dev (with rest, of the faults
// that name no device), by start.
std::vector<SFaultWindow> DeviceTimeline(const SScenario& scenario, int dev, bool rest, int64_t untilMs,
                                         size_t maxWindows, bool& truncated);

}  // namespace ox

#endif
