/*
 * Reads a scenario file, a JSON text naming a recording and the faults to apply to it, and answers
 * when and where a fault applies. LoadScenario reads the file and hands its text and folder to
 * ParseScenario, which checks size, depth, syntax and duplicate keys before it looks at any value.
 * Each fault then passes through ReadFault and CheckFaultTargets, and the first problem ends the
 * parse with a reason for the log. The SFault methods rely on what that parsing establishes:
 * sorted lists, and repeat periods longer than their windows.
 */
#include "scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario_fleet.h"

namespace ox {

namespace {

using nlohmann::json;

// A scenario is a few lines; anything far larger is not one.
const size_t MAX_FILE_BYTES = 1 << 20;
const size_t MAX_DEPTH = 16;
const size_t MAX_FAULTS = 1024;
const size_t MAX_LIST = 1024;
// In milliseconds this is 1e11, far inside int64_t, which leaves room for the sums in ActiveAt.
const double MAX_SECONDS = 1e8;
const int MAX_DEVICE = 65535;
const int MAX_INPUT = 254;
const double MAX_SHIFT = 2147483647.0;

struct SKindName {
    EFaultKind Kind;
    const char* Name;
};
// Both ReadFault and FaultName search this table, so a new kind needs a row here to be readable
// and to have a name.
const SKindName KINDS[] = {{FAULT_DISCONNECT, "disconnect"},
                           {FAULT_STALL, "stall"},
                           {FAULT_DROP, "drop"},
                           {FAULT_DROP_KEY_FRAMES, "drop_key_frames"},
                           {FAULT_CLOCK, "clock"}};

// The nesting depth of a JSON text, strings skipped; checked before the parse
// so that a hostile text cannot run the parser deep.
bool DepthWithin(const std::string& text, size_t limit)
{
    // Counts brackets without matching their types; a stray or wrong closing bracket is left for
    // the parser to report. With a limit of 16, the 16th open bracket passes and the 17th fails.
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit)
                return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Makes text from the file fit for a one-line message: at most 40 bytes, with unprintable ones
// shown as '?'. The cast is needed because isprint is undefined for negative char values.
std::string Quoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s.substr(0, 40))
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return out + (s.size() > 40 ? "...\"" : "\"");
}

// A time in seconds, to milliseconds.
bool ReadSeconds(const json& v, const char* key, int64_t& ms, std::string& reason)
{
    if (!v.is_number()) {
        reason = std::string("\"") + key + "\" must be a number of seconds";
        return false;
    }
    const double s = v.get<double>();
    if (!std::isfinite(s) || s < 0 || s > MAX_SECONDS) {
        reason = std::string("\"") + key + "\" must be 0 or more seconds (at most 1e8)";
        return false;
    }
    // Rounded to the nearest millisecond: 2.5 gives 2500, and 0.0004 gives 0, which "for" then
    // refuses.
    ms = static_cast<int64_t>(std::llround(s * 1000));
    return true;
}

bool ReadNumbers(const json& v, const char* key, int most, std::vector<int>& out, std::string& reason)
{
    // An empty list is refused because an empty Devices or Inputs means "all of them" in the
    // AppliesTo methods.
    if (!v.is_array() || v.empty() || v.size() > MAX_LIST) {
        reason = std::string("\"") + key + "\" must be a list of numbers";
        return false;
    }
    for (const json& n : v) {
        // An unsigned value too large for int64_t turns negative in the conversion, so the first
        // range test refuses it as well.
        if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > most) {
            reason = std::string("\"") + key + "\" must hold whole numbers from 0 to " + std::to_string(most);
            return false;
        }
        out.push_back(static_cast<int>(n.get<int64_t>()));
    }
    // AppliesToDevice and AppliesToInput use a binary search, which needs this order. [3, 1, 3]
    // becomes [1, 3].
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

