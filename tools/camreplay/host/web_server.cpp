/*
 * Serves the live view over HTTP: the page's files, pictures of the recordings and one event
 * stream for each viewer. Posting threads bring events in through OnEvent, which feeds the state
 * and the picture workers. A publisher thread turns the board's inputs and that state into one
 * JSON text and raises m_seq; each viewer's Stream waits for the number to change and sends what
 * that viewer has not had yet. m_mutex guards the published text, the sequence numbers and the
 * lists the request handlers read. Finish publishes a last state and gives the viewers time to
 * take it before Stop ends the threads.
 */
#include "web_server.h"
#include "hoststandin.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <sched.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pserror.h"
#include "host_documents.h"
#include "host_summary.h"
#include "scenario.h"
#include "media_encoder.h"
#include "onvif_auth.h"
#include "psfile.h"
#include "recording_picture.h"
#include "web_assets.h"
#include "web_pictures.h"
#include "web_shown.h"
#include "web_state.h"

namespace camreplay {

namespace {

using nlohmann::json;

// The publisher waits this long between two states unless an alarm or the stop wakes it sooner.
const auto PUBLISH_INTERVAL = std::chrono::milliseconds(250);
// Alarms that come together are published together.
const auto ALARM_GATHER = std::chrono::milliseconds(20);
// A stream without a new state goes on after this wait and writes at least a comment line, so a
// connection that has gone away is noticed.
const auto VIEWER_WAIT = std::chrono::milliseconds(1000);
const auto FINAL_WAIT = std::chrono::milliseconds(2000);
// Viewers, and a few more for the page's own files.
const size_t SERVER_THREADS = CWebView::MAX_VIEWERS + 4;
// The pictures' share of the cores the tool may run on: a quarter, at most this many.
const double PICTURE_BUDGET_CORES = 0.75;
const unsigned PICTURE_WORKERS_MOST = 4;
// A viewer far behind gets only the newest lines: of 500 waiting, the oldest 300 are dropped.
const size_t LOG_LINES_SENT = 200;

// The cores this process may run on (taskset, a container's cpuset), not those of the machine.
unsigned UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency may answer 0 when it cannot tell, hence the floor of one.
    return std::max(1u, std::thread::hardware_concurrency());
}
// Each input's standard, cached for the posting threads: the board's, with this bit for audio.
const int AUDIO_BIT = 0x10000;
// What a page may name as the tiles it shows: a list of input numbers, well under this.
const size_t MAX_SHOWN_BODY = 64 * 1024;
const size_t MAX_SHOWN_INPUTS = 4096;

int64_t NowNs()
{
    return camhost::SteadyNowNs();
}

// Texts from recordings and the plug-in need not be UTF-8.
std::string Dump(const json& j)
{
    // The default handler throws on a byte that is not UTF-8; this one puts the replacement
    // character there, so one odd name cannot cost the whole state.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Pairs of start and end in milliseconds. A span still open has a negative end and goes out as
// null, such as [1200,null].
json Spans(const std::deque<SSpan>& spans)
{
    json a = json::array();
    for (const SSpan& s : spans)
        a.push_back({s.startMs, s.endMs < 0 ? json(nullptr) : json(s.endMs)});
    return a;
}

// One server-sent event, closed by the empty line. The data must hold no line break, which would
// end its field early; JSON dumped without indentation has none, as breaks inside its strings are
// escaped.
std::string Event(const char* name, const std::string& data)
{
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

}  // namespace

// What one connection has been sent so far, so that Stream sends only what is new. The id is the
// key in m_viewerSeq and stays in the server; the token goes to the page.
struct CWebView::SViewer {
    uint64_t id = 0;
    uint64_t token = 0;   // what its page names itself by when it says which tiles it shows
    bool introduced = false;
    uint64_t seq = 0;
    uint64_t logSeq = 0;
    size_t reports = 0;
    std::map<unsigned long, uint64_t> pictures;
};

// A quarter of the usable cores goes to the pictures, within limits. With 8 cores that is 2
// workers and a budget of 0.75 cores; with 2 cores the division gives 0 workers, raised to 1, and
// a budget of 0.5.
CWebView::CWebView(CBoard& board, int64_t startNs)
    : m_board(board), m_startNs(startNs), m_state(new CWebState(startNs)),
      m_pictures(new CPictureWorkers(std::max(1u, std::min(PICTURE_WORKERS_MOST, UsableCores() / 4)),
                                     std::min(PICTURE_BUDGET_CORES, UsableCores() / 4.0))),
      m_shown(new CShownInputs(STREAM_INDEX_SIZE)), m_streams(STREAM_INDEX_SIZE)
{
}

// The threads use this object's members and must be joined before those go; a std::thread
// destroyed while joinable would end the program.
CWebView::~CWebView()
{
    Stop();
}

// Sets up the routes, then binds in the calling thread, so that a port already taken is reported
// here and not lost in the listener. The two threads start only after the bind has succeeded.
bool CWebView::Start(const std::string& address, int port, std::string* error)
{
    // libav's notes (swscale's on JPEG's full-range pixels among them) would break the live table.
    QuietLibavLog();
    m_server.reset(new httplib::Server);
    httplib::Server& s = *m_server;
    // An event stream keeps its pool thread for as long as the viewer is connected, so the pool
    // must be larger than MAX_VIEWERS or full seats would leave no thread for the page's files.
    s.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    s.set_keep_alive_timeout(2);
    // A viewer that stops reading makes a write fail after about two seconds, which ends its
    // stream and gives its seat back.
    s.set_write_timeout(2, 0);
    s.set_read_timeout(5, 0);
    auto serveAsset = [](const std::string& path, httplib::Response& res) {
        const SWebAsset* a = FindWebAsset(path);
        if (!a) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->contentType);
        res.set_header("Cache-Control", "no-cache");
    };
    // The handlers run after Start has returned, so they hold serveAsset by value.
    s.Get("/", [serveAsset](const httplib::Request&, httplib::Response& res) { serveAsset("/index.html", res); });
    s.Get(R"(/[a-z]+\.(html|css|js))",
          [serveAsset](const httplib::Request& req, httplib::Response& res) { serveAsset(req.path, res); });
    // At most four digits are matched, so stoul cannot overflow; whether the recording exists is
    // decided in RecordingSvg.
    s.Get(R"(/recordings/(\d{1,4})\.svg)", [this](const httplib::Request& req, httplib::Response& res) {
        int status = 200;
        const std::string svg = RecordingSvg(std::stoul(req.matches[1].str()), &status);
        res.status = status;
        res.set_content(svg, status == 200 ? "image/svg+xml" : "text/plain");
    });
    // Whether a stream would be refused, for a page that was: too many viewers, or the run over.
    s.Get("/viewers", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        const json seats = {{"viewers", m_viewers.load()},
                             {"max", static_cast<int>(MAX_VIEWERS)},
                             {"ended", m_ended.load()}};
        res.set_content(Dump(seats), "application/json");
    });
    // The seat is counted before it is checked, so two viewers arriving together cannot both take
    // the last one; the one refused takes its count back.
    s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (m_viewers.fetch_add(1) >= MAX_VIEWERS) {
            --m_viewers;
            res.status = 503;
            res.set_content("too many viewers (at most " + std::to_string(MAX_VIEWERS) + ")\n", "text/plain");
            return;
        }
        m_pictures->SetActive(true);
        auto viewer = std::make_shared<SViewer>();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            viewer->id = ++m_nextViewer;
            // Not guessable from another viewer's, so that no page changes what another one is sent.
            static std::random_device random;
            // The generator is shared by all connections and drawn from under m_mutex. Two 32-bit
            // draws fill the upper and lower halves of the token.
            do
                viewer->token = (uint64_t(random()) << 32) ^ random();
            while (viewer->token == 0);
            // Entered at 0 before anything is sent, so that Finish waits for this viewer too.
            m_viewerSeq[viewer->id] = 0;
        }
        // Joined before the stream can send the token, so that the page's first POST /shown finds
        // it known.
        m_shown->Join(viewer->token);
        res.set_header("Cache-Control", "no-cache");
        // Both callbacks share ownership of the viewer, which outlives this handler. The second
        // runs when the connection ends, gives the seat back and, for the last viewer, stops the
        // picture work.
        res.set_chunked_content_provider(
            "text/event-stream", [this, viewer](size_t, httplib::DataSink& sink) { return Stream(*viewer, sink); },
            [this, viewer](bool) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_viewerSeq.erase(viewer->id);
                }
                m_shown->Leave(viewer->token);
                if (--m_viewers == 0)
                    m_pictures->SetActive(false);
            });
    });
    // The page says which tiles it shows: POST /shown?viewer=TOKEN with the input numbers.
    s.set_payload_max_length(MAX_SHOWN_BODY);
    s.Post("/shown", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        const std::string token = req.get_param_value("viewer");
        std::vector<unsigned long> providers;
        // The largest 64-bit number has 20 digits. A 20-digit text can still exceed it, which
        // strtoull reports through ERANGE below, so errno is cleared first.
        const bool digits = !token.empty() && token.size() <= 20 &&
                            token.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || !CShownInputs::ParseList(req.body, MAX_SHOWN_INPUTS, &providers)) {
            res.status = 400;
            res.set_content("expected POST /shown?viewer=N with the input numbers apart by spaces\n", "text/plain");
            return;
        }
        errno = 0;
        const uint64_t viewer = std::strtoull(token.c_str(), nullptr, 10);
        if (errno == ERANGE || !m_shown->Show(viewer, providers)) {
            res.status = 404;
            res.set_content("no such viewer\n", "text/plain");
            return;
        }
        res.status = 204;
    });

    int bound = port;
    if (port == 0)
        bound = s.bind_to_any_port(address);
    else if (!s.bind_to_port(address, port))
        bound = -1;
    // Without a server object, a later Finish returns at once and Stop has nothing to stop.
    if (bound <= 0) {
        *error = "--web: cannot listen on " + address + ":" + std::to_string(port) +
                 " (is the port taken, or the address not this machine's?)";
        m_server.reset();
        return false;
    }
    m_urls = ReachableUrls(address, bound);
    m_url = m_urls.front();
    m_listener = std::thread([this] { m_server->listen_after_bind(); });
    // listen_after_bind blocks its thread, so the start looks up to 100 times, 10 ms apart, for
    // the server to run: one second at most.
    for (int i = 0; i < 100 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_publisher = std::thread([this] {
        while (!m_stop) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait_for(lock, PUBLISH_INTERVAL, [this] { return m_stop || m_urgent; });
            }
            if (m_stop)
                break;
            if (m_urgent)
                std::this_thread::sleep_for(ALARM_GATHER);
            // Cleared before the state is built, not after: an alarm arriving during the build
            // sets it again and gets a state of its own. An alarm from before this line is already
            // in m_state, as OnEvent records it before raising the flag.
            m_urgent = false;
            // What a viewer is sent is built, and sent, between the replay's ticks.
            if (m_viewers > 0)
                m_pictures->AwaitQuiet();
            Publish();
        }
    });
    return true;
}

