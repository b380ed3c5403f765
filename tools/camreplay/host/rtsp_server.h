// `camreplay host --rtsp`: every video input of the run as an RTSP stream, its
// device's audio input of the same number as the second track of the session.
// GStreamer's RTSP server does the protocol; an appsrc per track is fed with the
// frames the plug-in posts, copied and queued without waiting, so that neither a
// slow client nor the server's own threads can hold up the replay.
#ifndef CAMREPLAY_RTSP_SERVER_H
#define CAMREPLAY_RTSP_SERVER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camreplay {

class CCallbackGate;

// One posted frame, as the RTSP view takes it.
struct SRtspFrame {
    unsigned long provider = 0;
    const char* data = nullptr;
    size_t length = 0;
    int64_t stampMs = 0;    // the posted time stamp: seconds * 1000 + milliseconds
    bool key = false;       // starts a group of pictures (always true for audio)
    int64_t arrivalNs = 0;  // steady clock
};

// An input the configuration report describes.
struct SRtspInput {
    unsigned long provider = 0;
    int device = 0;
    bool audio = false;
    int input = 0;
    bool hasStandard = false;
    int standard = 0;
    int sampleRate = 0;
    int frameSamples = 0;   // audio: samples per posted frame, when the report says

    bool operator==(const SRtspInput& o) const
    {
        return provider == o.provider && device == o.device && audio == o.audio && input == o.input &&
               hasStandard == o.hasStandard && standard == o.standard && sampleRate == o.sampleRate &&
               frameSamples == o.frameSamples;
    }
};

struct SRtspSettings {
    int maxClients = 32;     // connections at once; more are refused with 503
    std::string user;        // digest credentials, both or neither
    std::string password;
    size_t queueBytes = 4 << 20;  // per track, before the oldest queued frames are dropped
};

// One served session (or a refused one: url empty, refused says why).
struct SRtspStream {
    int device = 0;
    int input = 0;
    std::string path;        // "/dev-001/video-0"
    std::string url;
    std::string video;       // the standard's name
    std::string audio;       // "" without an audio track
    std::string refused;     // why the video input is not served
    std::string audioRefused;  // why its audio input is not a track of it

    bool operator==(const SRtspStream& o) const
    {
        return path == o.path && url == o.url && video == o.video && audio == o.audio && refused == o.refused &&
               audioRefused == o.audioRefused;
    }
};

class CRtspServer {
public:
    explicit CRtspServer(const SRtspSettings& settings);
    ~CRtspServer();
    CRtspServer(const CRtspServer&) = delete;
    CRtspServer& operator=(const CRtspServer&) = delete;

    // Binds ADDRESS:PORT (port 0: a free one) and starts serving. False with the reason.
    bool Start(const std::string& address, int port, std::string* error);
    int Port() const { return m_port; }
    // Mounts a session per video input not yet mounted; returns every session so far, in device order.
    std::vector<SRtspStream> Publish(const std::vector<SRtspInput>& inputs);
    std::vector<SRtspStream> Streams() const;
    // Every frame, on the posting thread; returns at once.
    void OnFrame(const SRtspFrame& frame);
    // The camera of this video provider went away: when it comes back its stream starts at a key frame.
    void OnDisconnected(unsigned long videoProvider);
    // Closes every client and stops serving.
    void Stop();
    int Clients() const { return m_clients; }
    int PeakClients() const { return m_peakClients; }
    uint64_t Connections() const { return m_connections; }
    uint64_t DroppedFrames() const { return m_dropped; }
    // Client sinks found held in preroll in a playing pipeline and taken on to PLAYING.
    uint64_t StalledSinks() const { return m_stalledSinks; }

    struct STrack;
    struct SSession;
    struct SImpl;
    using TrackIndex = std::map<unsigned long, STrack*>;

private:
    std::vector<SRtspStream> StreamsLocked() const;
    void Retire(SSession& session, TrackIndex& index);
    STrack* TrackOf(unsigned long provider) const;
    void ReplaceIndex(TrackIndex index);  // under m_mutex

    SRtspSettings m_settings;
    std::unique_ptr<SImpl> m_impl;
    // GLib's threads reach the server and its sessions only through it.
    std::shared_ptr<CCallbackGate> m_gate;
    std::string m_host;
    int m_port = 0;
    std::atomic<int> m_clients{0};
    std::atomic<int> m_peakClients{0};
    std::atomic<uint64_t> m_connections{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_stalledSinks{0};
    std::thread m_loop;
    mutable std::mutex m_mutex;  // sessions, and the changes of the provider index
    std::vector<std::unique_ptr<SSession>> m_sessions;
    // The provider index the posting threads read with one atomic load, no lock and no count of
    // references: replaced whole under m_mutex, so that mounting sessions never holds up a frame.
    // Every index made is kept until the server goes (one per report that changed the inputs),
    // like the tracks they point to.
    std::vector<std::unique_ptr<const TrackIndex>> m_indexes;
    std::atomic<const TrackIndex*> m_tracks{nullptr};

    friend struct SImpl;
};

// "rtsp://HOST:PORT" for a bound address (IPv6 in brackets; the wildcard as 127.0.0.1).
std::string RtspBaseUrl(const std::string& address, int port);

}  // namespace camreplay

#endif
