// The plug-in's scenario log lines read back with the plug-in's own reader: which
// fault of which device started or ended, so that the host's views can show faults
// as they happen.
#ifndef CAMREPLAY_HOST_FAULTS_H
#define CAMREPLAY_HOST_FAULTS_H

#include <map>
#include <string>

#include "scenario_log.h"

namespace camreplay {

struct SFaultLine {
    std::string scenario;  // the scenario's path as the address names it
    int device = -1;
    std::string kind;      // "disconnect", "stall", "drop", "drop_key_frames", "clock"
    bool started = false;
    std::string label;     // what the views show while it lasts: "disconnected", "clock -3600 s"
    ox::SFaultLog record;  // the plug-in's record of the change
};

// Reads "Scenario flaky.json: device 2 disconnected for 5 s."; false for any other line.
bool ParseFaultLine(const std::string& text, SFaultLine& out);

// A log line that changes which faults are active: a fault's start or end, or the
// close of a playback's source ("Closed flaky.json."), which ends that scenario's faults.
struct SFaultChange {
    enum EWhat { NONE, FAULT, CLOSED } what = NONE;
    SFaultLine line;        // FAULT
    std::string closed;    // CLOSED: the path the line names
};
// False (what NONE) for a line that changes nothing.
bool ParseFaultChange(const std::string& text, SFaultChange& out);

// The faults a device is in, by kind, counted so that overlapping windows of one kind nest.
class CActiveFaults {
public:
    void Apply(const SFaultLine& line);
    // The scenario's run ended ("Closed flaky.json."): its faults with it.
    void Closed(const std::string& scenario);
    void Apply(const SFaultChange& change);
    // "disconnected, clock -3600 s"; empty when the device is in no fault.
    std::string Text(int device) const;

private:
    struct Active {
        int count = 0;
        std::string label;
        std::string scenario;
    };
    std::map<int, std::map<std::string, Active> > m_byDevice;
};

}  // namespace camreplay

#endif