// "line 3, column 14: ..." for a text that is not JSON.
std::string SyntaxErrorText(const std::string& text)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return "not valid JSON";
    // ParseScenario's own parse reports failure without details, so the text is parsed again with
    // exceptions on to get the position and message.
    try {
        const json checked = json::parse(text);
        (void)checked;
    } catch (const json::parse_error& e) {
        // e.byte counts from 1 and points just past the character that failed.
        const size_t at = std::min(text.size(), e.byte > 0 ? static_cast<size_t>(e.byte - 1) : 0);
        size_t line = 1, column = 1;
        for (size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        std::string what = e.what();
        const size_t colon = what.rfind(": ");
        // Keeps what follows the last ": " of the library's message, as the position has been
        // worked out above.
        what = colon == std::string::npos ? what : what.substr(colon + 2);
        return "not valid JSON: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
    } catch (const std::exception&) {
    }
    return "not valid JSON";
}

// A key given twice in one object would silently count only once.
bool FindDuplicateKey(const std::string& text, std::string& reason)
{
    // One set of keys per object still open, innermost last. The same key in an outer and an inner
    // object, or in two faults, is therefore no duplicate.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            open.emplace_back();
        else if (event == json::parse_event_t::object_end && !open.empty())
            open.pop_back();
        else if (event == json::parse_event_t::key && !open.empty() && parsed.is_string() &&
                 !open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
            duplicate = parsed.get<std::string>();
        return true;
    };
    // Parses for the callback's sake alone; the result is dropped. ParseScenario calls this after
    // a successful parse, so a syntax error has been reported before.
    const json watched = json::parse(text, watch, false);
    (void)watched;
    if (duplicate.empty())
        return false;
    reason = "the key " + Quoted(duplicate) + " is given twice in one object";
    return true;
}

// Devices are numbered 1 to 255, video inputs 0 to 15, as the plug-in makes them.
bool CheckFaultTargets(const SFault& f, std::string& reason)
{
    // Tighter than the limits given to ReadNumbers, which lets device 0 or input 200 through to be
    // refused here with the offending number in the message.
    const int MOST_DEVICES = 255, MOST_VIDEO_INPUTS = 16;
    for (int d : f.Devices)
        if (d < 1 || d > MOST_DEVICES) {
            reason = "\"devices\" must hold device numbers from 1 to " + std::to_string(MOST_DEVICES) + ", got " +
                     std::to_string(d);
            return false;
        }
    for (int i : f.Inputs)
        if (i >= MOST_VIDEO_INPUTS) {
            reason = "\"inputs\" must hold video input numbers from 0 to " + std::to_string(MOST_VIDEO_INPUTS - 1) +
                     ", got " + std::to_string(i);
            return false;
        }
    return true;
}

