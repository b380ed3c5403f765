// `camreplay host --rtsp` against clients no one here wrote: ffprobe and ffmpeg
// over TCP and UDP, GStreamer's rtspsrc, several clients at once, a late
// joiner, a client killed, a client that stops reading, the cap on clients, credentials, a scenario
// disconnect, and captures brought back with import and checked frame by frame
// with compare. Everything on loopback, ports picked by the system.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tempdir.h"
#include "tool_run.h"

namespace {

using nlohmann::json;

// `camreplay host ... --rtsp 0` running in dir, its output going to a file.
class Host {
public:
    Host(const std::vector<std::string>& args, const std::string& dir, const std::vector<std::string>& env = {})
        : m_out(dir + "/host" + std::to_string(++s_serial) + ".out")
    {
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv = {const_cast<char*>(CAMREPLAY_TOOL_PATH), const_cast<char*>("host")};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Host()
    {
        if (m_pid > 0 && Wait(0) < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit code, or -1 when it has not ended within timeoutMs.
    int Wait(int timeoutMs)
    {
        for (int waited = 0; !m_done; waited += 10) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_done = true;
                m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (waited >= timeoutMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_code;
    }
    int Stop()
    {
        if (Wait(0) < 0)
            kill(m_pid, SIGINT);
        return Wait(60000);
    }
    std::string Output() const { return fixtures::ReadFileText(m_out); }
    // The URLs of the start output, once it has printed them (empty when none came within 20 s).
    std::vector<std::string> Urls()
    {
        for (int i = 0; i < 2000; ++i) {
            const std::string out = Output();
            const size_t at = out.find("rtsp: serving on ");
            if (at != std::string::npos) {
                // The list ends with the first line that does not start with a space.
                size_t end = out.find('\n', at);
                while (end != std::string::npos && end + 1 < out.size() && out[end + 1] == ' ')
                    end = out.find('\n', end + 1);
                if (end != std::string::npos && end + 1 < out.size()) {
                    std::vector<std::string> urls;
                    for (size_t u = out.find("  rtsp://", at); u != std::string::npos && u < end;
                         u = out.find("  rtsp://", u + 1))
                        urls.push_back(out.substr(u + 2, out.find_first_of(" \n", u + 2) - u - 2));
                    return urls;
                }
            }
            if (Wait(0) >= 0)
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

private:
    static int s_serial;
    std::string m_out;
    pid_t m_pid = -1;
    bool m_done = false;
    int m_code = -1;
};

int Host::s_serial = 0;

// A client program, ended with SIGINT after stopAfterMs (when not negative), SIGKILL after two minutes.
// A client that comes while the last one's pipeline is still being taken down is told 503, as a
// recorder would be, and tries again a moment later as a recorder does.
fixtures::ToolRun Client(const std::string& dir, const std::vector<std::string>& argv, int stopAfterMs = -1)
{
    fixtures::ToolRun r = fixtures::RunProgram(dir, argv, stopAfterMs, SIGINT);
    if (r.exit != 0 && r.err.find("503 Service Unavailable") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        r = fixtures::RunProgram(dir, argv, stopAfterMs, SIGINT);
    }
    return r;
}

// ffmpeg -c copy of SECONDS of a stream into FILE.
fixtures::ToolRun Capture(const std::string& dir, const std::string& url, const std::string& transport,
                             const std::string& file, const std::string& seconds = "3")
{
    return Client(dir, {"ffmpeg", "-v", "error", "-nostdin", "-y", "-rtsp_transport", transport, "-fflags", "+genpts",
                        "-i", url, "-t", seconds, "-map", "0", "-c", "copy", file});
}

struct SPacket {
    std::string type;
    double pts = -1;
    bool key = false;
};

// The packets of a file, as ffprobe lists them.
std::vector<SPacket> Packets(const std::string& dir, const std::string& file)
{
    const fixtures::ToolRun r =
        Client(dir, {"ffprobe", "-v", "error", "-show_packets", "-show_entries", "packet=codec_type,pts_time,flags",
                     "-of", "json", file});
    std::vector<SPacket> packets;
    EXPECT_EQ(r.exit, 0) << file << ": " << r.err;
    if (r.exit != 0)
        return packets;
    const json listed = json::parse(r.out);
    for (const json& p : listed["packets"]) {
        SPacket s;
        s.type = p.value("codec_type", "");
        const std::string pts = p.value("pts_time", "");
        s.pts = pts.empty() || pts == "N/A" ? -1 : std::stod(pts);
        s.key = p.value("flags", "").find('K') != std::string::npos;
        packets.push_back(s);
    }
    return packets;
}

size_t CountOf(const std::vector<SPacket>& packets, const std::string& type)
{
    return static_cast<size_t>(
        std::count_if(packets.begin(), packets.end(), [&type](const SPacket& p) { return p.type == type; }));
}

class RtspServe : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new fixtures::TempDir;
        s_h264 = fixtures::HaveFfmpegEncoder("libx264");
        const std::string d = s_dir->path();
        ASSERT_EQ(0, fixtures::RunTool(d, {"make-sample", "m2.ps", "--seconds", "4", "--size", "320x240", "--audio"})
                         .exit);
        ASSERT_EQ(0, fixtures::RunTool(d, {"make-sample", "v.ps", "--seconds", "4", "--size", "320x240"}).exit);
        ASSERT_EQ(0, fixtures::RunFfmpeg(d, "-f lavfi -i testsrc=s=160x120:r=10:d=1 -c:v mjpeg mj.avi").exit);
        ASSERT_EQ(0, fixtures::RunTool(d, {"import", "mj.avi", "mj.ps"}).exit);
        // Noise rather than make-sample's tone, whose frames repeat every second: a frame-exact
        // comparison can place a capture that starts in the middle of a pass only by frames that are
        // unlike one another.
        ASSERT_EQ(0, fixtures::RunFfmpeg(d, "-f lavfi -i testsrc=s=320x240:r=25:d=4 -f lavfi -i anoisesrc=r=8000:d=4:seed=7 "
                                            "-af asetnsamples=n=320 -c:v mpeg2video -bf 0 -g 25 -c:a pcm_mulaw -ac 1 m2n.mkv")
                         .exit);
        ASSERT_EQ(0, fixtures::RunTool(d, {"import", "m2n.mkv", "m2n.ps"}).exit);
        if (!s_h264)
            return;
        ASSERT_EQ(0, fixtures::RunTool(d,
                                       {"make-sample", "h.ps", "--seconds", "4", "--size", "320x240", "--codec", "h264",
                                        "--audio"})
                         .exit);
        ASSERT_EQ(0, fixtures::RunFfmpeg(d,
                                         "-f lavfi -i testsrc=s=160x120:r=25:d=4 -f lavfi -i sine=r=16000:d=4 "
                                         "-c:v libx264 -bf 0 -g 25 -c:a aac -ac 1 ha.mp4")
                         .exit);
        ASSERT_EQ(0, fixtures::RunTool(d, {"import", "ha.mp4", "ha.ps"}).exit);
        ASSERT_EQ(0, fixtures::RunFfmpeg(d, "-f lavfi -i testsrc=s=320x240:r=25:d=4 -f lavfi -i anoisesrc=r=8000:d=4:seed=9 "
                                            "-af asetnsamples=n=320 -c:v libx264 -bf 0 -g 25 -c:a pcm_mulaw -ac 1 hn.mkv")
                         .exit);
        ASSERT_EQ(0, fixtures::RunTool(d, {"import", "hn.mkv", "hn.ps"}).exit);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        m_dir.reset(new fixtures::TempDir);
        for (const char* f : {"m2.ps", "m2.psi", "v.ps", "v.psi", "mj.ps", "mj.psi", "h.ps", "h.psi", "ha.ps", "ha.psi", "m2n.ps", "m2n.psi",
                              "hn.ps", "hn.psi"})
            if (access(s_dir->file(f).c_str(), F_OK) == 0) {
                ASSERT_EQ(0, symlink(s_dir->file(f).c_str(), m_dir->file(f).c_str()));
            }
    }
    std::string Dir() const { return m_dir->path(); }
    std::string File(const std::string& name) const { return m_dir->file(name); }

    static fixtures::TempDir* s_dir;
    static bool s_h264;
    std::unique_ptr<fixtures::TempDir> m_dir;
};

fixtures::TempDir* RtspServe::s_dir = nullptr;
bool RtspServe::s_h264 = false;

TEST_F(RtspServe, FfmpegTakesEveryServedStandardOverTcpAndUdp)
{
    std::vector<std::string> args = {"m2.ps", "--rtsp", "0", "--seconds", "30"};
    if (s_h264)
        args.insert(args.begin() + 1, {"h.ps", "ha.ps"});
    Host host(args, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), s_h264 ? 3u : 1u) << host.Output();
    struct Case {
        size_t url;
        const char* video;
        const char* audio;
    };
    std::vector<Case> cases = {{0, "mpeg2video", "pcm_mulaw"}};
    if (s_h264) {
        cases.push_back({1, "h264", "pcm_mulaw"});
        cases.push_back({2, "h264", "aac"});
    }
    struct Result {
        fixtures::ToolRun probe, capture;
        std::vector<SPacket> packets;
    };
    std::vector<Result> results(cases.size() * 2);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < results.size(); ++i)
        clients.emplace_back([&, i] {
            const Case& c = cases[i / 2];
            const std::string transport = i % 2 ? "udp" : "tcp";
            const std::string file = File("cap" + std::to_string(i) + ".mkv");
            results[i].probe = Client(Dir(), {"ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_streams",
                                              "-of", "json", urls[c.url]});
            results[i].capture = Capture(Dir(), urls[c.url], transport, file);
            results[i].packets = Packets(Dir(), file);
        });
    for (std::thread& t : clients)
        t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        const Case& c = cases[i / 2];
        SCOPED_TRACE(urls[c.url] + (i % 2 ? " over UDP" : " over TCP"));
        ASSERT_EQ(results[i].probe.exit, 0) << results[i].probe.err;
        const json streams = json::parse(results[i].probe.out)["streams"];
        ASSERT_EQ(streams.size(), 2u) << results[i].probe.out;
        // MPEG-2 video's RTP mapping is that of MPEG-1 and 2: ffprobe tells them apart by the sequence
        // extension, when it has read one.
        const std::string video = streams[0]["codec_name"];
        EXPECT_TRUE(video == c.video || (std::string(c.video) == "mpeg2video" && video == "mpeg1video")) << video;
        EXPECT_EQ(streams[1]["codec_name"], c.audio);
        ASSERT_EQ(results[i].capture.exit, 0) << results[i].capture.err;
        // Three seconds of 25 pictures a second, less the wait for the first key frame and the second
        // between passes; UDP on a loaded machine (six clients at once, a sanitizer) may lose some, and
        // so may TCP there, where a stream's pipeline that falls behind drops frames up to its next key
        // frame (13 of at least 25 once, under ASan on two cores beside two busy loops).
        const bool udp = i % 2 == 1;
        EXPECT_GE(CountOf(results[i].packets, "video"), udp ? 5u : 10u);
        EXPECT_GE(CountOf(results[i].packets, "audio"), udp ? 3u : 15u);
        ASSERT_FALSE(results[i].packets.empty());
        EXPECT_TRUE(std::find_if(results[i].packets.begin(), results[i].packets.end(), [](const SPacket& p) {
                        return p.type == "video";
                    })->key);
    }
    EXPECT_EQ(host.Stop(), 130) << host.Output();
    // Every probe and capture, and any that was told 503 while a pipeline was going and came again.
    const std::string out = host.Output();
    const size_t at = out.find(" client connections, at most ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(atoi(out.c_str() + out.rfind("rtsp: ", at) + 6), static_cast<int>(results.size() * 2)) << out;
}

TEST_F(RtspServe, CapturesImportedBackMatchFrameForFrame)
{
    struct Case {
        std::string source;
        std::string matching;  // of the video channel
    };
    std::vector<Case> cases = {{"m2n.ps", "bytes"}};
    if (s_h264) {
        cases.push_back({"hn.ps", "h264-nal"});
        cases.push_back({"ha.ps", "h264-nal"});
    }
    std::vector<std::string> args;
    for (const Case& c : cases)
        args.push_back(c.source);
    args.insert(args.end(), {"--rtsp", "0", "--seconds", "30"});
    Host host(args, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), cases.size()) << host.Output();
    std::vector<fixtures::ToolRun> captures(cases.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i)
        clients.emplace_back([&, i] {
            captures[i] = Capture(Dir(), urls[i], "tcp", File("cap" + std::to_string(i) + ".mkv"), "5");
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(host.Stop(), 130) << host.Output();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].source);
        ASSERT_EQ(captures[i].exit, 0) << captures[i].err;
        const std::string n = std::to_string(i);
        const fixtures::ToolRun imported =
            fixtures::RunTool(Dir(), {"import", "cap" + n + ".mkv", "cap" + n + ".ps"});
        ASSERT_EQ(imported.exit, 0) << imported.err;
        const fixtures::ToolRun compared =
            fixtures::RunTool(Dir(), {"compare", cases[i].source, "cap" + n + ".ps", "--json"});
        EXPECT_EQ(compared.exit, 0) << compared.out << compared.err << host.Output();
        const json j = json::parse(compared.out);
        ASSERT_EQ(j["channels"].size(), 2u) << compared.out;
        for (const json& ch : j["channels"]) {
            EXPECT_TRUE(ch["ok"].get<bool>()) << ch.dump();
            EXPECT_EQ(ch["missing"], 0) << ch.dump();
            EXPECT_EQ(ch["corrupted"], 0) << ch.dump();
            EXPECT_GE(ch["delivered"].get<int>(), 30) << ch.dump();
        }
        EXPECT_EQ(j["channels"][0]["matching"], cases[i].matching);
        EXPECT_EQ(j["channels"][1]["matching"], "bytes");
    }
}

// A step of a track's times: where, in seconds, and by how much.
struct SJump {
    double at = -1, by = 0;
};
// The steps of a track's times longer than `over` seconds, in order.
std::vector<SJump> StepsOver(const std::vector<SPacket>& packets, const std::string& type, double over)
{
    std::vector<SJump> steps;
    double prev = -1;
    for (const SPacket& p : packets) {
        if (p.type != type || p.pts < 0)
            continue;
        if (prev >= 0 && p.pts - prev > over)
            steps.push_back(SJump{prev, p.pts - prev});
        prev = p.pts;
    }
    return steps;
}

TEST_F(RtspServe, BothTracksShowThePauseBetweenPassesAtTheSamePlace)
{
    // The second between two passes is a gap in both tracks' RTP times, in the same place, however
    // long the stamps make it: a client that lines the tracks up by the sender reports (as ffmpeg does)
    // keeps every audio frame around the seam.
    Host host({"m2.ps", "--rtsp", "0", "--seconds", "30"}, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), 1u) << host.Output();
    // Eleven seconds of a four-second recording: two seams, whenever the client joins and however
    // the client's first sender report moves its first times.
    const fixtures::ToolRun r =
        Client(Dir(), {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-fflags", "+genpts", "-read_intervals", "%+11", "-show_packets",
                       "-show_entries", "packet=codec_type,pts_time,flags", "-of", "json", urls[0]});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::vector<SPacket> packets;
    const json listed = json::parse(r.out);
    for (const json& p : listed["packets"]) {
        const std::string pts = p.value("pts_time", "");
        packets.push_back({p.value("codec_type", ""), pts.empty() || pts == "N/A" ? -1 : std::stod(pts), false});
    }
    // Frames are 40 ms apart in both tracks; the pause between passes is longer than half a second.
    const std::vector<SJump> video = StepsOver(packets, "video", 0.5), audio = StepsOver(packets, "audio", 0.5);
    auto seen = [&packets] {
        // What the client got, for a failure: per track, how many packets and their first and last times.
        std::string text;
        for (const char* type : {"video", "audio"}) {
            size_t n = 0, timed = 0;
            double first = -1, last = -1;
            for (const SPacket& p : packets)
                if (p.type == type) {
                    ++n;
                    if (p.pts >= 0) {
                        ++timed;
                        last = p.pts;
                        if (first < 0)
                            first = p.pts;
                    }
                }
            text += std::string(type) + ": " + std::to_string(n) + " packets, " + std::to_string(timed) +
                    " timed, " + std::to_string(first) + " to " + std::to_string(last) + " s; ";
        }
        return text;
    };
    ASSERT_FALSE(video.empty()) << "no seam in the video: " << seen() << r.err << host.Output();
    ASSERT_FALSE(audio.empty()) << "the audio track's times run on through the seam: " << seen();
    // Each seam of the video is one of the audio, as long, at the same place (the seams are alike,
    // so each is matched to the audio's nearest rather than the longest to the longest).
    for (const SJump& v : video) {
        SCOPED_TRACE("the video's seam at " + std::to_string(v.at) + " s");
        const SJump a = *std::min_element(audio.begin(), audio.end(), [&v](const SJump& x, const SJump& y) {
            return std::abs(x.at - v.at) < std::abs(y.at - v.at);
        });
        EXPECT_NEAR(a.by, v.by, 0.045);
        EXPECT_NEAR(a.at, v.at, 0.085);
    }
    host.Stop();
}

