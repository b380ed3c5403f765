// Outputs that are one of the command's inputs under another name (the same device and inode),
// found before anything is written.
#ifndef CAMREPLAY_OUTPUT_GUARD_H
#define CAMREPLAY_OUTPUT_GUARD_H

#include <string>
#include <vector>

namespace camreplay {

struct SClash {
    std::string output, input;
};

// True when path and other name one existing file.
bool SameFile(const std::string& path, const std::string& other);
// Every pair of an output and an input that are the same file.
std::vector<SClash> FindClashes(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);
// When path is an existing file whose name is that of a file beside it with "i" appended, the
// index of that recording: writing it would leave the recording unreadable. Empty otherwise.
std::string IndexOfRecording(const std::string& path);
// "cannot write door.psi: it is the index of the recording door.ps, ..."; empty when out is none.
std::string IndexOutputText(const std::string& out);
// "cannot write lobby.ps: it is the input lobby.ps; give another output name"
std::string ClashText(const SClash& clash);

}  // namespace camreplay

#endif
