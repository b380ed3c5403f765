// Decoding a channel's frames for compare's picture matching, on arbitrary bytes.
//
// Input: byte 0 selects the video standard, then frames, each a 2-byte little-endian
// length and that many bytes (the last one what is left).
#include <cstddef>
#include <cstdint>
#include <string>

#include "media_picture_hash.h"

namespace {

const int STANDARDS[] = {0, 4, 5, 6, 7};
const size_t MAX_FRAMES = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const bool quiet = (camreplay::SilenceLibavLog(), true);
    (void)quiet;
    camreplay::CPictureHasher hasher;
    std::string error;
    if (!hasher.Open(STANDARDS[data[0] % 5], MAX_FRAMES, &error))
        return 0;
    size_t at = 1;
    for (size_t frame = 0; at < size && frame < MAX_FRAMES + 1; ++frame) {
        size_t length = size - at;
        if (size - at >= 2) {
            length = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
            at += 2;
            if (length > size - at)
                length = size - at;
        }
        hasher.Decode(data + at, length, frame);
        at += length;
    }
    hasher.Finish();
    return hasher.Hashes().size() == MAX_FRAMES ? 0 : 1;
}
