#include "rtsp_server.h"

#include <algorithm>
#include <cstdio>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "rtsp_callback_gate.h"
#include "rtsp_mapping.h"
#include "rtsp_running_time.h"
#include "rtsp_sender_reports.h"
#include "standards.h"

namespace camreplay {

namespace {

const char* const REFUSED_KEY = "camreplay-refused";
const char* const ROLE = "viewer";
// A stamp this far from where the stream's clock stands (a scenario's clock shift, a long
// stall) starts the time line again there, so that no frame waits or comes too late.
const GstClockTime REBASE_NS = 2 * GST_SECOND;
const guint STALL_CHECK_MS = 250;

void InitGstreamer()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string DeviceNumber(int device)
{
    char text[16];
    snprintf(text, sizeof(text), "%03d", device);
    return text;
}

}  // namespace

struct CRtspServer::STrack {
    SSession* session = nullptr;
    unsigned long provider = 0;
    bool audio = false;
    int standard = 0;
    int sampleRate = 0;
    SRtpMapping mapping;
    std::string name;  // "src0", "src1"
    // Whether a client's media takes this track's frames now (src set): while it does not, the
    // posting thread drops each frame before any lock, copy or wake-up.
    std::atomic<bool> fed{false};
    std::atomic<bool> adts{false};  // AAC frames carry their own headers (the posting thread notes it)
    // The rest under the session's mutex.
    GstAppSrc* src = nullptr;      // while a client's media is prepared
    GstRTSPMedia* media = nullptr;
    bool waitKey = true;
    bool started = false;
    GstClockTime lastPts = 0;
    std::shared_ptr<CSenderReportTimes> reportTimes;  // while a client's media is prepared
};

struct CRtspServer::SSession {
    CRtspServer* owner = nullptr;
    SRtspStream info;
    std::string signature;  // what the report said the inputs carry
    bool retired = false;   // a later report changed them: unmounted
    std::unique_ptr<STrack> video, audio;
    GstRTSPMediaFactory* factory = nullptr;
    std::mutex mutex;
    // Both tracks' time line: a posted stamp stampBaseMs is running time ptsBase.
    bool based = false;
    int64_t stampBaseMs = 0;
    GstClockTime ptsBase = 0;
};

struct CRtspServer::SImpl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    GstRTSPMountPoints* mounts = nullptr;
    GstRTSPAuth* auth = nullptr;
    GSource* source = nullptr;
    GSource* sinkCheck = nullptr;

    static gboolean ReleaseStalledSinks(gpointer data);
    static void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data);
    static void OnMediaUnprepared(GstRTSPMedia* media, gpointer data);
    static void OnMediaPrepared(GstRTSPMedia* media, gpointer data);
    static void KeepSenderReportTimes(GObject* session, GParamSpec*, gpointer);
    static void WatchSenderReports(SSession* session, GstRTSPMedia* media);
    static void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data);
    static void OnClientClosed(GstRTSPClient* client, gpointer data);
    static GstRTSPStatusCode OnRequest(GstRTSPClient* client, GstRTSPContext*, gpointer);
    static GstRTSPFilterResult RemoveClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }
};

std::string RtspBaseUrl(const std::string& address, int port)
{
    std::string host = address;
    if (host.empty() || host == "0.0.0.0")
        host = "127.0.0.1";
    else if (host == "::")
        host = "[::1]";
    else if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "rtsp://" + host + ":" + std::to_string(port);
}

CRtspServer::CRtspServer(const SRtspSettings& settings)
    : m_settings(settings), m_impl(new SImpl), m_gate(std::make_shared<CCallbackGate>())
{
}

CRtspServer::~CRtspServer()
{
    Stop();
}

