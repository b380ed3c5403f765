#include "psfile_move.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MoveRecording(const std::string& from, const std::string& to)
{
    const std::string fromIndex = from + "i", toIndex = to + "i";
    // rename() would move a directory aside rather than fail on it.
    if (IsDirectory(to) || IsDirectory(toIndex)) {
        errno = EISDIR;
        return false;
    }
    // The index the name had is kept aside until the media has moved, to be put back if it cannot.
    const std::string kept = toIndex + ".replaced";
    bool hadIndex = rename(toIndex.c_str(), kept.c_str()) == 0;
    if (!hadIndex && errno != ENOENT)
        return false;
    if (rename(fromIndex.c_str(), toIndex.c_str()) != 0) {
        const int err = errno;
        if (hadIndex)
            rename(kept.c_str(), toIndex.c_str());
        errno = err;
        return false;
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        if (hadIndex)
            rename(kept.c_str(), toIndex.c_str());
        else
            unlink(toIndex.c_str());
        errno = err;
        return false;
    }
    if (hadIndex)
        unlink(kept.c_str());
    return true;
}
