/*
 * Opens a recording for inspection and notes in SOpenedRecording where its media and index lie,
 * whether they are plain files side by side or parts of one packed file. OpenForInspection decides
 * between the two forms before it calls Open. The other public functions turn error codes, packet
 * times, channel numbers and index modes into words for people.
 */
#include "recording_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"

namespace camreplay {

namespace {

long long SizeOf(const std::string& path)
{
    // -1 keeps a file that cannot be examined apart from an empty one, whose size is 0.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A recording's media starts with a start code; a packed file starts with its executable,
// so only a file that does not is searched for a location record.
bool StartsWithStartCode(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A file shorter than three bytes fails the length test, so it counts as having no start code.
    uint8_t b[3] = {0xFF, 0xFF, 0xFF};
    const bool ok = pread(fd, b, 3, 0) == 3 && b[0] == 0 && b[1] == 0 && b[2] == 1;
    close(fd);
    return ok;
}

}  // namespace

std::string PsErrorText(long code)
{
    switch (code) {
    case 0: return "ok";
    case -1: return "invalid request or data";
    case -2: return "cannot open the file";
    case -3: return "seek failed";
    case -4: return "short read (truncated file?)";
    case -5: return "short write (disk full?)";
    default: return "error";
    }
}

long OpenForInspection(const std::string& path, CPSFile& f, SOpenedRecording& how)
{
    // Reset first, so that a reused structure keeps nothing from an earlier file.
    how = SOpenedRecording();
    how.fileBytes = SizeOf(path);
    const std::string indexPath = path + "i";
    const long long indexSize = SizeOf(indexPath);
    // The tests run from cheap to costly: an index beside the path, even an empty one, or a start
    // code settles that the file is plain, and the search is skipped.
    if (indexSize < 0 && !StartsWithStartCode(path) && FindSingleBinEx(path.c_str(), how.location)) {
        how.packed = true;
        how.mediaBytes = how.location.psSize;
        how.indexBytes = how.location.psiSize;
        // In a packed file the index lies inside the same file, so both paths are one.
        how.indexPath = path;
        return f.Open(path.c_str(), how.location.psIndex, how.location.psiIndex);
    }
    const long rc = f.Open(path.c_str());
    how.mediaBytes = SizeOf(path);
    // The size was taken before Open, so an index file that first appears during Open is not
    // reported. In scanned mode the index fields keep their reset values even if such a file
    // exists.
    if (f.IndexMode() != PSINDEX_SCANNED && indexSize >= 0) {
        how.indexBytes = indexSize;
        how.indexPath = indexPath;
    }
    return rc;
}

std::string OpenFailureText(const std::string& path, long code)
{
    std::string why = PsErrorText(code);
    // Asks the file system again after the failure to find a more exact reason; if none of these
    // checks explains it, the general words stay. errno is read straight after stat, before
    // another call can change it.
    if (code == PSFILE_EOPEN) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            why = errno == ENOENT ? "no such file" : strerror(errno);
        else if (S_ISDIR(st.st_mode))
            why = "is a directory";
        else if (access(path.c_str(), R_OK) != 0)
            why = "permission denied";
    } else if (code == PSFILE_EINVAL) {
        why = "invalid index or recording header";
    }
    return "cannot open " + path + ": " + why + " (code " + std::to_string(code) + ")";
}

std::string PacketTimeText(const PSFILE_PACKET& p)
{
    // The usual result has 23 characters, as in "2024-03-05 07:08:09.012"; the widths are
    // minimums, and snprintf cuts anything beyond the buffer.
    char buf[48];
    snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned(p.year), unsigned(p.month),
             unsigned(p.day), unsigned(p.hour), unsigned(p.minute), unsigned(p.second), unsigned(p.milliseconds));
    return buf;
}

// Channel 15 is still video, 16 is the first audio channel.
const char* ChannelKind(unsigned channel) { return channel < 16 ? "video" : "audio"; }

const char* IndexModeWord(PSIndexMode mode)
{
    switch (mode) {
    case PSINDEX_READ: return "read";
    case PSINDEX_RECOVERED: return "recovered";
    case PSINDEX_SCANNED: return "scanned";
    default: return "none";
    }
}

}  // namespace camreplay
