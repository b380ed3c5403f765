/*
 * Decodes the video streams of an input and records which pictures differ enough from the one
 * before. FindMotion opens the input for itself, sets up an SDecoder per stream and passes each
 * packet to its decoder; TakeFrames then empties that decoder, shrinks each picture to a small
 * grey one and compares it through PicturesDiffer with the last. The result per stream is the
 * times of the moving pictures and a flag for each picture received.
 */
#include "media_motion.h"

#include <cstdlib>
#include <memory>

#include "media_encoder.h"
#include "media_output.h"
#include "media_progress.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace camreplay {

namespace {

const int LEVEL_THRESHOLD = 10;  // of 255
// With the 64x36 of the help text this is 2304 / 100 = 23, so 24 pixels are needed.
const int PIXEL_THRESHOLD = MOTION_WIDTH * MOTION_HEIGHT / 100;

// The destructor frees both contexts, so a copy would free them twice; FindMotion keeps each one
// in a unique_ptr. Both calls accept null, for a setup that stopped halfway.
struct SDecoder {
    AVCodecContext* ctx = nullptr;
    SwsContext* sws = nullptr;
    std::vector<uint8_t> previous;
    std::vector<uint8_t> current;
    bool havePrevious = false;
    ~SDecoder()
    {
        avcodec_free_context(&ctx);
        sws_freeContext(sws);
    }
};

struct SFormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};

void Release(AVPacket* p)
{
    av_packet_free(&p);
}

void Release(AVFrame* f)
{
    av_frame_free(&f);
}

}  // namespace

// The numbers repeat LEVEL_THRESHOLD, PIXEL_THRESHOLD and the picture size; change them together.
const char* const MOTION_AUTO_HELP =
    "\"auto\" decodes the video and sets the flag on a picture when more than 1% of its luma, scaled down to "
    "64x36 by area averaging, differs by more than 10 of 255 levels from the picture before";

// Both pictures must hold MOTION_WIDTH * MOTION_HEIGHT bytes. A pixel that differs by 10 does not
// count, one that differs by 11 does.
bool PicturesDiffer(const uint8_t* a, const uint8_t* b)
{
    int changed = 0;
    for (int i = 0; i < MOTION_WIDTH * MOTION_HEIGHT; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > LEVEL_THRESHOLD)
            ++changed;
    return changed > PIXEL_THRESHOLD;
}

namespace {

bool TakeFrames(SDecoder& d, AVFrame* frame, SStreamMotion& out, std::string* error)
{
    for (;;) {
        const int err = avcodec_receive_frame(d.ctx, frame);
        // The decoder wants another packet, or has given its last picture after the flush; both
        // are normal ends.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return true;
        if (err < 0) {
            *error = "decoding failed: " + AvErrorText(err);
            return false;
        }
        // The scaler is reused while size and format stay the same and replaced when they change
        // within the stream.
        d.sws = sws_getCachedContext(d.sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     MOTION_WIDTH, MOTION_HEIGHT, AV_PIX_FMT_GRAY8, SWS_AREA, nullptr, nullptr,
                                     nullptr);
        bool moving = false;
        if (d.sws) {
            uint8_t* dst[4] = {d.current.data(), nullptr, nullptr, nullptr};
            int dstStride[4] = {MOTION_WIDTH, 0, 0, 0};
            sws_scale(d.sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
            // The first picture has nothing to be compared with and counts as still.
            moving = d.havePrevious && PicturesDiffer(d.previous.data(), d.current.data());
            d.previous.swap(d.current);
            d.havePrevious = true;
        }
        if (moving && frame->best_effort_timestamp != AV_NOPTS_VALUE)
            out.pts.insert(frame->best_effort_timestamp);
        // A picture that could not be scaled or has no time still gets its entry, so positions
        // keep matching the pictures received.
        out.byOrder.push_back(moving);
        av_frame_unref(frame);
    }
}

}  // namespace

bool FindMotion(const std::string& input, const std::vector<int>& videoStreams,
                std::map<int, SStreamMotion>* motion, CProgress* progress, std::string* error)
{
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, input.c_str(), nullptr, nullptr);
    if (err < 0) {
        *error = "cannot read " + input + ": " + AvErrorText(err);
        return false;
    }
    std::unique_ptr<AVFormatContext, SFormatCloser> fmt(raw);
    if ((err = avformat_find_stream_info(fmt.get(), nullptr)) < 0) {
        *error = "cannot read " + input + ": " + AvErrorText(err);
        return false;
    }
    std::map<int, std::unique_ptr<SDecoder> > decoders;
    for (int index : videoStreams) {
        if (index < 0 || index >= static_cast<int>(fmt->nb_streams))
            continue;
        const AVCodecParameters* par = fmt->streams[index]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) {
            *error = std::string("no decoder for ") + avcodec_get_name(par->codec_id) + " to find motion with";
            return false;
        }
        std::unique_ptr<SDecoder> d(new SDecoder);
        d->ctx = avcodec_alloc_context3(codec);
        if (!d->ctx || avcodec_parameters_to_context(d->ctx, par) < 0) {
            *error = "cannot set up a decoder";
            return false;
        }
        d->ctx->pkt_timebase = fmt->streams[index]->time_base;
#if defined(__SANITIZE_THREAD__)
        // libavcodec's frame threads synchronise inside the library, where the sanitizer cannot see it.
        d->ctx->thread_count = 1;
#else
        d->ctx->thread_count = 0;
#endif
        // Deblocking does not change what moves.
        d->ctx->skip_loop_filter = AVDISCARD_ALL;
        if ((err = avcodec_open2(d->ctx, codec, nullptr)) < 0) {
            *error = "cannot open the decoder: " + AvErrorText(err);
            return false;
        }
        d->previous.resize(MOTION_WIDTH * MOTION_HEIGHT);
        d->current.resize(MOTION_WIDTH * MOTION_HEIGHT);
        decoders[index] = std::move(d);
        (*motion)[index] = SStreamMotion();
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), Release);
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), Release);
    const int64_t size = fmt->pb ? avio_size(fmt->pb) : -1;
    while ((err = av_read_frame(fmt.get(), packet.get())) >= 0) {
        if (CInterruptGuard::Requested()) {
            *error = "interrupted";
            return false;
        }
        auto it = decoders.find(packet->stream_index);
        if (it != decoders.end()) {
            // A damaged picture is no reason to stop; it is compared like any other.
            avcodec_send_packet(it->second->ctx, packet.get());
            // Emptying the decoder after each packet leaves it ready for the next, which it could
            // otherwise refuse.
            if (!TakeFrames(*it->second, frame.get(), (*motion)[it->first], error))
                return false;
        }
        av_packet_unref(packet.get());
        if (progress && size > 0)
            progress->Update(double(avio_tell(fmt->pb)) / size, "finding motion");
    }
    for (auto& d : decoders) {
        // The null packet starts the flush; pictures held back for reordering or by frame threads
        // come out only now.
        avcodec_send_packet(d.second->ctx, nullptr);
        if (!TakeFrames(*d.second, frame.get(), (*motion)[d.first], error))
            return false;
    }
    return true;
}

}  // namespace camreplay
