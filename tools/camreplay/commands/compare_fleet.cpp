// A fleet's devices as compare sees them: each device's plan comes from the plug-in's own
// planning (the pass length it measures, the offsets and drift it draws), and a device
// that starts into the recording is compared with the source turned to start there.
#include "compare.h"

#include <algorithm>

#include "scenario_fleet.h"

namespace camreplay {

bool ComparePlans(const std::string& source, const ox::SScenario& scenario, const std::vector<int>& fleet,
                  std::map<int, SComparePlan>& plans, std::string& reason)
{
    plans.clear();
    if (!scenario.Fleet.Used())
        return true;
    CPSFile file;
    int64_t passMs = 0;
    const long rc = file.Open(source.c_str());
    if (rc != PSFILE_OK || !ox::MeasurePass(file, passMs)) {
        reason = "cannot measure a pass of " + source + " to plan the scenario's devices";
        return false;
    }
    for (const ox::SDevicePlan& p : ox::PlanFleet(scenario.Fleet, scenario.Seed, fleet, passMs)) {
        SComparePlan& plan = plans[p.Dev];
        plan.played.seamless = scenario.Fleet.Loop == ox::LOOP_SEAMLESS;
        plan.played.driftPpm = p.DriftPpm;
        plan.offsetMs = p.OffsetMs;
        plan.passMs = passMs;
    }
    return true;
}

namespace {

struct SPlace {
    int64_t timeMs = NO_TIME;
    unsigned channel = 0;
    bool operator<(const SPlace& o) const { return timeMs != o.timeMs ? timeMs < o.timeMs : channel < o.channel; }
};

// Where the device's passes begin, per channel: each video channel at its own key frame
// at or before the offset from the first frame (its first after it when it has none
// before), every other channel at the earliest of
// those, in the plug-in's order of time then channel; none when there is none.
bool StartPlaces(const SCompareRecording& source, int64_t offsetMs, std::map<unsigned, SPlace>& places)
{
    places.clear();
    int64_t firstMs = NO_TIME;
    for (const SCompareChannel& c : source.channels)
        for (const SCompareFrame& f : c.frames)
            if (f.timeMs != NO_TIME && (firstMs == NO_TIME || f.timeMs < firstMs))
                firstMs = f.timeMs;
    if (firstMs == NO_TIME || offsetMs <= 0)
        return false;
    const int64_t targetMs = firstMs + offsetMs;
    bool found = false;
    SPlace earliest;
    for (const SCompareChannel& c : source.channels) {
        if (!IsVideoChannel(c.channel))
            continue;
        for (const SCompareFrame& f : c.frames)
            if (IsKeyFrameType(f.type) && f.timeMs != NO_TIME && f.timeMs <= targetMs) {
                const SPlace here{f.timeMs, c.channel};
                if (!places.count(c.channel) || places[c.channel] < here)
                    places[c.channel] = here;
            }
        // A channel whose first key frame comes after the offset starts there.
        for (const SCompareFrame& f : c.frames)
            if (!places.count(c.channel) && IsKeyFrameType(f.type) && f.timeMs != NO_TIME && f.timeMs > targetMs)
                places[c.channel] = SPlace{f.timeMs, c.channel};
        if (places.count(c.channel) && (!found || places[c.channel] < earliest)) {
            earliest = places[c.channel];
            found = true;
        }
    }
    if (!found)
        return false;
    for (const SCompareChannel& c : source.channels)
        places.emplace(c.channel, earliest);
    return true;
}

}  // namespace

SCompareRecording PassFromOffset(const SCompareRecording& source, const SComparePlan& plan,
                                 std::map<unsigned, size_t>& start)
{
    start.clear();
    std::map<unsigned, SPlace> places;
    if (!StartPlaces(source, plan.offsetMs, places))
        return source;
    SCompareRecording turned = source;
    for (SCompareChannel& c : turned.channels) {
        const SCompareChannel& from = *source.Channel(c.channel);
        const SPlace& place = places[c.channel];
        size_t skip = 0;
        while (skip < from.frames.size() && SPlace{from.frames[skip].timeMs, c.channel} < place)
            ++skip;
        c.frames.assign(from.frames.begin() + static_cast<ptrdiff_t>(skip), from.frames.end());
        for (size_t k = 0; k < skip; ++k) {
            SCompareFrame f = from.frames[k];
            if (f.timeMs != NO_TIME)
                f.timeMs += plan.passMs;
            c.frames.push_back(f);
        }
        start[c.channel] = skip;
    }
    return turned;
}

void SourceFramesBack(const SCompareRecording& source, const std::map<unsigned, size_t>& start,
                      std::vector<SCompareRow>& rows)
{
    for (SCompareRow& row : rows) {
        SChannelComparison& c = row.channel;
        const auto at = c.sourceChannel >= 0 ? start.find(static_cast<unsigned>(c.sourceChannel)) : start.end();
        const SCompareChannel* src = c.sourceChannel >= 0 ? source.Channel(static_cast<unsigned>(c.sourceChannel))
                                                         : nullptr;
        if (at == start.end() || !src || src->frames.empty())
            continue;
        const uint64_t n = src->frames.size(), skip = at->second;
        const auto back = [n, skip](uint64_t k) { return (k + skip) % n; };
        for (SIssue& i : c.issues)
            if (i.sourceFrame >= 0)
                i.sourceFrame = static_cast<int64_t>(back(static_cast<uint64_t>(i.sourceFrame)));
        for (SMotionSpan& s : c.spans)
            s.sourceFrame = back(s.sourceFrame);
        for (SPass& p : c.passes) {
            p.firstSourceFrame = back(p.firstSourceFrame);
            p.lastSourceFrame = back(p.lastSourceFrame);
        }
    }
}

}  // namespace camreplay
