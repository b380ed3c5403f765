/*
 * Runs the replayed cameras: an HTTP server with its own port and listener thread for each device,
 * and one discovery responder and one picture worker shared by them all. Start builds the devices
 * from the plug-in's report, opens their ports and finally sets m_ready, before which OnEvent
 * ignores everything. From then on OnEvent feeds alarms, reports and frames in while the HTTP
 * threads read. Each device's mutex guards its model and alarm states, and m_mutex guards the maps
 * shared between devices. Stop ends it all and runs once.
 */
#include "onvif_server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "onvif_device.h"
#include "web_pictures.h"

namespace camreplay {

namespace {

// The budget goes to the picture workers. The wait and the poll interval bound a snapshot request,
// and SIZE_WAIT_NS, three seconds, bounds how long StartWhenReported waits for picture sizes after
// the first report.
const double SNAPSHOT_BUDGET_CORES = 0.25;
const auto SNAPSHOT_WAIT = std::chrono::seconds(5);
const auto SNAPSHOT_POLL = std::chrono::milliseconds(40);
const int64_t SIZE_WAIT_NS = 3000000000LL;
const char* const SOAP_TYPE = "application/soap+xml; charset=utf-8";

// Turns 16 bytes into 32 lower-case hex digits, which can stand in an address's query without
// escaping.
std::string RandomKey()
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[16] = {};
    random.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    static const char hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// An IPv6 address needs brackets in a URL, or its colons could not be told from the one before the
// port: "::1" becomes "[::1]".
std::string HostPart(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// "/rec/gate.dat" gives "gate.dat"; a path without a slash is returned whole, and one ending in a
// slash gives an empty string.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The later initialisers read m_settings and not the parameter, which has been moved from. Members
// are initialised in declaration order, so m_settings must be declared before m_auth and
// m_snapshotKey. Without a required login the key stays empty, which switches off the key check in
// the snapshot handler.
COnvifServer::COnvifServer(SOnvifSettings settings)
    : m_settings(std::move(settings)), m_auth(m_settings.user),
      m_snapshotKey(m_settings.user.Required() ? RandomKey() : "")
{
}

COnvifServer::~COnvifServer()
{
    // Joins the listener threads; destroying a std::thread that is still joinable would end the
    // program.
    Stop();
}

// Returns null for a number that was not in the report, which callers must check. The pointer
// stays valid when m_devices grows, because each device is a separate heap object.
COnvifServer::SDevice* COnvifServer::DeviceOf(int number)
{
    for (const std::unique_ptr<SDevice>& d : m_devices)
        if (d->model.number == number)
            return d.get();
    return nullptr;
}

// Returns false with *error set when nothing was reported, there are too many devices, a port
// cannot be used or discovery fails. Listeners started before the failure keep running until Stop,
// which the destructor also calls.
bool COnvifServer::Start(const std::vector<SReportedInput>& report, std::string* error,
                         const std::vector<SInputView>& seen)
{
    // Groups the inputs by device number, in ascending order. The pointers refer into report,
    // which outlives this call.
    std::map<int, std::vector<const SReportedInput*>> byDevice;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SReportedInput& r : report) {
            byDevice[r.device].push_back(&r);
            if (!r.audio && r.hasStandard)
                m_standards[r.Provider()] = r.standard;
        }
    }
    if (byDevice.empty()) {
        *error = "--onvif: the plug-in reported no devices";
        return false;
    }
    if (static_cast<int>(byDevice.size()) > MAX_DEVICES) {
        *error = "--onvif: more than " + std::to_string(MAX_DEVICES) + " devices";
        return false;
    }
    // Must exist before the servers accept requests, because Snapshot uses it without a null
    // check.
    m_pictures.reset(new CPictureWorkers(1, SNAPSHOT_BUDGET_CORES));
    for (const auto& kv : byDevice) {
        std::unique_ptr<SDevice> d(new SDevice);
        d->model.number = kv.first;
        d->model.firmware = m_settings.firmware;
        for (const SReportedInput* r : kv.second) {
            // Comes before the audio check, so that a device takes its location from its first
            // input with a usable path, whatever the kind. The device's name, in contrast, comes
            // from its first named video input.
            if (d->model.location.empty())
                d->model.location = BaseName(AddressRecordingPath(r->address));
            if (r->audio)
                continue;
            SOnvifVideo v;
            v.input = r->input;
            v.name = r->name;
            v.hasStandard = r->hasStandard;
            v.standard = r->standard;
            v.width = r->width;
            v.height = r->height;
            d->model.videos.push_back(v);
            if (d->model.name.empty())
                d->model.name = r->name;
        }
        if (d->model.name.empty())
            d->model.name = "camera " + std::to_string(kv.first);
        // The event queue gets a steady clock in milliseconds, so a change of the system time does
        // not disturb its intervals.
        d->events.reset(new COnvifEvents([] {
            return static_cast<long long>(camhost::SteadyNowNs() / 1000000);
        }));
        m_devices.push_back(std::move(d));
    }

