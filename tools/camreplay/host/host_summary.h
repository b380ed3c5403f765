// The end of a `camreplay host` run: one line per input, and whether every
// enabled input that could receive frames did, with the reason when one did not.
#ifndef CAMREPLAY_HOST_SUMMARY_H
#define CAMREPLAY_HOST_SUMMARY_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_fleet.h"
#include "host_stats.h"

namespace camreplay {

// What a recording offers the plug-in, looked at before and after the run.
struct SPlaybackCheck {
    bool playable = false;   // the plug-in can open it and replays at least one of its channels
    std::string reason;      // why not, in words ("no such file", "a packed file ...")
    unsigned video = 0;      // channels with packets that the plug-in posts
    unsigned audio = 0;
    bool scenario = false;   // the path is a scenario file; the rest is about its recording
};
SPlaybackCheck CheckPlayback(const std::string& path);

// Why an enabled input received nothing; empty when it received frames or was not expected to.
struct SInputOutcome {
    bool failed = false;  // an input that should have received frames
    bool note = false;    // nothing to receive (an audio input of a recording without audio)
    std::string reason;
};

class CSummary {
public:
    // seconds: the run's length; the plug-in opens a recording about a second after the start.
    CSummary(const std::vector<SInputView>& inputs, double seconds);
    // False when an enabled input received nothing although it could have; each is named on err.
    bool Print(std::ostream& out, std::ostream& err) const;
    // The same as fields of a JSON object: inputs, total, and whether every input received frames.
    void AddTo(nlohmann::ordered_json& j) const;
    bool Ok() const;

private:
    std::vector<SInputView> m_inputs;  // the rows
    std::vector<SInputOutcome> m_outcomes;
    std::map<int, SFleetPlace> m_fleet;   // by device
    double m_seconds;
};

}  // namespace camreplay

#endif
