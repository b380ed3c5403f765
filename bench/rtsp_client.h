// The RTSP bench's client: one stream on libavformat's RTSP demuxer over TCP, either pulled
// from a server or taken as a pushed stream (the demuxer listening for ANNOUNCE and RECORD).
// Each frame's arrival (its first packet's) is noted against the time its RTP stamp says it is
// due; the stream's least arrival less due stands for "on time", so that lateness is what the
// pacing adds, whatever the path's constant delay.
#ifndef CAMREPLAYER_BENCH_RTSP_CLIENT_H
#define CAMREPLAYER_BENCH_RTSP_CLIENT_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace bench {

inline int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one client saw of its stream between the window's start and end.
struct SStreamReading {
    bool opened = false;
    uint64_t frames = 0;    // arrived in the window
    uint64_t missing = 0;   // frames the stamps or the window's length say should have come and did not
    std::vector<double> lateMs;
};

enum class ERtspRole { Pull, Listen };

namespace detail {

struct SDeadline {
    int64_t ns;
};

inline int PastDeadline(void* opaque)
{
    return SteadyNs() > static_cast<SDeadline*>(opaque)->ns ? 1 : 0;
}

// The frames as (arrival, due) in ns, due from the RTP stamp, into lateness and missing frames.
inline void Summarise(const std::vector<std::pair<int64_t, double>>& seen, int64_t windowNs, int64_t frameNs,
                      SStreamReading* r)
{
    r->frames = seen.size();
    const uint64_t expected = static_cast<uint64_t>(windowNs / frameNs);
    if (seen.empty()) {
        r->missing = expected;
        return;
    }
    double offset = 1e300;
    for (const auto& s : seen)
        offset = std::min(offset, static_cast<double>(s.first) - s.second);
    uint64_t gaps = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        r->lateMs.push_back((static_cast<double>(seen[i].first) - seen[i].second - offset) / 1e6);
        const double step = i ? seen[i].second - seen[i - 1].second : 0;
        if (step > 1.5 * static_cast<double>(frameNs))
            gaps += static_cast<uint64_t>(std::llround(step / static_cast<double>(frameNs))) - 1;
    }
    // A stream that began late or stopped early shows as fewer frames than the window holds; one
    // frame of slack for where the window's edges fall between two frames.
    const uint64_t accounted = r->frames + gaps;
    r->missing = gaps + (accounted + 1 < expected ? expected - 1 - accounted : 0);
}

}  // namespace detail

// Reads url (pulled, or listened for at url) until endNs; frames arriving from startNs count.
// The stream is 1/frameNs frames a second. Gives up at endNs plus a few seconds whatever happens.
inline void ReadRtspStream(const std::string& url, ERtspRole role, int64_t startNs, int64_t endNs, int64_t frameNs,
                           SStreamReading* r)
{
    detail::SDeadline deadline{endNs + 3000000000LL};
    AVFormatContext* ctx = nullptr;
    // Until the server answers (a pull) or the pusher comes (a listen).
    while (SteadyNs() < endNs) {
        ctx = avformat_alloc_context();
        ctx->interrupt_callback.callback = detail::PastDeadline;
        ctx->interrupt_callback.opaque = &deadline;
        // Packets as they come off RTP, not gathered by a parser: a parser would hand a frame on only
        // once the next one begins.
        ctx->flags |= AVFMT_FLAG_NOPARSE;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
        if (role == ERtspRole::Listen)
            av_dict_set(&options, "rtsp_flags", "listen", 0);
        else
            av_dict_set(&options, "timeout", "5000000", 0);
        const int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (rc == 0)
            break;
        ctx = nullptr;  // freed by the failed open
        if (role == ERtspRole::Listen)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ctx) {
        detail::Summarise({}, endNs - startNs, frameNs, r);
        return;
    }
    r->opened = true;
    AVPacket* pkt = av_packet_alloc();
    std::vector<std::pair<int64_t, double>> seen;
    int64_t lastPts = AV_NOPTS_VALUE;
    while (av_read_frame(ctx, pkt) >= 0) {
        const int64_t arrival = SteadyNs();
        if (arrival >= endNs) {
            av_packet_unref(pkt);
            break;
        }
        const AVStream* st = ctx->streams[pkt->stream_index];
        // A frame is the run of packets of one stamp; its first packet is its arrival.
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->pts != AV_NOPTS_VALUE && pkt->pts != lastPts) {
            lastPts = pkt->pts;
            if (arrival >= startNs)
                seen.emplace_back(arrival, static_cast<double>(pkt->pts) * av_q2d(st->time_base) * 1e9);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    detail::Summarise(seen, endNs - startNs, frameNs, r);
}

}  // namespace bench

#endif
