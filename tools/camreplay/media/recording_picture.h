// A picture of a recording over its time, as SVG: one lane per channel with its
// packet density, key frames, motion spans, clips, gaps and time jumps, under
// the recording's name and over a time axis.
#ifndef CAMREPLAY_RECORDING_PICTURE_H
#define CAMREPLAY_RECORDING_PICTURE_H

#include <string>

class CPSFile;

namespace camreplay {

// f is open for reading; title names it (the file's name). False with the reason.
bool RecordingPictureSvg(CPSFile& f, const std::string& title, std::string* svg, std::string* error);

}  // namespace camreplay

#endif
