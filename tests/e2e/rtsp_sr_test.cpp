// The RTCP sender reports of `camreplay host --rtsp` map each frame to the time stamp the
// plug-in posted for it, as a client no one here wrote reads them: libavformat's RTSP demuxer,
// whose start_time_realtime comes from the first sender report. Across a pass seam, and with a
// scenario's clock shift moving the stamps away from this machine's clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "tempdir.h"
#include "tool_run.h"

namespace {

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int PastDeadline(void* opaque)
{
    return SteadyMs() > *static_cast<int64_t*>(opaque) ? 1 : 0;
}

// The URL the start output of `camreplay host --rtsp` prints first, once it has (empty after 20 s).
std::string FirstUrl(fixtures::ToolProcess& host)
{
    for (int i = 0; i < 2000 && host.Running(); ++i) {
        const std::string out = host.Out();
        const size_t at = out.find("  rtsp://");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            return out.substr(at + 2, out.find_first_of(" \n", at + 2) - at - 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

// The wall-clock time (ms since 1970) the client maps each video frame to, by the sender reports:
// start_time_realtime plus the frame's pts, for the frames read once the first report has come.
std::vector<double> MappedVideoTimes(const std::string& url, const char* transport, int seconds, std::string* error)
{
    std::vector<double> times;
    int64_t deadline = SteadyMs() + (seconds + 20) * 1000;
    AVFormatContext* ic = avformat_alloc_context();
    ic->interrupt_callback.callback = PastDeadline;
    ic->interrupt_callback.opaque = &deadline;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", transport, 0);
    const int opened = avformat_open_input(&ic, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        *error = "cannot open " + url + " (" + std::to_string(opened) + ")";
        return times;
    }
    int video = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            video = static_cast<int>(i);
    const int64_t until = SteadyMs() + seconds * 1000;
    AVPacket* pkt = av_packet_alloc();
    while (video >= 0 && SteadyMs() < until && av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE && ic->start_time_realtime != AV_NOPTS_VALUE) {
            const AVRational tb = ic->streams[video]->time_base;
            times.push_back(static_cast<double>(ic->start_time_realtime) / 1000.0 +
                            static_cast<double>(pkt->pts) * 1000.0 * tb.num / tb.den);
        }
        av_packet_unref(pkt);
    }
    if (video < 0)
        *error = "no video stream in " + url;
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return times;
}

// The video stamps the plug-in posted, in ms since 1970, from `--events`.
std::vector<int64_t> PostedVideoStamps(const std::string& eventsText)
{
    std::vector<int64_t> stamps;
    size_t from = 0;
    while (from < eventsText.size()) {
        size_t end = eventsText.find('\n', from);
        if (end == std::string::npos)
            end = eventsText.size();
        const nlohmann::json e = nlohmann::json::parse(eventsText.substr(from, end - from), nullptr, false);
        from = end + 1;
        if (e.is_object() && e.value("kind", "") == "video")
            stamps.push_back(e.value("time_stamp", int64_t(0)) * 1000 + e.value("milliseconds", int64_t(0)));
    }
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

TEST(RtspSenderReports, MapFramesToThePostedStamps)
{
    avformat_network_init();
    struct SCase {
        const char* name;
        const char* faults;
        const char* transport;
    };
    // As posted (whole seconds of this machine's clock plus the recording's own times), an hour back,
    // and a few seconds on.
    const SCase cases[] = {
        {"stamps as posted", "[]", "tcp"},
        {"clock an hour back", R"([{"fault": "clock", "at": 0, "shift": -3600}])", "tcp"},
        {"clock 7 s on, over UDP", R"([{"fault": "clock", "at": 0, "shift": 7}])", "udp"},
    };
    fixtures::TempDir dir;
    // Video and audio, so that the client places each track's frames by the reports; three-second
    // passes, so that the frames after the first report hold a seam.
    ASSERT_EQ(0, fixtures::RunTool(dir.path(), {"make-sample", "s.ps", "--seconds", "3", "--size", "160x120", "--audio"})
                     .exit);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scenario = dir.file(std::string("q") + std::to_string(&c - cases) + ".json");
        const std::string events = scenario + ".events";
        fixtures::WriteFileText(scenario, std::string(R"({"recording": "s.ps", "faults": )") + c.faults + "}");
        fixtures::ToolProcess host(dir.path(), {"host", scenario, "--rtsp", "0", "--events", events, "--seconds", "40"});
        const std::string url = FirstUrl(host);
        ASSERT_FALSE(url.empty()) << host.Out() << host.Err();
        std::string error;
        const std::vector<double> mapped = MappedVideoTimes(url, c.transport, 10, &error);
        host.Wait(0, SIGINT);
        ASSERT_TRUE(error.empty()) << error;
        const std::vector<int64_t> posted = PostedVideoStamps(fixtures::ReadFileText(events));
        ASSERT_GE(posted.size(), 100u);
        // Frames are 40 ms apart: a frame placed within 3 ms of a posted stamp is placed at that frame.
        ASSERT_GE(mapped.size(), 50u);
        // The pause between two passes lies among them.
        double longestStep = 0;
        for (size_t i = 1; i < mapped.size(); ++i)
            longestStep = std::max(longestStep, mapped[i] - mapped[i - 1]);
        EXPECT_GT(longestStep, 500.0) << "no seam between passes in what was read";
        size_t off = 0;
        double worst = 0;
        for (double t : mapped) {
            auto next = std::lower_bound(posted.begin(), posted.end(), static_cast<int64_t>(std::floor(t)));
            double nearest = 1e18;
            if (next != posted.end())
                nearest = std::min(nearest, std::fabs(static_cast<double>(*next) - t));
            if (next != posted.begin())
                nearest = std::min(nearest, std::fabs(static_cast<double>(*(next - 1)) - t));
            worst = std::max(worst, nearest);
            if (nearest > 3.0)
                ++off;
        }
        EXPECT_EQ(off, 0u) << mapped.size() << " frames, the furthest " << worst << " ms from a posted stamp";
    }
}

}  // namespace
