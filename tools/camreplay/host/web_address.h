// The address of `camreplay host --web`.
#ifndef CAMREPLAY_WEB_ADDRESS_H
#define CAMREPLAY_WEB_ADDRESS_H

#include <string>
#include <vector>

namespace camreplay {

// "[ADDRESS:]PORT"; ADDRESS defaults to 127.0.0.1, "[::1]:8080" for IPv6. False with the reason.
bool ParseWebAddress(const std::string& text, std::string* address, int* port, std::string* error);

// The URLs a viewer can open for a server bound to address: the address itself, or for
// a wildcard (0.0.0.0, ::) this machine's name and each interface's address of that family.
std::vector<std::string> ReachableUrls(const std::string& address, int port);

}  // namespace camreplay

#endif