std::string CWebView::Url() const
{
    return m_url;
}

std::vector<std::string> CWebView::Urls() const
{
    return m_urls;
}

// Runs on the posting threads, so it must stay short: it records the event and hands frames on,
// while JSON and pictures are made elsewhere.
void CWebView::OnEvent(const SHostEvent& event)
{
    if (event.kind == SHostEvent::FAULT)
        m_state->OnFaultChange(event.fault, event.ArrivalNs());
    if (event.kind == SHostEvent::ALARM) {
        m_state->OnAlarm(event.alarm, event.ArrivalNs());
        {
            // Under the lock, so that the publisher cannot miss it between its look and its wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_urgent = true;
        }
        m_wake.notify_one();
        return;
    }
    if (event.kind == SHostEvent::REPORT) {
        // A report may change what the inputs carry.
        m_streams.Forget();
        return;
    }
    if (event.kind != SHostEvent::FRAME)
        return;
    const camhost::Event& e = *event.raw;
    const char* data = event.data;
    const size_t length = event.length;
    int stream = -1;
    // With no viewer the stream is not looked up and stays -1, so no picture work is done for the
    // frame.
    if (m_viewers > 0) {
        m_pictures->Posted(e.arrivalNs);
        // Packs the standard and the audio flag into one cached number: an audio input with
        // standard 2 is kept as 0x10002. An input the board does not know gives -1.
        stream = m_streams.Get(e.providerID & (STREAM_INDEX_SIZE - 1), [&] {
            bool audio = false;
            int standard = 0, rate = 0;
            return m_board.StreamOf(e.providerID, &audio, &standard, &rate) ? standard | (audio ? AUDIO_BIT : 0) : -1;
        });
    }
    // The sign is tested first, because -1 has the audio bit set as well.
    const bool audio = stream >= 0 && (stream & AUDIO_BIT);
    if (stream >= 0 && !audio) {
        // A frame nobody is shown is still reported as skipped, so that the input's pictures begin
        // again at a key frame once it is shown.
        if (m_shown->Shown(e.providerID))
            m_pictures->Offer(e.providerID, stream, event.key, data, length, e.payloadHash);
        else
            m_pictures->Skip(e.providerID);
    }
    // Called for every frame, viewers or not. Only a known audio input passes its standard, with
    // the flag taken off; others pass -1.
    m_state->OnFrame(e, data, length, audio ? stream & ~AUDIO_BIT : -1);
}

