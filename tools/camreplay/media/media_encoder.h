// A video encoder set up as a camera sends: no B pictures, a key frame with its
// sequence header (or parameter sets) at a fixed interval, no delay.
#ifndef CAMREPLAY_MEDIA_ENCODER_H
#define CAMREPLAY_MEDIA_ENCODER_H

#include <cstdint>
#include <functional>
#include <string>

#include "media_pattern.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace camreplay {

class CVideoEncoder {
public:
    // Receives each coded picture: its payload, its picture number and whether it is a key frame.
    typedef std::function<bool(const uint8_t* data, int size, int64_t frame, bool key)> Sink;

    CVideoEncoder();
    ~CVideoEncoder();

    // codec: a libavcodec codec name ("mpeg2video", "h264"); keyInterval in pictures.
    bool Open(const std::string& codec, int width, int height, int fps, int keyInterval, std::string* error);
    // The picture to draw the next frame into.
    SPicture Picture();
    // Encodes the picture as picture number frame and hands every packet out to sink.
    bool Encode(int64_t frame, const Sink& sink, std::string* error);
    // Drains the encoder.
    bool Flush(const Sink& sink, std::string* error);

private:
    CVideoEncoder(const CVideoEncoder&);
    CVideoEncoder& operator=(const CVideoEncoder&);
    bool Drain(const Sink& sink, std::string* error);

    AVCodecContext* m_ctx;
    AVFrame* m_frame;
    AVPacket* m_packet;
};

// Whether libavcodec has an encoder of this name.
bool HasEncoder(const std::string& name);

// Our messages carry libav's error texts; its own log would repeat them.
void QuietLibavLog();

// The libav error text of an error code.
std::string AvErrorText(int err);

// G.711 mu-law of a 16-bit linear sample.
uint8_t LinearToMulaw(int16_t sample);

}  // namespace camreplay

#endif
