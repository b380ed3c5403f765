/*
 * Turns the last look at the inputs into a verdict on the run and writes it as text or JSON. The
 * constructor does the judging: it keeps the inputs worth a row and, for an enabled one without
 * frames, has CheckPlayback look at the recording to find out why. Rows and verdicts lie in two
 * vectors with the same indices, which Print, AddTo and Ok only read. A silent input ends as a
 * failure, which makes the run not ok, or as a note, which does not.
 */
#include "host_summary.h"

#include <cstdio>
#include <map>
#include <string>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "pserror.h"
#include "host_documents.h"
#include "host_fleet.h"
#include "host_view.h"
#include "psexecreator.h"
#include "psfile.h"
#include "recording_check.h"
#include "scenario.h"
#include "standards.h"

namespace camreplay {

namespace {

// The plug-in's first open of a recording comes about a second after its start.
const double FIRST_OPEN_SECONDS = 1.5;

std::string Us(int64_t us)
{
    return std::to_string(us);
}

std::string InputName(const SInputView& v)
{
    return "device " + std::to_string(v.device) + " input " + (v.audio ? "a" : "v") + std::to_string(v.input);
}

}  // namespace

// Why a file cannot be opened, in the system's words; a relative path says where it was looked for.
static std::string OpenReason(const std::string& path)
{
    struct stat st;
    // errno counts only when stat has failed, and is read straight after it. A path that exists
    // and is no directory gets the last answer.
    std::string why = stat(path.c_str(), &st) != 0 ? (errno == ENOENT ? "no such file" : strerror(errno))
                      : S_ISDIR(st.st_mode)         ? "is a directory"
                                                    : "cannot be read";
    if (!path.empty() && path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)))
            why += " (a relative path is taken from the plug-in's working directory, " + std::string(cwd) + ")";
    }
    return why;
}

// Follows a scenario file to its recording by calling itself, then counts the channels the plug-in
// would post. A result can be playable and still carry a reason: packets on one audio channel and
// on one video channel of a standard not replayed give audio 1, video 0 and the video's reason.
// CSummary uses that to explain a silent video input without blaming the recording for a silent
// audio one.
SPlaybackCheck CheckPlayback(const std::string& path)
{
    SPlaybackCheck r;
    if (ox::IsScenarioFile(path)) {
        ox::SScenario scenario;
        std::string reason;
        if (!ox::LoadScenario(path, scenario, reason)) {
            r.scenario = true;
            r.reason = "not a valid scenario: " + CLiveView::Printable(reason);
            return r;
        }
        r = CheckPlayback(scenario.Recording);
        // The recursive result has replaced r as a whole, so the flag has to be set after it.
        r.scenario = true;
        if (!r.reason.empty())
            r.reason = "its recording " + CLiveView::Printable(scenario.Recording) + ": " + r.reason;
        return r;
    }
    const SRecordingCheck what = CheckRecording(path);
    if (what.kind == RECORDING_NONE) {
        r.reason = what.reason.empty() ? OpenReason(path) : what.reason;
        return r;
    }
    // A packed file is read where its location record says, as the plug-in reads it.
    CPSFile file;
    const long code = what.kind == RECORDING_PACKED
                          ? file.Open(path.c_str(), what.location.psIndex, what.location.psiIndex)
                          : file.Open(path.c_str());
    if (code != PSFILE_OK) {
        r.reason = "the plug-in cannot open it: " + PsErrorText(code) + " (code " + std::to_string(code) + ")";
        return r;
    }
    std::string unposted;
    for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c) {
        if (file.Count(c) == 0)
            continue;
        if (!IsVideoChannel(c)) {
            ++r.audio;
            continue;
        }
        PSFILE_CHANNEL info;
        // The result of ChannelInfo is not looked at; the zeroing gives stream_type a defined
        // value even if the call leaves info unfilled.
        memset(&info, 0, sizeof(info));
        file.ChannelInfo(c, info);
        const int standard = StandardOfStreamType(true, info.stream_type);
        if (PlaybackPostsVideo(standard)) {
            ++r.video;
        } else if (unposted.empty()) {
            const SStandard* s = StandardByNumber(true, standard);
            unposted = "its video is " + std::string(s ? s->name : "of an unknown standard") + " (standard " +
                       std::to_string(standard) + "), which the plug-in does not replay";
        }
    }
    file.Close();
    r.playable = r.video + r.audio > 0;
    // Video that is not replayed explains an empty result better than missing packets do. Once at
    // least one video channel is posted, the unposted ones go unmentioned.
    if (!r.playable)
        r.reason = unposted.empty() ? "not a recording: no packets found in it" : unposted;
    else if (r.video == 0 && !unposted.empty())
        r.reason = unposted;
    return r;
}

