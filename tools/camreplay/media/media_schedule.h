// Motion schedules: when the motion flag of a made or imported video packet is
// set, by its time from the start of the recording.
#ifndef CAMREPLAY_MEDIA_SCHEDULE_H
#define CAMREPLAY_MEDIA_SCHEDULE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace camreplay {

// The SCHEDULE syntax, for --help.
extern const char* const SCHEDULE_SYNTAX_HELP;

class CMotionSchedule {
public:
    CMotionSchedule();  // "none"
    // "none", "always", "ON/PERIOD" or "FROM-TO[,FROM-TO...]", in seconds (decimals allowed).
    bool Parse(const std::string& text);
    // Whether motion is on at offsetMs milliseconds after the start.
    bool IsOn(int64_t offsetMs) const;

private:
    enum Kind { NONE, ALWAYS, PERIODIC, RANGES };
    Kind m_kind;
    int64_t m_onMs;
    int64_t m_periodMs;
    std::vector<std::pair<int64_t, int64_t> > m_ranges;  // [from, to) in ms
};

}  // namespace camreplay

#endif
