// `camreplay host --rtsp` against what testers use today: one `ffmpeg -re
// -stream_loop -1 ... -f rtsp -rtsp_flags listen` process per camera. Each side
// serves the same 320x240 H.264 sample at 25 fps to one client per camera over
// TCP on loopback; the clients, on libavformat's RTSP demuxer, note each frame's
// arrival against the time its RTP stamps say it is due (the earliest arrival
// less stamp of the stream standing for "on time"). Figures: frames delivered,
// lateness p99, and CPU per frame served (the server processes' user and system
// time). Then the plug-in's own pacing with --rtsp and no client against a run
// without it. Usage: bench_rtsp [CAMERAS] [SECONDS].
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}
#include <nlohmann/json.hpp>

#include "figure.h"
#include "tempdir.h"
#include "tool_run.h"

namespace {

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& out)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// User and system seconds of a process so far (0 when it has gone).
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    for (size_t end; (end = text.find(' ', at)) != std::string::npos; at = end + 1)
        fields.push_back(text.substr(at, end - at));
    if (fields.size() < 13)
        return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct SClient {
    uint64_t frames = 0;
    std::vector<double> lateMs;
};

// Reads one stream from startNs to endNs.
void Read(const std::string& url, int64_t startNs, int64_t endNs, SClient* c)
{
    AVFormatContext* ctx = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "timeout", "5000000", 0);
    // Open until the server listens (the peer's ffmpeg takes a moment).
    for (int tries = 0; tries < 100 && Now() < endNs; ++tries) {
        AVDictionary* copy = nullptr;
        av_dict_copy(&copy, options, 0);
        const int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &copy);
        av_dict_free(&copy);
        if (rc == 0)
            break;
        ctx = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    av_dict_free(&options);
    if (!ctx)
        return;
    AVPacket* pkt = av_packet_alloc();
    std::vector<std::pair<int64_t, double>> seen;  // arrival, stamp (ns)
    while (Now() < endNs && av_read_frame(ctx, pkt) >= 0) {
        const int64_t arrival = Now();
        const AVStream* st = ctx->streams[pkt->stream_index];
        const int64_t stamp = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (arrival >= startNs && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++c->frames;
            if (stamp != AV_NOPTS_VALUE)
                seen.emplace_back(arrival, static_cast<double>(stamp) * av_q2d(st->time_base) * 1e9);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    if (seen.empty())
        return;
    double offset = 1e300;
    for (const auto& s : seen)
        offset = std::min(offset, static_cast<double>(s.first) - s.second);
    for (const auto& s : seen)
        c->lateMs.push_back((static_cast<double>(s.first) - s.second - offset) / 1e6);
}

struct SSide {
    uint64_t frames = 0;
    double p99Ms = 0;
    double cpuPerFrameUs = 0;
};

double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Clients on every URL from settle to settle + seconds, CPU of pids over that window.
SSide Measure(const std::vector<std::string>& urls, const std::vector<pid_t>& pids, int settle, int seconds)
{
    const int64_t start = Now() + static_cast<int64_t>(settle) * 1000000000LL;
    const int64_t end = start + static_cast<int64_t>(seconds) * 1000000000LL;
    std::vector<SClient> clients(urls.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < urls.size(); ++i)
        threads.emplace_back(Read, urls[i], start, end, &clients[i]);
    while (Now() < start)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double cpu0 = 0;
    for (pid_t p : pids)
        cpu0 += CpuSeconds(p);
    while (Now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double cpu1 = 0;
    for (pid_t p : pids)
        cpu1 += CpuSeconds(p);
    for (std::thread& t : threads)
        t.join();
    SSide s;
    std::vector<double> late;
    for (const SClient& c : clients) {
        s.frames += c.frames;
        late.insert(late.end(), c.lateMs.begin(), c.lateMs.end());
    }
    s.p99Ms = Percentile(late, 0.99);
    s.cpuPerFrameUs = s.frames ? (cpu1 - cpu0) * 1e6 / static_cast<double>(s.frames) : 0;
    return s;
}

std::vector<std::string> HostUrls(const std::string& out, int cameras)
{
    for (int i = 0; i < 3000; ++i) {
        const std::string text = fixtures::ReadFileText(out);
        std::vector<std::string> urls;
        for (size_t u = text.find("  rtsp://"); u != std::string::npos; u = text.find("  rtsp://", u + 1))
            urls.push_back(text.substr(u + 2, text.find_first_of(" \n", u + 2) - u - 2));
        if (static_cast<int>(urls.size()) >= cameras)
            return urls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

void Stop(const std::vector<pid_t>& pids)
{
    for (pid_t p : pids)
        kill(p, SIGINT);
    for (pid_t p : pids) {
        int status = 0;
        for (int i = 0; i < 500 && waitpid(p, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(p, &status, WNOHANG) == 0) {
            kill(p, SIGKILL);
            waitpid(p, &status, 0);
        }
    }
}

// The highest lateness p99 of the plug-in's pacing over the inputs of a run of `camreplay host`.
double PacingP99(const std::string& dir, const std::string& address, bool rtsp, int seconds)
{
    std::vector<std::string> args = {"host", address, "--seconds", std::to_string(seconds), "--json"};
    if (rtsp)
        args.insert(args.end(), {"--rtsp", "0"});
    const fixtures::ToolRun r = fixtures::RunTool(dir, args);
    double worst = 0;
    try {
        const nlohmann::json summary = nlohmann::json::parse(r.out);
        for (const nlohmann::json& in : summary["inputs"])
            worst = std::max(worst, in["late_ms"]["p99"].get<double>());
    } catch (const std::exception&) {
        return -1;
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv)
{
    const int cameras = argc > 1 ? atoi(argv[1]) : 64;
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int settle = 4;
    avformat_network_init();
    av_log_set_level(AV_LOG_QUIET);
    fixtures::TempDir dir;
    if (fixtures::RunTool(dir.path(), {"make-sample", "cam.ps", "--seconds", "20", "--size", "320x240", "--codec", "h264"}).exit ||
        fixtures::RunFfmpeg(dir.path(), "-i cam.ps -map 0:v -c copy cam.ts").exit) {
        fprintf(stderr, "bench_rtsp: cannot make the sample\n");
        return 1;
    }
    const std::string n = std::to_string(cameras);

    // Ours: one process, every camera.
    const std::string out = dir.file("host.out");
    const pid_t host = Spawn({CAMREPLAY_TOOL_PATH, "host", "cam.ps#" + n + ".1.0", "--rtsp", "0", "--rtsp-max-clients",
                              std::to_string(cameras + 8), "--seconds", std::to_string(seconds + settle + 30)},
                             dir.path(), out);
    const std::vector<std::string> urls = HostUrls(out, cameras);
    if (static_cast<int>(urls.size()) < cameras) {
        fprintf(stderr, "bench_rtsp: camreplay host printed no URLs:\n%s\n", fixtures::ReadFileText(out).c_str());
        Stop({host});
        return 1;
    }
    const SSide ours = Measure(urls, {host}, settle, seconds);
    Stop({host});

    // The peer: a process per camera, each serving once its client comes.
    std::vector<pid_t> peers;
    std::vector<std::string> peerUrls;
    for (int i = 0; i < cameras; ++i) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(20000 + (getpid() * 7 + i * 13) % 30000) + "/x";
        peerUrls.push_back(url);
        peers.push_back(Spawn({"ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", "cam.ts", "-c",
                               "copy", "-f", "rtsp", "-rtsp_flags", "listen", url},
                              dir.path(), dir.file("peer" + std::to_string(i) + ".out")));
    }
    const SSide peer = Measure(peerUrls, peers, settle, seconds);
    Stop(peers);

    if (peer.frames == 0)
        fprintf(stderr, "bench_rtsp: the peer served no frame (Debian's ffmpeg %s: its RTSP muxer has no listen mode, "
                        "so \"-f rtsp -rtsp_flags listen\" refuses to start); its figures are 0 and the verdicts "
                        "against it missed\n",
                av_version_info());
    const double expected = 25.0 * seconds * cameras;
    bench::Figure("rtsp, " + n + " cameras: frames delivered", 100.0 * static_cast<double>(ours.frames) / expected,
                  "%", "ffmpeg -re per camera", 100.0 * static_cast<double>(peer.frames) / expected, ">= 99 %",
                  bench::Verdict(static_cast<double>(ours.frames) >= 0.99 * expected));
    bench::Figure("rtsp, " + n + " cameras: lateness p99", ours.p99Ms, "ms", "ffmpeg -re per camera", peer.p99Ms,
                  "<= 0.1x", bench::Verdict(peer.p99Ms > 0 && ours.p99Ms <= 0.1 * peer.p99Ms));
    bench::Figure("rtsp, " + n + " cameras: CPU per frame served", ours.cpuPerFrameUs, "us",
                  "ffmpeg -re per camera", peer.cpuPerFrameUs, "<= 0.3x",
                  bench::Verdict(peer.cpuPerFrameUs > 0 && ours.cpuPerFrameUs <= 0.3 * peer.cpuPerFrameUs));

    // The replay itself with --rtsp and nobody watching; best of three each, alternating (shared machine).
    double with = 1e9, without = 1e9;
    for (int i = 0; i < 3; ++i) {
        without = std::min(without, PacingP99(dir.path(), "cam.ps#" + n + ".1.0", false, 6));
        with = std::min(with, PacingP99(dir.path(), "cam.ps#" + n + ".1.0", true, 6));
    }
    bench::Figure("rtsp, " + n + " cameras, no client: pacing p99", with, "ms", "without --rtsp", without,
                  "<= 1.1x", bench::Verdict(without > 0 && with <= 1.1 * without));
    return 0;
}