// Every input kept gets exactly one entry in m_outcomes, a default one when there is nothing to
// explain, so that an index means the same input in both vectors. An input is dropped only if it
// is unreported and sent neither frame nor alarm.
CSummary::CSummary(const std::vector<SInputView>& inputs, double seconds) : m_seconds(seconds)
{
    std::map<std::string, SPlaybackCheck> recordings;
    for (const SInputView& v : inputs) {
        if (!v.reported && v.frames == 0 && v.alarms == 0)
            continue;
        m_inputs.push_back(v);
        SInputOutcome o;
        // Disabled and unreported inputs keep the default outcome: silence from them is no
        // failure.
        if (v.reported && v.enabled && v.frames == 0) {
            const std::string path = AddressRecordingPath(v.address);
            auto it = recordings.find(path);
            // Inputs with the same path share one check, so a recording is not examined again for
            // each of them.
            if (it == recordings.end())
                it = recordings.emplace(path, CheckPlayback(path)).first;
            const SPlaybackCheck& rc = it->second;
            const std::string file = CLiveView::Printable(path);
            // Failure is assumed, and two of the branches take it back. Their order matters: the
            // recording is judged before the run's length, so a missing file is reported as such
            // even after a run of 0.5 s.
            o.failed = true;
            if (!rc.playable || (!v.audio && rc.video == 0 && !rc.reason.empty())) {
                o.reason = file + ": " + rc.reason;
            } else if ((v.audio ? rc.audio : rc.video) == 0) {
                o.failed = false;
                o.note = true;
                o.reason = file + " has no " + std::string(v.audio ? "audio" : "video") + " channel";
            } else if (seconds < FIRST_OPEN_SECONDS) {
                char text[160];
                snprintf(text, sizeof(text),
                         "the run (%.1f s) ended before the plug-in's first open of %s, about a second after "
                         "the start",
                         seconds, file.c_str());
                o.reason = text;
            } else if (rc.scenario) {
                // The recording has a channel of this kind and the run was long enough, so the
                // scenario's faults may explain the silence: a note, no failure.
                o.failed = false;
                o.note = true;
                o.reason = "the faults of " + file + " may have held it back (see the log lines)";
            } else {
                o.reason = "the plug-in sent no frames for it (see its log lines)";
            }
        }
        m_outcomes.push_back(o);
    }
    m_fleet = FleetPlaces(m_inputs);
}

bool CSummary::Ok() const
{
    // A run without a single row is not ok, although no outcome has failed. Notes do not count
    // against a run.
    if (m_inputs.empty())
        return false;
    for (const SInputOutcome& o : m_outcomes)
        if (o.failed)
            return false;
    return true;
}

