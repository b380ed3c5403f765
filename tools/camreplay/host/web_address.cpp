/*
 * Splits the --web argument into an address and a port, and lists the URLs under which a server
 * bound to that address can be opened. The parser checks the port but hands the address on as
 * text, so a wrong address first shows when the server binds. The URL list has at least one entry.
 */
#include "web_address.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace camreplay {

bool ParseWebAddress(const std::string& text, std::string* address, int* port, std::string* error)
{
    std::string host = "127.0.0.1", portText = text;
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080", and the brackets are taken off below.
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            *error = "--web: the address before the port is empty (give PORT or ADDRESS:PORT)";
            return false;
        }
    }
    char* end = nullptr;
    const long p = portText.empty() ? -1 : strtol(portText.c_str(), &end, 10);
    // strtol leaves end at the first character it cannot use, so "80a" is refused. An empty port
    // never reaches strtol and fails as -1.
    if (p < 0 || p > 65535 || (end && *end)) {
        *error = "--web: \"" + portText + "\" is no port number (0 to 65535; 0 picks a free one)";
        return false;
    }
    *address = host;
    *port = static_cast<int>(p);
    return true;
}

namespace {

std::string Url(const std::string& host, int port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace

std::vector<std::string> ReachableUrls(const std::string& address, int port)
{
    const bool any4 = address == "0.0.0.0", any6 = address == "::" || address == "[::]";
    if (!any4 && !any6)
        return {Url(address, port)};
    std::vector<std::string> urls;
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) == 0 && name[0])
        urls.push_back(Url(name, port));
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr)
                continue;
            // Empty again for each interface: an address of an unwanted family leaves it so and
            // adds no URL.
            char text[INET6_ADDRSTRLEN] = {};
            const int family = i->ifa_addr->sa_family;
            if (family == AF_INET && (any4 || any6))
                inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
            else if (family == AF_INET6 && any6) {
                const struct sockaddr_in6* a6 = reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr);
                if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr))
                    continue;  // needs a zone the browser's address bar does not take
                inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof(text));
            }
            if (text[0]) {
                const std::string u = Url(text, port);
                bool seen = false;
                for (const std::string& x : urls)
                    seen = seen || x == u;
                if (!seen)
                    urls.push_back(u);
            }
        }
        freeifaddrs(list);
    }
    // With neither a host name nor an interface address, loopback keeps the list from being empty.
    if (urls.empty())
        urls.push_back(Url(any6 ? "::1" : "127.0.0.1", port));
    return urls;
}

}  // namespace camreplay
