// The options of `camreplay host --onvif` and what the command does with them:
// the server made from them, started once the plug-in has reported its devices,
// and the devices' addresses in the start output and the JSON summary.
#ifndef CAMREPLAY_ONVIF_HOST_H
#define CAMREPLAY_ONVIF_HOST_H

#include <memory>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "host_stats.h"
#include "onvif_server.h"

namespace CLI {
class App;
}

namespace camreplay {

// Where --onvif-user NAME takes its password from when it is not given after a ':'.
extern const char* const ONVIF_PASSWORD_VARIABLE;

struct SOnvifOptions {
    std::string address;             // "[ADDRESS:]PORT"; empty: no ONVIF devices
    std::string user;                // "NAME" or "NAME:PASSWORD"
    std::string discovery = "3702";  // a UDP port, or "off"
};

void AddOnvifOptions(CLI::App* cmd, SOnvifOptions* options);
// False with the reason (a usage error).
// firmware: the tool's version, as GetDeviceInformation gives it.
bool MakeOnvifServer(const SOnvifOptions& options, const std::string& firmware, std::unique_ptr<COnvifServer>* server,
                     std::string* error);
// Starts the server from the plug-in's report and prints where its devices answer.
bool StartOnvif(COnvifServer& server, const CBoard& board, size_t reportsBefore, std::ostream& out,
                std::string* error);
nlohmann::ordered_json OnvifJson(const COnvifServer& server);

}  // namespace camreplay

#endif
