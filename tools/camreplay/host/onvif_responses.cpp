/*
 * Builds the XML bodies a replayed camera answers with, as plain strings and without any I/O or
 * shared state. Small helpers turn numbers, flags and names into text, the configuration builders
 * turn one SOnvifVideo into an element, and the public functions wrap these in a response element.
 * Both media services draw on the same token helpers, so an input keeps its tokens whichever
 * service a client asks. In the template values, a key starting with '@' holds finished markup,
 * and a key without it holds plain text.
 */
#include "onvif_responses.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "onvif_soap.h"

namespace camreplay {

namespace {

typedef std::map<std::string, std::string> Values;

// These strings go into the Namespace element of each entry in ServicesBody, where a client
// compares them literally to find a service. A changed character hides that service from it.
const char* const DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl";
const char* const MEDIA_NS = "http://www.onvif.org/ver10/media/wsdl";
const char* const MEDIA2_NS = "http://www.onvif.org/ver20/media/wsdl";
const char* const EVENTS_NS = "http://www.onvif.org/ver10/events/wsdl";

// Taking long long lets one function serve every integer field here, since the template values are
// all strings.
std::string Num(long long v)
{
    return std::to_string(v);
}

// Turns free text into one path segment of a scope. "Gate 1/B" becomes "Gate_1%2FB": the space
// turns into '_', and '/' has to be escaped because it would otherwise start a new segment.
std::string ScopeText(const std::string& text)
{
    // A scope is a URI: unreserved characters stay, spaces become '_' as cameras write them.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because isalnum is undefined for negative values and because c
    // >> 4 must stay within 0 to 15 as an index into hex. Text beyond ASCII is handled byte by
    // byte, so one character may give several escapes.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else if (c == ' ' || c == '_')
            out += '_';
        else {
            // The high half of the byte comes first: '/' is 0x2F, so hex[2] and hex[15] give
            // "%2F".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // An empty name or location still needs a segment, or the scope would end in a bare slash.
    return out.empty() ? "camera" : out;
}

// XML Schema booleans are written in lower case, which a streamed C++ bool would not give.
std::string Bool(bool b)
{
    return b ? "true" : "false";
}

// One entry of the GetServices answer. The capabilities argument is finished markup and may be
// empty, in which case the entry goes straight from the address to the version.
std::string Service(const std::string& ns, const std::string& xaddr, const std::string& capabilities)
{
    return FillTemplate("<tds:Service><tds:Namespace>{ns}</tds:Namespace><tds:XAddr>{xaddr}</tds:XAddr>{@caps}"
                        "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>",
                        {{"ns", ns}, {"xaddr", xaddr}, {"@caps", capabilities}});
}

// Describes the crop of a source that a profile uses, here the whole picture from 0,0. The caller
// picks the element name because the same content appears under different names in profiles and in
// configuration lists, for Media1 and Media2 alike. Input 2 gives the token "VSC_2" and refers to
// the source "VS_2", which must match the token VideoSourcesBody lists.
std::string SourceConfiguration(const SOnvifVideo& v, const std::string& element)
{
    // The element name is joined into the template itself, while values enter only through the
    // placeholders. Element names must therefore be constants from this code and not text from a
    // device.
    const std::string text = "<" + element + " token=\"{token}\"><tt:Name>{name}</tt:Name>"
                             "<tt:UseCount>1</tt:UseCount><tt:SourceToken>{source}</tt:SourceToken>"
                             "<tt:Bounds x=\"0\" y=\"0\" width=\"{w}\" height=\"{h}\"/></" + element + ">";
    return FillTemplate(text.c_str(), {{"token", "VSC_" + Num(v.input)},
                                       {"name", "source " + Num(v.input)},
                                       {"source", SourceToken(v.input)},
                                       {"w", Num(v.width)},
                                       {"h", Num(v.height)}});
}

// Media1's form of the encoder settings, used both inside profiles and in the configuration list.
// Size, rate, name and encoding come from the video; quality, bit rate limit, key frame distance
// and multicast are constants that do not describe the recording.
std::string EncoderConfiguration(const SOnvifVideo& v, const std::string& element)
{
    const std::string encoding = EncodingName(v.hasStandard, v.standard);
    // The H264 block is given only when the encoding reported is H264, so that a JPEG or MPEG4
    // input does not carry settings of another codec. For those the placeholder is filled with
    // nothing.
    const std::string h264 =
        encoding == "H264" ? "<tt:H264><tt:GovLength>25</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>"
                           : "";
    const std::string text = "<" + element +
                             " token=\"{token}\"><tt:Name>{name}</tt:Name><tt:UseCount>1</tt:UseCount>"
                             "<tt:Encoding>{encoding}</tt:Encoding>"
                             "<tt:Resolution><tt:Width>{w}</tt:Width><tt:Height>{h}</tt:Height></tt:Resolution>"
                             "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>{fps}</tt:FrameRateLimit>"
                             "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit>"
                             "</tt:RateControl>{@h264}<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>"
                             "<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port>"
                             "<tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
                             "<tt:SessionTimeout>PT60S</tt:SessionTimeout></" +
                             element + ">";
    // The token must stay equal to the one in Encoder2Configuration: input 2 is "VEC_2" in both
    // services. An unnamed input is called "video 2", and a frame rate of 0, meaning unknown, is
    // given as 25 so that clients do not read a rate of zero.
    return FillTemplate(text.c_str(), {{"token", "VEC_" + Num(v.input)},
                                       {"name", v.name.empty() ? "video " + Num(v.input) : v.name},
                                       {"encoding", encoding},
                                       {"w", Num(v.width)},
                                       {"h", Num(v.height)},
                                       {"fps", Num(v.fps > 0 ? v.fps : 25)},
                                       {"@h264", h264}});
}

// Media2's encoder configuration: its own element order, profile and key frame interval as attributes.
std::string Encoder2Configuration(const SOnvifVideo& v, const std::string& element)
{
    // Uses the same mapping as Media1, so the two services agree on the encoding of an input.
    const std::string encoding = EncodingName(v.hasStandard, v.standard);
    const std::string text =
        "<" + element + " token=\"{token}\" GovLength=\"25\"{@profile}><tt:Name>{name}</tt:Name>"
        "<tt:UseCount>1</tt:UseCount><tt:Encoding>{encoding}</tt:Encoding><tt:Resolution><tt:Width>{w}</tt:Width>"
        "<tt:Height>{h}</tt:Height></tt:Resolution><tt:RateControl ConstantBitRate=\"false\"><tt:FrameRateLimit>"
        "{fps}</tt:FrameRateLimit><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl><tt:Quality>5</tt:Quality>"
        "</" + element + ">";
    // The profile attribute brings its own leading space, because the template has none before the
    // placeholder. For other encodings it vanishes without leaving a gap in the tag.
    return FillTemplate(text.c_str(), {{"token", "VEC_" + Num(v.input)},
                                       {"@profile", encoding == "H264" ? " Profile=\"Main\"" : ""},
                                       {"name", v.name.empty() ? "video " + Num(v.input) : v.name},
                                       {"encoding", encoding},
                                       {"w", Num(v.width)},
                                       {"h", Num(v.height)},
                                       {"fps", Num(v.fps > 0 ? v.fps : 25)}});
}

}  // namespace

// Pads the device number to five digits, so device 7 is "CR-00007". A larger number simply gets
// longer and still fits the buffer.
std::string SOnvifDevice::Serial() const
{
    char text[32];
    snprintf(text, sizeof(text), "CR-%05d", number);
    return text;
}

std::string SOnvifDevice::EndpointUuid(int port) const
{
    // Stable for a device on a port, different for the devices of one run and for two runs side by side.
    char text[64];
    // The last group of a UUID has twelve hex digits, made here of four for the device and eight
    // for the port. Device 3 on port 8083 ends in "000300001f93". The mask keeps the device part
    // at four digits, since %04x sets a minimum width and not a maximum.
    snprintf(text, sizeof(text), "urn:uuid:63616d72-6570-6c61-7900-%04x%08x", number & 0xFFFF,
             static_cast<unsigned>(port));
    return text;
}

// The list serves both the GetScopes answer and the discovery targets, so a client sees the same
// scopes either way. Only name and location go through ScopeText, because only they hold text from
// outside.
std::vector<std::string> SOnvifDevice::Scopes() const
{
    return {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/Network_Video_Transmitter",
            "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/hardware/camreplay",
            "onvif://www.onvif.org/name/" + ScopeText(name), "onvif://www.onvif.org/location/" + ScopeText(location)};
}

// Must stay the inverse of InputOfProfileToken: a changed prefix here has to be changed there too.
std::string ProfileToken(int input)
{
    return "profile_" + Num(input);
}

// Shared by the source list and by the SourceToken element of each source configuration, which
// ties a configuration to its source.
std::string SourceToken(int input)
{
    return "VS_" + Num(input);
}

// Parses strictly, as the token comes from a client: the prefix, then one to three digits and
// nothing else. "profile_12" gives 12, while "profile_", "profile_1234" and "profile_1x" give
// false. On false the output is left untouched. The number is not checked against the inputs a
// device has, so the caller must do that.
bool InputOfProfileToken(const std::string& token, int* input)
{
    const std::string prefix = "profile_";
    // Comparing from position 0 cannot throw, even for an empty token; a token shorter than the
    // prefix just compares unequal. The limit of three digits keeps the value at 999 or less, so
    // the sum below cannot overflow.
    if (token.compare(0, prefix.size(), prefix) != 0 || token.size() == prefix.size() ||
        token.size() > prefix.size() + 3)
        return false;
    int v = 0;
    for (size_t i = prefix.size(); i < token.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(token[i])))
            return false;
        // Builds the number digit by digit: for "12" it goes from 0 to 1, then 1 * 10 + 2 = 12.
        // Leading zeros are accepted, so "profile_007" names input 7.
        v = v * 10 + (token[i] - '0');
    }
    *input = v;
    return true;
}

