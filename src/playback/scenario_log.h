// A scenario fault's start or end as a record, and the log line the plug-in posts for
// it ("Scenario flaky.json: device 2 disconnected for 5 s."). The line is made from the
// record and read back into it here, in one place, so that whoever follows faults from
// the log (the tool's views) gets the plug-in's own record and never a guess at its prose.
#ifndef CAMREPLAYER_SCENARIO_LOG_H
#define CAMREPLAYER_SCENARIO_LOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace ox {

struct SFaultLog {
    std::string Scenario;        // the scenario's name as the address gives it
    int Device = 0;
    std::vector<int> Inputs;     // empty: every input of the device
    EFaultKind Kind = FAULT_DROP;
    bool Started = false;
    int64_t ForMs = -1;          // started: how long it lasts, -1 until the end
    double Fraction = 0;         // drop
    bool KeyFrames = true;       // drop: key frames dropped too
    int64_t ShiftSecs = 0;       // clock
};

// The line, without the log's terminating zero.
std::string FaultLogLine(const SFaultLog& record);
// Its inverse: false for any line that FaultLogLine does not make.
bool ParseFaultLogLine(const std::string& line, SFaultLog& record);
// What a view shows while the fault lasts: "disconnected", "drop 30 %", "clock -3600 s",
// "stalled on inputs 0, 1".
std::string FaultLabel(const SFaultLog& record);
// What a fault of a scenario does beyond its name, as its listing shows it:
// "30 % of frames, key frames spared", "shift -3600 s, inputs 0, 1"; empty for a plain one.
std::string FaultDetail(const SFault& fault);

}  // namespace ox

#endif
