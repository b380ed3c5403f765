/*
 * Keeps a decoder running for one input and turns its newest picture into a JPEG on request.
 * Decode feeds frames in and TakePictures leaves the last finished picture in m_latest; Jpeg
 * scales that into m_scaled and encodes it. The encoder and scaler are made on first use and kept
 * while the sizes stay the same. Open has to succeed before Decode can give pictures, and m_packet
 * serves both directions, so it is emptied after each use.
 */
#include "media_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "standards.h"

namespace camreplay {

namespace {

// JPEG quality as libavcodec's quantiser scale: 2 best, 31 worst.
const int JPEG_QSCALE = 6;

}  // namespace

CPictureCoder::~CPictureCoder()
{
    Release();
}

// Runs from the destructor and at the start of Open, on a coder in any state: the free functions
// accept null. sws_freeContext takes the pointer by value, unlike the others, so m_scaler is
// cleared by hand.
void CPictureCoder::Release()
{
    avcodec_free_context(&m_decoder);
    avcodec_free_context(&m_encoder);
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
    av_packet_free(&m_packet);
    av_frame_free(&m_decoded);
    av_frame_free(&m_latest);
    av_frame_free(&m_scaled);
    m_hasPicture = false;
}

const AVCodec* VideoDecoderFor(int standard, std::string* error)
{
    const SStandard* s = StandardByNumber(true, standard);
    // A number the table does not know and a codec this libavcodec was built without end in the
    // same error.
    const AVCodec* codec = s ? avcodec_find_decoder_by_name(s->codec) : nullptr;
    if (!codec)
        *error = "no decoder for video standard " + std::to_string(standard);
    return codec;
}

bool CPictureCoder::Open(int standard, std::string* error)
{
    Release();
    const AVCodec* codec = VideoDecoderFor(standard, error);
    if (!codec)
        return false;
    m_decoder = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    m_decoded = av_frame_alloc();
    m_latest = av_frame_alloc();
    m_scaled = av_frame_alloc();
    if (!m_decoder || !m_packet || !m_decoded || !m_latest || !m_scaled) {
        *error = "out of memory";
        return false;
    }
    // Many inputs decode at once: one thread each, and every picture out as soon as it is whole.
    m_decoder->thread_count = 1;
    m_decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(m_decoder, codec, nullptr) < 0) {
        *error = std::string("cannot open the ") + codec->name + " decoder";
        return false;
    }
    return true;
}

bool CPictureCoder::TakePictures()
{
    bool got = false;
    while (avcodec_receive_frame(m_decoder, m_decoded) == 0) {
        // av_frame_move_ref expects an empty target, so the old picture is released first. When
        // several pictures come out, the last one stays.
        av_frame_unref(m_latest);
        av_frame_move_ref(m_latest, m_decoded);
        got = true;
    }
    m_hasPicture = m_hasPicture || got;
    return got;
}

bool CPictureCoder::Decode(const uint8_t* data, size_t length, bool alone)
{
    if (!m_decoder || length == 0 || length > INT32_MAX)
        return false;
    // Forgets the pictures of earlier frames, which this one does not build on.
    if (alone)
        avcodec_flush_buffers(m_decoder);
    m_packet->data = const_cast<uint8_t*>(data);
    m_packet->size = static_cast<int>(length);
    const int rc = avcodec_send_packet(m_decoder, m_packet);
    // The packet only borrowed the caller's bytes and has no buffer of its own, so this resets its
    // fields and frees nothing.
    av_packet_unref(m_packet);
    // EAGAIN means that output must be read first, so it goes on to TakePictures instead of
    // failing.
    if (rc < 0 && rc != AVERROR(EAGAIN))
        return false;
    bool got = TakePictures();
    if (alone) {
        // Drain what the decoder holds back, then start afresh for the next frame.
        avcodec_send_packet(m_decoder, nullptr);
        // The call stands left of ||, because with got already true it would otherwise be skipped
        // and the drained pictures left behind. After draining, the decoder takes no more input
        // until the flush.
        got = TakePictures() || got;
        avcodec_flush_buffers(m_decoder);
    }
    return got;
}

bool CPictureCoder::OpenEncoder(int width, int height)
{
    avcodec_free_context(&m_encoder);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return false;
    m_encoder = avcodec_alloc_context3(codec);
    if (!m_encoder)
        return false;
    m_encoder->width = width;
    m_encoder->height = height;
    m_encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
    m_encoder->time_base = AVRational{1, 25};
    // Selects a fixed quantiser instead of a bit rate; libavcodec expects it in lambda units,
    // hence the factor.
    m_encoder->flags |= AV_CODEC_FLAG_QSCALE;
    m_encoder->global_quality = FF_QP2LAMBDA * JPEG_QSCALE;
    m_encoder->thread_count = 1;
    if (avcodec_open2(m_encoder, codec, nullptr) < 0) {
        avcodec_free_context(&m_encoder);
        return false;
    }
    av_frame_unref(m_scaled);
    m_scaled->format = AV_PIX_FMT_YUVJ420P;
    m_scaled->width = width;
    m_scaled->height = height;
    if (av_frame_get_buffer(m_scaled, 0) < 0) {
        // Without the encoder, Jpeg will try to open it again next time; a kept one would match
        // the size while m_scaled has no buffer.
        avcodec_free_context(&m_encoder);
        return false;
    }
    return true;
}

bool CPictureCoder::Jpeg(int maxWidth, std::string* jpeg)
{
    if (!m_hasPicture || m_latest->width <= 0 || m_latest->height <= 0)
        return false;
    // The picture is not enlarged, and both sides are made even for 4:2:0 chroma: 1920 by 1080
    // with maxWidth 500 gives 500 by 281, then 500 by 280.
    int width = std::min(m_latest->width, maxWidth);
    int height = static_cast<int>(static_cast<int64_t>(m_latest->height) * width / m_latest->width);
    width &= ~1;
    height &= ~1;
    if (width < 2 || height < 2)
        return false;
    if (!m_encoder || m_encoder->width != width || m_encoder->height != height) {
        if (!OpenEncoder(width, height))
            return false;
    }
    // The source size and format can change within a stream; the cached scaler is reused only
    // while all its parameters match.
    m_scaler = sws_getCachedContext(m_scaler, m_latest->width, m_latest->height,
                                    static_cast<AVPixelFormat>(m_latest->format), width, height,
                                    AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The encoder may still hold a reference to the last scaled frame, in which case this gives
    // m_scaled a new buffer to write to.
    if (!m_scaler || av_frame_make_writable(m_scaled) < 0)
        return false;
    sws_scale(m_scaler, m_latest->data, m_latest->linesize, 0, m_latest->height, m_scaled->data,
              m_scaled->linesize);
    m_scaled->quality = m_encoder->global_quality;
    m_scaled->pts = m_pts++;
    if (avcodec_send_frame(m_encoder, m_scaled) < 0)
        return false;
    bool got = false;
    // *jpeg is assigned only when a packet comes out, so a false return leaves it as it was.
    while (avcodec_receive_packet(m_encoder, m_packet) == 0) {
        jpeg->assign(reinterpret_cast<const char*>(m_packet->data), static_cast<size_t>(m_packet->size));
        av_packet_unref(m_packet);
        got = true;
    }
    return got;
}

}  // namespace camreplay