std::string WithHost(const std::string& url, const std::string& host)
{
    const size_t scheme = url.find("://");
    // Without a scheme there is no telling where the host begins, so the text is returned
    // unchanged. An empty address therefore stays empty.
    if (scheme == std::string::npos)
        return url;
    const size_t start = scheme + 3;
    size_t end = url.find('/', start);
    // An address without a path ends with its authority. The final substr then starts at the very
    // end, which is allowed and gives an empty string.
    if (end == std::string::npos)
        end = url.size();
    const std::string authority = url.substr(start, end - start);
    // An IPv6 host has colons of its own, so only a colon behind the closing bracket starts a
    // port. In "[::1]:8554" the bracket is at 4 and the last colon at 5, giving ":8554". In
    // "[::1]" the last colon is at 3, before the bracket, so there is no port. The kept text
    // includes the colon.
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const std::string port =
        colon != std::string::npos && (bracket == std::string::npos || colon > bracket) ? authority.substr(colon) : "";
    return url.substr(0, start) + host + port + url.substr(end);
}

std::string EncodingName(bool hasStandard, int standard)
{
    // The flag has to be tested first, because the standard field defaults to 0 and 0 is a real
    // value below, MPEG2. Without the test, an input whose standard is not yet known would be
    // announced as MPEG2.
    if (!hasStandard)
        return "H264";
    switch (standard) {
    case 4: return "MPEG4";
    case 5: return "H264";
    case 6: return "H265";
    case 7: return "JPEG";
    case 0: return "MPEG2";
    // A number outside the list is treated like an unknown standard, so the function returns a
    // usable name for any input.
    default: return "H264";
    }
}

