// WS-Discovery for the ONVIF devices of `camreplay host --onvif`: one UDP port
// (3702 unless another is given) answers a Probe with one ProbeMatch per
// matching device, sent to whoever asked; where the network lets it, the port
// also listens on the discovery multicast group, and a Hello goes out at the
// start and a Bye at the end.
#ifndef CAMREPLAY_ONVIF_DISCOVERY_H
#define CAMREPLAY_ONVIF_DISCOVERY_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "onvif_soap.h"

namespace camreplay {

const int WS_DISCOVERY_PORT = 3702;
extern const char* const WS_DISCOVERY_GROUP;  // "239.255.255.250"

struct SDiscoveryTarget {
    std::string endpoint;            // "urn:uuid:..."
    std::vector<std::string> scopes;
    int port = 0;                    // of its device service
};

// The ProbeMatches message of one target, for a probe with this MessageID.
std::string ProbeMatchMessage(const SDiscoveryTarget& t, const std::string& host, const std::string& relatesTo,
                              const std::string& messageId, long instance, long number);
// Whether a target answers a probe's Types and Scopes ("" asks for any).
bool ProbeMatches(const SDiscoveryTarget& t, const std::string& types, const std::string& scopes);

class COnvifDiscovery {
public:
    COnvifDiscovery() = default;
    ~COnvifDiscovery();
    COnvifDiscovery(const COnvifDiscovery&) = delete;
    COnvifDiscovery& operator=(const COnvifDiscovery&) = delete;

    // address: where the devices answer (IPv4); port 0 picks a free one. False with the reason;
    // *note says why multicast is off when it is.
    bool Start(const std::string& address, int port, const std::vector<SDiscoveryTarget>& targets,
               std::string* error, std::string* note);
    int Port() const { return m_port; }
    bool Multicast() const { return m_multicast >= 0; }
    // Sends Bye for every device and stops answering.
    void Stop();

private:
    void Loop();
    void Answer(int fd, const std::string& text, const void* peer, unsigned peerLength);
    void Announce(bool hello);
    std::string NextMessageId();

    std::string m_address;
    int m_port = 0;
    int m_unicast = -1;
    int m_multicast = -1;            // bound to the group; -1 when multicast is off
    std::vector<SDiscoveryTarget> m_targets;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    long m_instance = 0;
    std::atomic<long> m_number{0};
};

}  // namespace camreplay

#endif
