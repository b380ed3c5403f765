/*
 * Writes a fault's start or end as a log line and reads such a line back into a record.
 * FaultLogLine and ParseFaultLogLine share the same phrases, so a change of wording reaches both,
 * but a change in the order of the parts must be made in each. The parser works inward from the
 * fixed ends of the line, taking off device, inputs and duration until only the fault's own phrase
 * is left. FaultLabel and FaultDetail build shorter texts for display with the same number and
 * input helpers.
 */
#include "scenario_log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ox {

namespace {

const char* const LINE_START = "Scenario ";
const char* const DEVICE_AT = ": device ";
// What each kind's start and end say after the device and its inputs.
const char* const STARTS[] = {"disconnected", "stalled", "dropping ", "dropping key frames", "clock shifted by "};
// STARTS and ENDS are indexed by EFaultKind: a new kind needs an entry in both, at its
// enumerator's place, and a higher KINDS.
const char* const ENDS[] = {"reconnected", "resumed after a stall", "no longer dropping frames", "key frames back",
                            "clock back"};
const char* const DROP_TAIL = " % of frames";
const char* const SPARED = " but key frames";
const int KINDS = 5;

std::string InputsText(const std::vector<int>& inputs)
{
    if (inputs.empty())
        return "";
    std::string text = inputs.size() == 1 ? "input " : "inputs ";
    for (size_t i = 0; i < inputs.size(); ++i)
        text += (i ? ", " : "") + std::to_string(inputs[i]);
    return text;
}

// %g keeps six significant digits and drops trailing zeros: 30.0 becomes "30" and 1234.567 becomes
// "1234.57".
std::string Number(double v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool EndsWith(const std::string& s, const std::string& suffix)
{
    // The size test comes first because the unsigned subtraction would wrap for a shorter string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A whole number within [lo, hi] spelled as FaultLogLine spells it, nothing else.
bool ReadInt(const std::string& text, long long lo, long long hi, bool sign, long long& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    size_t i = 0;
    if (sign && (text[0] == '+' || text[0] == '-'))
        i = 1;
    // A sign alone has no digits and is refused.
    if (i == text.size())
        return false;
    for (size_t j = i; j < text.size(); ++j)
        if (!isdigit(static_cast<unsigned char>(text[j])))
            return false;
    // strtoll stops at the limits of long long on overflow, so a number too long still fails the
    // callers' narrower ranges.
    out = strtoll(text.c_str(), nullptr, 10);
    return out >= lo && out <= hi;
}

bool ReadNumber(const std::string& text, double& out)
{
    // strtod would skip leading spaces, so they are refused here. 31 characters is the most that
    // Number's buffer can hold.
    if (text.empty() || text.size() > 31 || isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    out = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// "input 0" or "inputs 0, 1, 7" at the start of rest; what follows in rest.
bool ReadInputs(std::string& rest, std::vector<int>& inputs)
{
    // No prefix is no error: the fault covers every input, and both rest and inputs stay as they
    // are.
    const bool one = StartsWith(rest, "input "), many = StartsWith(rest, "inputs ");
    if (!one && !many)
        return true;
    size_t pos = rest.find(' ') + 1;
    for (;;) {
        size_t end = pos;
        while (end < rest.size() && isdigit(static_cast<unsigned char>(rest[end])))
            ++end;
        long long n = 0;
        if (!ReadInt(rest.substr(pos, end - pos), 0, 65535, false, n))
            return false;
        inputs.push_back(static_cast<int>(n));
        // A comma and a space announce another number; otherwise one space must end the list.
        // "inputs 0, 1 stalled" leaves "stalled" in rest.
        if (rest.compare(end, 2, ", ") != 0) {
            if (end >= rest.size() || rest[end] != ' ')
                return false;
            rest = rest.substr(end + 1);
            return one ? inputs.size() == 1 : true;
        }
        pos = end + 2;
    }
}

}  // namespace

// Device 4, inputs 0 and 1, a drop of 0.3 that spares key frames, for 2500 ms, in a.json gives
// "Scenario a.json: device 4 inputs 0, 1 dropping 30 % of frames but key frames for 2.5 s." An end
// names only its kind, without fraction, shift or duration.
std::string FaultLogLine(const SFaultLog& r)
{
    std::string what;
    const int k = static_cast<int>(r.Kind);
    if (!r.Started) {
        what = ENDS[k];
    } else {
        what = STARTS[k];
        if (r.Kind == FAULT_DROP)
            what += Number(r.Fraction * 100) + DROP_TAIL + (r.KeyFrames ? "" : SPARED);
        else if (r.Kind == FAULT_CLOCK)
            what += (r.ShiftSecs >= 0 ? "+" : "") + std::to_string(r.ShiftSecs) + " s";
        if (r.ForMs >= 0)
            what += " for " + Number(static_cast<double>(r.ForMs) / 1000.0) + " s";
    }
    const std::string inputs = InputsText(r.Inputs);
    return LINE_START + r.Scenario + DEVICE_AT + std::to_string(r.Device) + (inputs.empty() ? "" : " " + inputs) +
           " " + what + ".";
}

// Fills a local record and copies it to out only on success, so a refused line leaves out
// untouched.
bool ParseFaultLogLine(const std::string& line, SFaultLog& out)
{
    SFaultLog r;
    if (!StartsWith(line, LINE_START) || !EndsWith(line, "."))
        return false;
    const size_t at = line.find(DEVICE_AT);
    if (at == std::string::npos)
        return false;
    const size_t start = strlen(LINE_START), after = at + strlen(DEVICE_AT);
    r.Scenario = line.substr(start, at - start);
    // Drops the final full stop. The length cannot go below zero: DEVICE_AT ends in a space and
    // the line in a full stop, so at least that one character follows.
    std::string rest = line.substr(after, line.size() - after - 1);
    const size_t space = rest.find(' ');
    long long device = 0;
    if (space == std::string::npos || !ReadInt(rest.substr(0, space), 0, 65535, false, device))
        return false;
    r.Device = static_cast<int>(device);
    rest = rest.substr(space + 1);
    if (!ReadInputs(rest, r.Inputs))
        return false;
    // Ends are matched whole and first, since they carry no values to take apart. Fraction, shift
    // and duration keep their defaults in the record.
    for (int k = 0; k < KINDS; ++k) {
        if (rest == ENDS[k]) {
            r.Kind = static_cast<EFaultKind>(k);
            r.Started = false;
            out = r;
            return true;
        }
    }
    r.Started = true;
    // " for 2.5 s" ends a start that has a length.
    const size_t forAt = rest.rfind(" for ");
    if (forAt != std::string::npos && EndsWith(rest, " s")) {
        double secs = 0;
        // The 7 is " for " plus " s": in "stalled for 2.5 s" forAt is 7 and the size 17, which
        // leaves the 3 characters "2.5". Text that is no valid length stays in rest, to be judged
        // with the phrase.
        if (ReadNumber(rest.substr(forAt + 5, rest.size() - forAt - 7), secs) && secs >= 0 && secs < 1e12) {
            // Adding 0.5 rounds to the nearest millisecond, as the product may fall just below a
            // whole number.
            r.ForMs = static_cast<int64_t>(secs * 1000.0 + 0.5);
            rest = rest.substr(0, forAt);
        }
    }
    if (rest == STARTS[FAULT_DISCONNECT] || rest == STARTS[FAULT_STALL] || rest == STARTS[FAULT_DROP_KEY_FRAMES]) {
        r.Kind = rest == STARTS[FAULT_DISCONNECT] ? FAULT_DISCONNECT
                 : rest == STARTS[FAULT_STALL]    ? FAULT_STALL
                                                  : FAULT_DROP_KEY_FRAMES;
        out = r;
        return true;
    }
    if (StartsWith(rest, STARTS[FAULT_DROP])) {
        std::string body = rest.substr(strlen(STARTS[FAULT_DROP]));
        // The spared note stands last, so it has to come off before DROP_TAIL can be found at the
        // end.
        r.KeyFrames = !EndsWith(body, SPARED);
        if (!r.KeyFrames)
            body.resize(body.size() - strlen(SPARED));
        double percent = 0;
        if (!EndsWith(body, DROP_TAIL) || !ReadNumber(body.substr(0, body.size() - strlen(DROP_TAIL)), percent) || percent < 0 ||
            percent > 100)
            return false;
        r.Kind = FAULT_DROP;
        r.Fraction = percent / 100.0;
        out = r;
        return true;
    }
    if (StartsWith(rest, STARTS[FAULT_CLOCK]) && EndsWith(rest, " s")) {
        long long shift = 0;
        // Cuts out what lies between the phrase and " s": "clock shifted by -3600 s" gives
        // "-3600". The shift must fit in 32 signed bits.
        if (!ReadInt(rest.substr(strlen(STARTS[FAULT_CLOCK]), rest.size() - strlen(STARTS[FAULT_CLOCK]) - 2), -2147483648LL, 2147483647LL, true, shift))
            return false;
        r.Kind = FAULT_CLOCK;
        r.ShiftSecs = shift;
        out = r;
        return true;
    }
    return false;
}

std::string FaultLabel(const SFaultLog& r)
{
    std::string label;
    switch (r.Kind) {
    case FAULT_DISCONNECT: label = "disconnected"; break;
    case FAULT_STALL: label = "stalled"; break;
    case FAULT_DROP: label = "drop " + Number(r.Fraction * 100) + " %"; break;
    case FAULT_DROP_KEY_FRAMES: label = "no key frames"; break;
    case FAULT_CLOCK:
        label = std::string("clock ") + (r.ShiftSecs >= 0 ? "+" : "") + std::to_string(r.ShiftSecs) + " s";
        break;
    }
    // Inputs are added only when the fault is limited to some, as in "drop 30 % on input 1".
    return r.Inputs.empty() ? label : label + " on " + InputsText(r.Inputs);
}

// Disconnects, stalls and dropped key frames have no values of their own, so for them only the
// inputs can appear.
std::string FaultDetail(const SFault& f)
{
    std::string text;
    if (f.Kind == FAULT_DROP)
        text = Number(f.Fraction * 100) + " % of frames" + (f.KeyFrames ? "" : ", key frames spared");
    else if (f.Kind == FAULT_CLOCK)
        text = std::string("shift ") + (f.ShiftSecs >= 0 ? "+" : "") + std::to_string(f.ShiftSecs) + " s";
    const std::string inputs = InputsText(f.Inputs);
    if (!inputs.empty())
        text += (text.empty() ? "" : ", ") + inputs;
    return text;
}

}  // namespace ox