bool CRtspServer::Start(const std::string& address, int port, std::string* error)
{
    if (m_settings.user.empty() != m_settings.password.empty()) {
        *error = "RTSP credentials need both a user and a password";
        return false;
    }
    InitGstreamer();
    m_gate->Open();
    SImpl& s = *m_impl;
    s.context = g_main_context_new();
    s.loop = g_main_loop_new(s.context, FALSE);
    s.server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(s.server, address.c_str());
    gst_rtsp_server_set_service(s.server, std::to_string(port).c_str());
    // Recorders connect to all their cameras at once.
    gst_rtsp_server_set_backlog(s.server, std::max(16, m_settings.maxClients));
    s.mounts = gst_rtsp_server_get_mount_points(s.server);
    // A client's first DESCRIBE waits for its stream's next key frame: each client gets a thread of its
    // own, or one waiting client would hold up every other.
    GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(s.server);
    gst_rtsp_thread_pool_set_max_threads(pool, std::max(2, m_settings.maxClients));
    g_object_unref(pool);
    if (!m_settings.user.empty()) {
        s.auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_supported_methods(s.auth, GST_RTSP_AUTH_DIGEST);
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, ROLE, NULL);
        gst_rtsp_auth_add_digest(s.auth, m_settings.user.c_str(), m_settings.password.c_str(), token);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(s.server, s.auth);
    }
    ConnectGated(s.server, "client-connected", G_CALLBACK(SImpl::OnClientConnected), m_gate, this);
    GError* err = nullptr;
    s.source = gst_rtsp_server_create_source(s.server, nullptr, &err);
    if (!s.source) {
        *error = "cannot serve RTSP on " + address + ":" + std::to_string(port) + ": " +
                 (err ? err->message : "unknown error");
        if (err)
            g_error_free(err);
        return false;
    }
    g_source_attach(s.source, s.context);
    s.sinkCheck = g_timeout_source_new(STALL_CHECK_MS);
    g_source_set_callback(s.sinkCheck, SImpl::ReleaseStalledSinks, this, nullptr);
    g_source_attach(s.sinkCheck, s.context);
    m_port = gst_rtsp_server_get_bound_port(s.server);
    m_host = RtspBaseUrl(address, m_port);
    GMainContext* context = s.context;
    GMainLoop* loop = s.loop;
    m_loop = std::thread([context, loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    return true;
}

std::vector<SRtspStream> CRtspServer::Publish(const std::vector<SRtspInput>& inputs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_impl->server)
        return {};
    const TrackIndex* current = m_tracks.load();
    TrackIndex index = current ? *current : TrackIndex();
    const size_t mounted = m_sessions.size();
    for (const SRtspInput& v : inputs) {
        if (v.audio)
            continue;
        const std::string path = "/dev-" + DeviceNumber(v.device) + "/video-" + std::to_string(v.input);
        std::string signature = std::to_string(v.hasStandard) + "." + std::to_string(v.standard);
        for (const SRtspInput& a : inputs)
            if (a.audio && a.device == v.device && a.input == v.input)
                signature += "/" + std::to_string(a.hasStandard) + "." + std::to_string(a.standard) + "." +
                             std::to_string(a.sampleRate);
        auto same = std::find_if(m_sessions.begin(), m_sessions.end(), [&path](const std::unique_ptr<SSession>& s) {
            return !s->retired && s->info.path == path;
        });
        if (same != m_sessions.end()) {
            if ((*same)->signature == signature)
                continue;
            Retire(**same, index);
        }
        std::unique_ptr<SSession> session(new SSession);
        session->signature = signature;
        session->owner = this;
        SRtspStream& info = session->info;
        info.device = v.device;
        info.input = v.input;
        info.path = path;
        SRtpMapping video;
        const SStandard* named = v.hasStandard ? StandardByNumber(true, v.standard) : nullptr;
        info.video = named ? named->name : "";
        if (!v.hasStandard)
            info.refused = "the configuration report gives no coding standard";
        else if (!RtpMappingFor(false, v.standard, 0, 0, &video, &info.refused)) {
        } else if (!PlaybackPostsVideo(v.standard))
            info.refused = info.video + " frames are not posted by the plug-in";
        if (!info.refused.empty()) {
            m_sessions.push_back(std::move(session));
            continue;
        }
        session->video.reset(new STrack);
        session->video->session = session.get();
        session->video->provider = v.provider;
        session->video->standard = v.standard;
        session->video->mapping = video;
        session->video->name = "src0";
        std::string launch = "( appsrc name=src0 ! " + video.chain + " name=pay0 pt=" + (v.standard == 0 ? "32" : "96");
        for (const SRtspInput& a : inputs) {
            if (!a.audio || a.device != v.device || a.input != v.input)
                continue;
            SRtpMapping audio;
            const SStandard* audioNamed = a.hasStandard ? StandardByNumber(false, a.standard) : nullptr;
            if (!a.hasStandard)
                info.audioRefused = "the configuration report gives no coding standard";
            else if (RtpMappingFor(true, a.standard, a.sampleRate, a.frameSamples, &audio, &info.audioRefused)) {
                info.audio = audioNamed ? audioNamed->name : "";
                session->audio.reset(new STrack);
                STrack& t = *session->audio;
                t.session = session.get();
                t.provider = a.provider;
                t.audio = true;
                t.standard = a.standard;
                t.sampleRate = a.sampleRate;
                t.mapping = audio;
                t.name = "src1";
                launch += " appsrc name=src1 ! " + audio.chain + " name=pay1";
                if (!audio.staticPayloadType)
                    launch += " pt=97";
            }
        }
        launch += " )";
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        // One pipeline per stream, whatever the number of clients; it goes when the last one leaves.
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_suspend_mode(factory, GST_RTSP_SUSPEND_MODE_NONE);
        gst_rtsp_media_factory_set_latency(factory, 0);
        if (m_impl->auth)
            gst_rtsp_media_factory_add_role(factory, ROLE, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
        ConnectGated(factory, "media-configure", G_CALLBACK(SImpl::OnMediaConfigure), m_gate, session.get());
        session->factory = factory;
        info.url = m_host + path;
        index[v.provider] = session->video.get();
        if (session->audio)
            index[session->audio->provider] = session->audio.get();
        // The mount points take the factory's reference.
        g_object_ref(factory);
        gst_rtsp_mount_points_add_factory(m_impl->mounts, path.c_str(), factory);
        m_sessions.push_back(std::move(session));
    }
    if (m_sessions.size() != mounted)
        ReplaceIndex(std::move(index));
    return StreamsLocked();
}

void CRtspServer::ReplaceIndex(TrackIndex index)
{
    m_indexes.emplace_back(new TrackIndex(std::move(index)));
    m_tracks.store(m_indexes.back().get(), std::memory_order_release);
}

CRtspServer::STrack* CRtspServer::TrackOf(unsigned long provider) const
{
    const TrackIndex* index = m_tracks.load(std::memory_order_acquire);
    if (!index)
        return nullptr;
    const auto it = index->find(provider);
    return it == index->end() ? nullptr : it->second;
}

std::vector<SRtspStream> CRtspServer::Streams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return StreamsLocked();
}