    // The handlers capture the raw pointer d, which is fine because the unique_ptr in m_devices
    // keeps the object at one address. The server and its thread belong to the same device.
    for (const std::unique_ptr<SDevice>& owned : m_devices) {
        SDevice* d = owned.get();
        d->server.reset(new httplib::Server);
        httplib::Server& s = *d->server;
        s.new_task_queue = [] { return new httplib::ThreadPool(HTTP_THREADS); };
        s.set_payload_max_length(ONVIF_MAX_REQUEST);
        s.set_read_timeout(5, 0);
        s.set_write_timeout(5, 0);
        s.set_keep_alive_timeout(5);
        s.Post(".*", [this, d](const httplib::Request& req, httplib::Response& res) {
            int status = 200;
            std::string reply;
            Serve(*d, req.path, req.get_header_value("Host"), req.body, &status, &reply);
            res.status = status;
            res.set_content(reply, SOAP_TYPE);
        });
        // The pattern allows at most three digits, so std::stoi can neither fail nor overflow.
        s.Get(R"(/onvif/snapshot/(\d{1,3}))", [this, d](const httplib::Request& req, httplib::Response& res) {
            int status = 200;
            if (!m_snapshotKey.empty() && req.get_param_value("key") != m_snapshotKey) {
                res.status = 401;
                res.set_content("this snapshot address needs the key GetSnapshotUri gives\n", "text/plain");
                return;
            }
            const std::string jpeg = Snapshot(*d, std::stoi(req.matches[1].str()), &status);
            res.status = status;
            res.set_content(jpeg, status == 200 ? "image/jpeg" : "text/plain");
        });
        // What the server refuses before a handler runs (a body too large, a broken request)
        // is still answered as a SOAP fault.
        s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            // Leaves responses that already have a body alone, such as a fault from Serve, and
            // keeps GET requests free of SOAP. For the rest only the content is set; the HTTP
            // status stays as it was.
            if (req.method == "GET" || !res.body.empty())
                return;
            const std::string reason = res.status == 413 ? "the request is larger than " +
                                                               std::to_string(ONVIF_MAX_REQUEST) + " bytes"
                                                         : "the HTTP request could not be read";
            res.set_content(SoapFault("env:Sender", "ter:InvalidArgs", reason), SOAP_TYPE);
        });
        // Devices get consecutive ports from the configured one: with 8080, device 3 listens on
        // 8082. A setting of 0 lets the system choose a port for each device.
        int port = m_settings.port == 0 ? 0 : m_settings.port + d->model.number - 1;
        if (port > 65535) {
            *error = "--onvif: device " + std::to_string(d->model.number) + " would need port " +
                     std::to_string(port) + "; give a lower port";
            return false;
        }
        // Binding happens here and not on the listener thread, so that a failure can be returned
        // to the caller and the real port is known for the URL and for discovery.
        const int bound = port == 0 ? s.bind_to_any_port(m_settings.address)
                                    : (s.bind_to_port(m_settings.address, port) ? port : -1);
        if (bound <= 0) {
            *error = "--onvif: cannot listen on " + m_settings.address + ":" + std::to_string(port) + " for device " +
                     std::to_string(d->model.number) + " (is the port taken, or the address not this machine's?)";
            return false;
        }
        d->port = bound;
        d->url = "http://" + HostPart(m_settings.address) + ":" + std::to_string(bound) + "/onvif/device_service";
        d->listener = std::thread([d] { d->server->listen_after_bind(); });
    }
    // Waits up to one second per device, 100 times 10 ms, for its listener thread to be running
    // before discovery announces it. Running out of time is not treated as an error.
    for (const std::unique_ptr<SDevice>& d : m_devices)
        for (int i = 0; i < 100 && !d->server->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // A negative port switches discovery off. The targets are built only now because the endpoint
    // UUID contains the port actually bound.
    if (m_settings.discoveryPort >= 0) {
        std::vector<SDiscoveryTarget> targets;
        for (const std::unique_ptr<SDevice>& d : m_devices)
            targets.push_back({d->model.EndpointUuid(d->port), d->model.Scopes(), d->port});
        m_discovery.reset(new COnvifDiscovery);
        if (m_settings.address.find(':') != std::string::npos) {
            m_discoveryNote = "WS-Discovery is off on an IPv6 address";
            m_discovery.reset();
        } else if (!m_discovery->Start(m_settings.address, m_settings.discoveryPort, targets, error,
                                       &m_discoveryNote)) {
            return false;
        }
    }
    // What the alarms said before the devices were set up is where their subscriptions start.
    const long long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // Seeds the known states without posting messages. An alarm that later repeats such a state is
    // then dropped in OnEvent as no change. The lock is needed because the HTTP servers are
    // already running.
    for (const SInputView& v : seen) {
        SDevice* d = v.audio ? nullptr : DeviceOf(v.device);
        if (!d)
            continue;
        std::lock_guard<std::mutex> lock(d->mutex);
        SDevice::SState& state = d->states[v.input];
        state.motion = v.motion;
        state.connected = v.connected;
        state.motionMs = state.connectedMs = nowMs;
    }
    // The release store pairs with the acquire load in OnEvent: a thread that sees true also sees
    // the finished m_devices and m_pictures.
    m_ready.store(true, std::memory_order_release);
    return true;
}