// Model and manufacturer are the same for all devices; the serial number and the hardware id are
// what tell two of them apart, and both derive from the device number.
std::string DeviceInformationBody(const SOnvifDevice& d)
{
    return FillTemplate("<tds:GetDeviceInformationResponse><tds:Manufacturer>camreplay</tds:Manufacturer>"
                        "<tds:Model>{model}</tds:Model><tds:FirmwareVersion>{firmware}</tds:FirmwareVersion>"
                        "<tds:SerialNumber>{serial}</tds:SerialNumber><tds:HardwareId>{hw}</tds:HardwareId>"
                        "</tds:GetDeviceInformationResponse>",
                        {{"model", "replayed camera"},
                         {"firmware", d.firmware},
                         {"serial", d.Serial()},
                         {"hw", "device " + Num(d.number)}});
}

// Lists the four services with their addresses under the device's base. With withCapabilities
// false the four capability strings stay empty and each entry carries only namespace, address and
// version.
std::string ServicesBody(const SOnvifDevice& d, bool withCapabilities)
{
    const std::string url = d.base + "/onvif/device_service";
    std::string deviceCaps, mediaCaps, media2Caps, eventCaps;
    // These texts repeat what ServiceCapabilitiesBody answers for each service. A flag changed in
    // one place must be changed in the other, or a client gets different answers depending on
    // which request it sends.
    if (withCapabilities) {
        deviceCaps = "<tds:Capabilities><tds:Capabilities><tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\""
                     " IPVersion6=\"false\" DynDNS=\"false\"/><tds:Security UsernameToken=\"true\" HttpDigest="
                     "\"false\"/><tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"true\" RemoteDiscovery="
                     "\"false\" SystemBackup=\"false\" SystemLogging=\"false\" FirmwareUpgrade=\"false\"/>"
                     "</tds:Capabilities></tds:Capabilities>";
        mediaCaps = "<tds:Capabilities><trt:Capabilities SnapshotUri=\"true\" Rotation=\"false\"><trt:"
                    "ProfileCapabilities MaximumNumberOfProfiles=\"16\"/><trt:StreamingCapabilities "
                    "RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\"/></trt:Capabilities>"
                    "</tds:Capabilities>";
        media2Caps = "<tds:Capabilities><tr2:Capabilities SnapshotUri=\"true\" Rotation=\"false\" "
                     "VideoSourceMode=\"false\" OSD=\"false\"><tr2:ProfileCapabilities MaximumNumberOfProfiles="
                     "\"16\" ConfigurationsSupported=\"VideoSource VideoEncoder\"/><tr2:StreamingCapabilities "
                     "RTSPStreaming=\"true\" RTPMulticast=\"false\" RTP_RTSP_TCP=\"true\"/></tr2:Capabilities>"
                     "</tds:Capabilities>";
        eventCaps = "<tds:Capabilities><tev:Capabilities WSSubscriptionPolicySupport=\"false\" "
                    "WSPullPointSupport=\"true\" WSPausableSubscriptionManagerInterfaceSupport=\"false\" "
                    "MaxNotificationProducers=\"0\" MaxPullPoints=\"8\"/></tds:Capabilities>";
    }
    return "<tds:GetServicesResponse>" + Service(DEVICE_NS, url, deviceCaps) +
           Service(MEDIA_NS, d.base + "/onvif/media_service", mediaCaps) +
           Service(MEDIA2_NS, d.base + "/onvif/media2_service", media2Caps) +
           Service(EVENTS_NS, d.base + "/onvif/events_service", eventCaps) + "</tds:GetServicesResponse>";
}