TEST_F(RtspServe, GstreamerRtspsrcReceivesTheFrames)
{
    // Video only: rtspsrc's pads are linked by hand here, and gst-launch links one.
    Host host({"v.ps", "--rtsp", "0", "--seconds", "30"}, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), 1u) << host.Output();
    auto framesIn = [](const std::string& out) {
        size_t frames = 0;
        for (size_t at = out.find("last-message = chain"); at != std::string::npos;
             at = out.find("last-message = chain", at + 1))
            ++frames;
        return frames;
    };
    for (const char* protocols : {"tcp", "udp"}) {
        SCOPED_TRACE(protocols);
        // Until 40 frames have come through (rtspsrc holds each for its 2 s latency first), or 20 s;
        // once more after a 503 from a pipeline still being taken down.
        fixtures::ToolRun r;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            fixtures::ToolProcess client(Dir(),
                                         {"gst-launch-1.0", "-v", "rtspsrc", "location=" + urls[0],
                                          std::string("protocols=") + protocols, "!", "rtpmpvdepay", "!",
                                          "mpegvideoparse", "!", "fakesink", "silent=false"},
                                         {});
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (client.Running() && framesIn(client.Out()) < 40u && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r = client.Wait(0, SIGINT);
            if (r.err.find("503 Service Unavailable") == std::string::npos)
                break;
        }
        EXPECT_GE(framesIn(r.out), 40u) << r.out.substr(0, 2000) << r.err;
    }
}

