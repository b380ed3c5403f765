// `camreplay host --web`: serves the live page of the run (and only it, its own
// assets and its event stream) to a handful of viewers on a loopback address
// unless another is given. The page gets the run's state, pictures, log lines
// and reports as Server-Sent Events.
#ifndef CAMREPLAY_WEB_SERVER_H
#define CAMREPLAY_WEB_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host_event.h"
#include "host_fleet.h"
#include "host_stats.h"
#include "host_summary.h"
#include "web_address.h"
#include "web_stream_cache.h"
#include "hoststandin.h"

namespace httplib {
class Server;
class DataSink;
}

namespace camreplay {

class CPictureWorkers;
class CShownInputs;
class CWebState;

class CWebView : public IEventSink {
public:
    static const int MAX_VIEWERS = 8;
    static const size_t STREAM_INDEX_SIZE = 0x10000;

    CWebView(CBoard& board, int64_t startNs);
    ~CWebView();
    CWebView(const CWebView&) = delete;
    CWebView& operator=(const CWebView&) = delete;

    // Binds (port 0: a free one) and starts serving. False with the reason.
    bool Start(const std::string& address, int port, std::string* error);
    std::string Url() const;
    // Every URL it can be reached at: for a wildcard address, the host name and each interface's.
    std::vector<std::string> Urls() const;
    // Every event, on the posting thread; returns at once.
    void OnEvent(const SHostEvent& e) override;
    // The run has ended: the viewers get the last state (waited for a moment), then it stops serving.
    void Finish();
    // The RTSP URL each input is served at (by provider), shown on its tile.
    void SetStreamUrls(const std::map<unsigned long, std::string>& urls);

private:
    struct SViewer;
    void Publish();
    std::string BuildState(int64_t nowNs);
    bool Stream(SViewer& viewer, httplib::DataSink& sink);
    std::string RecordingSvg(size_t index, int* status);
    // What the tool makes of a recording (or scenario) path, looked at once; under m_publishMutex.
    const SPlaybackCheck& PlaybackOf(const std::string& path);
    void Stop();

    CBoard& m_board;
    const int64_t m_startNs;
    std::unique_ptr<CWebState> m_state;
    std::unique_ptr<CPictureWorkers> m_pictures;
    std::unique_ptr<CShownInputs> m_shown;    // by the viewers' tokens
    std::unique_ptr<httplib::Server> m_server;
    std::string m_url;
    std::vector<std::string> m_urls;
    std::thread m_listener, m_publisher;
    std::atomic<int> m_viewers{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_urgent{false};

    mutable std::mutex m_mutex;               // the published state and the recordings
    std::condition_variable m_published;      // a new state, or stopping
    std::condition_variable m_wake;           // the publisher: an alarm came, or stopping
    uint64_t m_seq = 0;
    std::shared_ptr<const std::string> m_stateJson;
    std::map<uint64_t, uint64_t> m_viewerSeq;  // viewer id -> the state seq it was last sent
    uint64_t m_nextViewer = 0;
    std::vector<std::string> m_recordings;    // paths, in the order the page numbers them
    std::map<unsigned long, std::string> m_streamUrls;  // under m_mutex
    std::mutex m_svgMutex;                    // recordings are drawn on request, once each
    std::map<std::string, std::pair<int, std::string>> m_svgs;
    std::mutex m_publishMutex;                // one state built at a time: the publisher's or the last
    CInputRates m_rates;
    std::map<std::string, SPlaybackCheck> m_playback;
    // The fleet places of the devices, planned again when the reported devices change.
    std::string m_fleetKey;
    std::map<int, SFleetPlace> m_fleet;
    CStreamCache m_streams;                   // by the provider's device and input bits
};

}  // namespace camreplay

#endif
