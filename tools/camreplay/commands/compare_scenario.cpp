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

int64_t LongestStepMs(const SCompareChannel& c)
{
    int64_t longest = 0;
    for (size_t i = 1; i < c.frames.size(); ++i)
        if (c.frames[i].timeMs != NO_TIME && c.frames[i - 1].timeMs != NO_TIME)
            longest = std::max(longest, c.frames[i].timeMs - c.frames[i - 1].timeMs);
    return longest;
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

void ExplainByScenario(const ox::SScenario& sc, int dev, const SCompareRecording& source,
                       const SCompareRecording& recorded, std::vector<SCompareRow>& rows)
{
    int64_t originMs = NO_TIME, lastMs = NO_TIME;
    for (const SCompareChannel& c : recorded.channels)
        for (const SCompareFrame& f : c.frames)
            if (f.timeMs != NO_TIME) {
                originMs = originMs == NO_TIME ? f.timeMs : std::min(originMs, f.timeMs);
                lastMs = lastMs == NO_TIME ? f.timeMs : std::max(lastMs, f.timeMs);
            }
    if (originMs == NO_TIME)
        return;
    const int64_t keyGapMs = LongestKeyGapMs(source);
    bool truncated = false;
    const std::vector<ox::SFaultWindow> windows =
        ox::DeviceTimeline(sc, dev, false, lastMs - originMs + PASS_SLACK_MS, MAX_WINDOWS, truncated);
    for (SCompareRow& row : rows) {
        SChannelComparison& c = row.channel;
        const SCompareChannel* src = c.sourceChannel >= 0 ? source.Channel(static_cast<unsigned>(c.sourceChannel))
                                                         : nullptr;
        if (!src)
            continue;
        const bool video = IsVideoChannel(c.channel);
        const int inp = static_cast<int>(video ? c.channel : c.channel - 16);
        const int64_t tol = LongestStepMs(*src) + PASS_SLACK_MS;
        for (SIssue& i : c.issues) {
            const size_t first = static_cast<size_t>(i.sourceFrame), last = first + i.count - 1;
            if (i.explained || i.kind != ISSUE_MISSING || i.timeMs == NO_TIME || i.sourceFrame < 0 ||
                last >= src->frames.size())
                continue;
            const int64_t fromMs = i.timeMs - originMs;
            const int64_t toMs = fromMs + (src->frames[last].timeMs - src->frames[first].timeMs);
            bool anyKey = false, allKeys = video;
            for (size_t p = first; p <= last; ++p) {
                anyKey = anyKey || IsKey(src->frames[p]);
                allKeys = allKeys && IsKey(src->frames[p]);
            }
            for (const ox::SFaultWindow& w : windows) {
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