// Replaces the whole map; the next state built carries the new URLs.
void CWebView::SetStreamUrls(const std::map<unsigned long, std::string>& urls)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamUrls = urls;
}

// Publish calls this with m_publishMutex held, which keeps two builds from touching the rates, the
// fleet places and the playback checks together. Only what other threads use as well is read under
// m_mutex.
std::string CWebView::BuildState(int64_t nowNs)
{
    const std::vector<SInputView> inputs = m_board.Inputs();
    const std::map<unsigned long, CInputRates::Rate> rates = m_rates.Update(inputs, nowNs);
    uint64_t frames = 0;
    for (const SInputView& v : inputs)
        frames += v.frames;
    m_state->SampleFrames(nowNs, frames);
    m_pictures->Adapt(nowNs);
    const std::map<unsigned long, CWebState::SInputExtra> extras = m_state->Extras(nowNs);
    // The reported devices and addresses as one text: the fleet places are worked out again only
    // when it changes, not for every state.
    std::string fleetKey;
    for (const SInputView& v : inputs)
        if (v.reported)
            fleetKey += std::to_string(v.device) + " " + v.address + "\n";
    if (fleetKey != m_fleetKey) {
        m_fleetKey = fleetKey;
        m_fleet = FleetPlaces(inputs);
    }

    // Copied, so that the JSON is built without m_mutex, which a posting thread needs when an
    // alarm comes.
    std::vector<std::string> recordings;
    std::map<unsigned long, std::string> streamUrls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        recordings = m_recordings;
        streamUrls = m_streamUrls;
    }
    json j;
    j["t"] = static_cast<double>(nowNs - m_startNs) / 1e9;
    j["wall"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    j["ended"] = m_ended.load();
    j["keysOnly"] = m_pictures->KeysOnly();
    j["viewers"] = m_viewers.load();
    int shown = 0;
    for (const SInputView& v : inputs)
        shown += !v.audio && (v.reported || v.frames) && m_shown->Shown(v.provider);
    // The video inputs whose frames are decoded for the pictures: those some viewer shows.
    j["shown"] = shown;
    json& list = j["inputs"] = json::array();
    for (const SInputView& v : inputs) {
        if (!v.reported && v.frames == 0)
            continue;
        const std::string path = AddressRecordingPath(v.address);
        std::string reason;
        // Only an input that has had no frame gets its recording checked, to tell the page why
        // nothing comes; one that delivers needs no reason.
        if (v.frames == 0 && !path.empty()) {
            const SPlaybackCheck& rc = PlaybackOf(path);
            // An audio input of a recording without audio has nothing to show.
            if (v.audio && rc.playable && rc.audio == 0)
                continue;
            if (!rc.playable || (!v.audio && rc.video == 0))
                reason = rc.reason;
        }
        const CInputRates::Rate& r = rates.at(v.provider);
        json in = {{"id", v.provider},       {"device", v.device},        {"audio", v.audio},
                   {"input", v.input},       {"name", v.name},            {"address", v.address},
                   {"enabled", v.enabled},   {"connected", v.connected},  {"motion", v.motion},
                   {"frames", v.frames},     {"bytes", v.bytes},          {"fps", r.fps},
                   {"kbps", r.kbps},         {"p99", v.lateP99Us / 1000.0}, {"standard", v.standard},
                   {"rate", v.sampleRate},   {"fault", v.fault}};
        if (!reason.empty())
            in["reason"] = reason;
        const auto fleet = m_fleet.find(v.device);
        if (fleet != m_fleet.end())
            in["fleet"] = FleetLabel(fleet->second);
        auto url = streamUrls.find(v.provider);
        if (url != streamUrls.end())
            in["rtsp"] = url->second;
        auto x = extras.find(v.provider);
        if (x != extras.end()) {
            in["timeline"] = {{"c", Spans(x->second.timeline.connected)},
                              {"m", Spans(x->second.timeline.motion)},
                              {"g", Spans(x->second.timeline.gaps)},
                              {"f", Spans(x->second.timeline.faults)}};
            json& kinds = in["timeline"]["fk"] = json::object();
            for (const auto& k : x->second.timeline.faultKinds)
                kinds[k.first] = Spans(k.second);
            in["motionAt"] = x->second.motionChangedWallMs;
            if (x->second.hasLevel)
                in["level"] = x->second.levelDb;
        }
        if (!path.empty()) {
            auto at = std::find(recordings.begin(), recordings.end(), path);
            // New paths go to the end and none is removed, so a number once sent keeps its
            // meaning: the third distinct path is 2 and its picture is /recordings/2.svg.
            if (at == recordings.end())
                at = recordings.insert(recordings.end(), path);
            in["recording"] = at - recordings.begin();
        }
        list.push_back(std::move(in));
    }
    json& series = j["fps"] = json::array();
    for (const auto& p : m_state->FrameRateSeries())
        series.push_back({p.first, p.second});
    json& lateness = j["lateness"] = json::array();
    for (const auto& b : m_board.RunLateness().Buckets())
        lateness.push_back({b.first / 1000.0, b.second});
    json& recs = j["recordings"] = json::array();
    for (const std::string& r : recordings)
        recs.push_back(r);
    {
        // Stored before Publish hands the state out, so a page asking for a recording by its
        // number finds it in the list.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recordings = recordings;
    }
    return Dump(j);
}