bool CSummary::Print(std::ostream& out, std::ostream& err) const
{
    char line[512];
    snprintf(line, sizeof(line), "summary after %.1f s:\n%4s  %-5s  %8s  %12s  %6s  %6s  %8s  %8s  %8s  %s\n",
             m_seconds, "dev", "input", "frames", "bytes", "alarms", "passes", "p50 us", "p99 us", "max us", "name");
    out << line;
    uint64_t frames = 0, bytes = 0;
    for (const SInputView& v : m_inputs) {
        frames += v.frames;
        bytes += v.bytes;
        std::string name = CLiveView::Printable(v.name);
        const auto fleet = m_fleet.find(v.device);
        if (fleet != m_fleet.end()) {
            name += "  (" + FleetLabel(fleet->second) + ")";
        }
        snprintf(line, sizeof(line), "%4d  %-5s  %8llu  %12llu  %6llu  %6u  %8s  %8s  %8s  %s\n", v.device,
                 ((v.audio ? "a" : "v") + std::to_string(v.input)).c_str(),
                 static_cast<unsigned long long>(v.frames), static_cast<unsigned long long>(v.bytes),
                 static_cast<unsigned long long>(v.alarms), v.passes, Us(v.lateP50Us).c_str(),
                 Us(v.lateP99Us).c_str(), Us(v.lateMaxUs).c_str(), name.c_str());
        out << line;
    }
    snprintf(line, sizeof(line), "total: %zu inputs, %llu frames, %llu bytes\n", m_inputs.size(),
             static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes));
    out << line;
    for (size_t i = 0; i < m_inputs.size(); ++i)
        if (m_outcomes[i].note)
            out << "note: " << InputName(m_inputs[i]) << " received nothing: " << m_outcomes[i].reason << "\n";
    // Flushed before the failures go to err, so that they follow the table when both streams end
    // on one terminal.
    out.flush();
    for (size_t i = 0; i < m_inputs.size(); ++i)
        if (m_outcomes[i].failed)
            err << "camreplay host: " << InputName(m_inputs[i]) << " received nothing: " << m_outcomes[i].reason
                << "\n";
    // An empty table has two readings, told apart by the run's length: 0.8 s was too short for the
    // plug-in to report, while after 3 s it is said to have reported nothing.
    if (m_inputs.empty() && m_seconds < FIRST_OPEN_SECONDS) {
        char text[160];
        snprintf(text, sizeof(text),
                 "camreplay host: the run (%.3g s) was too short for any frame: the plug-in reports its inputs and "
                 "opens its recordings about a second after the start\n",
                 m_seconds);
        err << text;
    } else if (m_inputs.empty()) {
        err << "camreplay host: the plug-in reported no inputs\n";
    }
    return Ok();
}

// Lateness goes in twice, for example as 1.5 under late_ms and 1500 under late_us; only the latter
// has the earliest frame, which may be negative.
void CSummary::AddTo(nlohmann::ordered_json& j) const
{
    j["seconds"] = m_seconds;
    j["inputs"] = nlohmann::ordered_json::array();
    uint64_t frames = 0, bytes = 0;
    for (size_t i = 0; i < m_inputs.size(); ++i) {
        const SInputView& v = m_inputs[i];
        frames += v.frames;
        bytes += v.bytes;
        nlohmann::ordered_json in = {
            {"device", v.device},         {"kind", v.audio ? "audio" : "video"},
            {"input", v.input},           {"name", v.name},
            {"provider", v.provider},     {"enabled", v.enabled},
            {"frames", v.frames},         {"bytes", v.bytes},
            {"alarms", v.alarms},         {"passes", v.passes},
            {"late_ms", {{"p50", v.lateP50Us / 1000.0}, {"p99", v.lateP99Us / 1000.0}, {"max", v.lateMaxUs / 1000.0}}},
            {"late_us",
             {{"p50", v.lateP50Us}, {"p99", v.lateP99Us}, {"max", v.lateMaxUs}, {"earliest", v.lateMinUs}}}};
        // Null does not prove that frames came: a disabled input has it too. Nor does a text mean
        // failure, since notes carry one; the field "failed" decides.
        in["nothing_received"] = m_outcomes[i].reason.empty() ? nlohmann::ordered_json(nullptr)
                                                              : nlohmann::ordered_json(m_outcomes[i].reason);
        in["failed"] = m_outcomes[i].failed;
        const auto fleet = m_fleet.find(v.device);
        if (fleet != m_fleet.end())
            in["fleet"] = {{"offset", fleet->second.offsetSeconds}, {"drift_ppm", fleet->second.driftPpm}};
        j["inputs"].push_back(in);
    }
    j["total"] = {{"inputs", m_inputs.size()}, {"frames", frames}, {"bytes", bytes}};
    j["ok"] = Ok();
}

}  // namespace camreplay