std::vector<SRtspStream> CRtspServer::StreamsLocked() const
{
    std::vector<SRtspStream> streams;
    for (const std::unique_ptr<SSession>& s : m_sessions)
        if (!s->retired)
            streams.push_back(s->info);
    std::sort(streams.begin(), streams.end(),
              [](const SRtspStream& a, const SRtspStream& b) { return a.path < b.path; });
    return streams;
}

void CRtspServer::Retire(SSession& session, TrackIndex& index)
{
    // Its clients keep their media until they leave; new ones get the new session.
    session.retired = true;
    for (STrack* t : {session.video.get(), session.audio.get()})
        if (t)
            index.erase(t->provider);
    if (session.factory)
        gst_rtsp_mount_points_remove_factory(m_impl->mounts, session.info.path.c_str());
}

void CRtspServer::SImpl::OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    const CGatedEntry<SSession> in(data);
    SSession* session = in.Target();
    if (!session)
        return;
    GstElement* bin = gst_rtsp_media_get_element(media);
    std::lock_guard<std::mutex> lock(session->mutex);
    for (STrack* t : {session->video.get(), session->audio.get()}) {
        if (!t)
            continue;
        GstElement* element = gst_bin_get_by_name_recurse_up(GST_BIN(bin), t->name.c_str());
        if (!element)
            continue;
        std::string caps = t->mapping.caps;
        if (t->audio && t->standard == 3 && t->adts)
            caps = "audio/mpeg,mpegversion=4,stream-format=adts";
        GstCaps* c = gst_caps_from_string(caps.c_str());
        g_object_set(element, "caps", c, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", FALSE, "emit-signals",
                     FALSE, "max-bytes", static_cast<guint64>(session->owner->m_settings.queueBytes * 2), NULL);
        gst_caps_unref(c);
        if (t->src)
            gst_object_unref(t->src);
        t->src = GST_APP_SRC(element);  // the reference bin lookup gave
        t->media = media;
        t->waitKey = !t->audio;
        t->started = false;
        t->reportTimes = std::make_shared<CSenderReportTimes>();
        t->fed = true;
    }
    session->based = false;
    // Rate control off for what the streams hold now. The sinks the server makes later, as clients
    // set up their transports, keep their clock waits: without them every stream's frame of one
    // instant leaves at once, and with 64 streams the clients' lateness doubled for a third less CPU.
    for (guint i = 0; i < gst_rtsp_media_n_streams(media); ++i)
        gst_rtsp_stream_set_rate_control(gst_rtsp_media_get_stream(media, i), FALSE);
    gst_object_unref(bin);
    ConnectGated(media, "prepared", G_CALLBACK(SImpl::OnMediaPrepared), session->owner->m_gate, session);
    ConnectGated(media, "unprepared", G_CALLBACK(SImpl::OnMediaUnprepared), session->owner->m_gate, session);
}