TEST_F(RtspServe, ClientsShareAStreamAndComeAndGo)
{
    Host host({"m2.ps", "--rtsp", "0", "--seconds", "30"}, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), 1u) << host.Output();
    fixtures::ToolRun first, killed, late, after;
    std::thread a([&] { first = Capture(Dir(), urls[0], "tcp", File("first.mkv"), "4"); });
    std::thread b([&] {
        killed = fixtures::RunProgram(Dir(),
                                      {"ffmpeg", "-v", "error", "-nostdin", "-y", "-rtsp_transport", "udp", "-i",
                                       urls[0], "-map", "0", "-c", "copy", File("killed.mkv")}, 1500, SIGKILL);
    });
    std::thread c([&] {
        // Joins in the middle of a group of pictures, most likely.
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));
        late = Capture(Dir(), urls[0], "tcp", File("late.mkv"), "2");
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(killed.exit, 128 + SIGKILL);
    ASSERT_EQ(first.exit, 0) << first.err;
    ASSERT_EQ(late.exit, 0) << late.err;
    // Four seconds, less up to one waiting for a key frame and one between passes.
    EXPECT_GE(CountOf(Packets(Dir(), File("first.mkv")), "video"), 45u);
    const std::vector<SPacket> joined = Packets(Dir(), File("late.mkv"));
    ASSERT_GE(CountOf(joined, "video"), 20u);
    EXPECT_TRUE(
        std::find_if(joined.begin(), joined.end(), [](const SPacket& p) { return p.type == "video"; })->key);
    // It decodes from its first picture on: the parameter sets came in band.
    const fixtures::ToolRun decoded =
        Client(Dir(), {"ffmpeg", "-v", "error", "-nostdin", "-i", File("late.mkv"), "-f", "null", "-"});
    EXPECT_EQ(decoded.exit, 0);
    EXPECT_EQ(decoded.err, "");
    // The killed client's session is gone: the stream still serves a new one.
    after = Capture(Dir(), urls[0], "udp", File("after.mkv"), "1");
    ASSERT_EQ(after.exit, 0) << after.err;
    EXPECT_GE(CountOf(Packets(Dir(), File("after.mkv")), "video"), 10u);
    EXPECT_EQ(host.Stop(), 130) << host.Output();
    EXPECT_NE(host.Output().find(", at most 2 at once"), std::string::npos) << host.Output();
}

