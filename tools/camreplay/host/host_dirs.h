// The directories the host's outputs go to.
#ifndef CAMREPLAY_HOST_DIRS_H
#define CAMREPLAY_HOST_DIRS_H

#include <string>

namespace camreplay {

// Creates dir and every missing parent; false with the reason when one cannot be made.
bool MakeDirectories(const std::string& dir, std::string* error);

}  // namespace camreplay

#endif