// Polls the board every 20 ms for a report newer than reportsBefore, then calls Start. It stops
// waiting when all sizes are known, three seconds after the first report, or at the deadline if
// there is a report by then. With a first report at 1 s and no sizes, Start runs at 4 s unless the
// deadline comes earlier.
bool COnvifServer::StartWhenReported(const CBoard& board, size_t reportsBefore, int64_t deadlineNs,
                                     std::string* error)
{
    std::vector<SReportedInput> report, latest;
    int64_t firstNs = 0;
    for (;;) {
        size_t count = 0;
        const std::string text = board.LastReport(&count);
        if (count > reportsBefore && ParseReport(text, latest) && !latest.empty()) {
            // Only a report that parsed and is not empty replaces the last good one, and firstNs
            // keeps the time of the first, so repeated reports do not extend the wait.
            report = latest;
            firstNs = firstNs ? firstNs : camhost::SteadyNowNs();
        }
        // The picture sizes come in the report after the plug-in opened the recordings; a
        // recording that does not open leaves them unknown.
        bool sized = !report.empty();
        // Audio inputs and disabled devices have no size to wait for, so they do not hold up the
        // start.
        for (const SReportedInput& r : report)
            sized = sized && (r.audio || !r.deviceEnabled || r.width > 0);
        const int64_t now = camhost::SteadyNowNs();
        if (sized || (firstNs && now - firstNs >= SIZE_WAIT_NS) || (now >= deadlineNs && !report.empty()))
            break;
        if (now >= deadlineNs) {
            *error = "--onvif: the plug-in reported no devices within 5 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Start(report, error, board.Inputs());
}

// Replaces the whole map, so an input missing from the new one loses its address.
void COnvifServer::SetStreamUrls(const std::map<unsigned long, std::string>& urls)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamUrls = urls;
}

std::vector<COnvifServer::SListed> COnvifServer::Devices() const
{
    std::vector<SListed> listed;
    for (const std::unique_ptr<SDevice>& d : m_devices)
        listed.push_back({d->model.number, d->url});
    return listed;
}

// Gives -1 when discovery is switched off, or dropped because of an IPv6 address.
int COnvifServer::DiscoveryPort() const
{
    return m_discovery ? m_discovery->Port() : -1;
}

void COnvifServer::OnEvent(const SHostEvent& e)
{
    // The plug-in posts from before the devices are set up until after they stop.
    if (!m_ready.load(std::memory_order_acquire) || m_stopped)
        return;
    if (e.kind == SHostEvent::ALARM) {
        const SAlarm& alarm = e.alarm;
        SDevice* d = DeviceOf(alarm.device);
        if (!d)
            return;
        const long long utcMs = static_cast<long long>(alarm.time) * 1000 + alarm.milliseconds;
        {
            // State and time change under the lock, while the messages are posted after it is
            // released, so the event queue is not entered with the device locked.
            std::lock_guard<std::mutex> lock(d->mutex);
            SDevice::SState& state = d->states[alarm.input];
            int& known = alarm.kind == SAlarm::MOTION ? state.motion : state.connected;
            // The plug-in says the state again when it stops an input; a property changes only once.
            if (known == (alarm.on ? 1 : 0))
                return;
            known = alarm.on ? 1 : 0;
            (alarm.kind == SAlarm::MOTION ? state.motionMs : state.connectedMs) = utcMs;
        }
        // Posting only queues: the pulls waiting on the HTTP threads take the messages.
        if (alarm.kind == SAlarm::MOTION) {
            for (const SOnvifMessage& m : MotionMessages(alarm.input, alarm.on, utcMs, false))
                d->events->Post(m);
        } else {
            // The alarm says whether the signal is present and the message whether it is lost,
            // hence the negation: on = true posts a loss of false.
            d->events->Post(SignalLossMessage(alarm.input, !alarm.on, utcMs, false));
        }
        return;
    }
    if (e.kind == SHostEvent::REPORT) {
        {
            // This lock ends before any device's lock is taken, so the two kinds are not held
            // together here and need no fixed order.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const SReportedInput& r : e.inputs)
                if (!r.audio && r.hasStandard)
                    m_standards[r.Provider()] = r.standard;
        }
        // Picture sizes and standards are known once the plug-in has opened the recording.
        for (const SReportedInput& r : e.inputs) {
            SDevice* d = r.audio ? nullptr : DeviceOf(r.device);
            if (!d)
                continue;
            std::lock_guard<std::mutex> lock(d->mutex);
            // Updates only the videos known since Start; an input that first appears in a later
            // report is not added.
            for (SOnvifVideo& v : d->model.videos) {
                if (v.input != r.input)
                    continue;
                v.name = r.name;
                v.hasStandard = r.hasStandard;
                v.standard = r.standard;
                v.width = r.width;
                v.height = r.height;
            }
        }
        return;
    }
    if (e.kind != SHostEvent::FRAME || e.input.IsAudio() || !e.raw)
        return;
    const unsigned long provider = e.Provider();
    const long long stampMs =
        static_cast<long long>(e.raw->commonInfo.timeStamp) * 1000 + e.raw->commonInfo.milliSeconds;
    int standard = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The frame rate from the recorded stamps: the mean of the intervals between frames.
        auto& rate = m_rates[provider];
        const long long gap = stampMs - rate.first;
        // A gap of zero, a step backwards or a second or more is left out, as it would distort the
        // mean. The stamp is stored regardless, so the next gap counts from the new position. The
        // first valid gap is taken as it is, later ones weigh 5 percent: a mean of 40 ms and a gap
        // of 60 give 38 + 3 = 41.
        if (rate.first > 0 && gap > 0 && gap < 1000)
            rate.second = rate.second > 0 ? 0.95 * rate.second + 0.05 * static_cast<double>(gap)
                                          : static_cast<double>(gap);
        rate.first = stampMs;
        auto s = m_standards.find(provider);
        if (s != m_standards.end())
            standard = s->second;
    }
    // Frames wait for a known standard, as the worker is given it with each frame. The call is
    // made outside m_mutex.
    if (standard >= 0 && m_pictures)
        m_pictures->Offer(provider, standard, e.key, e.data, e.length);
}