TEST_F(RtspServe, StopsCleanlyWhileClientsComeAndGo)
{
    // The clients' threads are in the server's handlers, or about to enter them, as the host takes
    // the server down: a client that has just left (its own thread closes it) and clients still
    // connected. Nothing of the server may be freed under them (under TSan, a race ends the run).
    int most = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Host host({"m2.ps", "--rtsp", "0", "--seconds", "60"}, Dir());
        const std::vector<std::string> urls = host.Urls();
        ASSERT_EQ(urls.size(), 1u) << host.Output();
        // All gone just before the stop; one gone and two connected; all connected.
        const int stopAtMs = 1600;
        const int leaveAtMs[3][3] = {{1200, 1300, 1400}, {1450, 15000, 15000}, {15000, 15000, 15000}};
        struct SClient {
            const char* transport;
            int killAtMs;
        } const kinds[] = {{"tcp", leaveAtMs[round][0]}, {"tcp", leaveAtMs[round][1]}, {"udp", leaveAtMs[round][2]}};
        std::vector<std::thread> clients;
        for (const SClient& c : kinds)
            clients.emplace_back([&, c] {
                fixtures::RunProgram(Dir(),
                                     {"ffmpeg", "-v", "quiet", "-nostdin", "-rtsp_transport", c.transport, "-i", urls[0],
                                      "-map", "0", "-c", "copy", "-f", "null", "-"},
                                     c.killAtMs, SIGKILL);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAtMs));
        const int code = host.Stop();
        for (std::thread& c : clients)
            c.join();
        const std::string out = host.Output();
        EXPECT_EQ(code, 130) << out;
        EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out;
        const size_t at = out.find(", at most ");
        ASSERT_NE(at, std::string::npos) << out;
        most = std::max(most, atoi(out.c_str() + at + 10));
    }
    EXPECT_GE(most, 1);
}

