// `camreplay host --onvif`: every simulated device is an ONVIF device with its
// own HTTP port (device N at PORT+N-1, or a free one each with port 0) serving
// the device, media and event services at the standard paths, and one
// WS-Discovery port for all of them. Fed from the host command: the
// configuration report says what the devices are, the alarms become event
// messages, the frames feed the snapshot pictures. Streams are the RTSP
// server's: their URLs come from the caller.
#ifndef CAMREPLAY_ONVIF_SERVER_H
#define CAMREPLAY_ONVIF_SERVER_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_documents.h"
#include "host_event.h"
#include "host_stats.h"
#include "hoststandin.h"
#include "onvif_auth.h"
#include "onvif_discovery.h"

namespace camreplay {

class CPictureWorkers;

struct SOnvifSettings {
    std::string address = "127.0.0.1";
    int port = 0;
    int discoveryPort = WS_DISCOVERY_PORT;   // -1: no WS-Discovery
    SOnvifUser user;
    std::string firmware;
};

class COnvifServer : public IEventSink {
public:
    static constexpr int MAX_DEVICES = 255;
    static constexpr int HTTP_THREADS = 6;           // per device
    static constexpr int MAX_WAITING_PULLS = 3;      // per device; more answer at once

    explicit COnvifServer(SOnvifSettings settings);
    ~COnvifServer();
    COnvifServer(const COnvifServer&) = delete;
    COnvifServer& operator=(const COnvifServer&) = delete;

    // One device service per device of the report, then discovery. False with the reason.
    // seen: the inputs' motion and connection as the board knows them (alarms that came before).
    bool Start(const std::vector<SReportedInput>& report, std::string* error,
               const std::vector<SInputView>& seen = std::vector<SInputView>());
    // Starts once the board holds a report with devices that came after reportsBefore
    // reports (or any, with reportsBefore 0), waiting until deadlineNs for it.
    bool StartWhenReported(const CBoard& board, size_t reportsBefore, int64_t deadlineNs, std::string* error);
    // The RTSP URL of each streamed video input by its provider id; GetStreamUri answers it with
    // its host replaced by the one the client used.
    void SetStreamUrls(const std::map<unsigned long, std::string>& urls);
    // Every event, on the posting thread; returns at once.
    void OnEvent(const SHostEvent& e) override;
    // Says Bye and stops serving; waiting pulls answer first.
    void Stop();

    struct SListed {
        int device;
        std::string url;
    };
    std::vector<SListed> Devices() const;
    const SOnvifUser& User() const { return m_settings.user; }
    int DiscoveryPort() const;
    // Why multicast discovery is off, "" when it is on.
    std::string DiscoveryNote() const { return m_discoveryNote; }

    struct SDevice;
    struct SRequest;

private:
    void Serve(SDevice& d, const std::string& path, const std::string& host, const std::string& body,
               int* status, std::string* reply);
    std::string Snapshot(SDevice& d, int input, int* status);
    SDevice* DeviceOf(int number);

    const SOnvifSettings m_settings;
    COnvifAuth m_auth;
    std::string m_snapshotKey;                // in snapshot URLs when credentials are asked
    std::vector<std::unique_ptr<SDevice>> m_devices;
    std::unique_ptr<COnvifDiscovery> m_discovery;
    std::string m_discoveryNote;
    std::unique_ptr<CPictureWorkers> m_pictures;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_mutex;               // the inputs' standards and frame rates
    std::map<unsigned long, int> m_standards;
    std::map<unsigned long, std::string> m_streamUrls;
    std::map<unsigned long, std::pair<long long, double>> m_rates;  // last stamp ms, mean interval ms
};

}  // namespace camreplay

#endif
