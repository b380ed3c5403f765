#include "host_summary.h"

#include <cstdio>
#include <map>
#include <string>

#include "command.h"
#include "host_documents.h"
#include "host_view.h"
#include "psfile.h"
#include "scenario.h"

namespace camreplay {

namespace {

// What a recording offers: whether it opens, and its channels with packets by kind.
struct RecordingChannels {
    long code = 0;
    std::string scenarioError;   // a scenario file that the plug-in refuses
    bool scenario = false;
    unsigned video = 0;
    unsigned audio = 0;
};

RecordingChannels Inspect(const std::string& path)
{
    RecordingChannels r;
    std::string recording = path;
    if (ox::IsScenarioFile(path)) {
        ox::SScenario sc;
        r.scenario = true;
        if (!ox::LoadScenario(path, sc, r.scenarioError)) {
            r.code = PSFILE_EINVAL;
            return r;
        }
        recording = sc.Recording;
    }
    CPSFile file;
    r.code = file.Open(recording.c_str());
    if (r.code != PSFILE_OK)
        return r;
    for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c) {
        if (file.Count(c) == 0)
            continue;
        if (c < 16)
            ++r.video;
        else
            ++r.audio;
    }
    file.Close();
    return r;
}

std::string Ms(int64_t us)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(us) / 1000.0);
    return buf;
}

}  // namespace

bool PrintSummary(const std::vector<InputView>& inputs, double seconds, std::ostream& out, std::ostream& err)
{
    char line[512];
    snprintf(line, sizeof(line), "summary after %.1f s:\n%4s  %-5s  %8s  %12s  %6s  %6s  %8s  %8s  %8s  %s\n",
             seconds, "dev", "input", "frames", "bytes", "alarms", "passes", "p50 ms", "p99 ms", "max ms", "name");
    out << line;
    uint64_t frames = 0, bytes = 0;
    std::map<std::string, RecordingChannels> recordings;
    std::vector<std::string> failures, notes;
    size_t rows = 0;
    for (const InputView& v : inputs) {
        if (!v.reported && v.frames == 0 && v.alarms == 0)
            continue;
        ++rows;
        frames += v.frames;
        bytes += v.bytes;
        snprintf(line, sizeof(line), "%4d  %-5s  %8llu  %12llu  %6llu  %6u  %8s  %8s  %8s  %s\n", v.device,
                 ((v.audio ? "a" : "v") + std::to_string(v.input)).c_str(),
                 static_cast<unsigned long long>(v.frames), static_cast<unsigned long long>(v.bytes),
                 static_cast<unsigned long long>(v.alarms), v.passes, Ms(v.lateP50Us).c_str(),
                 Ms(v.lateP99Us).c_str(), Ms(v.lateMaxUs).c_str(), LiveView::Printable(v.name).c_str());
        out << line;
        if (!v.reported || !v.enabled || v.frames > 0)
            continue;
        std::string path = AddressRecordingPath(v.address);
        auto it = recordings.find(path);
        if (it == recordings.end())
            it = recordings.emplace(path, Inspect(path)).first;
        const RecordingChannels& rc = it->second;
        char what[64];
        snprintf(what, sizeof(what), "device %d input %s%d", v.device, v.audio ? "a" : "v", v.input);
        if (!rc.scenarioError.empty())
            failures.push_back(std::string(what) + " received nothing: " + LiveView::Printable(path) +
                               " is not a valid scenario: " + LiveView::Printable(rc.scenarioError) + " (code " +
                               std::to_string(rc.code) + ")");
        else if (rc.code != PSFILE_OK)
            failures.push_back(std::string(what) + " received nothing: cannot open " + LiveView::Printable(path) +
                               ": " + PsErrorText(rc.code) + " (code " + std::to_string(rc.code) + ")");
        else if ((v.audio ? rc.audio : rc.video) == 0)
            notes.push_back(std::string(what) + " received nothing: " + LiveView::Printable(path) + " has no " +
                            (v.audio ? "audio" : "video") + " channel");
        else if (rc.scenario)
            notes.push_back(std::string(what) + " received nothing: the faults of " + LiveView::Printable(path) +
                            " may have held it back");
        else
            failures.push_back(std::string(what) + " received nothing");
    }
    snprintf(line, sizeof(line), "total: %zu inputs, %llu frames, %llu bytes\n", rows,
             static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes));
    out << line;
    for (const std::string& n : notes)
        out << "note: " << n << "\n";
    out.flush();
    for (const std::string& f : failures)
        err << "camreplay host: " << f << "\n";
    if (rows == 0) {
        err << "camreplay host: the plug-in reported no inputs\n";
        return false;
    }
    return failures.empty();
}

}  // namespace camreplay