// The answer to the older GetCapabilities request, with the flags written as elements instead of
// attributes. It gives the device, events and media addresses but not Media2, which a client
// learns of through ServicesBody. The paths must match the ones used there.
std::string CapabilitiesBody(const SOnvifDevice& d)
{
    return FillTemplate(
        "<tds:GetCapabilitiesResponse><tds:Capabilities>"
        "<tt:Device><tt:XAddr>{device}</tt:XAddr>"
        "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
        "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network>"
        "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
        "<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
        "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
        "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tt:SupportedVersions></tt:System>"
        "<tt:IO><tt:InputConnectors>0</tt:InputConnectors><tt:RelayOutputs>0</tt:RelayOutputs></tt:IO>"
        "<tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>"
        "<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration><tt:AccessPolicyConfig>false"
        "</tt:AccessPolicyConfig><tt:X.509Token>false</tt:X.509Token><tt:SAMLToken>false</tt:SAMLToken>"
        "<tt:KerberosToken>false</tt:KerberosToken><tt:RELToken>false</tt:RELToken></tt:Security></tt:Device>"
        "<tt:Events><tt:XAddr>{events}</tt:XAddr><tt:WSSubscriptionPolicySupport>false"
        "</tt:WSSubscriptionPolicySupport><tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
        "<tt:WSPausableSubscriptionManagerInterfaceSupport>false</tt:WSPausableSubscriptionManagerInterfaceSupport>"
        "</tt:Events>"
        "<tt:Media><tt:XAddr>{media}</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
        "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities>"
        "</tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>",
        {{"device", d.base + "/onvif/device_service"},
         {"events", d.base + "/onvif/events_service"},
         {"media", d.base + "/onvif/media_service"}});
}