bool ReadFault(const json& f, SFault& out, std::string& reason)
{
    if (!f.is_object()) {
        reason = "a fault must be an object";
        return false;
    }
    // The kind is looked up before the loop because it decides which of the other keys are
    // allowed: "shift" is an unknown key for anything but a clock fault.
    const json::const_iterator kind = f.find("fault");
    if (kind == f.end() || !kind->is_string()) {
        reason = "\"fault\" is missing";
        return false;
    }
    const std::string name = kind->get<std::string>();
    const SKindName* found = nullptr;
    for (const SKindName& k : KINDS)
        if (name == k.Name)
            found = &k;
    if (!found) {
        reason = "unknown fault " + Quoted(name);
        return false;
    }
    out.Kind = found->Kind;
    // A drop may leave out "at" and "for"; the other kinds need a start, and all of those but the
    // clock fault need a length too.
    const bool windowed = out.Kind != FAULT_DROP;
    bool haveAt = false, haveFor = false, haveFraction = false, haveShift = false;
    for (json::const_iterator it = f.begin(); it != f.end(); ++it) {
        const std::string& key = it.key();
        const json& v = it.value();
        bool ok = true;
        if (key == "fault")
            continue;
        if (key == "at") {
            ok = ReadSeconds(v, "at", out.AtMs, reason);
            haveAt = true;
        } else if (key == "for") {
            ok = ReadSeconds(v, "for", out.ForMs, reason);
            haveFor = true;
            // Tested only if ReadSeconds succeeded, so that its own reason is not overwritten.
            if (ok && out.ForMs == 0) {
                reason = "\"for\" must be above 0";
                ok = false;
            }
        } else if (key == "every") {
            ok = ReadSeconds(v, "every", out.EveryMs, reason);
        } else if (key == "devices") {
            ok = ReadNumbers(v, "devices", MAX_DEVICE, out.Devices, reason);
        } else if (key == "inputs") {
            ok = ReadNumbers(v, "inputs", MAX_INPUT, out.Inputs, reason);
        } else if (key == "fraction" && out.Kind == FAULT_DROP) {
            haveFraction = true;
            // The type test comes first because get<double> throws on a value that is not a number
            // or boolean, such as a string.
            ok = v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 1;
            if (ok)
                out.Fraction = v.get<double>();
            else
                reason = "\"fraction\" must be a number from 0 to 1";
        } else if (key == "key_frames" && out.Kind == FAULT_DROP) {
            ok = v.is_boolean();
            if (ok)
                out.KeyFrames = v.get<bool>();
            else
                reason = "\"key_frames\" must be true or false";
        } else if (key == "shift" && out.Kind == FAULT_CLOCK) {
            haveShift = true;
            // Compared as a double, so that a huge value is refused before it is converted to
            // int64_t.
            ok = v.is_number_integer() && std::fabs(v.get<double>()) <= MAX_SHIFT;
            if (ok)
                out.ShiftSecs = v.get<int64_t>();
            else
                reason = "\"shift\" must be a whole number of seconds";
        } else {
            reason = "unknown key " + Quoted(key) + " for " + name;
            ok = false;
        }
        if (!ok)
            return false;
    }
    if (windowed && !haveAt) {
        reason = "\"at\" is missing";
        return false;
    }
    if (windowed && out.Kind != FAULT_CLOCK && !haveFor) {
        reason = "\"for\" is missing";
        return false;
    }
    if (out.Kind == FAULT_DROP && !haveFraction) {
        reason = "\"fraction\" is missing";
        return false;
    }
    if (out.Kind == FAULT_CLOCK && !haveShift) {
        reason = "\"shift\" is missing";
        return false;
    }
    // A repeating fault needs a known length, and a gap before the next start: "for" 5 with
    // "every" 5 would have no end, while "every" 6 leaves one second free. An "every" of 0 counts
    // as no repetition.
    if (out.EveryMs != 0 && (out.ForMs < 0 || out.EveryMs <= out.ForMs)) {
        reason = "\"every\" needs a \"for\" shorter than it";
        return false;
    }
    return true;
}

}  // namespace

const char* FaultName(EFaultKind kind)
{
    for (const SKindName& k : KINDS)
        if (k.Kind == kind)
            return k.Name;
    return "?";
}

// An empty list means every device.
bool SFault::AppliesToDevice(int dev) const
{
    return Devices.empty() || std::binary_search(Devices.begin(), Devices.end(), dev);
}

bool SFault::AppliesToInput(bool video, int inp) const
{
    if (Inputs.empty())
        return true;
    // Listed numbers refer to video inputs, so a fault that names inputs leaves audio alone; one
    // that names none covers both.
    return video && std::binary_search(Inputs.begin(), Inputs.end(), inp);
}

// Tells whether the fault is active at t, in milliseconds on the same scale as AtMs, and sets next
// to the time the answer changes, or -1 if it stays as it is. Windows include their start and
// exclude their end. A negative ForMs means no end.
bool SFault::ActiveAt(int64_t t, int64_t& next) const
{
    if (t < AtMs) {
        next = AtMs;
        return false;
    }
    if (EveryMs == 0) {
        if (ForMs < 0 || t < AtMs + ForMs) {
            next = ForMs < 0 ? -1 : AtMs + ForMs;
            return true;
        }
        next = -1;
        return false;
    }
    // Integer division finds the start of the current period. With AtMs 10000, ForMs 5000 and
    // EveryMs 60000, t = 72000 gives start 70000: active, next 75000. At t = 80000 the start is
    // the same, but the window is over and next is 130000.
    const int64_t start = AtMs + (t - AtMs) / EveryMs * EveryMs;
    if (t < start + ForMs) {
        next = start + ForMs;
        return true;
    }
    next = start + EveryMs;
    return false;
}

