// One video channel's frames decoded in order, and a hash of each decoded picture:
// its pixel format, its cropped size and the visible bytes of every plane. Frames
// whose bytes differ (headers repeated or moved, user data) hash alike when their
// pictures are the same.
//
//   CPictureHasher h;
//   if (!h.Open(0, frames, &error)) ...          // MPEG-2 video, frames numbered 0..frames-1
//   for (...) h.Decode(payload, length, n);      // in decoding order
//   h.Finish();                                  // the pictures the decoder held back
//   h.Hashes()[n]                                // 0: frame n gave no picture
#ifndef CAMREPLAY_MEDIA_PICTURE_HASH_H
#define CAMREPLAY_MEDIA_PICTURE_HASH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace camreplay {

// Largest picture decoded: above every size a recording's channel can describe (4080 x 4080);
// a picture past it is not decoded, which bounds the decoder's memory.
const int64_t MAX_HASHED_PIXELS = 4096LL * 4096LL;

// Nothing from libav's log, not even what it calls fatal (a JPEG without image data): a
// frame that does not decode is counted by the caller instead.
void SilenceLibavLog();

// Hash of a decoded picture: its format, size and the visible bytes of its planes; never 0.
uint64_t DecodedPictureHash(const AVFrame& frame);

class CPictureHasher {
public:
    CPictureHasher() = default;
    ~CPictureHasher();
    CPictureHasher(const CPictureHasher&) = delete;
    CPictureHasher& operator=(const CPictureHasher&) = delete;

    // The decoder of a video coding standard of the recording format (0 MPEG-2, 4 MPEG-4
    // part 2, 5 H.264, 6 H.265, 7 Motion JPEG), for frames numbered 0 .. frames - 1.
    bool Open(int standard, size_t frames, std::string* error);
    // Decodes frame number `frame`. Bytes that do not decode give that frame no picture.
    void Decode(const uint8_t* data, size_t length, size_t frame);
    // Takes out the pictures the decoder still holds.
    void Finish();
    // The picture hash of each frame; 0 where it gave none.
    const std::vector<uint64_t>& Hashes() const { return m_hashes; }

private:
    void TakePictures();
    void Release();

    AVCodecContext* m_decoder = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_picture = nullptr;
    std::vector<uint8_t> m_input;  // the frame with the zeroed tail libavcodec may read
    std::vector<uint64_t> m_hashes;
};

}  // namespace camreplay

#endif
