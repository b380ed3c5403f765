// What `camreplay host --rtsp` adds to a run: the RTSP server fed from the
// posted frames, its sessions mounted once the configuration report says what
// the inputs carry, and the URLs in the start output, the summary and --json.
#ifndef CAMREPLAY_RTSP_VIEW_H
#define CAMREPLAY_RTSP_VIEW_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_event.h"
#include "host_stats.h"
#include "rtsp_server.h"

namespace camreplay {

// Where --rtsp-user's password is read from (never the command line).
extern const char* const RTSP_PASSWORD_VARIABLE;
// How long the start waits for the first configuration report before it prints the URLs.
const int64_t RTSP_REPORT_WAIT_NS = 5000000000LL;

// The frame of a decoded event as the RTSP server takes it; false for any other event.
bool RtspFrameOf(const SHostEvent& e, SRtspFrame* frame);
// The reported inputs of the board.
std::vector<SRtspInput> RtspInputsOf(const std::vector<SInputView>& inputs);

class CRtspView : public IEventSink {
public:
    explicit CRtspView(const SRtspSettings& settings) : m_server(settings) {}
    // "[ADDRESS:]PORT". False with the reason.
    bool Start(const std::string& text, std::string* error);
    // Every event, on the posting thread: frames are queued for their streams, a camera's
    // disconnection makes its stream start again at a key frame.
    void OnEvent(const SHostEvent& e) override;
    // Mounts the inputs once the board has a report (or the deadline passed).
    void PublishWhenReported(const CBoard& board, int64_t deadlineNs);
    // Mounts inputs a later report added; true when there are new sessions.
    bool Republish(const std::vector<SInputView>& inputs);
    // The same, looking at the board's inputs only when a report came since the last look.
    bool RepublishAfterReports(const CBoard& board);
    std::map<unsigned long, std::string> UrlsByProvider() const;
    void PrintStreams(std::ostream& out) const;
    void PrintSummary(std::ostream& out) const;
    nlohmann::ordered_json ToJson() const;
    void Stop() { m_server.Stop(); }
    const CRtspServer& Server() const { return m_server; }

private:
    CRtspServer m_server;
    std::vector<SRtspStream> m_streams;
    std::vector<SRtspInput> m_reported;  // what the last publishing was given
    bool m_published = false;
    size_t m_reportsSeen = 0;  // the board's report count when its inputs were last published
    std::map<unsigned long, std::string> m_urls;  // video and audio providers of served sessions
    std::string m_base;
};

}  // namespace camreplay

#endif
