/*
 * Turns scenario log lines into fault changes and keeps the set of faults now active on each
 * device. ParseFaultChange tries a line as a fault first and as a closing line second;
 * CActiveFaults applies the result to a map from device to kind. It has no lock of its own, so
 * callers on several threads must serialize their calls.
 */
#include "host_faults.h"

#include <iterator>

namespace camreplay {

bool ParseFaultLine(const std::string& text, SFaultLine& out)
{
    ox::SFaultLog record;
    if (!ox::ParseFaultLogLine(text, record))
        return false;
    out.scenario = record.Scenario;
    out.device = record.Device;
    out.kind = ox::FaultName(record.Kind);
    out.started = record.Started;
    out.label = record.Started ? ox::FaultLabel(record) : std::string();
    out.record = record;
    return true;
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
        // Drops the 7 characters of the prefix and the final one: an 18-character "Closed
        // flaky.json." leaves the 10 of flaky.json.
        out.closed = text.substr(7, text.size() - 8);
        return true;
    }
    return false;
}

void CActiveFaults::Apply(const SFaultChange& change)
{
    if (change.what == SFaultChange::FAULT)
        Apply(change.line);
    else if (change.what == SFaultChange::CLOSED)
        Closed(change.closed);
}

// Two starts and one end of a kind leave it active with a count of 1, showing the label of the
// latest start. An end without a start is ignored, and the device entry the lookup created is
// removed again.
void CActiveFaults::Apply(const SFaultLine& line)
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

void CActiveFaults::Closed(const std::string& scenario)
{
    for (auto dev = m_byDevice.begin(); dev != m_byDevice.end();) {
        // Erasing returns the next iterator, so the loops advance by hand. A kind belongs to the
        // scenario that started it last, and goes whatever its count.
        for (auto kind = dev->second.begin(); kind != dev->second.end();)
            kind = kind->second.scenario == scenario ? dev->second.erase(kind) : std::next(kind);
        dev = dev->second.empty() ? m_byDevice.erase(dev) : std::next(dev);
    }
}

std::string CActiveFaults::Text(int device) const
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
