/*
 * Answers WS-Discovery probes over UDP and announces the devices by multicast. Start binds one or
 * two sockets, sends the Hellos and only then starts the thread; Loop polls the sockets and hands
 * datagrams to Answer, which sends one message for each target that fits. Stop ends the thread
 * before it sends the Byes and closes the sockets, so no probe is answered after a Bye. Address
 * and targets are set before the thread starts, which therefore reads them without a lock.
 */
#include "onvif_discovery.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace camreplay {

const char* const WS_DISCOVERY_GROUP = "239.255.255.250";

namespace {

const char* const DISCOVERY_NS = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
// The prefixes dn and tds are declared in Envelope; renaming one there means renaming it here.
const char* const TYPES = "dn:NetworkVideoTransmitter tds:Device";
// More than the largest UDP payload over IPv4 (65507 bytes), so recvfrom does not cut a datagram
// short.
const size_t MAX_DATAGRAM = 65536;

// Builds the addressing part of a message. With an empty relatesTo, as in Hello and Bye, the
// RelatesTo element is left out altogether instead of being sent empty.
std::string Header(const std::string& action, const std::string& messageId, const std::string& to,
                   const std::string& relatesTo, long instance, long number)
{
    return FillTemplate("<wsa:MessageID>{id}</wsa:MessageID>{@relates}<wsa:To>{to}</wsa:To>"
                        "<wsa:Action>{action}</wsa:Action>"
                        "<wsd:AppSequence InstanceId=\"{instance}\" MessageNumber=\"{number}\"/>",
                        {{"id", messageId},
                         {"@relates", relatesTo.empty() ? ""
                                                        : FillTemplate("<wsa:RelatesTo>{r}</wsa:RelatesTo>",
                                                                       {{"r", relatesTo}})},
                         {"to", to},
                         {"action", action},
                         {"instance", std::to_string(instance)},
                         {"number", std::to_string(number)}});
}

// Declares each prefix that Header, the message bodies and TYPES use, so a new prefix in one of
// them has to be added here.
std::string Envelope(const std::string& header, const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
           " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
           " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><env:Header>" +
           header + "</env:Header><env:Body>" + body + "</env:Body></env:Envelope>";
}

std::string Join(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& s : items)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// Splits at runs of white space, so a list that is broken over several lines of XML works too, and
// a blank text gives no words, which ProbeMatches takes as "any".
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos)
            break;
        const size_t end = text.find_first_of(" \t\r\n", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? text.size() : end;
    }
    return words;
}

std::string Xaddr(const std::string& host, int port)
{
    return "http://" + host + ":" + std::to_string(port) + "/onvif/device_service";
}

// The address of this machine that a reply to peer leaves from.
std::string LocalAddressFor(const sockaddr_in& peer, const std::string& fallback)
{
    // Connecting a UDP socket sends nothing: it makes the system choose a route, and getsockname
    // then reads the local address of that route. If a step fails the fallback is returned.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fallback;
    sockaddr_in local;
    socklen_t length = sizeof(local);
    std::string out = fallback;
    char text[INET_ADDRSTRLEN];
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)))
        out = text;
    close(fd);
    return out;
}

}  // namespace

std::string ProbeMatchMessage(const SDiscoveryTarget& t, const std::string& host, const std::string& relatesTo,
                              const std::string& messageId, long instance, long number)
{
    const std::string body = FillTemplate(
        "<wsd:ProbeMatches><wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>{endpoint}</wsa:Address>"
        "</wsa:EndpointReference><wsd:Types>{types}</wsd:Types><wsd:Scopes>{scopes}</wsd:Scopes>"
        "<wsd:XAddrs>{xaddr}</wsd:XAddrs><wsd:MetadataVersion>1</wsd:MetadataVersion></wsd:ProbeMatch>"
        "</wsd:ProbeMatches>",
        {{"endpoint", t.endpoint}, {"types", TYPES}, {"scopes", Join(t.scopes)}, {"xaddr", Xaddr(host, t.port)}});
    return Envelope(Header("http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches", messageId,
                           "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous", relatesTo, instance,
                           number),
                    body);
}