bool ParseScenario(const std::string& text, const std::string& folder, SScenario& out, std::string& reason)
{
    // Cleared first, so nothing from an earlier scenario survives. After a failure out may be
    // partly filled and should not be used.
    out = SScenario();
    if (text.size() > MAX_FILE_BYTES) {
        reason = "larger than 1 MiB";
        return false;
    }
    if (!DepthWithin(text, MAX_DEPTH)) {
        reason = "nested too deeply";
        return false;
    }
    // Called with exceptions off: a bad text yields a discarded value instead of a throw.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        reason = SyntaxErrorText(text);
        return false;
    }
    if (FindDuplicateKey(text, reason))
        return false;
    if (!doc.is_object()) {
        reason = "not a JSON object";
        return false;
    }
    bool haveFaults = false;
    for (json::const_iterator it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        const json& v = it.value();
        if (key == "recording") {
            if (!v.is_string() || v.get<std::string>().empty()) {
                reason = "\"recording\" must be a path";
                return false;
            }
            out.Recording = v.get<std::string>();
        } else if (key == "seed") {
            // The parser stores whole numbers of 0 or more as unsigned, so 5 passes while -5 and
            // 5.0 are refused.
            if (!v.is_number_unsigned()) {
                reason = "\"seed\" must be a whole number of 0 or more";
                return false;
            }
            out.Seed = v.get<uint64_t>();
        } else if (key == "faults") {
            haveFaults = true;
            if (!v.is_array() || v.size() > MAX_FAULTS) {
                reason = "\"faults\" must be a list of at most 1024 faults";
                return false;
            }
            for (size_t i = 0; i < v.size(); ++i) {
                SFault f;
                if (!ReadFault(v[i], f, reason) || !CheckFaultTargets(f, reason)) {
                    // The index counts from 0, so a bad second fault is reported as "faults[1]:
                    // ...".
                    reason = "faults[" + std::to_string(i) + "]: " + reason;
                    return false;
                }
                out.Faults.push_back(f);
            }
        } else if (IsFleetKey(key)) {
            if (!ReadFleetKey(key, v, out.Fleet, reason))
                return false;
        } else {
            reason = "unknown key " + Quoted(key);
            return false;
        }
    }
    if (out.Recording.empty()) {
        reason = "\"recording\" is missing";
        return false;
    }
    // The key must be there, but its list may be empty: a scenario without faults is valid.
    if (!haveFaults) {
        reason = "\"faults\" is missing";
        return false;
    }
    // A relative recording is taken from the scenario's folder, not the working directory:
    // "cam.ps" in folder "/rec" becomes "/rec/cam.ps".
    if (out.Recording[0] != '/' && !folder.empty())
        out.Recording = folder + (folder[folder.size() - 1] == '/' ? "" : "/") + out.Recording;
    return true;
}

bool LoadScenario(const std::string& path, SScenario& out, std::string& reason)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe with no writer; the S_ISREG test
    // below then refuses anything that is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = "cannot open the scenario";
        return false;
    }
    std::string text;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Stops at the first block past the limit, so memory stays bounded even if the file grows;
        // ParseScenario then refuses the text by its size.
        if (text.size() > MAX_FILE_BYTES)
            break;
    }
    close(fd);
    if (!ok) {
        reason = "cannot read the scenario";
        return false;
    }
    const size_t slash = path.rfind('/');
    // "/a/b.json" gives "/a" and "/b.json" gives "/". A path without a slash gives an empty
    // folder, which leaves the recording's path as written.
    const std::string folder = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
    return ParseScenario(text, folder, out, reason);
}

}  // namespace ox
