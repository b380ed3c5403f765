#include "host_faults.h"

#include <cctype>
#include <cstdlib>
#include <iterator>

namespace camreplay {

namespace {

struct Phrase {
    const char* text;    // how the line's end begins
    const char* kind;
    bool started;
    const char* label;   // empty: the phrase itself up to " for"
};
const Phrase PHRASES[] = {
    {"disconnected", "disconnect", true, "disconnected"},
    {"reconnected", "disconnect", false, ""},
    {"stalled", "stall", true, "stalled"},
    {"resumed after a stall", "stall", false, ""},
    {"dropping key frames", "drop_key_frames", true, "no key frames"},
    {"dropping ", "drop", true, ""},
    {"no longer dropping frames", "drop", false, ""},
    {"key frames back", "drop_key_frames", false, ""},
    {"clock shifted by ", "clock", true, ""},
    {"clock back", "clock", false, ""},
};

}  // namespace

bool ParseFaultLine(const std::string& text, FaultLine& out)
{
    if (text.compare(0, 9, "Scenario ") != 0 || text.empty() || text.back() != '.')
        return false;
    const size_t at = text.find(": device ");
    if (at == std::string::npos)
        return false;
    const char* p = text.c_str() + at + 9;
    char* end = nullptr;
    const long dev = strtol(p, &end, 10);
    if (end == p || dev < 0 || dev > 65535 || *end != ' ')
        return false;
    std::string rest = text.substr(static_cast<size_t>(end + 1 - text.c_str()));
    rest.pop_back();
    std::string inputs;
    if (rest.compare(0, 6, "input ") == 0 || rest.compare(0, 7, "inputs ") == 0) {
        // " inputs 0, 1 stalled": the list ends at the first word that is no number.
        size_t pos = rest.find(' ') + 1;
        while (pos < rest.size() && (isdigit(static_cast<unsigned char>(rest[pos])) || rest[pos] == ',' ||
                                     (rest[pos] == ' ' && pos + 1 < rest.size() &&
                                      isdigit(static_cast<unsigned char>(rest[pos + 1])))))
            ++pos;
        inputs = rest.substr(0, pos);
        rest = pos < rest.size() ? rest.substr(pos + 1) : "";
    }
    for (const Phrase& ph : PHRASES) {
        const std::string phrase = ph.text;
        if (rest.compare(0, phrase.size(), phrase) != 0)
            continue;
        out.scenario = text.substr(9, at - 9);
        out.device = static_cast<int>(dev);
        out.kind = ph.kind;
        out.started = ph.started;
        std::string label = ph.label;
        if (ph.started && label.empty()) {
            label = rest.substr(0, rest.find(" for "));
            if (out.kind == "clock")
                label = "clock " + label.substr(phrase.size());
            else if (out.kind == "drop")
                label = "drop " + label.substr(phrase.size(), label.find(" of frames") - phrase.size());
        }
        out.label = inputs.empty() || label.empty() ? label : label + " on " + inputs;
        return true;
    }
    return false;
}

bool ParseFaultChange(const std::string& text, SFaultChange& out)
{
    out = SFaultChange();
    if (ParseFaultLine(text, out.line)) {
        out.what = SFaultChange::FAULT;
        return true;
    }
    if (text.compare(0, 7, "Closed ") == 0 && text.size() > 8) {
        out.what = SFaultChange::CLOSED;
        out.closed = text.substr(7, text.size() - 8);
        return true;
    }
    return false;
}

void ActiveFaults::Apply(const SFaultChange& change)
{
    if (change.what == SFaultChange::FAULT)
        Apply(change.line);
    else if (change.what == SFaultChange::CLOSED)
        Closed(change.closed);
}

void ActiveFaults::Apply(const FaultLine& line)
{
    std::map<std::string, Active>& kinds = m_byDevice[line.device];
    if (line.started) {
        Active& a = kinds[line.kind];
        ++a.count;
        a.label = line.label;
        a.scenario = line.scenario;
    } else {
        auto found = kinds.find(line.kind);
        if (found != kinds.end() && --found->second.count <= 0)
            kinds.erase(found);
    }
    if (kinds.empty())
        m_byDevice.erase(line.device);
}

void ActiveFaults::Closed(const std::string& scenario)
{
    for (auto dev = m_byDevice.begin(); dev != m_byDevice.end();) {
        for (auto kind = dev->second.begin(); kind != dev->second.end();)
            kind = kind->second.scenario == scenario ? dev->second.erase(kind) : std::next(kind);
        dev = dev->second.empty() ? m_byDevice.erase(dev) : std::next(dev);
    }
}

std::string ActiveFaults::Text(int device) const
{
    auto found = m_byDevice.find(device);
    std::string text;
    if (found == m_byDevice.end())
        return text;
    for (const auto& kv : found->second)
        if (kv.second.count > 0)
            text += (text.empty() ? "" : ", ") + kv.second.label;
    return text;
}

}  // namespace camreplay
