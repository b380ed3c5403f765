// The picture size a video stream itself carries (its sequence header or parameter sets),
// found by decoding its first pictures; a channel's description only has whole macroblocks.
#ifndef CAMREPLAY_MEDIA_PROBE_H
#define CAMREPLAY_MEDIA_PROBE_H

#include <cstdint>
#include <functional>
#include <vector>

namespace camreplay {

// next(n, payload) hands out the stream's payload number n, false past the last one.
typedef std::function<bool(unsigned long n, std::vector<uint8_t>* payload)> PayloadSource;

// codec: a libavcodec decoder name. False when no picture decodes from the first packets.
bool ProbePictureSize(const char* codec, const PayloadSource& next, int* width, int* height);

}  // namespace camreplay

#endif
