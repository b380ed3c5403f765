// What `camreplay --version` prints: the version, the build, and the libraries it runs with.
#ifndef CAMREPLAY_VERSION_H
#define CAMREPLAY_VERSION_H

#include <string>
#include <vector>

namespace camreplay {

// One line each, in order: the tool's version, its build, then one line per part it runs
// with (a part that the tool loads at run time adds its own line after the build's).
std::vector<std::string> VersionLines();

}  // namespace camreplay

#endif
