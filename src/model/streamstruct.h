#ifndef CAMREPLAYER_STREAMSTRUCT_H
#define CAMREPLAYER_STREAMSTRUCT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ox {

// One input's stream description, as the playback thread finds it in the recording.
struct SStream {
    uint32_t FrameSeconds = 0;
    uint32_t FrameMilliseconds = 0;
    unsigned long LastTicks = 0;
    int32_t Height = 0;
    int32_t Width = 0;
    int32_t Standard = 0;
    int32_t PSInputNumber = 0;
    uint16_t Bufsize = 0;
    uint16_t Samplerate = 0;
    std::string Name;
};

typedef std::map<int, SStream> STREAMMAP;
typedef std::vector<SStream> STREAMS;

}  // namespace ox

#endif