// A client's sink is added to its stream's pipeline while another client's PLAY takes that pipeline
// to PLAYING; when the two cross, the new sink can stay in PAUSED, holding its first buffer for good,
// and with it that track for every client of the stream. Such a sink is taken on to PLAYING here.
gboolean CRtspServer::SImpl::ReleaseStalledSinks(gpointer data)
{
    CRtspServer* self = static_cast<CRtspServer*>(data);
    // Without a client no pipeline plays.
    if (self->m_clients.load() == 0)
        return G_SOURCE_CONTINUE;
    std::vector<GstElement*> pipelines;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        for (const std::unique_ptr<SSession>& session : self->m_sessions) {
            std::lock_guard<std::mutex> sessionLock(session->mutex);
            STrack* t = session->video ? session->video.get() : session->audio.get();
            if (!t || !t->src)
                continue;
            GstObject* top = GST_OBJECT(gst_object_ref(t->src));
            while (GstObject* parent = gst_object_get_parent(top)) {
                gst_object_unref(top);
                top = parent;
            }
            if (GST_IS_PIPELINE(top))
                pipelines.push_back(GST_ELEMENT(top));
            else
                gst_object_unref(top);
        }
    }
    for (GstElement* pipeline : pipelines) {
        GST_OBJECT_LOCK(pipeline);
        const bool playing = GST_STATE_TARGET(pipeline) == GST_STATE_PLAYING;
        GST_OBJECT_UNLOCK(pipeline);
        if (playing) {
            GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
            GValue item = G_VALUE_INIT;
            while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
                GstElement* sink = GST_ELEMENT(g_value_get_object(&item));
                GST_OBJECT_LOCK(sink);
                const bool stalled = GST_STATE(sink) == GST_STATE_PAUSED && GST_STATE_PENDING(sink) == GST_STATE_VOID_PENDING &&
                                     GST_STATE_TARGET(sink) == GST_STATE_PAUSED;
                GST_OBJECT_UNLOCK(sink);
                if (stalled && !gst_element_is_locked_state(sink)) {
                    ++self->m_stalledSinks;
                    gst_element_set_state(sink, GST_STATE_PLAYING);
                }
                g_value_reset(&item);
            }
            g_value_unset(&item);
            gst_iterator_free(sinks);
        }
        gst_object_unref(pipeline);
    }
    return G_SOURCE_CONTINUE;
}

void CRtspServer::SImpl::OnMediaPrepared(GstRTSPMedia* media, gpointer data)
{
    const CGatedEntry<SSession> in(data);
    if (!in.Target())
        return;
    WatchSenderReports(in.Target(), media);
    // Turning the sinks' clock waits off also turns off the sessions' own stamping of their RTCP
    // sender reports; clients line the tracks up and map frames to wall-clock time by them: it stays on,
    // and the time each report gives is then the posted stamp its RTP time stands for.
    for (guint i = 0; i < gst_rtsp_media_n_streams(media); ++i) {
        GObject* session = gst_rtsp_stream_get_rtpsession(gst_rtsp_media_get_stream(media, i));
        if (!session)
            continue;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "disable-sr-timestamp")) {
            g_object_set(session, "disable-sr-timestamp", FALSE, NULL);
            g_signal_connect(session, "notify::disable-sr-timestamp", G_CALLBACK(SImpl::KeepSenderReportTimes),
                             nullptr);
        }
        g_object_unref(session);
    }
}