bool ProbeMatches(const SDiscoveryTarget& t, const std::string& types, const std::string& scopes)
{
    // Types are compared by their local names: what a prefix stands for is the prober's.
    const std::vector<std::string> wanted = Words(types);
    // A probe that names no type fits every target; otherwise one known name among those asked for
    // is enough.
    bool typeOk = wanted.empty();
    for (const std::string& w : wanted) {
        // Cuts the prefix: "dn:Device" becomes "Device", and a name without a colon stays whole.
        const std::string local = w.substr(w.find(':') == std::string::npos ? 0 : w.find(':') + 1);
        if (local == "NetworkVideoTransmitter" || local == "Device")
            typeOk = true;
    }
    if (!typeOk)
        return false;
    // Every scope asked for must be one of ours or a leading run of its path segments.
    for (const std::string& s : Words(scopes)) {
        // Closing slashes are dropped first, so "a/b/" is compared as "a/b": it fits "a/b" and
        // "a/b/c" but not "a/bc", since the next character must be a slash. At least one character
        // is kept.
        std::string asked = s;
        while (asked.size() > 1 && asked.back() == '/')
            asked.pop_back();
        bool found = false;
        for (const std::string& ours : t.scopes)
            if (ours.compare(0, asked.size(), asked) == 0 && (ours.size() == asked.size() || ours[asked.size()] == '/'))
                found = true;
        if (!found)
            return false;
    }
    return true;
}

COnvifDiscovery::~COnvifDiscovery()
{
    Stop();
}

