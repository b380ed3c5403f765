/*
 * Gives each coded frame of a stream a hash of the picture it decodes to. Open sizes m_hashes with
 * a zero per frame, Decode sends a frame with its number as timestamp, and TakePictures uses that
 * number to file the hash of whatever comes out. Finish must follow the last frame, to collect the
 * pictures the decoder still holds. An entry left at zero means that no picture came out for that
 * frame.
 */
#include "media_picture_hash.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "media_picture.h"
#include "standards.h"

namespace camreplay {

namespace {

// The palette of a paletted picture: 256 entries of four bytes.
const size_t PALETTE_BYTES = 256 * 4;

// Written low byte first at a fixed eight bytes, so the hash does not depend on the machine's byte
// order or the size of int.
void AddNumber(XXH3_state_t* state, int64_t v)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    XXH3_64bits_update(state, bytes, sizeof(bytes));
}

}  // namespace

// The log level belongs to the whole process, so this quiets every user of libav in it.
void SilenceLibavLog()
{
    av_log_set_level(AV_LOG_QUIET);
}

uint64_t DecodedPictureHash(const AVFrame& frame)
{
    XXH3_state_t* state = XXH3_createState();
    if (!state)
        return 1;
    XXH3_64bits_reset(state);
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    // Format and size go in first, so that equal bytes in another shape, such as 4 by 2 against 2
    // by 4, hash differently. For a format without a descriptor these three numbers are all that
    // is hashed.
    AddNumber(state, frame.format);
    AddNumber(state, frame.width);
    AddNumber(state, frame.height);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int planes = desc ? av_pix_fmt_count_planes(format) : 0;
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p) {
        const int bytes = av_image_get_linesize(format, frame.width, p);
        const int shift = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
        // Chroma rows are rounded up: a height of 5 with a shift of 1 has 3 rows. Planes 0 and 3
        // keep the full height.
        const int rows = (frame.height + (1 << shift) - 1) >> shift;
        if (!frame.data[p] || bytes <= 0 || frame.linesize[p] < bytes)
            continue;
        // Only the visible bytes of each row: the padding past them is the decoder's own.
        for (int y = 0; y < rows; ++y)
            XXH3_64bits_update(state, frame.data[p] + static_cast<ptrdiff_t>(y) * frame.linesize[p],
                               static_cast<size_t>(bytes));
    }
    // The palette is not counted among the planes, yet the same indexes with other colours make
    // another picture.
    if (desc && (desc->flags & AV_PIX_FMT_FLAG_PAL) && frame.data[1])
        XXH3_64bits_update(state, frame.data[1], PALETTE_BYTES);
    // Setting the lowest bit keeps a hash from being 0, the mark for no picture, at the price of
    // one bit: digests ending in 6 and 7 become equal.
    const uint64_t hash = XXH3_64bits_digest(state) | 1;
    XXH3_freeState(state);
    return hash;
}

CPictureHasher::~CPictureHasher()
{
    Release();
}

void CPictureHasher::Release()
{
    avcodec_free_context(&m_decoder);
    av_packet_free(&m_packet);
    av_frame_free(&m_picture);
}

bool CPictureHasher::Open(int standard, size_t frames, std::string* error)
{
    Release();
    // Done before the decoder is looked up, so the entries are there, all zero, even when Open
    // fails.
    m_hashes.assign(frames, 0);
    const AVCodec* codec = VideoDecoderFor(standard, error);
    if (!codec)
        return false;
    m_decoder = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    m_picture = av_frame_alloc();
    if (!m_decoder || !m_packet || !m_picture) {
        *error = "out of memory";
        return false;
    }
    // One thread: the same bytes decode to the same picture every time.
    m_decoder->thread_count = 1;
    // Makes the decoder refuse pictures above this size; their entries stay zero.
    m_decoder->max_pixels = MAX_HASHED_PIXELS;
    if (avcodec_open2(m_decoder, codec, nullptr) < 0) {
        *error = std::string("cannot open the ") + codec->name + " decoder";
        return false;
    }
    return true;
}

void CPictureHasher::TakePictures()
{
    while (avcodec_receive_frame(m_decoder, m_picture) == 0) {
        // Each picture carries the number of the frame it was coded in, whatever order it comes out in.
        const int64_t n = m_picture->pts != AV_NOPTS_VALUE ? m_picture->pts : m_picture->best_effort_timestamp;
        // The number comes back from the decoder, so its range is checked before it is used as an
        // index. The first picture for a frame counts; a later one with the same number does not
        // replace it.
        if (n >= 0 && static_cast<uint64_t>(n) < m_hashes.size() && m_hashes[static_cast<size_t>(n)] == 0 &&
            m_picture->width > 0 && m_picture->height > 0)
            m_hashes[static_cast<size_t>(n)] = DecodedPictureHash(*m_picture);
        av_frame_unref(m_picture);
    }
}

void CPictureHasher::Decode(const uint8_t* data, size_t length, size_t frame)
{
    if (!m_decoder || !data || length == 0 || length > static_cast<size_t>(INT_MAX) - AV_INPUT_BUFFER_PADDING_SIZE ||
        frame >= m_hashes.size())
        return;
    // The decoder may read past the end of its input, so the frame is copied into a buffer with
    // zeroed padding, and callers need not provide any.
    m_input.assign(data, data + length);
    m_input.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    m_packet->data = m_input.data();
    m_packet->size = static_cast<int>(length);
    m_packet->pts = static_cast<int64_t>(frame);
    m_packet->dts = AV_NOPTS_VALUE;
    // A frame the decoder refuses gives no picture; the frames after it are decoded all the same.
    if (avcodec_send_packet(m_decoder, m_packet) == AVERROR(EAGAIN)) {
        // The decoder takes no input until its finished pictures are read, so they are taken out
        // and the same packet is sent again.
        TakePictures();
        avcodec_send_packet(m_decoder, m_packet);
    }
    // m_packet merely points into m_input, which the next call may reallocate, so no stale pointer
    // is kept.
    m_packet->data = nullptr;
    m_packet->size = 0;
    TakePictures();
}

void CPictureHasher::Finish()
{
    if (!m_decoder)
        return;
    // A null packet starts draining. Streams with reordered pictures hold some back, and without
    // this the last frames would keep a zero hash.
    if (avcodec_send_packet(m_decoder, nullptr) == 0)
        TakePictures();
    // Ends the drained state, in which the decoder would refuse further packets.
    avcodec_flush_buffers(m_decoder);
}

}  // namespace camreplay
