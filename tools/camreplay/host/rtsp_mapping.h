// How each coding standard a recording can hold travels over RTP: the caps the
// frames are pushed with and the parser and payloader that packetise them.
#ifndef CAMREPLAY_RTSP_MAPPING_H
#define CAMREPLAY_RTSP_MAPPING_H

#include <string>

namespace camreplay {

struct SRtpMapping {
    std::string caps;   // of the posted frames, as appsrc announces them
    std::string chain;  // parser and payloader after appsrc, the payloader last, without its name and pt
    bool staticPayloadType = false;  // the payloader's own (G.711); others get a dynamic one
};

// The mapping of an input's standard; false with the reason when it has none here.
// sampleRate is the audio input's rate and frameSamples its samples per frame (0 when unknown).
bool RtpMappingFor(bool audio, int standard, int sampleRate, int frameSamples, SRtpMapping* mapping,
                   std::string* reason);

// The AudioSpecificConfig of AAC-LC at this rate, one channel, as hex; "" when the rate has no index.
std::string AacConfigHex(int sampleRate, int channels);

}  // namespace camreplay

#endif
