// `camreplay compare SOURCE RECORDED...`: every channel of each recorded recording
// against the source channel it replays, and the result for people or scripts.
//
//   SCompareResult result;
//   if (!CompareFiles("lobby.ps", {"rec/dev-001.ps"}, result, &failure)) ...
//   PrintCompareText(result, std::cout);     // or CompareJson(result).dump()
#ifndef CAMREPLAY_COMPARE_H
#define CAMREPLAY_COMPARE_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compare_channel.h"
#include "scenario.h"

namespace camreplay {

struct SCompareInput {
    std::string path;
    bool packed = false;
    PSIndexMode indexMode = PSINDEX_NONE;
    unsigned long packets = 0;
    SEvidence evidence;
};

struct SCompareRow {
    size_t recording = 0;  // in SCompareResult::recorded
    SChannelComparison channel;
    // CONTENT_BYTES when frames matched byte for byte; else the normalised content, or the
    // decoded pictures (CONTENT_PICTURE), they matched by.
    EContentKind matching = CONTENT_BYTES;
    // Matched by pictures: the recorded frames, and the source channel's, that gave no picture.
    uint64_t undecoded = 0, sourceUndecoded = 0;
};

// How compare may match frames whose bytes differ.
enum ECompareMatching {
    // Bytes; where frames stay corrupted, normalised content (H.264, H.265, JPEG), then
    // the decoded pictures of a video channel: whichever leaves the fewest corrupted.
    MATCH_AUTO,
    MATCH_BYTES,    // bytes only
    MATCH_CONTENT,  // bytes, then normalised content; nothing decoded
    MATCH_PICTURE   // every video channel with a decoder by its pictures; others as MATCH_CONTENT
};
// "auto", "bytes", "content", "picture": false for another word.
bool CompareMatchingFromWord(const std::string& word, ECompareMatching& matching);

struct SCompareResult {
    SCompareInput source;
    std::vector<SCompareInput> recorded;
    std::vector<SCompareRow> rows;
    bool Ok() const;
};

struct SCompareFailure {
    std::string message;   // "cannot open x.ps: no such file (code -2)"
    long code = 0;         // the CPSFile code, 0 when there is none
};

// A scenario the recordings were played through: the gaps its faults explain do not
// count. A recording's device comes from its name (dev-NNN.ps), else device.
// Its fleet settings plan each device over the fleet: the devices listed, else those of
// the recordings compared ("spread" spreads over them).
struct SCompareScenario {
    ox::SScenario scenario;
    int device = -1;
    std::vector<int> fleet;
};

// How one device of a fleet played the source: its passes start at offsetMs (the key
// frame at or before it) and run on through the recording's end for passMs in all.
struct SComparePlan {
    SPlayedAs played;
    int64_t offsetMs = 0;
    int64_t passMs = 0;
};

// The plug-in's plan of each device of the fleet for the source; false with the reason.
bool ComparePlans(const std::string& source, const ox::SScenario& scenario, const std::vector<int>& fleet,
                  std::map<int, SComparePlan>& plans, std::string& reason);

// The source as a device that starts at plan.offsetMs plays one pass of it: each channel
// from the start place on, then its frames before that a pass length later. start gets
// the number of frames each channel skips (by channel number).
SCompareRecording PassFromOffset(const SCompareRecording& source, const SComparePlan& plan,
                                 std::map<unsigned, size_t>& start);
// Source frame numbers of rows compared with PassFromOffset's recording, back to the source's.
void SourceFramesBack(const SCompareRecording& source, const std::map<unsigned, size_t>& start,
                      std::vector<SCompareRow>& rows);

// Reads the source and each recorded recording (a recording or a packed export) and
// compares them channel by channel. False when one cannot be read or is no recording.
// With showProgress, a progress line on a terminal while the files are read.
bool CompareFiles(const std::string& source, const std::vector<std::string>& recorded, SCompareResult& result,
                  SCompareFailure* failure, bool showProgress = false, const SCompareScenario* scenario = nullptr,
                  ECompareMatching matching = MATCH_AUTO);

// The device a recording of `host --record` holds (dev-002.ps: 2), -1 when its name does not say.
int RecordedDevice(const std::string& path);
// Marks the issues and time steps of the recording's rows that the scenario's faults
// explain, as device dev whose first frame is the first the recording received, and recounts.
void ExplainByScenario(const ox::SScenario& scenario, int dev, const SCompareRecording& source,
                       const SCompareRecording& recorded, std::vector<SCompareRow>& rows);
// Where the scenario's clock faults may have moved the stamps of a recorded channel.
std::vector<SClockShift> ScenarioClockShifts(const ox::SScenario& scenario, int dev, const SCompareRecording& recorded,
                                             unsigned channel);
// "disconnect 10-15 s"
std::string ExplanationText(const SExplanation& why);

// A table of the channels, then what went wrong where.
void PrintCompareText(const SCompareResult& result, std::ostream& out);
// "ok", and per channel the counts and the details (the command adds its envelope).
nlohmann::json CompareJson(const SCompareResult& result);

}  // namespace camreplay

#endif
