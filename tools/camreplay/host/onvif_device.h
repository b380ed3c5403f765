// One ONVIF device of the server: its description, its HTTP server and its
// event subscriptions, and the latest motion and connection state of each of
// its inputs (what a new subscription starts with).
#ifndef CAMREPLAY_ONVIF_DEVICE_H
#define CAMREPLAY_ONVIF_DEVICE_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "onvif_events.h"
#include "onvif_event_messages.h"
#include "onvif_responses.h"
#include "onvif_server.h"

namespace httplib {
class Server;
}

namespace camreplay {

// The provider identifier of a device's video input.
inline unsigned long VideoProvider(int device, int input)
{
    return InputProviderId(SDeviceNumber(device), SInputNumber(input), MediaKind::VIDEO);
}

struct COnvifServer::SDevice {
    struct SState {
        int motion = -1, connected = -1;      // -1 before the first alarm
        long long motionMs = 0, connectedMs = 0;
    };
    SOnvifDevice model;                       // its videos follow the reports; base and rates are per answer
    int port = 0;
    std::string url;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    std::unique_ptr<COnvifEvents> events;
    std::atomic<int> waitingPulls{0};
    std::mutex mutex;                         // the model's videos and the states
    std::map<int, SState> states;
};

}  // namespace camreplay

#endif
