/*
 * Bridges the replay host and the RTSP server: posted events become frames for the server, and the
 * board's input reports become mounted sessions. Start comes first, since it binds the port and
 * fixes the base URL that the printouts show. After that OnEvent feeds frames, while
 * PublishWhenReported makes the first mount and RepublishAfterReports follows later reports. Both
 * end in Republish, which keeps the last inputs, the stream list and the URL of each provider for
 * the text and JSON output.
 */
#include "rtsp_view.h"

#include <chrono>
#include <thread>

#include "standards.h"
#include "vocabulary.h"
#include "web_address.h"

namespace camreplay {

const char* const RTSP_PASSWORD_VARIABLE = "CAMREPLAY_RTSP_PASSWORD";

// Leaves *f untouched when it returns false. The frame borrows the event's buffer, so it must not
// be used after the event's data is gone.
bool RtspFrameOf(const SHostEvent& e, SRtspFrame* f)
{
    if (e.kind != SHostEvent::FRAME || !e.data || e.length == 0 || !e.raw)
        return false;
    f->provider = e.Provider();
    f->data = e.data;
    f->length = e.length;
    // The cast comes before the multiplication so that it runs in 64 bits: 1700000000 s and 250 ms
    // give 1700000000250, far beyond 32 bits.
    f->stampMs = static_cast<int64_t>(e.raw->commonInfo.timeStamp) * 1000 + e.raw->commonInfo.milliSeconds;
    f->key = e.input.IsAudio() || e.key;
    f->arrivalNs = e.ArrivalNs();
    return true;
}

std::vector<SRtspInput> RtspInputsOf(const std::vector<SInputView>& inputs)
{
    std::vector<SRtspInput> out;
    for (const SInputView& v : inputs) {
        // An input that is switched off drops out of the list, so Republish sees a changed set.
        if (!v.reported || !v.enabled)
            continue;
        SRtspInput in;
        in.provider = v.provider;
        in.device = v.device;
        in.audio = v.audio;
        in.input = v.input;
        in.hasStandard = v.hasStandard;
        in.standard = v.standard;
        in.sampleRate = v.sampleRate;
        in.frameSamples = v.bufferSamples;
        out.push_back(in);
    }
    return out;
}

bool CRtspView::Start(const std::string& text, std::string* error)
{
    std::string address;
    int port = 0;
    if (!ParseWebAddress(text, &address, &port, error, "--rtsp"))
        return false;
    if (!m_server.Start(address, port, error))
        return false;
    // The port is asked of the server, not taken from the text: with port 0 only the server knows
    // which free one it got.
    m_base = RtspBaseUrl(address, m_server.Port());
    return true;
}

void CRtspView::OnEvent(const SHostEvent& e)
{
    SRtspFrame frame;
    if (RtspFrameOf(e, &frame)) {
        m_server.OnFrame(frame);
        return;
    }
    // Only a connection alarm that goes off counts. It names a device and input, so the video
    // provider's number is rebuilt from them.
    if (e.kind == SHostEvent::ALARM && e.alarm.kind == SAlarm::CONNECTION && !e.alarm.on)
        m_server.OnDisconnected(
            InputProviderId(SDeviceNumber(e.alarm.device), SInputNumber(e.alarm.input), MediaKind::VIDEO));
}

void CRtspView::PublishWhenReported(const CBoard& board, int64_t deadlineNs)
{
    // The inputs' standards are known once their recordings are open: by the time their first
    // video frames come. A later report that changes them remounts the session.
    auto ready = [](const std::vector<SInputView>& inputs) {
        bool any = false;
        for (const SInputView& v : inputs) {
            if (v.audio || !v.reported || !v.enabled)
                continue;
            // Frames, or a standard the plug-in does not post (known once the recording is open).
            if (v.frames == 0 && !(v.hasStandard && !PlaybackPostsVideo(v.standard)))
                return false;
            any = true;
        }
        return any;
    };
    // The count is read before the descriptions. A report landing between the two leaves the older
    // count behind, so RepublishAfterReports looks again; the other way round it would be missed.
    m_reportsSeen = board.ReportCount();
    std::vector<SInputView> inputs = board.Described();
    while (!ready(inputs) && camhost::SteadyNowNs() < deadlineNs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_reportsSeen = board.ReportCount();
        inputs = board.Described();
    }
    // Past the deadline, whatever has been reported is published, ready or not.
    Republish(inputs);
}

bool CRtspView::RepublishAfterReports(const CBoard& board)
{
    // What is served comes from the reports alone.
    const size_t reports = board.ReportCount();
    if (m_published && reports == m_reportsSeen)
        return false;
    m_reportsSeen = reports;
    return Republish(board.Described());
}

bool CRtspView::Republish(const std::vector<SInputView>& inputs)
{
    const std::vector<SRtspInput> reported = RtspInputsOf(inputs);
    // Asked again each tick of the run: the same inputs mount nothing new.
    if (m_published && reported == m_reported)
        return false;
    m_published = true;
    m_reported = reported;
    const std::vector<SRtspStream> streams = m_server.Publish(reported);
    if (streams == m_streams)
        return false;
    m_streams = streams;
    m_urls.clear();
    for (const SRtspStream& s : m_streams) {
        if (s.url.empty())
            continue;
        for (const SRtspInput& in : reported)
            if (in.device == s.device && in.input == s.input && (!in.audio || !s.audio.empty()))
                m_urls[in.provider] = s.url;
    }
    return true;
}

std::map<unsigned long, std::string> CRtspView::UrlsByProvider() const
{
    return m_urls;
}

void CRtspView::PrintStreams(std::ostream& out) const
{
    out << "rtsp: serving on " << m_base << "\n";
    for (const SRtspStream& s : m_streams) {
        if (s.url.empty()) {
            // Cuts the leading "/dev-", so "/dev-001/video-0" prints as "dev-001/video-0".
            out << "  dev-" << s.path.substr(5) << ": not served: " << s.refused << "\n";
            continue;
        }
        out << "  " << s.url << "   " << s.video;
        if (!s.audio.empty())
            out << " + " << s.audio;
        out << "\n";
        if (!s.audioRefused.empty())
            out << "    (its audio input is not served: " << s.audioRefused << ")\n";
    }
    if (m_streams.empty())
        out << "  (no video input reported yet)\n";
    out << std::flush;
}

void CRtspView::PrintSummary(std::ostream& out) const
{
    for (const SRtspStream& s : m_streams) {
        // A refused video hides the audio reason, and a stream served in full prints no line here.
        if (!s.refused.empty())
            out << "rtsp " << s.path << " was not served: " << s.refused << "\n";
        else if (!s.audioRefused.empty())
            out << "rtsp " << s.path << " had no audio track: " << s.audioRefused << "\n";
    }
    out << "rtsp: " << m_server.Connections() << " client connection" << (m_server.Connections() == 1 ? "" : "s")
        << ", at most " << m_server.PeakClients() << " at once\n";
    if (m_server.DroppedFrames() > 0)
        out << "rtsp: " << m_server.DroppedFrames() << " frames dropped for streams that did not keep up\n";
    if (m_server.StalledSinks() > 0)
        out << "rtsp: " << m_server.StalledSinks() << " client sink" << (m_server.StalledSinks() == 1 ? "" : "s")
            << " found held in preroll and started\n";
}

nlohmann::ordered_json CRtspView::ToJson() const
{
    nlohmann::ordered_json j;
    j["base_url"] = m_base;
    j["streams"] = nlohmann::ordered_json::array();
    for (const SRtspStream& s : m_streams) {
        nlohmann::ordered_json e;
        e["device"] = s.device;
        e["input"] = s.input;
        e["path"] = s.path;
        // url and audio are always present, null when there is none, whereas the two refusal keys
        // appear only with a reason.
        e["url"] = s.url.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.url);
        e["video"] = s.video;
        e["audio"] = s.audio.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.audio);
        if (!s.refused.empty())
            e["refused"] = s.refused;
        if (!s.audioRefused.empty())
            e["audio_refused"] = s.audioRefused;
        j["streams"].push_back(e);
    }
    j["connections"] = m_server.Connections();
    j["most_clients"] = m_server.PeakClients();
    j["dropped_frames"] = m_server.DroppedFrames();
    j["stalled_sinks"] = m_server.StalledSinks();
    return j;
}

}  // namespace camreplay
