// Saved audio that players open as it is: AAC access units get ADTS headers, Opus
// packets go into an Ogg file; other payloads are written one after another.
#ifndef CAMREPLAY_MEDIA_AUDIO_FILE_H
#define CAMREPLAY_MEDIA_AUDIO_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace camreplay {

// The 7-byte ADTS header of one AAC-LC access unit of length bytes. channels: 1 or 2.
std::vector<uint8_t> AdtsHeader(int sampleRate, int channels, size_t length);
// The channels an AAC access unit codes, from its first element: 2 for a channel pair, else 1.
int AacChannels(const uint8_t* data, size_t length);
// Samples at 48 kHz in an Opus packet, from its table of contents; 0 when it is malformed.
int OpusPacketSamples(const uint8_t* data, size_t length);

// An Ogg Opus file written through libavformat.
class COggOpusWriter {
public:
    COggOpusWriter();
    ~COggOpusWriter();
    // The channel count comes from the first packet.
    bool Open(const std::string& path, const uint8_t* first, size_t length, std::string* error);
    bool Write(const uint8_t* data, size_t length);
    bool Close();

private:
    COggOpusWriter(const COggOpusWriter&);
    COggOpusWriter& operator=(const COggOpusWriter&);
    AVFormatContext* m_ctx;
    AVPacket* m_packet;
    int64_t m_pts;
    bool m_failed;
};

}  // namespace camreplay

#endif
