/*
 * Finds a stream's picture size by feeding its payloads, one by one, to a single-threaded
 * libavcodec decoder until a picture comes out. The caller's source supplies at most the first 64;
 * when none yields a picture, the decoder is drained once for one it held back. The three
 * libavcodec objects live for one call and are freed on a single path at the end.
 */
#include "media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace camreplay {

namespace {

// Enough for a stream that starts a little before its first key frame.
const unsigned long PROBE_PACKETS = 64;

}  // namespace

bool ProbePictureSize(const char* codec, const PayloadSource& next, int* width, int* height)
{
    const AVCodec* decoder = codec ? avcodec_find_decoder_by_name(codec) : nullptr;
    if (!decoder)
        return false;
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool found = false;
    if (ctx && packet && frame) {
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, decoder, nullptr) == 0) {
            std::vector<uint8_t> payload;
            for (unsigned long n = 0; !found && n < PROBE_PACKETS && next(n, &payload); ++n) {
                if (payload.empty())
                    continue;
                // The decoder may read a little past the end of the data it is given.
                payload.resize(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
                // The packet only borrows payload's memory, and the resize may have moved it, so
                // the pointer is set anew each round.
                packet->data = payload.data();
                packet->size = static_cast<int>(payload.size() - AV_INPUT_BUFFER_PADDING_SIZE);
                // A refused payload is skipped, since the stream may begin before its first key
                // frame.
                if (avcodec_send_packet(ctx, packet) < 0)
                    continue;
                if (avcodec_receive_frame(ctx, frame) == 0 && frame->width > 0 && frame->height > 0) {
                    *width = frame->width;
                    *height = frame->height;
                    found = true;
                }
            }
            packet->data = nullptr;
            packet->size = 0;
            if (!found && avcodec_send_packet(ctx, nullptr) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
                frame->width > 0) {
                *width = frame->width;
                *height = frame->height;
                found = true;
            }
        }
    }
    // These accept null, so a failed allocation ends here too.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return found;
}

}  // namespace camreplay
