// The address of `camreplay host --web` (and --rtsp).
#ifndef CAMREPLAY_WEB_ADDRESS_H
#define CAMREPLAY_WEB_ADDRESS_H

#include <string>

namespace camreplay {

// "[ADDRESS:]PORT"; ADDRESS defaults to 127.0.0.1, "[::1]:8080" for IPv6. False with the reason.
bool ParseWebAddress(const std::string& text, std::string* address, int* port, std::string* error,
                     const char* option = "--web");

}  // namespace camreplay

#endif
