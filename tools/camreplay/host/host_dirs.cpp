/*
 * Creates a directory path prefix by prefix, stopping at the first failure and leaving what it has
 * already made.
 */
#include "host_dirs.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace camreplay {

bool MakeDirectories(const std::string& dir, std::string* error)
{
    // "/a/b" gives "/a", then "/a/b"; starting at 1 skips the leading slash.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/')
            continue;
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace camreplay