// Each track's sender reports carry the posted stamps: its payloader's packets are watched, and
// its RTP session's reports rewritten on their way out of the media's rtpbin.
void CRtspServer::SImpl::WatchSenderReports(SSession* session, GstRTSPMedia* media)
{
    std::lock_guard<std::mutex> lock(session->mutex);
    for (guint i = 0; i < gst_rtsp_media_n_streams(media); ++i) {
        GstRTSPStream* stream = gst_rtsp_media_get_stream(media, i);
        // The stream's pad, whose packets come from payloader "payN", feeds rtpbin's session N.
        const guint index = gst_rtsp_stream_get_index(stream);
        GstPad* paySrc = gst_rtsp_stream_get_srcpad(stream);
        GstPad* rtpSink = paySrc ? gst_pad_get_peer(paySrc) : nullptr;
        GstElement* rtpbin = rtpSink ? gst_pad_get_parent_element(rtpSink) : nullptr;
        const std::string rtcpName = "send_rtcp_src_" + std::to_string(index);
        GstPad* rtcpSrc = rtpbin ? gst_element_get_static_pad(rtpbin, rtcpName.c_str()) : nullptr;
        for (STrack* t : {session->video.get(), session->audio.get()})
            if (t && t->reportTimes && t->media == media && rtcpSrc && t->name == "src" + std::to_string(index))
                CSenderReportTimes::Watch(t->reportTimes, paySrc, rtcpSrc);
        for (GstPad* pad : {paySrc, rtpSink, rtcpSrc})
            if (pad)
                gst_object_unref(pad);
        if (rtpbin)
            gst_object_unref(rtpbin);
    }
}

void CRtspServer::SImpl::KeepSenderReportTimes(GObject* session, GParamSpec*, gpointer)
{
    gboolean disabled = FALSE;
    g_object_get(session, "disable-sr-timestamp", &disabled, NULL);
    if (disabled)
        g_object_set(session, "disable-sr-timestamp", FALSE, NULL);
}

void CRtspServer::SImpl::OnMediaUnprepared(GstRTSPMedia* media, gpointer data)
{
    const CGatedEntry<SSession> in(data);
    SSession* session = in.Target();
    if (!session)
        return;
    std::lock_guard<std::mutex> lock(session->mutex);
    for (STrack* t : {session->video.get(), session->audio.get()}) {
        if (!t || t->media != media)
            continue;
        t->fed = false;
        if (t->src)
            gst_object_unref(t->src);
        t->src = nullptr;
        t->media = nullptr;
        t->reportTimes.reset();
    }
}

void CRtspServer::SImpl::OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data)
{
    const CGatedEntry<CRtspServer> in(data);
    CRtspServer* self = in.Target();
    if (!self)
        return;
    const int clients = ++self->m_clients;
    ++self->m_connections;
    int peak = self->m_peakClients;
    while (clients > peak && !self->m_peakClients.compare_exchange_weak(peak, clients)) {
    }
    if (clients > self->m_settings.maxClients)
        g_object_set_data(G_OBJECT(client), REFUSED_KEY, GINT_TO_POINTER(1));
    ConnectGated(client, "closed", G_CALLBACK(SImpl::OnClientClosed), self->m_gate, self);
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(SImpl::OnRequest), nullptr);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(SImpl::OnRequest), nullptr);
    g_signal_connect(client, "pre-play-request", G_CALLBACK(SImpl::OnRequest), nullptr);
}

void CRtspServer::SImpl::OnClientClosed(GstRTSPClient*, gpointer data)
{
    const CGatedEntry<CRtspServer> in(data);
    if (in.Target())
        --in.Target()->m_clients;
}

GstRTSPStatusCode CRtspServer::SImpl::OnRequest(GstRTSPClient* client, GstRTSPContext*, gpointer)
{
    return g_object_get_data(G_OBJECT(client), REFUSED_KEY) ? GST_RTSP_STS_SERVICE_UNAVAILABLE : GST_RTSP_STS_OK;
}

void CRtspServer::OnDisconnected(unsigned long videoProvider)
{
    STrack* t = TrackOf(videoProvider);
    if (!t || t->audio)
        return;
    std::lock_guard<std::mutex> lock(t->session->mutex);
    t->waitKey = true;
}

