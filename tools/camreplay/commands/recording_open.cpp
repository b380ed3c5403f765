#include "recording_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "psexport_open.h"

namespace camreplay {

namespace {

long long SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

long OpenForInspection(const std::string& path, CPSFile& f, SOpenedRecording& how)
{
    how = SOpenedRecording();
    how.fileBytes = SizeOf(path);
    const std::string indexPath = path + "i";
    const long long indexSize = SizeOf(indexPath);
    const long rc = OpenRecordingOrExport(f, path.c_str(), &how.location, &how.packed);
    if (how.packed) {
        how.mediaBytes = how.location.psSize;
        how.indexBytes = how.location.psiSize;
        how.indexPath = path;
        return rc;
    }
    how.mediaBytes = SizeOf(path);
    if (f.IndexMode() != PSINDEX_SCANNED && indexSize >= 0) {
        how.indexBytes = indexSize;
        how.indexPath = indexPath;
    }
    return rc;
}

std::string OpenFailureText(const std::string& path, long code)
{
    std::string why = PsErrorText(code);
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
    char buf[48];
    snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned(p.year), unsigned(p.month),
             unsigned(p.day), unsigned(p.hour), unsigned(p.minute), unsigned(p.second), unsigned(p.milliseconds));
    return buf;
}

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
