// What each ONVIF request of a device is answered with.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "onvif_device.h"
#include "onvif_server.h"
#include "onvif_soap.h"

namespace camreplay {

namespace {

const char* const DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl";
const char* const MEDIA_NS = "http://www.onvif.org/ver10/media/wsdl";
const char* const MEDIA2_NS = "http://www.onvif.org/ver20/media/wsdl";
const char* const EVENTS_NS = "http://www.onvif.org/ver10/events/wsdl";
const char* const NOTIFICATION_NS = "http://docs.oasis-open.org/wsn/b-2";
// Both written and read here: CreatePullPointSubscription appends the number to it, and
// SubscriptionId looks for it in later requests.
const char* const SUBSCRIPTION_PATH = "/onvif/subscription/";
const size_t DEFAULT_MESSAGE_LIMIT = 10;
const size_t MAX_MESSAGE_LIMIT = 1000;

// Wall-clock time, as tokens and answers carry UTC. The subscriptions run on the clock of
// events.Now(), and utcOf in Serve converts between the two.
long long UtcNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A Host header is only used in the URLs it names when it is a plain host[:port].
bool PlainHost(const std::string& host)
{
    // Brackets and colons are let through for IPv6 hosts and ports. When the header is refused,
    // Serve falls back to the configured address and the device's port.
    if (host.empty() || host.size() > 255)
        return false;
    for (char c : host)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return false;
    return true;
}

// "cam:8080" gives "cam". A bracketed IPv6 host keeps its brackets and loses what follows them, so
// the result can go straight into a URL.
std::string WithoutPort(const std::string& host)
{
    if (!host.empty() && host[0] == '[')
        return host.substr(0, host.find(']') + 1);
    const size_t colon = host.find(':');
    // A bare IPv6 address has more than one colon and no port.
    if (colon == std::string::npos || host.find(':', colon + 1) != std::string::npos)
        return host;
    return host.substr(0, colon);
}

// Searches for the path anywhere in the text, so it takes a request path as well as the full URL
// of a To header. What follows must be digits up to the end.
bool SubscriptionId(const std::string& path, uint64_t* id)
{
    const size_t at = path.find(SUBSCRIPTION_PATH);
    if (at == std::string::npos)
        return false;
    const std::string digits = path.substr(at + strlen(SUBSCRIPTION_PATH));
    // 18 digits always fit into 64 bits, so strtoull cannot overflow.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = std::strtoull(digits.c_str(), nullptr, 10);
    return true;
}

// A termination asked for as a duration or as a time; 0 when not given. False when it is neither.
bool LifetimeOf(const std::string& text, long long nowUtcMs, long long* lifetimeMs)
{
    *lifetimeMs = 0;
    if (text.empty())
        return true;
    // A duration is tried first, then a time, which is turned into the span from now: at 10,000 ms
    // a time of 70,000 gives 60,000. A time already past gives 1 and not 0, since 0 stands for
    // "not given".
    long long value = 0;
    if (ParseDuration(text, &value)) {
        *lifetimeMs = value;
        return true;
    }
    if (!ParseUtcTime(text, &value))
        return false;
    *lifetimeMs = std::max(1LL, value - nowUtcMs);
    return true;
}

}  // namespace

// Parses the request, checks its token, fills a private copy of the device model with the URLs and
// rates of the moment, and then picks the answer by namespace and operation. The helpers below
// write *status and *reply themselves, so a branch has to return right after one of them;
// otherwise the closing fault would overwrite the answer.
void COnvifServer::Serve(SDevice& d, const std::string& path, const std::string& hostHeader, const std::string& body,
                         int* status, std::string* reply)
{
    auto fault = [&](int http, const char* code, const std::string& subcode, const std::string& reason) {
        *status = http;
        *reply = SoapFault(code, subcode, reason);
    };
    SSoapRequest req;
    SSoapError parseError;
    if (!ParseSoapRequest(body, &req, &parseError))
        return fault(400, "env:Sender", parseError.subcode, parseError.reason);
    // Read once, so that the token check and the times computed from it below agree on what "now"
    // is.
    const long long nowUtc = UtcNowMs();
    // The clock is what a client needs before it can make a token, so it is open to everyone.
    if (m_auth.Required() && !(req.operation == "GetSystemDateAndTime" && req.ns == DEVICE_NS) &&
        m_auth.Check(req.token, nowUtc) != COnvifAuth::ACCEPTED)
        return fault(400, "env:Sender", "ter:NotAuthorized", "Sender not Authorized");

    // The reports change the model's videos while requests are served, so the answer is built from
    // a copy and the lock is held only for copying. The device's mutex is released before m_mutex
    // is taken; the two are not nested here.
    SOnvifDevice m;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        m = d.model;
    }
    // An IPv6 address needs brackets before a port can follow it.
    const std::string bound =
        m_settings.address.find(':') != std::string::npos ? "[" + m_settings.address + "]" : m_settings.address;
    const std::string host = PlainHost(hostHeader) ? hostHeader : bound + ":" + std::to_string(d.port);
    // The URLs repeat the host the client used, as that is a name or address it can reach, also
    // when the server listens on the wildcard address.
    m.base = "http://" + host;
    m.hostAddress = WithoutPort(host);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (SOnvifVideo& v : m.videos) {
            const unsigned long provider = VideoProvider(m.number, v.input);
            // The rate's second value is the time between frames in milliseconds: 40 gives 25 fps,
            // and 33 gives 30.3, rounded to 30. Without a positive value the model's own fps
            // stays, which also avoids dividing by zero.
            auto rate = m_rates.find(provider);
            if (rate != m_rates.end() && rate->second.second > 0)
                v.fps = static_cast<int>(1000.0 / rate->second.second + 0.5);
            auto url = m_streamUrls.find(provider);
            // Only the host is replaced by the one the client used. An input without an entry
            // keeps the model's URL, and if that is empty GetStreamUri answers with a fault.
            if (url != m_streamUrls.end())
                v.streamUrl = WithHost(url->second, m.hostAddress);
            v.snapshotUrl = m.base + "/onvif/snapshot/" + std::to_string(v.input) +
                            (m_snapshotKey.empty() ? "" : "?key=" + m_snapshotKey);
        }
    }
    const std::string& op = req.operation;
    auto answer = [&](const std::string& bodyText) {
        *status = 200;
        *reply = SoapEnvelope(bodyText);
    };
    // Finds the video of the request's ProfileToken, or writes the fault and gives false; the
    // callers' void() then means that nothing is left to do. The pointer goes into the local copy
    // m and must not outlive this call.
    auto video = [&](const SOnvifVideo** found) {
        int input = -1;
        *found = nullptr;
        if (InputOfProfileToken(req.Value("ProfileToken"), &input))
            for (const SOnvifVideo& v : m.videos)
                if (v.input == input)
                    *found = &v;
        if (!*found)
            fault(400, "env:Sender", "ter:InvalidArgVal", "The requested profile token ProfileToken does not exist");
        return *found != nullptr;
    };
    // Writes its own fault like video does. The callers join the two with &&, so an unknown
    // profile is reported alone and *v is not read when it is null.
    auto streamed = [&](const SOnvifVideo& v) {
        if (v.streamUrl.empty())
            fault(500, "env:Receiver", "ter:Action",
                  "this input is not streamed: camreplay host serves streams with --rtsp");
        return !v.streamUrl.empty();
    };

    if (req.ns == DEVICE_NS) {
        if (op == "GetDeviceInformation")
            return answer(DeviceInformationBody(m));
        if (op == "GetServices")
            return answer(ServicesBody(m, req.Value("IncludeCapability") == "true"));
        if (op == "GetCapabilities")
            return answer(CapabilitiesBody(m));
        if (op == "GetSystemDateAndTime")
            return answer(SystemDateAndTimeBody(nowUtc));
        if (op == "GetScopes")
            return answer(ScopesBody(m));
        if (op == "GetNetworkInterfaces")
            return answer(NetworkInterfacesBody(m));
        if (op == "GetServiceCapabilities")
            return answer(ServiceCapabilitiesBody("device"));
    } else if (req.ns == MEDIA_NS) {
        const SOnvifVideo* v = nullptr;
        if (op == "GetProfiles")
            return answer(ProfilesBody(m, "GetProfilesResponse"));
        // The input number narrows the body to one profile; GetProfiles above leaves it out.
        if (op == "GetProfile")
            return video(&v) ? answer(ProfilesBody(m, "GetProfileResponse", v->input)) : void();
        if (op == "GetVideoSources")
            return answer(VideoSourcesBody(m));
        if (op == "GetVideoSourceConfigurations")
            return answer(VideoSourceConfigurationsBody(m));
        if (op == "GetVideoEncoderConfigurations")
            return answer(VideoEncoderConfigurationsBody(m));
        if (op == "GetServiceCapabilities")
            return answer(ServiceCapabilitiesBody("media"));
        if (op == "GetSnapshotUri")
            return video(&v) ? answer(MediaUriBody("GetSnapshotUriResponse", v->snapshotUrl)) : void();
        if (op == "GetStreamUri")
            return video(&v) && streamed(*v) ? answer(MediaUriBody("GetStreamUriResponse", v->streamUrl)) : void();
    } else if (req.ns == MEDIA2_NS) {
        const SOnvifVideo* v = nullptr;
        // Media2 names every profile when none is asked for.
        if (op == "GetProfiles") {
            if (req.Value("Token").empty())
                return answer(Media2ProfilesBody(m));
            // A token may be well formed and still name an input this device does not have, so the
            // number is also looked up among the videos.
            int input = -1;
            bool known = InputOfProfileToken(req.Value("Token"), &input);
            known = known && std::any_of(m.videos.begin(), m.videos.end(),
                                         [input](const SOnvifVideo& each) { return each.input == input; });
            if (!known)
                return fault(400, "env:Sender", "ter:InvalidArgVal", "The requested profile token does not exist");
            return answer(Media2ProfilesBody(m, input));
        }
        if (op == "GetVideoSourceConfigurations")
            return answer(Media2SourceConfigurationsBody(m));
        if (op == "GetVideoEncoderConfigurations")
            return answer(Media2EncoderConfigurationsBody(m));
        if (op == "GetServiceCapabilities")
            return answer(ServiceCapabilitiesBody("media2"));
        if (op == "GetSnapshotUri")
            return video(&v) ? answer(Media2UriBody("GetSnapshotUriResponse", v->snapshotUrl)) : void();
        if (op == "GetStreamUri")
            return video(&v) && streamed(*v) ? answer(Media2UriBody("GetStreamUriResponse", v->streamUrl)) : void();
    } else if (req.ns == EVENTS_NS || req.ns == NOTIFICATION_NS) {
        COnvifEvents& events = *d.events;
        // Moves a time from the subscriptions' clock to UTC by its distance from now: if Create
        // gives 65,000 while events.Now() is 5,000, the client reads nowUtc plus 60,000.
        auto utcOf = [&](long long steadyMs) { return nowUtc + (steadyMs - events.Now()); };
        if (op == "GetEventProperties")
            return answer(EventPropertiesBody());
        if (op == "GetServiceCapabilities" && req.ns == EVENTS_NS)
            return answer(ServiceCapabilitiesBody("events"));
        if (op == "CreatePullPointSubscription" && req.ns == EVENTS_NS) {
            long long lifetime = 0;
            if (!LifetimeOf(req.Value("InitialTerminationTime"), nowUtc, &lifetime))
                return fault(400, "env:Sender", "ter:InvalidArgVal", "InitialTerminationTime is no duration or time");
            // A new subscriber first gets the present state of each input, since it would
            // otherwise know nothing until the next change. A state still at -1 has had no alarm
            // and is left out.
            std::vector<SOnvifMessage> initial;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                for (const auto& kv : d.states) {
                    if (kv.second.motion >= 0)
                        for (const SOnvifMessage& msg :
                             MotionMessages(kv.first, kv.second.motion == 1, kv.second.motionMs, true))
                            initial.push_back(msg);
                    // The message is about signal loss, so the flag is turned round: connected 0
                    // is reported as a loss.
                    if (kv.second.connected >= 0)
                        initial.push_back(
                            SignalLossMessage(kv.first, kv.second.connected == 0, kv.second.connectedMs, true));
                }
            }
            // Reached after the device's mutex is released, so Create runs without it. It fails
            // when the device has its full number of subscriptions.
            uint64_t id = 0;
            long long termination = 0;
            if (!events.Create(lifetime, initial, &id, &termination))
                return fault(500, "env:Receiver", "ter:Action",
                             "too many subscriptions (at most " + std::to_string(COnvifEvents::MAX_SUBSCRIPTIONS) +
                                 "); unsubscribe one or let it expire");
            return answer(CreatePullPointBody(m.base + SUBSCRIPTION_PATH + std::to_string(id), nowUtc,
                                              utcOf(termination)));
        }
        uint64_t id = 0;
        // The number may stand in the request path or in the To header, and the path is tried
        // first.
        const bool addressed = SubscriptionId(path, &id) || SubscriptionId(req.to, &id);
        // Tells which operations need a subscription, so that a missing number gets a fault of its
        // own before any branch uses id, which would still be 0.
        const bool subscriptionOp =
            (op == "PullMessages" || op == "SetSynchronizationPoint") ? req.ns == EVENTS_NS
                                                                      : (op == "Renew" || op == "Unsubscribe");
        if (subscriptionOp && !addressed)
            return fault(400, "env:Sender", "ter:InvalidArgVal", "the request names no subscription");
        const char* const unknown = "no such subscription (it expired or was unsubscribed)";
        long long termination = 0;
        if (op == "PullMessages" && req.ns == EVENTS_NS) {
            // Stays 0 without a Timeout, the same value a pull over the device's limit is given
            // below.
            long long waitMs = 0;
            if (!req.Value("Timeout").empty() && !ParseDuration(req.Value("Timeout"), &waitMs))
                return fault(400, "env:Sender", "ter:InvalidArgVal", "Timeout is no duration");
            // atol gives 0 for a missing or unreadable limit, which then becomes 10, as a negative
            // one does; 5000 is cut to 1000.
            const long limit = std::atol(req.Value("MessageLimit").c_str());
            const size_t messageLimit =
                limit <= 0 ? DEFAULT_MESSAGE_LIMIT : std::min<size_t>(static_cast<size_t>(limit), MAX_MESSAGE_LIMIT);
            // A few pulls wait per device; more would take every HTTP thread from the other requests.
            if (++d.waitingPulls > MAX_WAITING_PULLS)
                waitMs = 0;
            std::vector<SOnvifMessage> messages;
            const bool live = events.Pull(id, waitMs, messageLimit, &messages, &termination);
            // Counted down before live is looked at, so a pull on an expired subscription gives
            // its place back too.
            --d.waitingPulls;
            if (!live)
                return fault(400, "env:Sender", "ter:InvalidArgVal", unknown);
            return answer(PullMessagesBody(UtcNowMs(), utcOf(termination), messages));
        }
        if (op == "SetSynchronizationPoint" && req.ns == EVENTS_NS)
            return answer("<tev:SetSynchronizationPointResponse/>");
        if (op == "Renew" && req.ns == NOTIFICATION_NS) {
            // An absent TerminationTime leaves this 0 and is no error; only a text that is neither
            // duration nor time is refused.
            long long lifetime = 0;
            if (!LifetimeOf(req.Value("TerminationTime"), nowUtc, &lifetime))
                return fault(400, "env:Sender", "ter:InvalidArgVal", "TerminationTime is no duration or time");
            if (!events.Renew(id, lifetime, &termination))
                return fault(400, "env:Sender", "ter:InvalidArgVal", unknown);
            return answer(RenewBody(nowUtc, utcOf(termination)));
        }
        if (op == "Unsubscribe" && req.ns == NOTIFICATION_NS) {
            if (!events.Unsubscribe(id))
                return fault(400, "env:Sender", "ter:InvalidArgVal", unknown);
            return answer(UnsubscribeBody());
        }
    }
    // Handled operations have returned by now, so this answers an unknown namespace as well as an
    // operation that is not known in its namespace.
    fault(500, "env:Receiver", "ter:ActionNotSupported", "Optional Action Not Implemented");
}

}  // namespace camreplay
