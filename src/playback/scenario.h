// A scenario file: a recording to replay and the faults its simulated devices
// show on a schedule (disconnects, stalls, lost frames, shifted clocks).
//
//   {"recording": "lobby.ps", "seed": 7,
//    "faults": [{"fault": "disconnect", "at": 10, "for": 5, "every": 60, "devices": [2]}]}
#ifndef CAMREPLAYER_SCENARIO_H
#define CAMREPLAYER_SCENARIO_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pspath.h"

namespace ox {

enum EFaultKind { FAULT_DISCONNECT, FAULT_STALL, FAULT_DROP, FAULT_DROP_KEY_FRAMES, FAULT_CLOCK };

// The name a fault has in the file ("drop_key_frames").
const char* FaultName(EFaultKind kind);

// One fault. Times are milliseconds of playing time from a device's first frame.
struct SFault {
    EFaultKind Kind = FAULT_DROP;
    int64_t AtMs = 0;
    int64_t ForMs = -1;          // -1: until the end of the run
    int64_t EveryMs = 0;         // 0: once
    std::vector<int> Devices;    // empty: every device
    std::vector<int> Inputs;     // video input numbers; empty: every input, audio too
    double Fraction = 0;         // drop
    bool KeyFrames = true;       // drop: key frames are dropped too
    int64_t ShiftSecs = 0;       // clock

    bool AppliesToDevice(int dev) const;
    bool AppliesToInput(bool video, int inp) const;
    // Whether t (ms) lies in a window of the fault; next is then the window's
    // end, else the next window's start; -1 when nothing changes after t.
    bool ActiveAt(int64_t t, int64_t& next) const;
};

enum ELoop { LOOP_PAUSE, LOOP_SEAMLESS };
enum EOffsets { OFFSETS_NONE, OFFSETS_SPREAD, OFFSETS_RANDOM, OFFSETS_TABLE };

// How the devices of one recording differ from each other: where each starts in
// it, how fast its clock runs, and whether a pass follows the last without a pause.
struct SFleet {
    ELoop Loop = LOOP_PAUSE;
    EOffsets Offsets = OFFSETS_NONE;
    std::vector<std::pair<int, int64_t>> OffsetTable;  // device, ms; by device
    bool HaveDrift = false;
    double DriftMinPpm = 0;
    double DriftMaxPpm = 0;

    // Whether any of it differs from plain playback.
    bool Used() const { return Loop != LOOP_PAUSE || Offsets != OFFSETS_NONE || HaveDrift; }
};

struct SScenario {
    std::string Recording;       // as resolved against the scenario file's folder
    uint64_t Seed = 0;
    std::vector<SFault> Faults;
    SFleet Fleet;
};

// Told apart from recordings where every path is classified.
using ::IsScenarioFile;

// Checks a scenario text; folder is where relative recording paths count
// from. False with the reason ("faults[2]: unknown fault \"melt\"").
bool ParseScenario(const std::string& text, const std::string& folder, SScenario& out, std::string& reason);

// Reads and checks the scenario file at path.
bool LoadScenario(const std::string& path, SScenario& out, std::string& reason);

}  // namespace ox

#endif
