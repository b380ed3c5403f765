/*
 * Drives one libavcodec encoder picture by picture. After Open, each picture takes a call to
 * Picture, the drawing, and Encode; Flush at the end brings out what the encoder still holds.
 * Encode and Flush both finish in Drain, which calls the sink on the caller's thread. When the
 * sink returns false they return false too but leave the error text alone, so a caller can tell
 * its own stop from a failure. One frame and one packet are reused throughout.
 */
#include "media_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace camreplay {

std::string AvErrorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

void QuietLibavLog()
{
    av_log_set_level(AV_LOG_FATAL);
}

bool HasEncoder(const std::string& name)
{
    return avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

CVideoEncoder::CVideoEncoder() : m_ctx(nullptr), m_frame(nullptr), m_packet(nullptr) {}

CVideoEncoder::~CVideoEncoder()
{
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

bool CVideoEncoder::Open(const std::string& codecName, int width, int height, int fps, int keyInterval,
                         std::string* error)
{
    // The options set below for H.264 are x264's, so that encoder is asked for by name; other
    // names pass unchanged.
    const std::string encoderName = codecName == "h264" ? "libx264" : codecName;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName.c_str());
    if (!codec) {
        *error = "this libavcodec has no " + encoderName + " encoder";
        return false;
    }
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_packet) {
        *error = "out of memory";
        return false;
    }
    m_ctx->width = width;
    m_ctx->height = height;
    m_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    m_ctx->time_base = AVRational{1, fps};
    m_ctx->framerate = AVRational{fps, 1};
    m_ctx->gop_size = keyInterval;
    m_ctx->keyint_min = keyInterval;
    // Without B pictures the packets come out in the order the pictures went in.
    m_ctx->max_b_frames = 0;
    m_ctx->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    if (codec->id == AV_CODEC_ID_MPEG2VIDEO || codec->id == AV_CODEC_ID_MPEG4) {
        // A fixed quantiser keeps the bars sharp without a rate-control warm-up.
        m_ctx->flags |= AV_CODEC_FLAG_QSCALE;
        // The quality is given in lambda units, hence the factor; the quantiser is 4.
        m_ctx->global_quality = FF_QP2LAMBDA * 4;
        m_ctx->thread_count = 1;
        // Key frames come only from the fixed interval.
        av_opt_set_int(m_ctx, "sc_threshold", 1000000000, AV_OPT_SEARCH_CHILDREN);
    } else {
        av_opt_set(m_ctx->priv_data, "preset", "veryfast", 0);
        av_opt_set(m_ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(m_ctx->priv_data, "crf", "26", 0);
        // No scene cuts keeps key frames on the interval, and repeated headers let a decoder start
        // at any of them.
        av_opt_set(m_ctx->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
        m_ctx->thread_count = 1;
    }
    int err = avcodec_open2(m_ctx, codec, nullptr);
    if (err < 0) {
        *error = "cannot open the " + encoderName + " encoder: " + AvErrorText(err);
        return false;
    }
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->width = width;
    m_frame->height = height;
    // The buffer is sized from the format, width and height, so these must be set first.
    err = av_frame_get_buffer(m_frame, 0);
    if (err < 0) {
        *error = "cannot allocate a picture: " + AvErrorText(err);
        return false;
    }
    return true;
}

// Making the frame writable can move it to a new buffer, so call this before each drawing and do
// not keep the plane pointers.
SPicture CVideoEncoder::Picture()
{
    // The encoder may still hold the last picture.
    av_frame_make_writable(m_frame);
    SPicture pic;
    for (int i = 0; i < 3; ++i) {
        pic.plane[i] = m_frame->data[i];
        pic.stride[i] = m_frame->linesize[i];
    }
    pic.width = m_frame->width;
    pic.height = m_frame->height;
    return pic;
}

bool CVideoEncoder::Encode(int64_t frame, const Sink& sink, std::string* error)
{
    m_frame->pts = frame;
    // Set on every call because the frame is reused: with an interval of 25, pictures 0, 25 and 50
    // are forced to be key frames.
    m_frame->pict_type = frame % m_ctx->gop_size == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int err = avcodec_send_frame(m_ctx, m_frame);
    if (err < 0) {
        *error = "encoding failed: " + AvErrorText(err);
        return false;
    }
    return Drain(sink, error);
}

bool CVideoEncoder::Flush(const Sink& sink, std::string* error)
{
    const int err = avcodec_send_frame(m_ctx, nullptr);
    // AVERROR_EOF means the encoder was already told to finish, which is no failure.
    if (err < 0 && err != AVERROR_EOF) {
        *error = "encoding failed: " + AvErrorText(err);
        return false;
    }
    return Drain(sink, error);
}

bool CVideoEncoder::Drain(const Sink& sink, std::string* error)
{
    for (;;) {
        const int err = avcodec_receive_packet(m_ctx, m_packet);
        // The encoder wants more input or is fully drained; both are normal ends.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return true;
        if (err < 0) {
            *error = "encoding failed: " + AvErrorText(err);
            return false;
        }
        // The data is valid only during this call, so the sink must copy what it keeps.
        const bool ok = sink(m_packet->data, m_packet->size, m_packet->pts, (m_packet->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(m_packet);
        if (!ok)
            return false;
    }
}

// Sample 1000 becomes 1132 with the bias; its top bit is bit 10, so the exponent is 3, the
// mantissa 1, and the inverted byte 0xCE. Zero gives 0xFF.
uint8_t LinearToMulaw(int16_t sample)
{
    const int BIAS = 0x84, CLIP = 32635;
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0)
        s = -s;
    // The largest clipped value plus the bias is 32767, which still fits the 15 bits the search
    // below covers.
    if (s > CLIP)
        s = CLIP;
    s += BIAS;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

}  // namespace camreplay