// The first answer for a path is kept, good or bad, so the file is not opened again for every
// state.
const SPlaybackCheck& CWebView::PlaybackOf(const std::string& path)
{
    auto it = m_playback.find(path);
    if (it == m_playback.end())
        it = m_playback.emplace(path, CheckPlayback(path)).first;
    return it->second;
}

void CWebView::Publish()
{
    // The publisher and Finish can both come here; one at a time, so that a state built earlier
    // cannot replace a later one.
    std::lock_guard<std::mutex> building(m_publishMutex);
    auto state = std::make_shared<const std::string>(BuildState(NowNs()));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Viewers hold the text through a shared pointer, so one still writing the old state keeps
        // it while the new one takes its place.
        m_stateJson = state;
        ++m_seq;
    }
    m_published.notify_all();
}

// httplib calls this again and again while it returns true. Each call waits for news, gathers
// everything due into one text and writes it once; false ends the connection.
bool CWebView::Stream(SViewer& viewer, httplib::DataSink& sink)
{
    std::shared_ptr<const std::string> state;
    uint64_t seq;
    bool stopping;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_published.wait_for(lock, VIEWER_WAIT, [&] { return m_stop || m_seq != viewer.seq; });
        state = m_stateJson;
        seq = m_seq;
        stopping = m_stop;
    }
    // On a stop, a state not yet sent still goes out in this call; the next call finds nothing new
    // and closes the stream.
    if (stopping && seq == viewer.seq) {
        sink.done();
        return true;
    }
    std::string out;
    if (!viewer.introduced) {
        viewer.introduced = true;
        out += Event("viewer", std::to_string(viewer.token));
    }
    const CShownInputs::SViewerShows shows = m_shown->ShownBy(viewer.token);
    // Clones show one picture: encoded once for all of them.
    std::map<const std::string*, std::string> encoded;
    for (const auto& kv : m_pictures->Pictures()) {
        // A picture held back here is not marked as sent, so it goes out as soon as the page shows
        // its tile.
        if (!shows.Has(kv.first))
            continue;
        // A picture never sent starts at 0, which differs from the first number a made picture
        // has, 1.
        uint64_t& sent = viewer.pictures[kv.first];
        if (kv.second.seq == sent)
            continue;
        sent = kv.second.seq;
        std::string& base64 = encoded[kv.second.jpeg.get()];
        if (base64.empty())
            base64 = Base64Encode(*kv.second.jpeg);
        out += Event("picture", std::to_string(kv.first) + " " + std::to_string(sent) + " " + base64);
    }
    std::vector<SLogLine> logs = m_board.LogsAfter(viewer.logSeq);
    if (logs.size() > LOG_LINES_SENT)
        logs.erase(logs.begin(), logs.end() - LOG_LINES_SENT);
    if (!logs.empty()) {
        json lines = json::array();
        for (const SLogLine& l : logs)
            lines.push_back({{"seq", l.seq},
                             {"t", static_cast<double>(l.arrivalNs - m_startNs) / 1e9},
                             {"severity", l.severity},
                             {"text", l.text}});
        viewer.logSeq = logs.back().seq;
        out += Event("log", Dump(lines));
    }
    // The report's text is copied under the board's lock, which every posting thread takes: only
    // when there is a new one.
    if (m_board.ReportCount() != viewer.reports) {
        size_t reports = 0;
        const std::string report = m_board.LastReport(&reports);
        // Takes the count that came with the text, not the one compared above: a report arriving
        // in between is then not sent twice.
        viewer.reports = reports;
        out += Event("report", Dump(json(PrettyXml(report))));
    }
    // The state last, so that the page has the pictures and lines it names.
    if (state && seq != viewer.seq)
        out += Event("state", *state);
    // A line that starts with a colon is a comment in an event stream, which the browser ignores;
    // writing it still tests the connection.
    if (out.empty())
        out = ": still here\n\n";
    if (!sink.write(out.data(), out.size()))
        return false;
    // Moved on only after the write has succeeded, since Finish takes m_viewerSeq as proof that
    // the state was handed over. The notification below lets Finish count again; other streams it
    // wakes go back to waiting.
    viewer.seq = seq;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_viewerSeq[viewer.id] = seq;
    }
    m_published.notify_all();
    return true;
}

