// The tool's one answer to "is this a recording?", given before any command acts on a file.
#ifndef CAMREPLAY_RECORDING_CHECK_H
#define CAMREPLAY_RECORDING_CHECK_H

#include <string>
#include <vector>

#include "psexecreator.h"

namespace camreplay {

enum ERecordingKind {
    RECORDING_MEDIA,   // a media file, with its index beside it or alone to be scanned
    RECORDING_PACKED,  // a packed single file: a recording behind an executable
    RECORDING_NONE     // not a recording; see reason
};

struct SRecordingCheck {
    ERecordingKind kind = RECORDING_NONE;
    long code = 0;              // the CPSFile code that refuses it (-2 cannot open, -1 not a recording)
    std::string reason;         // why it is not a recording, in words
    std::string hint;           // the command that would help, or empty
    bool indexed = false;       // media: a non-empty index file lies beside it
    PSSingleBinEx location{};   // packed: where the parts lie
    bool ignoredIndex = false;  // packed: an index lies beside it, which neither the plug-in nor the tool reads
};

// Looks at path (and path + "i") without changing either.
SRecordingCheck CheckRecording(const std::string& path);

// "cannot open movie.mp4: not a recording: starts with an MP4 header, not a program stream (code -1)",
// followed by a line with the hint when there is one; a file that cannot be read as OpenFailureText says.
std::string NotRecordingText(const std::string& path, const SRecordingCheck& check);

// Whether path holds JSON lines, one object a line, as the recorder's alarms file (dev-001.alarms.jsonl) does.
bool IsJsonLinesFile(const std::string& path);

// Why path cannot be read as a scenario file ("cannot open x.json: no such file (code -2)",
// "... is not a scenario file ..."), or empty when it looks like one.
std::string ScenarioPathProblem(const std::string& path);

// What an address's path has the plug-in read: a recording, or a scenario file and the
// recording it names. Adds those files (indexes included) to files; false with the text.
bool CheckAddressPath(const std::string& path, std::vector<std::string>& files, std::string& error);

}  // namespace camreplay

#endif
