#include "web_address.h"

#include <cstdlib>

namespace camreplay {

bool ParseWebAddress(const std::string& text, std::string* address, int* port, std::string* error, const char* option)
{
    std::string host = "127.0.0.1", portText = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            *error = std::string(option) + ": the address before the port is empty (give PORT or ADDRESS:PORT)";
            return false;
        }
    }
    char* end = nullptr;
    const long p = portText.empty() ? -1 : strtol(portText.c_str(), &end, 10);
    if (p < 0 || p > 65535 || (end && *end)) {
        *error = std::string(option) + ": \"" + portText + "\" is no port number (0 to 65535; 0 picks a free one)";
        return false;
    }
    *address = host;
    *port = static_cast<int>(p);
    return true;
}

}  // namespace camreplay