// Runs on an HTTP thread and may hold it for up to five seconds. On success it returns the JPEG
// and leaves *status as the caller set it; otherwise it sets 404 or 503 and returns a line of
// plain text.
std::string COnvifServer::Snapshot(SDevice& d, int input, int* status)
{
    const unsigned long provider = VideoProvider(d.model.number, input);
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (const SOnvifVideo& v : d.model.videos)
            known = known || v.input == input;
    }
    if (!known) {
        *status = 404;
        return "no such video input\n";
    }
    // Pictures are made only once someone asks for them, and from then on.
    m_pictures->SetActive(true);
    const auto deadline = std::chrono::steady_clock::now() + SNAPSHOT_WAIT;
    // Checking m_stopped on each round lets a waiting request end within about one poll interval
    // of Stop, which would otherwise be held up joining the listener.
    while (!m_stopped) {
        const std::map<unsigned long, STilePicture> pictures = m_pictures->Pictures();
        auto it = pictures.find(provider);
        if (it != pictures.end() && it->second.jpeg)
            return *it->second.jpeg;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(SNAPSHOT_POLL);
    }
    *status = 503;
    return "no picture of this input yet (its frames have not arrived or cannot be decoded)\n";
}

void COnvifServer::Stop()
{
    // The exchange lets only the first caller through; a later one returns at once, even if the
    // first is still joining threads.
    if (m_stopped.exchange(true))
        return;
    // The events stop first because waiting pulls occupy HTTP threads. The servers are then told
    // to stop, all of them before the first join, so that they wind down side by side.
    for (const std::unique_ptr<SDevice>& d : m_devices)
        d->events->Stop();
    if (m_discovery)
        m_discovery->Stop();
    // After a failed Start, some devices may have no server or thread yet, so both are checked.
    for (const std::unique_ptr<SDevice>& d : m_devices)
        if (d->server)
            d->server->stop();
    for (const std::unique_ptr<SDevice>& d : m_devices)
        if (d->listener.joinable())
            d->listener.join();
}

}  // namespace camreplay