// Takes milliseconds since the Unix epoch and drops the fraction. For example, 1700000000123
// becomes 1700000000 seconds, which is 22:13:20 on 2023-11-14.
std::string SystemDateAndTimeBody(long long utcMs)
{
    const time_t seconds = static_cast<time_t>(utcMs / 1000);
    struct tm t;
    // The reentrant form writes to the local struct; plain gmtime shares one static buffer among
    // threads.
    gmtime_r(&seconds, &t);
    // struct tm counts years from 1900 and months from 0, hence the two corrections: 123 and 10
    // give 2023 and 11. The finished fragment is then placed twice in the answer.
    const std::string time = FillTemplate(
        "<tt:Time><tt:Hour>{h}</tt:Hour><tt:Minute>{m}</tt:Minute><tt:Second>{s}</tt:Second></tt:Time>"
        "<tt:Date><tt:Year>{y}</tt:Year><tt:Month>{mo}</tt:Month><tt:Day>{d}</tt:Day></tt:Date>",
        {{"h", Num(t.tm_hour)},
         {"m", Num(t.tm_min)},
         {"s", Num(t.tm_sec)},
         {"y", Num(t.tm_year + 1900)},
         {"mo", Num(t.tm_mon + 1)},
         {"d", Num(t.tm_mday)}});
    // The device keeps UTC: its local time is the same.
    return FillTemplate("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                        "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                        "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone><tt:UTCDateTime>{@time}</tt:UTCDateTime>"
                        "<tt:LocalDateTime>{@time}</tt:LocalDateTime></tds:SystemDateAndTime>"
                        "</tds:GetSystemDateAndTimeResponse>",
                        {{"@time", time}});
}

std::string ScopesBody(const SOnvifDevice& d)
{
    std::string items;
    // Each scope is marked Fixed, which in ONVIF means that a client cannot remove or change it.
    for (const std::string& s : d.Scopes())
        items += FillTemplate("<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>{s}</tt:ScopeItem>"
                              "</tds:Scopes>",
                              {{"s", s}});
    return "<tds:GetScopesResponse>" + items + "</tds:GetScopesResponse>";
}

// Presents one made-up interface, "eth0", carrying the address the services answer on.
std::string NetworkInterfacesBody(const SOnvifDevice& d)
{
    const bool v4 = d.hostAddress.find(':') == std::string::npos;
    return FillTemplate(
        "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</tt:Enabled>"
        "<tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>{mac}</tt:HwAddress><tt:MTU>1500</tt:MTU></tt:Info>"
        "<tt:IPv4><tt:Enabled>{v4}</tt:Enabled><tt:Config><tt:Manual><tt:Address>{address}</tt:Address>"
        "<tt:PrefixLength>8</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>"
        "</tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>",
        {{"mac", "02:63:72:00:" + std::string(1, "0123456789abcdef"[(d.number >> 4) & 15]) +
                     std::string(1, "0123456789abcdef"[d.number & 15]) + ":01"},
         {"v4", Bool(v4)},
         {"address", v4 ? d.hostAddress : "0.0.0.0"}});
}

