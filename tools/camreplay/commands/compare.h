// `camreplay compare SOURCE RECORDED...`: every channel of each recorded recording
// against the source channel it replays, and the result for people or scripts.
//
//   SCompareResult result;
//   if (!CompareFiles("lobby.ps", {"rec/dev-001.ps"}, result, &failure)) ...
//   PrintCompareText(result, std::cout);     // or CompareJson(result).dump()
#ifndef CAMREPLAY_COMPARE_H
#define CAMREPLAY_COMPARE_H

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
};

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
struct SCompareScenario {
    ox::SScenario scenario;
    int device = -1;
};

// Reads the source and each recorded recording (a recording or a packed export) and
// compares them channel by channel. False when one cannot be read or is no recording.
// With showProgress, a progress line on a terminal while the files are read.
bool CompareFiles(const std::string& source, const std::vector<std::string>& recorded, SCompareResult& result,
                  SCompareFailure* failure, bool showProgress = false, const SCompareScenario* scenario = nullptr);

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