// A client that sets up a stream over TCP, plays it and then reads nothing more: its socket's
// buffers fill and the server can send it nothing. Closed when it goes.
class CStoppedReader {
public:
    explicit CStoppedReader(const std::string& url)
    {
        const size_t hostAt = url.find("//") + 2;
        const size_t portAt = url.find(':', hostAt) + 1;
        const int port = atoi(url.c_str() + portAt);
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // A small receive buffer fills within the first frames.
        const int small = 4096;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        timeval bound{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return;
        const std::string described = Request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n");
        const std::string setup = Request("SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        const size_t sessionAt = setup.find("Session: ");
        if (described.find(" 200 ") == std::string::npos || sessionAt == std::string::npos)
            return;
        const std::string session = setup.substr(sessionAt + 9, setup.find_first_of(";\r", sessionAt + 9) - sessionAt - 9);
        m_playing = Request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n")
                        .find(" 200 ") != std::string::npos;
    }
    ~CStoppedReader()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Playing() const { return m_playing; }

private:
    // Sends a request; its answer up to the end of the headers and the body they announce.
    std::string Request(const std::string& head)
    {
        const std::string text = head + "\r\n";
        if (send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return "";
        std::string answer;
        char buffer[2048];
        size_t end = std::string::npos;
        while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return "";
            answer.append(buffer, static_cast<size_t>(n));
        }
        const size_t lengthAt = answer.find("Content-Length: ");
        const size_t body = lengthAt == std::string::npos || lengthAt > end ? 0 : std::stoul(answer.substr(lengthAt + 16));
        while (answer.size() < end + 4 + body) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

    int m_fd = -1;
    bool m_playing = false;
};

TEST_F(RtspServe, AClientThatStopsReadingHoldsUpNoOtherClient)
{
    // Two cameras; a client on the first stops reading once it plays, while others capture the
    // same stream and the other one.
    Host host({"m2.ps#2.1.0", "--rtsp", "0", "--seconds", "60"}, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), 2u) << host.Output();
    CStoppedReader stopped(urls[0]);
    ASSERT_TRUE(stopped.Playing());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fixtures::ToolRun same, other;
    std::thread a([&] { same = Capture(Dir(), urls[0], "tcp", File("same.mkv"), "3"); });
    std::thread b([&] { other = Capture(Dir(), urls[1], "tcp", File("other.mkv"), "3"); });
    a.join();
    b.join();
    ASSERT_EQ(same.exit, 0) << same.err;
    ASSERT_EQ(other.exit, 0) << other.err;
    // Three seconds, less up to one waiting for a key frame and one between passes.
    EXPECT_GE(CountOf(Packets(Dir(), File("same.mkv")), "video"), 20u);
    EXPECT_GE(CountOf(Packets(Dir(), File("other.mkv")), "video"), 20u);
    EXPECT_EQ(host.Stop(), 130) << host.Output();
}

TEST_F(RtspServe, RefusesClientsOverTheCapAndWithoutCredentials)
{
    {
        Host host({"m2.ps", "--rtsp", "0", "--seconds", "30", "--rtsp-max-clients", "1"}, Dir());
        const std::vector<std::string> urls = host.Urls();
        ASSERT_EQ(urls.size(), 1u) << host.Output();
        fixtures::ToolRun holder, refused;
        std::thread a([&] { holder = Capture(Dir(), urls[0], "tcp", File("holder.mkv"), "3"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        refused = fixtures::RunProgram(Dir(), {"ffprobe", "-v", "error", urls[0]});
        a.join();
        EXPECT_EQ(holder.exit, 0) << holder.err;
        EXPECT_NE(refused.exit, 0);
        EXPECT_NE(refused.err.find("503 Service Unavailable"), std::string::npos) << refused.err;
        // Once the first has gone there is room again.
        EXPECT_EQ(Client(Dir(), {"ffprobe", "-v", "error", urls[0]}).exit, 0);
        host.Stop();
    }
    {
        Host host({"m2.ps", "--rtsp", "0", "--seconds", "30", "--rtsp-user", "viewer"}, Dir(),
                  {"CAMREPLAY_RTSP_PASSWORD=s3cret"});
        const std::vector<std::string> urls = host.Urls();
        ASSERT_EQ(urls.size(), 1u) << host.Output();
        const std::string url = urls[0];
        const fixtures::ToolRun none = Client(Dir(), {"ffprobe", "-v", "error", url});
        EXPECT_NE(none.err.find("401 Unauthorized"), std::string::npos) << none.err << host.Output();
        const std::string withWrong = "rtsp://viewer:wrong@" + url.substr(7);
        EXPECT_NE(Client(Dir(), {"ffprobe", "-v", "error", withWrong}).exit, 0);
        const std::string withRight = "rtsp://viewer:s3cret@" + url.substr(7);
        const fixtures::ToolRun right = Client(Dir(), {"ffprobe", "-v", "error", withRight});
        EXPECT_EQ(right.exit, 0) << right.err;
        host.Stop();
        EXPECT_EQ(host.Output().find("s3cret"), std::string::npos);
    }
}

TEST_F(RtspServe, ScenarioDisconnectStopsTheFramesUntilAKeyFrame)
{
    // H.264, whose pictures ffmpeg stamps from RTP as they come; the camera drops out in the middle of a GOP.
    if (!s_h264)
        GTEST_SKIP() << "ffmpeg has no libx264";
    fixtures::WriteFileText(File("q.json"), R"({"recording": "h.ps", "faults": [
        {"fault": "disconnect", "at": 2.3, "for": 1.5, "devices": [1]}]})");
    Host host({"q.json", "--rtsp", "0", "--seconds", "30"}, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), 1u) << host.Output();
    const fixtures::ToolRun r = Capture(Dir(), urls[0], "tcp", File("fault.mkv"), "5");
    ASSERT_EQ(r.exit, 0) << r.err;
    std::vector<SPacket> video;
    for (const SPacket& p : Packets(Dir(), File("fault.mkv")))
        if (p.type == "video")
            video.push_back(p);
    ASSERT_GE(video.size(), 40u);
    size_t gapAt = 0;
    for (size_t i = 1; i < video.size(); ++i)
        if (video[i].pts - video[i - 1].pts > 1.3)  // longer than the pause between passes
            gapAt = i;
    ASSERT_NE(gapAt, 0u) << "no gap in the pictures' times";
    EXPECT_TRUE(video[gapAt].key);
    host.Stop();
}

TEST_F(RtspServe, ListsTheUrlsAndRefusesWhatHasNoMapping)
{
    const fixtures::ToolRun r =
        fixtures::RunTool(Dir(), {"host", "m2.ps", "mj.ps", "--rtsp", "127.0.0.1:0", "--seconds", "3", "--json"});
    const json j = json::parse(r.out);
    const json streams = j["rtsp"]["streams"];
    ASSERT_EQ(streams.size(), 2u) << r.out;
    const std::string base = j["rtsp"]["base_url"];
    EXPECT_EQ(base.rfind("rtsp://127.0.0.1:", 0), 0u) << base;
    EXPECT_EQ(streams[0]["url"], base + "/dev-001/video-0");
    EXPECT_EQ(streams[0]["video"], "MPEG-2 video");
    EXPECT_EQ(streams[0]["audio"], "G.711 \u00B5-law");
    EXPECT_TRUE(streams[1]["url"].is_null());
    EXPECT_EQ(streams[1]["refused"], "Motion JPEG frames are not posted by the plug-in");
    EXPECT_NE(r.err.find("dev-002/video-0: not served: Motion JPEG frames are not posted by the plug-in"),
              std::string::npos)
        << r.err;

    const fixtures::ToolRun text = fixtures::RunTool(Dir(), {"host", "m2.ps", "mj.ps", "--rtsp", "0", "--seconds", "2"});
    EXPECT_NE(text.out.find("rtsp /dev-002/video-0 was not served: Motion JPEG frames are not posted by the plug-in"),
              std::string::npos)
        << text.out;

    struct Bad {
        std::vector<std::string> args;
        int exit;
        std::string err;
    } bad[] = {
        {{"host", "m2.ps", "--rtsp", "port"}, 2, "--rtsp: \"port\" is no port number"},
        {{"host", "m2.ps", "--rtsp", ":8554"}, 2, "--rtsp: the address before the port is empty"},
        {{"host", "m2.ps", "--rtsp", "0", "--rtsp-user", "u"}, 2, "CAMREPLAY_RTSP_PASSWORD"},
        {{"host", "m2.ps", "--rtsp", "192.0.2.1:0"}, 1, "cannot serve RTSP on 192.0.2.1:0"},
    };
    for (const Bad& b : bad) {
        const fixtures::ToolRun e = fixtures::RunTool(Dir(), b.args);
        EXPECT_EQ(e.exit, b.exit) << b.args[3] << e.err;
        EXPECT_NE(e.err.find(b.err), std::string::npos) << e.err;
    }
}

// Reads the web view's event stream on loopback until it holds text (or timeoutMs passes).
bool EventStreamHolds(int port, const std::string& text, int timeoutMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool found = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            std::string got;
            char buf[65536];
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!found && std::chrono::steady_clock::now() < until) {
                const ssize_t n = read(fd, buf, sizeof(buf));
                if (n == 0)
                    break;
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
                found = got.find(text) != std::string::npos;
            }
        }
    }
    close(fd);
    return found;
}

TEST_F(RtspServe, TheWebViewShowsEachTilesUrl)
{
    Host host({"m2.ps", "--rtsp", "0", "--web", "0", "--seconds", "30"}, Dir());
    const std::vector<std::string> urls = host.Urls();
    ASSERT_EQ(urls.size(), 1u) << host.Output();
    const std::string out = host.Output();
    const size_t at = out.find("web view: http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(EventStreamHolds(atoi(out.c_str() + at + 27), "\"rtsp\":\"" + urls[0] + "\"", 10000));
    host.Stop();
}

}  // namespace