void CRtspServer::OnFrame(const SRtspFrame& f)
{
    STrack* t = TrackOf(f.provider);
    if (!t)
        return;
    // Until a client's media takes the track, its frames go here: no lock, no copy, no thread woken.
    // The AAC framing is noted meanwhile, for the caps of the first client's media.
    const bool fed = t->fed.load(std::memory_order_acquire);
    auto noteAdts = [&f, t] {
        if (t->audio && t->standard == 3 && f.length >= 2)
            t->adts = static_cast<unsigned char>(f.data[0]) == 0xFF &&
                      (static_cast<unsigned char>(f.data[1]) & 0xF0) == 0xF0;
    };
    if (!fed) {
        noteAdts();
        return;
    }
    SSession& s = *t->session;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!t->started)
        noteAdts();
    if (!t->src)
        return;
    if (t->waitKey && !f.key)
        return;
    // Audio starts with the video's first key frame: a client that lines the tracks up by their first
    // packets (before the first sender report) sees them in step.
    if (t->audio && s.video && !s.video->started)
        return;
    if (gst_app_src_get_current_level_bytes(t->src) + f.length > m_settings.queueBytes) {
        // The stream's pipeline is not keeping up: this frame goes, and video starts again at a key frame.
        ++m_dropped;
        t->waitKey = !t->audio;
        return;
    }
    t->waitKey = false;

    // Until the pipeline plays, the stamps alone place the frames.
    const GstClockTime now = RunningTimeNow(GST_ELEMENT(t->src));
    auto ptsOf = [&s](int64_t stampMs) {
        const int64_t deltaNs = (stampMs - s.stampBaseMs) * static_cast<int64_t>(GST_MSECOND);
        return deltaNs < 0 && static_cast<GstClockTime>(-deltaNs) > s.ptsBase ? GstClockTime(0)
                                                                              : s.ptsBase + deltaNs;
    };
    if (!s.based) {
        s.based = true;
        s.stampBaseMs = f.stampMs;
        s.ptsBase = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
    }
    GstClockTime pts = ptsOf(f.stampMs);
    if (GST_CLOCK_TIME_IS_VALID(now) && (pts > now + REBASE_NS || pts + REBASE_NS < now)) {
        s.stampBaseMs = f.stampMs;
        s.ptsBase = now;
        pts = now;
    }
    // Never backwards, whatever the stamps do across passes.
    if (t->started && pts <= t->lastPts)
        pts = t->lastPts + GST_MSECOND;
    t->started = true;
    t->lastPts = pts;
    if (t->reportTimes)
        t->reportTimes->Note(pts, f.stampMs);

    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, f.length, nullptr);
    gst_buffer_fill(buffer, 0, f.data, f.length);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    if (!f.key)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(t->src, buffer);
}

void CRtspServer::Stop()
{
    SImpl& s = *m_impl;
    if (!s.server)
        return;
    if (m_loop.joinable()) {
        // The clients are closed by the loop's own thread; it ends a moment later, once their media have gone.
        GstRTSPServer* server = s.server;
        GMainLoop* loop = s.loop;
        struct SStopping {
            GstRTSPServer* server;
            GMainLoop* loop;
        };
        SStopping* stopping = new SStopping{server, loop};
        g_main_context_invoke_full(
            s.context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                SStopping* st = static_cast<SStopping*>(data);
                gst_rtsp_server_client_filter(st->server, SImpl::RemoveClient, nullptr);
                GSource* quit = g_timeout_source_new(200);
                g_source_set_callback(
                    quit, [](gpointer loop) -> gboolean {
                        g_main_loop_quit(static_cast<GMainLoop*>(loop));
                        return G_SOURCE_REMOVE;
                    },
                    st->loop, nullptr);
                g_source_attach(quit, g_main_context_get_thread_default());
                g_source_unref(quit);
                return G_SOURCE_REMOVE;
            },
            stopping, [](gpointer data) { delete static_cast<SStopping*>(data); });
        m_loop.join();
    }
    // The clients' threads and the media's may still be in our handlers, or about to enter them.
    m_gate->Close();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tracks.store(nullptr, std::memory_order_release);
        for (std::unique_ptr<SSession>& session : m_sessions) {
            std::lock_guard<std::mutex> sessionLock(session->mutex);
            for (STrack* t : {session->video.get(), session->audio.get()}) {
                if (t && t->src)
                    gst_object_unref(t->src);
                if (t) {
                    t->fed = false;
                    t->src = nullptr;
                    t->media = nullptr;
                }
            }
            if (session->factory) {
                if (!session->retired)
                    gst_rtsp_mount_points_remove_factory(s.mounts, session->info.path.c_str());
                g_signal_handlers_disconnect_matched(session->factory, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                     reinterpret_cast<gpointer>(SImpl::OnMediaConfigure), nullptr);
                g_object_unref(session->factory);
                session->factory = nullptr;
            }
        }
    }
    for (GSource* source : {s.source, s.sinkCheck})
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    g_signal_handlers_disconnect_matched(s.server, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(SImpl::OnClientConnected), nullptr);
    g_object_unref(s.mounts);
    if (s.auth)
        g_object_unref(s.auth);
    g_object_unref(s.server);
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
    // The clients' threads, done with our objects, are joined.
    gst_rtsp_thread_pool_cleanup();
    s = SImpl();
}

}  // namespace camreplay