std::string CWebView::RecordingSvg(size_t index, int* status)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_recordings.size()) {
            *status = 404;
            return "no such recording\n";
        }
        path = m_recordings[index];
    }
    // Held while the picture is made, so that a second request for it waits and then takes the
    // cached one. m_mutex is free by now, so a long recording holds up neither publisher nor
    // posting threads. Failures are cached with their status too.
    std::lock_guard<std::mutex> lock(m_svgMutex);
    auto cached = m_svgs.find(path);
    if (cached == m_svgs.end()) {
        // A scenario's address plays the scenario's recording.
        std::string recording = path, error;
        ox::SScenario scenario;
        if (ox::IsScenarioFile(path) && ox::LoadScenario(path, scenario, error))
            recording = scenario.Recording;
        CPSFile f;
        std::string svg;
        const long rc = f.Open(recording.c_str());
        int code = 200;
        if (rc != PSFILE_OK) {
            code = 404;
            svg = "cannot open " + recording + ": " + PsErrorText(rc) + "\n";
        } else if (!RecordingPictureSvg(f, recording.substr(recording.rfind('/') + 1), &svg, &error)) {
            code = 500;
            svg = error + "\n";
        }
        cached = m_svgs.emplace(path, std::make_pair(code, svg)).first;
    }
    *status = cached->second.first;
    return cached->second.second;
}

// Does nothing if the server never started or the run has already been finished.
void CWebView::Finish()
{
    if (!m_server || m_ended)
        return;
    // Set before publishing, so that the last state tells the page the run is over.
    m_ended = true;
    Publish();
    uint64_t finalSeq;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        finalSeq = m_seq;
        // The publisher keeps running meanwhile, so a viewer may already be past finalSeq; only a
        // lower number counts as waiting. A viewer that does not keep up delays the end by two
        // seconds at most.
        m_published.wait_for(lock, FINAL_WAIT, [&] {
            for (const auto& kv : m_viewerSeq)
                if (kv.second < finalSeq)
                    return false;
            return true;
        });
    }
    Stop();
}

// May be called more than once, as by Finish and then the destructor: joined threads are no longer
// joinable.
void CWebView::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so that a thread between its check and its wait cannot miss it. The
        // streams must see it as well, because the listener returns only once the pool's threads
        // have finished.
        m_stop = true;
    }
    m_wake.notify_all();
    m_published.notify_all();
    if (m_publisher.joinable())
        m_publisher.join();
    if (m_server)
        m_server->stop();
    if (m_listener.joinable())
        m_listener.join();
}

}  // namespace camreplay