// Fails only when the address is no IPv4 address or the first socket cannot be bound. Trouble with
// multicast goes into *note instead, and Start still succeeds with direct probes answered.
bool COnvifDiscovery::Start(const std::string& address, int port, const std::vector<SDiscoveryTarget>& targets,
                            std::string* error, std::string* note)
{
    m_address = address;
    m_targets = targets;
    // The start time in seconds gives a later run a higher InstanceId, which tells listeners that
    // the message numbers have begun again at 1.
    m_instance = static_cast<long>(time(nullptr));
    in_addr bindAddress;
    if (inet_pton(AF_INET, address.c_str(), &bindAddress) != 1) {
        *error = "--onvif: WS-Discovery needs an IPv4 address, not " + address;
        return false;
    }
    const bool any = bindAddress.s_addr == htonl(INADDR_ANY);
    m_unicast = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_unicast, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr = bindAddress;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // getsockname writes the bound address back into sa. With port 0 this is where the chosen port
    // becomes known, and both m_port and the group socket's address are taken from it.
    socklen_t length = sizeof(sa);
    if (m_unicast < 0 || bind(m_unicast, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(m_unicast, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        *error = "--onvif-discovery: cannot listen on UDP " + address + ":" + std::to_string(port) + ": " +
                 strerror(errno);
        if (m_unicast >= 0)
            close(m_unicast);
        m_unicast = -1;
        return false;
    }
    m_port = ntohs(sa.sin_port);

    ip_mreq group;
    memset(&group, 0, sizeof(group));
    inet_pton(AF_INET, WS_DISCOVERY_GROUP, &group.imr_multiaddr);
    // Joins the group on the interface that has the devices' address; with the wildcard address
    // the system picks the interface.
    group.imr_interface = bindAddress;
    // On the wildcard address the one socket hears the group too; otherwise a second one bound
    // to the group does, so that the devices' own address is all the first one answers on.
    int fd = any ? m_unicast : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Copied after getsockname, so the group socket gets the same port as the first one even when
    // that port was picked by the system.
    sockaddr_in ga = sa;
    ga.sin_addr = group.imr_multiaddr;
    // Both sockets use one port, and other discovery programs on this machine may hold it for the
    // group as well, so address reuse has to be set before the bind.
    if (!any)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fd < 0 || (!any && bind(fd, reinterpret_cast<sockaddr*>(&ga), sizeof(ga)) != 0) ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        *note = std::string("multicast discovery is off (") + strerror(errno) +
                "): a Probe sent to the discovery port is answered";
        if (fd >= 0 && fd != m_unicast)
            close(fd);
        // From here on -1 means that multicast is off: Announce then sends nothing and Loop polls
        // the first socket alone.
        fd = -1;
    }
    m_multicast = fd;
    // A TTL of 1 keeps the announcements on the local network; the loop option lets listeners on
    // this same machine hear them.
    const unsigned char ttl = 1, loop = 1;
    setsockopt(m_unicast, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    setsockopt(m_unicast, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    if (!any)
        setsockopt(m_unicast, IPPROTO_IP, IP_MULTICAST_IF, &bindAddress, sizeof(bindAddress));
    // Sent before the thread starts, so the Hellos have the first message numbers.
    Announce(true);
    m_thread = std::thread([this] { Loop(); });
    return true;
}

std::string COnvifDiscovery::NextMessageId()
{
    static const char hex[] = "0123456789abcdef";
    std::random_device random;
    std::string id = "urn:uuid:";
    for (int i = 0; i < 32; ++i) {
        // Dashes go before digits 8, 12, 16 and 20, which gives the usual groups of 8, 4, 4, 4 and
        // 12.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            id += '-';
        id += hex[random() & 15];
    }
    return id;
}

// Sends one Hello or Bye per target from the first socket to the group. Stop has to call it while
// that socket is still open.
void COnvifDiscovery::Announce(bool hello)
{
    if (m_unicast < 0 || m_multicast < 0)
        return;
    sockaddr_in group;
    memset(&group, 0, sizeof(group));
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<uint16_t>(m_port));
    inet_pton(AF_INET, WS_DISCOVERY_GROUP, &group.sin_addr);
    // The wildcard address is of no use to a client, so the local address on the route to the
    // group is put into the XAddrs instead.
    const std::string host = m_address == "0.0.0.0" ? LocalAddressFor(group, "127.0.0.1") : m_address;
    for (const SDiscoveryTarget& t : m_targets) {
        const std::string action = std::string(DISCOVERY_NS) + (hello ? "/Hello" : "/Bye");
        const std::string body =
            hello ? FillTemplate("<wsd:Hello><wsa:EndpointReference><wsa:Address>{endpoint}</wsa:Address>"
                                 "</wsa:EndpointReference><wsd:Types>{types}</wsd:Types><wsd:Scopes>{scopes}"
                                 "</wsd:Scopes><wsd:XAddrs>{xaddr}</wsd:XAddrs><wsd:MetadataVersion>1"
                                 "</wsd:MetadataVersion></wsd:Hello>",
                                 {{"endpoint", t.endpoint},
                                  {"types", TYPES},
                                  {"scopes", Join(t.scopes)},
                                  {"xaddr", Xaddr(host, t.port)}})
                  : FillTemplate("<wsd:Bye><wsa:EndpointReference><wsa:Address>{endpoint}</wsa:Address>"
                                 "</wsa:EndpointReference></wsd:Bye>",
                                 {{"endpoint", t.endpoint}});
        const std::string to = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
        const std::string text = Envelope(Header(action, NextMessageId(), to, "", m_instance, ++m_number), body);
        // Where multicast cannot leave this machine the announcement is simply not heard.
        sendto(m_unicast, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&group),
               sizeof(group));
    }
}

void COnvifDiscovery::Answer(int fd, const std::string& text, const void* peerAddress, unsigned peerLength)
{
    SSoapRequest request;
    SSoapError error;
    // Anything but a well-formed Probe goes unanswered: a reply to a forged source would be a reflector.
    if (!ParseSoapRequest(text, &request, &error) || request.operation != "Probe" || request.ns != DISCOVERY_NS)
        return;
    // The sockets are IPv4, and the copy below reads exactly one sockaddr_in, so another length is
    // turned away first.
    if (peerLength != sizeof(sockaddr_in))
        return;
    sockaddr_in peer;
    memcpy(&peer, peerAddress, sizeof(peer));
    // Found per peer: on a machine with several networks each prober is told the address on its
    // own route.
    const std::string host = m_address == "0.0.0.0" ? LocalAddressFor(peer, "127.0.0.1") : m_address;
    for (const SDiscoveryTarget& t : m_targets) {
        if (!ProbeMatches(t, request.Value("Types"), request.Value("Scopes")))
            continue;
        const std::string reply =
            ProbeMatchMessage(t, host, request.messageId, NextMessageId(), m_instance, ++m_number);
        // A probe heard on the group socket is answered from the first socket, so that the reply
        // comes from the devices' address and not from the group's. MSG_DONTWAIT drops a reply
        // when the send buffer is full, so the thread does not stall.
        sendto(fd == m_multicast && m_multicast != m_unicast ? m_unicast : fd, reply.data(), reply.size(),
               MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    }
}

void COnvifDiscovery::Loop()
{
    std::vector<char> buffer(MAX_DATAGRAM);
    while (!m_stop) {
        pollfd fds[2];
        nfds_t n = 0;
        fds[n++] = {m_unicast, POLLIN, 0};
        // On the wildcard address both members hold the same descriptor, which must be polled only
        // once.
        if (m_multicast >= 0 && m_multicast != m_unicast)
            fds[n++] = {m_multicast, POLLIN, 0};
        // The timeout bounds how long Stop waits for the thread: m_stop is looked at again after
        // 200 ms at the latest when nothing arrives. An interrupted poll simply goes round again.
        if (poll(fds, n, 200) <= 0)
            continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage peer;
            socklen_t length = sizeof(peer);
            const ssize_t got = recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&peer), &length);
            if (got > 0 && static_cast<size_t>(got) <= ONVIF_MAX_REQUEST)
                Answer(fds[i].fd, std::string(buffer.data(), static_cast<size_t>(got)), &peer, length);
        }
    }
}

// Does nothing when Start failed or Stop already ran, as m_unicast is then -1; so the destructor
// may follow an explicit call.
void COnvifDiscovery::Stop()
{
    if (m_unicast < 0)
        return;
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    Announce(false);
    // On the wildcard address there is a single descriptor under two names, and closing it twice
    // could hit a descriptor opened elsewhere in between.
    if (m_multicast >= 0 && m_multicast != m_unicast)
        close(m_multicast);
    close(m_unicast);
    m_unicast = m_multicast = -1;
}

}  // namespace camreplay
