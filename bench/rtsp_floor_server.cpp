// The RTSP bench's floor: GStreamer's RTSP server with nothing of camreplay on the path. It
// mounts CAMERAS streams built as `camreplay host --rtsp` builds an H.264 stream (an appsrc into
// rtph264pay, one shared pipeline per stream, the same server settings) and feeds them the access
// units of FILE, read into memory once, from one timer thread at 25 fps, every stream at the same
// instant as the plug-in's lockstep cameras post theirs. FEED says how a frame goes in:
//   appsrc  gst_app_src_push_buffer, each stream's own appsrc thread pushing it on;
//   pad     pushed on the appsrc's source pad by the timer thread itself (no thread per stream).
// It prints a URL a line, as camreplay host does, and serves until SIGINT or SIGTERM.
// Usage: rtsp_floor_server FILE CAMERAS appsrc|pad
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "rtsp_mapping.h"
#include "rtsp_running_time.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

const int64_t FRAME_NS = 40000000;

struct SAccessUnit {
    std::vector<unsigned char> data;
    bool key = false;
};

struct SStream {
    std::mutex mutex;
    GstAppSrc* src = nullptr;  // while a client's media is prepared
    GstPad* pad = nullptr;     // its source pad
    bool started = false;
    size_t next = 0;
};

std::atomic<bool> g_stop{false};
// The tool's own mapping of H.264 (caps and payloader), so that the floor serves what it serves.
camreplay::SRtpMapping g_h264;

void OnSignal(int)
{
    g_stop = true;
}

std::vector<SAccessUnit> ReadAccessUnits(const char* path)
{
    std::vector<SAccessUnit> units;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path, nullptr, nullptr) != 0)
        return units;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        if (ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->size > 0) {
            SAccessUnit u;
            u.data.assign(pkt->data, pkt->data + pkt->size);
            u.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            units.push_back(std::move(u));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return units;
}

void OnUnprepared(GstRTSPMedia*, gpointer data)
{
    SStream* s = static_cast<SStream*>(data);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->pad)
        gst_object_unref(s->pad);
    if (s->src)
        gst_object_unref(s->src);
    s->pad = nullptr;
    s->src = nullptr;
}

void OnConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    SStream* s = static_cast<SStream*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src0");
    gst_object_unref(bin);
    if (!src)
        return;
    GstCaps* caps = gst_caps_from_string(g_h264.caps.c_str());
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", FALSE, "emit-signals", FALSE,
                 "max-bytes", static_cast<guint64>(8 << 20), NULL);
    gst_caps_unref(caps);
    for (guint i = 0; i < gst_rtsp_media_n_streams(media); ++i)
        gst_rtsp_stream_set_rate_control(gst_rtsp_media_get_stream(media, i), FALSE);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->pad)
        gst_object_unref(s->pad);
    if (s->src)
        gst_object_unref(s->src);
    s->src = GST_APP_SRC(src);
    s->pad = gst_element_get_static_pad(src, "src");
    s->started = false;
    g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), s);
}

// One frame into one stream, as the feed says.
void Feed(SStream& s, const std::vector<SAccessUnit>& units, bool onPad)
{
    GstAppSrc* src = nullptr;
    GstPad* pad = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.src)
            return;
        if (!s.started) {
            while (!units[s.next].key)
                s.next = (s.next + 1) % units.size();
            s.started = true;
        }
        src = GST_APP_SRC(gst_object_ref(s.src));
        pad = GST_PAD(gst_object_ref(s.pad));
    }
    const SAccessUnit& u = units[s.next];
    s.next = (s.next + 1) % units.size();
    const GstClockTime now = camreplay::RunningTimeNow(GST_ELEMENT(src));
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, u.data.size(), nullptr);
    gst_buffer_fill(buffer, 0, u.data.data(), u.data.size());
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
    if (!u.key)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // A pad push needs the segment the appsrc sends with its first buffer.
    GstEvent* segment = onPad ? gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0) : nullptr;
    if (segment) {
        gst_event_unref(segment);
        gst_pad_push(pad, buffer);
    } else {
        gst_app_src_push_buffer(src, buffer);
    }
    gst_object_unref(pad);
    gst_object_unref(src);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (strcmp(argv[3], "appsrc") != 0 && strcmp(argv[3], "pad") != 0)) {
        fprintf(stderr, "usage: rtsp_floor_server FILE CAMERAS appsrc|pad\n");
        return 2;
    }
    const int cameras = atoi(argv[2]);
    const bool onPad = strcmp(argv[3], "pad") == 0;
    const std::vector<SAccessUnit> units = ReadAccessUnits(argv[1]);
    if (units.empty() || cameras < 1 || std::none_of(units.begin(), units.end(), [](const SAccessUnit& u) { return u.key; })) {
        fprintf(stderr, "rtsp_floor_server: no H.264 access units with a key frame in %s\n", argv[1]);
        return 1;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    gst_init(nullptr, nullptr);
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, "0");
    gst_rtsp_server_set_backlog(server, cameras + 16);
    GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(pool, cameras + 8);
    g_object_unref(pool);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    std::string reason;
    if (!camreplay::RtpMappingFor(false, 5, 0, 0, &g_h264, &reason)) {
        fprintf(stderr, "rtsp_floor_server: %s\n", reason.c_str());
        return 1;
    }
    const std::string launch = "( appsrc name=src0 ! " + g_h264.chain + " name=pay0 pt=96 )";
    std::vector<SStream> streams(static_cast<size_t>(cameras));
    for (int i = 0; i < cameras; ++i) {
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_suspend_mode(factory, GST_RTSP_SUSPEND_MODE_NONE);
        gst_rtsp_media_factory_set_latency(factory, 0);
        g_signal_connect(factory, "media-configure", G_CALLBACK(OnConfigure), &streams[static_cast<size_t>(i)]);
        char path[48];
        snprintf(path, sizeof(path), "/dev-%03d/video-0", i + 1);
        gst_rtsp_mount_points_add_factory(mounts, path, factory);
    }
    GSource* source = gst_rtsp_server_create_source(server, nullptr, nullptr);
    if (!source) {
        fprintf(stderr, "rtsp_floor_server: cannot serve on 127.0.0.1\n");
        return 1;
    }
    g_source_attach(source, context);
    const int port = gst_rtsp_server_get_bound_port(server);
    std::thread loopThread([context, loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    for (int i = 0; i < cameras; ++i)
        printf("  rtsp://127.0.0.1:%d/dev-%03d/video-0   H.264\n", port, i + 1);
    fflush(stdout);

    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    while (!g_stop) {
        for (SStream& s : streams)
            Feed(s, units, onPad);
        at.tv_nsec += FRAME_NS;
        while (at.tv_nsec >= 1000000000L) {
            at.tv_nsec -= 1000000000L;
            ++at.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    g_main_loop_quit(loop);
    loopThread.join();
    // The process ends here: the server's objects go with it.
    _exit(0);
}
