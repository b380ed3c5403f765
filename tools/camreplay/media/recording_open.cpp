/*
 * Opens a recording for inspection and puts failures, packet times and modes into words.
 * OpenForInspection lets CheckRecording rule on the path first, then opens either the file by name
 * or the two parts inside a packed one, noting in how the sizes and the index path. For a refused
 * path the failure text comes from NotRecordingText, which returns to the two-argument
 * OpenFailureText when it has no reason to give; that overload calls neither, so the chain ends
 * there.
 */
#include "recording_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pserror.h"

namespace camreplay {

namespace {

// -1 marks a file that cannot be examined, as 0 is the size of an empty one.
long long SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

long OpenForInspection(const std::string& path, CPSFile& f, SOpenedRecording& how)
{
    // Clears what an earlier call left, as the branches below fill only some fields.
    how = SOpenedRecording();
    how.check = CheckRecording(path);
    if (how.check.kind == RECORDING_NONE)
        return how.check.code;
    how.fileBytes = SizeOf(path);
    if (how.check.kind == RECORDING_PACKED) {
        how.packed = true;
        how.location = how.check.location;
        how.mediaBytes = how.location.psSize;
        how.indexBytes = how.location.psiSize;
        // The packed index lies inside the same file.
        how.indexPath = path;
        return f.Open(path.c_str(), how.location.psIndex, how.location.psiIndex);
    }
    const long rc = f.Open(path.c_str());
    how.mediaBytes = SizeOf(path);
    // Must follow Open, which settles the mode; an index that was passed over for a scan is not
    // reported as used.
    if (f.IndexMode() != PSINDEX_SCANNED && how.check.indexed) {
        how.indexBytes = SizeOf(path + "i");
        how.indexPath = path + "i";
    }
    return rc;
}

std::string OpenFailureText(const std::string& path, long code, const SOpenedRecording& how)
{
    return how.check.kind == RECORDING_NONE ? NotRecordingText(path, how.check) : OpenFailureText(path, code);
}

std::string OpenFailureText(const std::string& path, long code)
{
    std::string why = PsErrorText(code);
    // The system's own reasons stand without the reader's code, which is not an errno.
    bool systemReason = false;
    if (code == PSFILE_EOPEN) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // Only a missing file keeps the code in its text: "no such file (code -2)". Other
            // system reasons drop it.
            systemReason = errno != ENOENT;
            why = errno == ENOENT ? "no such file" : strerror(errno);
        } else if (S_ISDIR(st.st_mode)) {
            why = "is a directory";
            systemReason = true;
        } else if (access(path.c_str(), R_OK) != 0) {
            why = "permission denied";
            systemReason = true;
        }
    } else if (code == PSFILE_EINVAL) {
        why = "invalid index or recording header";
    }
    return "cannot open " + path + ": " + why + (systemReason ? "" : " (code " + std::to_string(code) + ")");
}

std::string PacketTimeText(const PSFILE_PACKET& p)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned(p.year), unsigned(p.month),
             unsigned(p.day), unsigned(p.hour), unsigned(p.minute), unsigned(p.second), unsigned(p.milliseconds));
    return buf;
}

const char* ChannelKind(unsigned channel) { return IsVideoChannel(channel) ? "video" : "audio"; }

const char* IndexModeWord(PSIndexMode mode)
{
    switch (mode) {
    case PSINDEX_READ: return "read";
    // Both modes share one word, so the word does not tell them apart.
    case PSINDEX_RECOVERED:
    case PSINDEX_SHORTENED: return "recovered";
    case PSINDEX_SCANNED: return "scanned";
    default: return "none";
    }
}

}  // namespace camreplay
