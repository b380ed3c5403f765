// How one recorded channel replays a source channel: which source frames arrived,
// which were missed, repeated, out of order or altered; how its time stamps step;
// where its motion spans start; and the passes through the source it holds.
//
// Frames are matched by payload and time together: a recorded frame is the source
// frame with its payload that the current pass puts at its time (within half the way
// to the next frame with that payload, and SAME_PASS_MS), so a repeated payload counts
// as the frame due at that moment and a missing run of identical payloads is missing.
// The plug-in stamps a pass with the source's times moved by whole seconds; a frame
// due at no time of the current pass begins the next when its frame was passed already.
#ifndef CAMREPLAY_COMPARE_CHANNEL_H
#define CAMREPLAY_COMPARE_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compare_frames.h"

namespace camreplay {

const int64_t SAME_PASS_MS = 500;
// Posted times count milliseconds: a step may differ from the source's by this much.
const int64_t STEP_GRANULARITY_MS = 1;

// The scenario fault window that explains an issue or a time step.
struct SExplanation {
    std::string fault;           // "disconnect"; empty: none
    size_t index = 0;            // in the scenario's faults
    int64_t startMs = 0, endMs = -1;  // playing time of the window; -1: to the end of the run
};

enum EIssueKind { ISSUE_MISSING, ISSUE_DUPLICATED, ISSUE_REORDERED, ISSUE_CORRUPTED };

// A run of frames with one fault. Source frames are numbered in the source channel's
// playback order from 0, recorded frames in the recorded channel's stored order.
struct SIssue {
    EIssueKind kind = ISSUE_MISSING;
    unsigned pass = 0;           // 1 for the first pass seen; 0 before any (corrupted only)
    int64_t sourceFrame = -1;    // the first of the run; -1 for corrupted frames
    uint64_t count = 1;
    int64_t timeMs = NO_TIME;    // missing: where the first should have been; else the first's time
    int64_t recordedFrame = -1;  // -1 for missing frames
    bool explained = false;      // expected, e.g. by a scenario that drops frames; not a fault
    SExplanation why;
};

struct STimeStep {
    int64_t atMs = 0;            // the later frame's time
    int64_t recordedStepMs = 0;
    int64_t sourceStepMs = 0;    // 0 for a step backwards
    uint64_t recordedFrame = 0;
    bool explained = false;
    SExplanation why;
};

// Where one pass ended and the next began.
struct SSeam {
    unsigned pass = 0;           // the pass that begins
    int64_t atMs = 0;
    int64_t lengthMs = 0;        // from the last frame of the pass before
};

struct SMotionSpan {
    unsigned pass = 0;
    uint64_t sourceFrame = 0;    // the span's first source frame within the pass
    int64_t expectedMs = 0;      // where the pass puts it
    int64_t recordedMs = NO_TIME;  // where the recorded flags begin it; NO_TIME when missed
    int64_t delayMs = 0;
};

struct SPass {
    unsigned number = 0;
    uint64_t firstSourceFrame = 0, lastSourceFrame = 0;
    int64_t firstMs = 0, lastMs = 0;
    uint64_t frames = 0;
};

struct SChannelComparison {
    unsigned channel = 0;
    int sourceChannel = -1;      // -1: no source channel carries its payloads
    uint64_t frames = 0, delivered = 0, missing = 0, duplicated = 0, reordered = 0, corrupted = 0;
    uint64_t cutOff = 0;         // the unwritten end of a recording whose writer died
    std::vector<SIssue> issues;  // by time
    uint64_t steps = 0, stepsOff = 0, backwards = 0;
    std::vector<STimeStep> offSteps, backSteps;
    std::vector<SSeam> seams;
    bool motionCompared = false; // video channels
    uint64_t flagsDiffer = 0, sourceSpans = 0, recordedSpans = 0, missedSpans = 0, extraSpans = 0;
    std::vector<SMotionSpan> spans;
    std::vector<SPass> passes;
    uint64_t explained = 0;      // frames of the issues marked explained
    bool Ok() const { return sourceChannel >= 0 && missing + duplicated + reordered + corrupted == 0; }
    // The four counts again from the issues, and the steps off and back, those marked
    // explained apart.
    void Recount();
};

// Source frames by payload hash.
class CSourceIndex {
public:
    explicit CSourceIndex(const SCompareRecording& source);
    // The source channel that carries most of the recorded channel's payloads (the
    // same channel number among equals); -1 when none does.
    int MatchChannel(const SCompareChannel& recorded) const;
    struct SEntry {
        uint64_t hash;
        uint32_t channel;
        uint32_t position;  // in the channel's playback order
    };
    // The frames of the channel with this hash, by position: [first, second).
    std::pair<const SEntry*, const SEntry*> Find(uint64_t hash, unsigned channel) const;

private:
    std::vector<SEntry> m_entries;  // by hash, channel, position
};

// Where a scenario's clock fault may have moved the stamps: frames a pass puts in
// [fromMs, toMs] (recorded time) may carry shiftMs more.
struct SClockShift {
    int64_t fromMs = 0, toMs = 0, shiftMs = 0;
};

// Compares a recorded channel with the source channel it replays. cutOffNum is the
// packet number of the last packet of a recording whose writer died (-1 for none):
// when it matches nothing it counts as cut off, not as corrupted.
SChannelComparison CompareChannel(const CSourceIndex& index, const SCompareChannel& source,
                                  const SCompareChannel& recorded, int64_t cutOffNum,
                                  const std::vector<SClockShift>& shifts = std::vector<SClockShift>());

}  // namespace camreplay

#endif
