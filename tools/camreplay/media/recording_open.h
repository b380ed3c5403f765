// Opening a recording for inspection: an ordinary media file with or without its index,
// or a packed single file carrying one behind an executable.
#ifndef CAMREPLAY_RECORDING_OPEN_H
#define CAMREPLAY_RECORDING_OPEN_H

#include <cstdint>
#include <string>

#include "psexecreator.h"
#include "psfile.h"
#include "recording_check.h"

namespace camreplay {

struct SOpenedRecording {
    bool packed = false;
    PSSingleBinEx location;   // packed: where the parts lie
    long long mediaBytes = 0;
    long long indexBytes = 0;  // 0 without an index file
    long long fileBytes = 0;   // the file named
    std::string indexPath;     // the index file's name, or the packed file's
    SRecordingCheck check;     // what the file is; its reason when it is no recording
};

// Opens path for reading into f once CheckRecording takes it for one; returns the CPSFile code.
long OpenForInspection(const std::string& path, CPSFile& f, SOpenedRecording& how);
// "cannot open lobby.ps: no such file (code -2)"
std::string OpenFailureText(const std::string& path, long code);
// The same for a failed OpenForInspection, with the check's reason when it refused the file.
std::string OpenFailureText(const std::string& path, long code, const SOpenedRecording& how);
// "2017-03-14 10:00:00.040"
std::string PacketTimeText(const PSFILE_PACKET& p);
// "video" or "audio" for a channel number.
const char* ChannelKind(unsigned channel);
// How the last open used the index, as a word: "read", "recovered", "scanned".
const char* IndexModeWord(PSIndexMode mode);

}  // namespace camreplay

#endif
