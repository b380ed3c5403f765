// `import --motion auto`: decodes the video streams of a file and marks the
// pictures that differ from the one before.
#ifndef CAMREPLAY_MEDIA_MOTION_H
#define CAMREPLAY_MEDIA_MOTION_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace camreplay {

class CProgress;

// How pictures are compared, for --help.
extern const char* const MOTION_AUTO_HELP;

struct SStreamMotion {
    std::unordered_set<int64_t> pts;  // presentation times (stream time base) of moving pictures
    std::vector<bool> byOrder;        // the same in decoding output order, for packets without times
};

// One entry per video stream index asked for. On failure *error says why.
bool FindMotion(const std::string& input, const std::vector<int>& videoStreams,
                std::map<int, SStreamMotion>* motion, CProgress* progress, std::string* error);

// The comparison itself, on two luma pictures of MOTION_WIDTH x MOTION_HEIGHT.
const int MOTION_WIDTH = 64;
const int MOTION_HEIGHT = 36;
bool PicturesDiffer(const uint8_t* a, const uint8_t* b);

}  // namespace camreplay

#endif
