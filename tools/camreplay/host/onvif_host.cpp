/*
 * Turns the command-line texts into a configured ONVIF server, starts it and tells the user where
 * its devices answer. AddOnvifOptions ties the options to an SOnvifOptions, MakeOnvifServer checks
 * those texts after parsing and builds the server without starting it, and StartOnvif starts it
 * and prints the addresses. OnvifJson gives the addresses and the discovery state as JSON.
 */
#include "onvif_host.h"

#include <cstdlib>

#include <CLI/CLI.hpp>

#include "web_address.h"

namespace camreplay {

const char* const ONVIF_PASSWORD_VARIABLE = "CAMREPLAY_ONVIF_PASSWORD";

namespace {

const int64_t REPORT_WAIT_NS = 5000000000LL;

}  // namespace

// CLI11 keeps references to these fields, so the options object must outlive the parsing; a field
// whose option isn't given keeps its default.
void AddOnvifOptions(CLI::App* cmd, SOnvifOptions* options)
{
    cmd->add_option("--onvif", options->address,
                    "Make every device an ONVIF device: device N answers at http://ADDRESS:(PORT+N-1)/onvif/"
                    "device_service (default address 127.0.0.1; port 0 gives each a free one)")
        ->type_name("[ADDRESS:]PORT");
    cmd->add_option("--onvif-user", options->user,
                    std::string("Ask ONVIF clients for this user's WS-Security password digest; the password "
                                "after ':' or in the environment variable ") +
                        ONVIF_PASSWORD_VARIABLE)
        ->type_name("NAME[:PASSWORD]");
    cmd->add_option("--onvif-discovery", options->discovery,
                    "The UDP port that answers WS-Discovery probes (default 3702, 0: a free one, off: none)")
        ->type_name("PORT|off");
}

bool MakeOnvifServer(const SOnvifOptions& options, const std::string& firmware, std::unique_ptr<COnvifServer>* server,
                     std::string* error)
{
    SOnvifSettings settings;
    if (!ParseWebAddress(options.address, &settings.address, &settings.port, error)) {
        *error = "--onvif: " + *error;
        return false;
    }
    if (options.discovery == "off") {
        // -1 stands for no discovery, since 0 already means a free port.
        settings.discoveryPort = -1;
    } else {
        char* end = nullptr;
        const long port = strtol(options.discovery.c_str(), &end, 10);
        // The empty text needs its own test: strtol returns 0 for it with nothing left over, which
        // would pass as a free port. Text such as 80x fails on the leftover x.
        if (options.discovery.empty() || *end || port < 0 || port > 65535) {
            *error = "--onvif-discovery: give a UDP port (0 picks a free one) or off, not " + options.discovery;
            return false;
        }
        settings.discoveryPort = static_cast<int>(port);
    }
    if (!options.user.empty()) {
        std::string text = options.user;
        // With a colon present, even with nothing after it, the environment variable isn't read.
        if (text.find(':') == std::string::npos) {
            const char* password = getenv(ONVIF_PASSWORD_VARIABLE);
            if (!password || !*password) {
                *error = std::string("--onvif-user ") + "NAME without ':PASSWORD' takes the password from the "
                         "environment variable " + ONVIF_PASSWORD_VARIABLE + ", which is not set";
                return false;
            }
            text += std::string(":") + password;
        }
        if (!ParseOnvifUser(text, &settings.user, error))
            return false;
    }
    settings.firmware = firmware;
    server->reset(new COnvifServer(settings));
    return true;
}

bool StartOnvif(COnvifServer& server, const CBoard& board, size_t reportsBefore, std::ostream& out,
                std::string* error)
{
    // The deadline is a point on the steady clock, 5 s from now, not a duration.
    if (!server.StartWhenReported(board, reportsBefore, camhost::SteadyNowNs() + REPORT_WAIT_NS, error))
        return false;
    for (const COnvifServer::SListed& d : server.Devices())
        out << "onvif: device " << d.device << " at " << d.url << "\n";
    // A port and a note can both be printed; the line saying off appears only with neither.
    if (server.DiscoveryPort() >= 0)
        out << "onvif: WS-Discovery on UDP port " << server.DiscoveryPort() << "\n";
    else if (server.DiscoveryNote().empty())
        out << "onvif: WS-Discovery is off\n";
    if (!server.DiscoveryNote().empty())
        out << "onvif: " << server.DiscoveryNote() << "\n";
    // Flushed so that a program reading the output through a pipe sees the addresses at once.
    out.flush();
    return true;
}

nlohmann::ordered_json OnvifJson(const COnvifServer& server)
{
    nlohmann::ordered_json j;
    // Starts as an array so that no devices gives [] and not null.
    j["devices"] = nlohmann::ordered_json::array();
    for (const COnvifServer::SListed& d : server.Devices())
        j["devices"].push_back({{"device", d.device}, {"url", d.url}});
    // Without a discovery port the value is null, not a negative number.
    j["discovery_port"] = server.DiscoveryPort() >= 0 ? nlohmann::ordered_json(server.DiscoveryPort())
                                                      : nlohmann::ordered_json(nullptr);
    j["multicast"] = server.DiscoveryNote().empty() && server.DiscoveryPort() >= 0;
    return j;
}

}  // namespace camreplay