// Picks the answer by the short service name. Any name other than "media", "media2" or "events"
// gets the device service's answer, so a misspelt name does not show up as an error.
std::string ServiceCapabilitiesBody(const std::string& service)
{
    if (service == "media")
        return "<trt:GetServiceCapabilitiesResponse><trt:Capabilities SnapshotUri=\"true\" Rotation=\"false\">"
               "<trt:ProfileCapabilities MaximumNumberOfProfiles=\"16\"/><trt:StreamingCapabilities "
               "RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\"/></trt:Capabilities>"
               "</trt:GetServiceCapabilitiesResponse>";
    if (service == "media2")
        return "<tr2:GetServiceCapabilitiesResponse><tr2:Capabilities SnapshotUri=\"true\" Rotation=\"false\" "
               "VideoSourceMode=\"false\" OSD=\"false\"><tr2:ProfileCapabilities MaximumNumberOfProfiles=\"16\" "
               "ConfigurationsSupported=\"VideoSource VideoEncoder\"/><tr2:StreamingCapabilities RTSPStreaming="
               "\"true\" RTPMulticast=\"false\" RTP_RTSP_TCP=\"true\"/></tr2:Capabilities>"
               "</tr2:GetServiceCapabilitiesResponse>";
    if (service == "events")
        return "<tev:GetServiceCapabilitiesResponse><tev:Capabilities WSSubscriptionPolicySupport=\"false\" "
               "WSPullPointSupport=\"true\" WSPausableSubscriptionManagerInterfaceSupport=\"false\" "
               "MaxNotificationProducers=\"0\" MaxPullPoints=\"8\"/></tev:GetServiceCapabilitiesResponse>";
    return "<tds:GetServiceCapabilitiesResponse><tds:Capabilities><tds:Network IPFilter=\"false\" "
           "ZeroConfiguration=\"false\" IPVersion6=\"false\" DynDNS=\"false\"/><tds:Security UsernameToken=\"true\" "
           "HttpDigest=\"false\"/><tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"true\" RemoteDiscovery="
           "\"false\" SystemBackup=\"false\" SystemLogging=\"false\" FirmwareUpgrade=\"false\"/></tds:Capabilities>"
           "</tds:GetServiceCapabilitiesResponse>";
}

// Answers both profile requests of Media1: wrapper is the response element's name without its
// prefix, and onlyInput restricts the list to one input, a negative value meaning all. If no video
// has that input, the wrapper comes back empty, so a caller that wants a fault must check first.
std::string ProfilesBody(const SOnvifDevice& d, const std::string& wrapper, int onlyInput)
{
    // GetProfiles answers trt:Profiles elements, GetProfile one trt:Profile.
    const std::string element = onlyInput < 0 ? "trt:Profiles" : "trt:Profile";
    std::string profiles;
    for (const SOnvifVideo& v : d.videos) {
        if (onlyInput >= 0 && v.input != onlyInput)
            continue;
        const std::string text = "<" + element + " token=\"{token}\" fixed=\"true\"><tt:Name>{name}</tt:Name>" +
                                 "{@source}{@encoder}</" + element + ">";
        // The token is what InputOfProfileToken later reads back from the client, and it doubles
        // as the name of an unnamed input. Both nested configurations come from the builders that
        // also fill the configuration lists, so their tokens agree.
        profiles += FillTemplate(text.c_str(), {{"token", ProfileToken(v.input)},
                                                {"name", v.name.empty() ? ProfileToken(v.input) : v.name},
                                                {"@source", SourceConfiguration(v, "tt:VideoSourceConfiguration")},
                                                {"@encoder", EncoderConfiguration(v, "tt:VideoEncoderConfiguration")}});
    }
    return "<trt:" + wrapper + ">" + profiles + "</trt:" + wrapper + ">";
}

// Gives one source per video input. Width and height are 0 until a report has brought the picture
// size, whereas an unknown rate is replaced by 25.
std::string VideoSourcesBody(const SOnvifDevice& d)
{
    std::string sources;
    for (const SOnvifVideo& v : d.videos)
        sources += FillTemplate("<trt:VideoSources token=\"{token}\"><tt:Framerate>{fps}</tt:Framerate>"
                                "<tt:Resolution><tt:Width>{w}</tt:Width><tt:Height>{h}</tt:Height></tt:Resolution>"
                                "</trt:VideoSources>",
                                {{"token", SourceToken(v.input)},
                                 {"fps", Num(v.fps > 0 ? v.fps : 25)},
                                 {"w", Num(v.width)},
                                 {"h", Num(v.height)}});
    return "<trt:GetVideoSourcesResponse>" + sources + "</trt:GetVideoSourcesResponse>";
}

