// One video input's pictures for the web view: its frames decoded in order, and
// the latest picture scaled down and coded as JPEG.
#ifndef CAMREPLAY_MEDIA_PICTURE_H
#define CAMREPLAY_MEDIA_PICTURE_H

#include <cstdint>
#include <string>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace camreplay {

// Space libavcodec may read past a packet's end; a frame handed to Decode has it, zeroed.
const size_t PICTURE_INPUT_PADDING = 64;

// libavcodec's decoder for a video coding standard of the recording format; null, with the
// reason in error, when there is none.
const AVCodec* VideoDecoderFor(int standard, std::string* error);

class CPictureCoder {
public:
    CPictureCoder() = default;
    ~CPictureCoder();
    CPictureCoder(const CPictureCoder&) = delete;
    CPictureCoder& operator=(const CPictureCoder&) = delete;

    // The decoder for a coding standard of the recording format (0 MPEG-2, 5 H.264, ...).
    bool Open(int standard, std::string* error);
    // Decodes one frame whose buffer holds length bytes and PICTURE_INPUT_PADDING more.
    // alone: the frame is decoded by itself (a key frame after skipped ones), and
    // its picture is taken out at once. True when a new picture came out.
    bool Decode(const uint8_t* data, size_t length, bool alone);
    // The latest picture as JPEG, at most maxWidth wide. False before any picture.
    bool Jpeg(int maxWidth, std::string* jpeg);
    bool HasPicture() const { return m_hasPicture; }

private:
    bool TakePictures();
    bool OpenEncoder(int width, int height);
    void Release();

    AVCodecContext* m_decoder = nullptr;
    AVCodecContext* m_encoder = nullptr;
    SwsContext* m_scaler = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_decoded = nullptr;
    AVFrame* m_latest = nullptr;
    AVFrame* m_scaled = nullptr;
    bool m_hasPicture = false;
    int64_t m_pts = 0;
};

}  // namespace camreplay

#endif
