// Matching a recorded video channel by its decoded pictures, where its frames' bytes
// cannot be compared (headers repeated or moved, user data added or stripped, other
// framing): both sides' frames are read again, decoded in order, and each frame is
// known by a hash of its picture. A recorded frame whose bytes (or normalised
// content) are those of one source frame is that frame, even where its picture came
// out otherwise because a frame before it was lost or altered.
#ifndef CAMREPLAY_COMPARE_PICTURES_H
#define CAMREPLAY_COMPARE_PICTURES_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "compare_channel.h"
#include "compare_frames.h"

namespace camreplay {

class CProgress;

// The video standard of a channel whose pictures can be decoded, -1 when there is none.
int DecodableStandard(const SCompareChannel& channel);

// The picture hash of each of the channel's frames, read again from the recording at path
// (a recording or a packed export) and decoded in the channel's order; 0 where a frame
// gives no picture. False with the reason when the file does not open again or the
// channel has no decoder.
bool ChannelPictures(const std::string& path, const SCompareChannel& channel, std::vector<uint64_t>& hashes,
                     std::string* reason, const ReadProgress& progress = nullptr);

struct SPictureComparison {
    bool compared = false;         // a source channel carries the pictures
    SChannelComparison channel;
    uint64_t undecoded = 0;        // recorded frames that gave no picture
    uint64_t sourceUndecoded = 0;  // frames of the source channel that gave none
};

// The source as one device played it, its video channels decoded when first asked for.
class CSourcePictures {
public:
    // played stays alive and unchanged while this is used; progress, when given, shows the decoding.
    CSourcePictures(const std::string& path, const SCompareRecording& played, CProgress* progress = nullptr);

    // Compares recorded, a channel of the recording at path, with the source channel it
    // replays by pictures: sourceChannel, or with -1 the video channel of its standard
    // whose pictures it carries most.
    SPictureComparison Compare(const std::string& path, const SCompareChannel& recorded, int sourceChannel,
                               int64_t cutOffNum, const std::vector<SClockShift>& shifts, const SPlayedAs& played);

private:
    struct SDecoded {
        bool ok = false;
        SCompareChannel keyed;  // every frame's hash its picture's (its bytes' where it gave none)
        std::unordered_map<uint64_t, std::vector<uint64_t>> byBytes;  // payload or content hash: picture keys
        uint64_t undecoded = 0;
    };
    const SDecoded& Decoded(unsigned channel);

    std::string m_path;
    const SCompareRecording& m_played;
    CProgress* m_progress;
    std::map<unsigned, SDecoded> m_decoded;
};

}  // namespace camreplay

#endif