std::string VideoSourceConfigurationsBody(const SOnvifDevice& d)
{
    std::string out;
    for (const SOnvifVideo& v : d.videos)
        out += SourceConfiguration(v, "trt:Configurations");
    return "<trt:GetVideoSourceConfigurationsResponse>" + out + "</trt:GetVideoSourceConfigurationsResponse>";
}

std::string VideoEncoderConfigurationsBody(const SOnvifDevice& d)
{
    std::string out;
    for (const SOnvifVideo& v : d.videos)
        out += EncoderConfiguration(v, "trt:Configurations");
    return "<trt:GetVideoEncoderConfigurationsResponse>" + out + "</trt:GetVideoEncoderConfigurationsResponse>";
}

// Serves stream and snapshot addresses alike, with response naming the element. The address is
// passed as plain text, so an '&' in its query is a matter for the template's escaping and must
// not be escaped beforehand.
std::string MediaUriBody(const std::string& response, const std::string& uri)
{
    const std::string text = "<trt:" + response + "><trt:MediaUri><tt:Uri>{uri}</tt:Uri>"
                             "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                             "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                             "</trt:MediaUri></trt:" + response + ">";
    return FillTemplate(text.c_str(), {{"uri", uri}});
}

// Unlike Media1, the element is called Profiles even when a single input is asked for, so there is
// no wrapper argument. An input that matches nothing gives an empty response element.
std::string Media2ProfilesBody(const SOnvifDevice& d, int onlyInput)
{
    std::string profiles;
    for (const SOnvifVideo& v : d.videos) {
        if (onlyInput >= 0 && v.input != onlyInput)
            continue;
        // Media2 groups the configurations under one Configurations element. The source part
        // reuses Media1's builder under another element name, while the encoder part needs the
        // Media2 builder.
        profiles += FillTemplate("<tr2:Profiles token=\"{token}\" fixed=\"true\"><tr2:Name>{name}</tr2:Name>"
                                 "<tr2:Configurations>{@source}{@encoder}</tr2:Configurations></tr2:Profiles>",
                                 {{"token", ProfileToken(v.input)},
                                  {"name", v.name.empty() ? ProfileToken(v.input) : v.name},
                                  {"@source", SourceConfiguration(v, "tr2:VideoSource")},
                                  {"@encoder", Encoder2Configuration(v, "tr2:VideoEncoder")}});
    }
    return "<tr2:GetProfilesResponse>" + profiles + "</tr2:GetProfilesResponse>";
}

std::string Media2SourceConfigurationsBody(const SOnvifDevice& d)
{
    std::string out;
    for (const SOnvifVideo& v : d.videos)
        out += SourceConfiguration(v, "tr2:Configurations");
    return "<tr2:GetVideoSourceConfigurationsResponse>" + out + "</tr2:GetVideoSourceConfigurationsResponse>";
}

// Has to use the Media2 builder, as the element order and the attributes differ from
// VideoEncoderConfigurationsBody.
std::string Media2EncoderConfigurationsBody(const SOnvifDevice& d)
{
    std::string out;
    for (const SOnvifVideo& v : d.videos)
        out += Encoder2Configuration(v, "tr2:Configurations");
    return "<tr2:GetVideoEncoderConfigurationsResponse>" + out + "</tr2:GetVideoEncoderConfigurationsResponse>";
}

// Media2 returns the bare address, without the MediaUri element and the validity fields of
// MediaUriBody.
std::string Media2UriBody(const std::string& response, const std::string& uri)
{
    const std::string text = "<tr2:" + response + "><tr2:Uri>{uri}</tr2:Uri></tr2:" + response + ">";
    return FillTemplate(text.c_str(), {{"uri", uri}});
}

}  // namespace camreplay
