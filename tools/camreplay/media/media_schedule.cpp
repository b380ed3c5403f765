/*
 * Turns a schedule text into one of four kinds, then answers for an offset in milliseconds whether
 * the flag is on. Parse tries the two words first, then a slash for the periodic form, and takes
 * everything else as comma-separated ranges. IsOn reads the kind and only the numbers that belong
 * to it.
 */
#include "media_schedule.h"

#include <cmath>
#include <cstdlib>

namespace camreplay {

const char* const SCHEDULE_SYNTAX_HELP =
    "SCHEDULE, in seconds from the start of the recording: \"ON/PERIOD\" sets the flag for ON seconds at the "
    "start of every PERIOD (\"5/15\": 0-5 s, 15-20 s, ...); \"FROM-TO,FROM-TO...\" sets it in each range "
    "(\"10-20,40-45.5\"); \"always\"; \"none\"";

namespace {

// A non-negative number of seconds, as milliseconds.
bool ParseSeconds(const std::string& text, int64_t* ms)
{
    // Checked before strtod, which would also take signs, exponents and "inf"; the end test below
    // still has to catch "1.2.3".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(s >= 0) || s > 1e9)
        return false;
    *ms = static_cast<int64_t>(std::llround(s * 1000));
    return true;
}

}  // namespace

CMotionSchedule::CMotionSchedule() : m_kind(NONE), m_onMs(0), m_periodMs(0) {}

bool CMotionSchedule::Parse(const std::string& text)
{
    m_ranges.clear();
    if (text == "none") {
        m_kind = NONE;
        return true;
    }
    if (text == "always") {
        m_kind = ALWAYS;
        return true;
    }
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        int64_t on = 0, period = 0;
        // A positive period keeps IsOn from dividing by zero.
        if (!ParseSeconds(text.substr(0, slash), &on) || !ParseSeconds(text.substr(slash + 1), &period) ||
            period <= 0 || on > period)
            return false;
        m_kind = PERIODIC;
        m_onMs = on;
        m_periodMs = period;
        return true;
    }
    size_t pos = 0;
    // The <= runs one more pass after a trailing comma, so "10-20," fails on its empty last range,
    // as an empty text does.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string range = text.substr(pos, comma - pos);
        const size_t dash = range.find('-');
        int64_t from = 0, to = 0;
        if (dash == std::string::npos || !ParseSeconds(range.substr(0, dash), &from) ||
            !ParseSeconds(range.substr(dash + 1), &to) || to <= from)
            return false;
        m_ranges.push_back(std::make_pair(from, to));
        pos = comma + 1;
    }
    m_kind = RANGES;
    return true;
}

bool CMotionSchedule::IsOn(int64_t offsetMs) const
{
    switch (m_kind) {
    case NONE: return false;
    case ALWAYS: return true;
    case PERIODIC: {
        // With "5/15", 17000 gives phase 2000, which is on; -1000 is shifted to 14000, which is
        // off.
        int64_t phase = offsetMs % m_periodMs;
        if (phase < 0)
            phase += m_periodMs;
        return phase < m_onMs;
    }
    case RANGES:
        for (const auto& r : m_ranges)
            if (offsetMs >= r.first && offsetMs < r.second)
                return true;
        return false;
    }
    return false;
}

}  // namespace camreplay
