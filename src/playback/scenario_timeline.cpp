/*
 * Lists the windows in which faults apply by jumping from one boundary to the next with
 * SFault::ActiveAt, then merges the lists of a device's faults by start time.
 */
#include "scenario_timeline.h"

#include <algorithm>

namespace ox {

std::vector<SFaultWindow> FaultWindows(const SFault& fault, size_t index, int64_t untilMs, size_t maxWindows,
                                       bool& truncated)
{
    std::vector<SFaultWindow> out;
    int64_t t = 0;
    while (t <= untilMs) {
        int64_t next = -1;
        if (fault.ActiveAt(t, next)) {
            // Set only when one more window is found, so exactly maxWindows windows do not count
            // as truncated. It is not cleared here; the caller starts it at false.
            if (out.size() == maxWindows) {
                truncated = true;
                break;
            }
            SFaultWindow w;
            w.StartMs = t;
            w.EndMs = next;
            w.Fault = index;
            out.push_back(w);
        }
        if (next < 0)
            break;
        t = next;
    }
    return out;
}

std::vector<SFaultWindow> DeviceTimeline(const SScenario& scenario, int dev, bool rest, int64_t untilMs,
                                         size_t maxWindows, bool& truncated)
{
    std::vector<SFaultWindow> out;
    for (size_t k = 0; k < scenario.Faults.size(); ++k) {
        const SFault& f = scenario.Faults[k];
        if (rest ? f.Devices.empty() : f.AppliesToDevice(dev)) {
            // The limit holds per fault, so the merged list can be longer.
            const std::vector<SFaultWindow> w = FaultWindows(f, k, untilMs, maxWindows, truncated);
            out.insert(out.end(), w.begin(), w.end());
        }
    }
    // Stable, so windows that start together keep the order of their faults.
    std::stable_sort(out.begin(), out.end(),
                     [](const SFaultWindow& x, const SFaultWindow& y) { return x.StartMs < y.StartMs; });
    return out;
}

}  // namespace ox
