// The gaps a scenario explains: a missing run inside a disconnect or stall window of
// its device, frames lost while a drop fault applies, key frames lost in a
// drop_key_frames window, time steps at the edges of a clock window.
#include "compare.h"

#include <algorithm>
#include <cstdio>

#include "scenario_timeline.h"

namespace camreplay {

namespace {

// The plug-in sees a window's edge up to its 1 s pause between passes late.
const int64_t PASS_SLACK_MS = 1000;
const size_t MAX_WINDOWS = 100000;

bool IsKey(const SCompareFrame& f) { return IsKeyFrameType(f.type); }

// The input a channel records: video input k on channel k, audio input k on 16 + k.
int InputOf(unsigned channel)
{
    return static_cast<int>(IsVideoChannel(channel) ? channel : channel - PSFILE_VIDEO_CHANNELS);
}

// The longest wait for the next key frame in the source's video: a disconnect ends there.
int64_t LongestKeyGapMs(const SCompareRecording& source)
{
    int64_t longest = 0;
    for (const SCompareChannel& c : source.channels) {
        if (!IsVideoChannel(c.channel))
            continue;
        int64_t lastKey = NO_TIME;
        for (const SCompareFrame& f : c.frames)
            if (IsKey(f) && f.timeMs != NO_TIME) {
                if (lastKey != NO_TIME)
                    longest = std::max(longest, f.timeMs - lastKey);
                lastKey = f.timeMs;
            }
    }
    return longest;
}

// The source's steps into frame first and out of frame last: how late after a window's
// edge the frames next to it can fall.
int64_t StepsAroundMs(const SCompareChannel& c, size_t first, size_t last)
{
    int64_t step = 0;
    if (first > 0 && first < c.frames.size() && c.frames[first].timeMs != NO_TIME &&
        c.frames[first - 1].timeMs != NO_TIME)
        step = c.frames[first].timeMs - c.frames[first - 1].timeMs;
    if (last + 1 < c.frames.size() && c.frames[last].timeMs != NO_TIME && c.frames[last + 1].timeMs != NO_TIME)
        step = std::max(step, c.frames[last + 1].timeMs - c.frames[last].timeMs);
    return step;
}

struct STimeline {
    int64_t originMs = NO_TIME;
    std::vector<ox::SFaultWindow> windows;
};

// The shift the scenario's clock faults put on input (video, inp) of dev at play time t.
int64_t ShiftAt(const ox::SScenario& sc, const std::vector<ox::SFaultWindow>& windows, bool video, int inp,
                int64_t t)
{
    int64_t shift = 0;
    for (const ox::SFaultWindow& w : windows) {
        const ox::SFault& f = sc.Faults[w.Fault];
        if (f.Kind == ox::FAULT_CLOCK && f.AppliesToInput(video, inp) && t >= w.StartMs && (w.EndMs < 0 || t < w.EndMs))
            shift += f.ShiftSecs * 1000;
    }
    return shift;
}

// The device's windows, counted as the plug-in counts them: from its first frame in the
// order the recorder received them (not the earliest stamp), less a clock shift in
// force at that moment.
STimeline Timeline(const ox::SScenario& sc, int dev, const SCompareRecording& recorded)
{
    STimeline t;
    const SCompareFrame* first = nullptr;
    unsigned firstChannel = 0;
    int64_t lowMs = NO_TIME, highMs = NO_TIME;
    for (const SCompareChannel& c : recorded.channels)
        for (const SCompareFrame& f : c.frames)
            if (f.timeMs != NO_TIME) {
                if (!first || f.num < first->num) {
                    first = &f;
                    firstChannel = c.channel;
                }
                lowMs = lowMs == NO_TIME ? f.timeMs : std::min(lowMs, f.timeMs);
                highMs = highMs == NO_TIME ? f.timeMs : std::max(highMs, f.timeMs);
            }
    if (!first)
        return t;
    int64_t shifts = 0;
    for (const ox::SFault& f : sc.Faults)
        if (f.Kind == ox::FAULT_CLOCK)
            shifts += f.ShiftSecs < 0 ? -f.ShiftSecs * 1000 : f.ShiftSecs * 1000;
    bool truncated = false;
    t.windows = ox::DeviceTimeline(sc, dev, false, highMs - lowMs + shifts + PASS_SLACK_MS, MAX_WINDOWS, truncated);
    const bool video = IsVideoChannel(firstChannel);
    const int inp = InputOf(firstChannel);
    t.originMs = first->timeMs - ShiftAt(sc, t.windows, video, inp, 0);
    return t;
}

// Whether a run begins in the window (within tol) and ends by its end plus tol and extra.
bool Inside(int64_t fromMs, int64_t toMs, const ox::SFaultWindow& w, int64_t tol, int64_t extra)
{
    return fromMs >= w.StartMs - tol && (w.EndMs < 0 || (fromMs <= w.EndMs + tol && toMs <= w.EndMs + tol + extra));
}

SExplanation Why(const ox::SScenario& sc, const ox::SFaultWindow& w)
{
    SExplanation why;
    why.fault = ox::FaultName(sc.Faults[w.Fault].Kind);
    why.index = w.Fault;
    why.startMs = w.StartMs;
    why.endMs = w.EndMs;
    return why;
}

// Windows that cut every frame before faults that drop some.
std::vector<ox::SFaultWindow> OrderedWindows(const ox::SScenario& sc, const std::vector<ox::SFaultWindow>& windows)
{
    std::vector<ox::SFaultWindow> ordered(windows);
    std::stable_sort(ordered.begin(), ordered.end(), [&sc](const ox::SFaultWindow& a, const ox::SFaultWindow& b) {
        return (sc.Faults[a.Fault].Kind == ox::FAULT_DROP) < (sc.Faults[b.Fault].Kind == ox::FAULT_DROP);
    });
    return ordered;
}

}  // namespace

int RecordedDevice(const std::string& path)
{
    const std::string name = path.substr(path.find_last_of('/') + 1);
    unsigned dev = 0;
    char dot = 0;
    int used = 0;
    if (sscanf(name.c_str(), "dev-%u%c%n", &dev, &dot, &used) != 2 || dot != '.' || name[4] < '0' ||
        name[4] > '9' || dev > 65535)
        return -1;
    return static_cast<int>(dev);
}

std::vector<SClockShift> ScenarioClockShifts(const ox::SScenario& sc, int dev, const SCompareRecording& recorded,
                                             unsigned channel)
{
    std::vector<SClockShift> shifts;
    const STimeline t = Timeline(sc, dev, recorded);
    if (t.originMs == NO_TIME)
        return shifts;
    const bool video = IsVideoChannel(channel);
    const int inp = InputOf(channel);
    for (const ox::SFaultWindow& w : t.windows) {
        const ox::SFault& f = sc.Faults[w.Fault];
        if (f.Kind != ox::FAULT_CLOCK || f.ShiftSecs == 0 || !f.AppliesToInput(video, inp))
            continue;
        SClockShift s;
        s.fromMs = t.originMs + w.StartMs - PASS_SLACK_MS;
        s.toMs = w.EndMs < 0 ? INT64_MAX : t.originMs + w.EndMs + PASS_SLACK_MS;
        s.shiftMs = f.ShiftSecs * 1000;
        shifts.push_back(s);
    }
    return shifts;
}

void ExplainByScenario(const ox::SScenario& sc, int dev, const SCompareRecording& source,
                       const SCompareRecording& recorded, std::vector<SCompareRow>& rows)
{
    const STimeline timeline = Timeline(sc, dev, recorded);
    const int64_t originMs = timeline.originMs;
    if (originMs == NO_TIME)
        return;
    const int64_t keyGapMs = LongestKeyGapMs(source);
    const std::vector<ox::SFaultWindow>& windows = timeline.windows;
    // A window that cuts every frame explains a run before a fault that drops some.
    const std::vector<ox::SFaultWindow> ordered = OrderedWindows(sc, windows);
    size_t dropsFrom = 0;
    while (dropsFrom < ordered.size() && sc.Faults[ordered[dropsFrom].Fault].Kind != ox::FAULT_DROP)
        ++dropsFrom;
    for (SCompareRow& row : rows) {
        SChannelComparison& c = row.channel;
        const SCompareChannel* src = c.sourceChannel >= 0 ? source.Channel(static_cast<unsigned>(c.sourceChannel))
                                                         : nullptr;
        if (!src)
            continue;
        const bool video = IsVideoChannel(c.channel);
        const int inp = InputOf(c.channel);
        for (SIssue& i : c.issues) {
            const size_t first = static_cast<size_t>(i.sourceFrame), last = first + i.count - 1;
            if (i.explained || i.kind != ISSUE_MISSING || i.timeMs == NO_TIME || i.sourceFrame < 0 ||
                last >= src->frames.size())
                continue;
            const int64_t edgeTol = StepsAroundMs(*src, first, last) + PASS_SLACK_MS;
            const int64_t fromMs = i.timeMs - originMs;
            const int64_t toMs = fromMs + (src->frames[last].timeMs - src->frames[first].timeMs);
            bool anyKey = false, allKeys = video;
            for (size_t p = first; p <= last; ++p) {
                anyKey = anyKey || IsKey(src->frames[p]);
                allKeys = allKeys && IsKey(src->frames[p]);
            }
            // A window the run lies in as it stands before one it lies in within the tolerance
            // at its edges; windows that cut every frame before faults that drop some, except
            // that a frame or two lost where a drop applies is more likely that drop's.
            const bool few = i.count <= 2;
            for (size_t round = 0; round < 2 * ordered.size() && !i.explained; ++round) {
                size_t at = 0;
                bool strict = true;
                if (few) {
                    at = round % ordered.size();
                    strict = round < ordered.size();
                } else if (round < 2 * dropsFrom) {
                    at = round % std::max<size_t>(dropsFrom, 1);
                    strict = round < dropsFrom;
                } else {
                    const size_t k = round - 2 * dropsFrom, drops = ordered.size() - dropsFrom;
                    at = dropsFrom + k % drops;
                    strict = k < drops;
                }
                const ox::SFaultWindow& w = ordered[at];
                const int64_t tol = strict ? 0 : edgeTol;
                const ox::SFault& f = sc.Faults[w.Fault];
                if (!f.AppliesToInput(video, inp))
                    continue;
                bool fits = false;
                switch (f.Kind) {
                case ox::FAULT_DISCONNECT: fits = Inside(fromMs, toMs, w, tol, keyGapMs); break;
                case ox::FAULT_STALL: fits = Inside(fromMs, toMs, w, tol, 0); break;
                case ox::FAULT_DROP: fits = Inside(fromMs, toMs, w, tol, 0) && (f.KeyFrames || !anyKey); break;
                case ox::FAULT_DROP_KEY_FRAMES: fits = allKeys && Inside(fromMs, toMs, w, tol, 0); break;
                case ox::FAULT_CLOCK: break;
                }
                if (fits) {
                    i.explained = true;
                    i.why = Why(sc, w);
                    break;
                }
            }
        }
        // A shifted clock steps at both edges of its window; the frames inside carry the shift.
        for (std::vector<STimeStep>* steps : {&c.offSteps, &c.backSteps})
            for (STimeStep& s : *steps) {
                if (s.atMs == NO_TIME)
                    continue;
                const int64_t tol = std::max<int64_t>(s.sourceStepMs, 0) + PASS_SLACK_MS;
                for (const ox::SFaultWindow& w : windows) {
                    const ox::SFault& f = sc.Faults[w.Fault];
                    if (f.Kind != ox::FAULT_CLOCK || !f.AppliesToInput(video, inp))
                        continue;
                    const int64_t shiftMs = f.ShiftSecs * 1000;
                    bool fits = false;
                    for (int64_t t : {s.atMs, s.atMs - shiftMs, s.atMs - s.recordedStepMs,
                                      s.atMs - s.recordedStepMs - shiftMs}) {
                        const int64_t at = t - originMs;
                        fits = fits || (at >= w.StartMs - tol && at <= w.StartMs + tol) ||
                               (w.EndMs >= 0 && at >= w.EndMs - tol && at <= w.EndMs + tol);
                    }
                    if (fits) {
                        s.explained = true;
                        s.why = Why(sc, w);
                        break;
                    }
                }
            }
        c.Recount();
    }
}

std::string ExplanationText(const SExplanation& why)
{
    char buf[96];
    if (why.endMs < 0)
        snprintf(buf, sizeof(buf), "%s from %g s", why.fault.c_str(), static_cast<double>(why.startMs) / 1000.0);
    else
        snprintf(buf, sizeof(buf), "%s %g-%g s", why.fault.c_str(), static_cast<double>(why.startMs) / 1000.0,
                 static_cast<double>(why.endMs) / 1000.0);
    return buf;
}

}  // namespace camreplay
