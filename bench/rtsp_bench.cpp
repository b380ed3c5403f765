// `camreplay host --rtsp` against what testers use today: one `ffmpeg -re -stream_loop -1
// -i FILE -c copy -f rtsp` process per camera. Both serve the same 320x240 H.264 sample at
// 25 fps, one client per camera, over TCP on loopback; every client is libavformat's RTSP
// demuxer (rtsp_client.h), which pulls from camreplay and, for the peer, listens for the
// stream ffmpeg pushes (the "listen" flag is the demuxer's: ffmpeg's RTSP muxer only connects).
// In rounds of ours, the peer and the floor (GStreamer's RTSP server alone, the same chain fed
// the same frames from memory, two ways): frames delivered, lateness p99, and CPU per frame served
// (the serving processes' user and system time; the clients, in this program, count on neither
// side). Then the scale: the most cameras one camreplay host serves with every frame and a
// lateness p99 under 5 ms. Last, the plug-in's own pacing with --rtsp and no client against a run
// without it. Usage: see USAGE below (bench_rtsp --help).
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "figure.h"
#include "rtsp_client.h"
#include "tempdir.h"
#include "tool_process.h"
#include "tool_run.h"

namespace {

const int64_t FRAME_NS = 40000000;  // the sample's 25 fps
const int SETTLE_S = 4;             // from the servers' start to the window: connections made, streams running
const double LATE_LIMIT_MS = 5;     // the scale's bound on lateness p99
const char* const PEER = "ffmpeg -re per camera";

struct SRun {
    uint64_t frames = 0;
    uint64_t missing = 0;
    double p99Ms = 0;
    double serverCpuS = 0;  // the serving processes', over the window
    double clientCpuS = 0;  // this program's: the clients'
    double windowS = 0;
    std::vector<double> lateMs;  // every frame's, all streams

    double Cores(double cpuS) const { return windowS > 0 ? cpuS / windowS : 0; }
    double CpuPerFrameS() const { return frames ? serverCpuS / static_cast<double>(frames) : 0; }
    bool Passes() const { return frames > 0 && missing == 0 && p99Ms < LATE_LIMIT_MS; }
};

double SelfCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A client thread per URL, reading until endNs.
class CClients {
public:
    CClients(const std::vector<std::string>& urls, bench::ERtspRole role, int64_t startNs, int64_t endNs)
        : m_readings(urls.size())
    {
        for (size_t i = 0; i < urls.size(); ++i)
            m_threads.emplace_back(bench::ReadRtspStream, urls[i], role, startNs, endNs, FRAME_NS, &m_readings[i]);
    }
    ~CClients() { Join(); }
    const std::vector<bench::SStreamReading>& Join()
    {
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
        return m_readings;
    }

private:
    std::vector<bench::SStreamReading> m_readings;
    std::vector<std::thread> m_threads;
};

void SleepUntil(int64_t ns)
{
    while (bench::SteadyNs() < ns)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The clients' window from startNs to endNs, with the CPU pids use over it.
SRun Window(CClients& clients, const std::vector<pid_t>& pids, int64_t startNs, int64_t endNs)
{
    SleepUntil(startNs);
    double server0 = 0;
    for (pid_t p : pids)
        server0 += bench::ProcessCpuSeconds(p);
    const double self0 = SelfCpuSeconds();
    SleepUntil(endNs);
    double server1 = 0;
    for (pid_t p : pids)
        server1 += bench::ProcessCpuSeconds(p);
    const double self1 = SelfCpuSeconds();
    SRun run;
    run.serverCpuS = server1 - server0;
    run.clientCpuS = self1 - self0;
    run.windowS = static_cast<double>(endNs - startNs) / 1e9;
    std::vector<double> late;
    for (const bench::SStreamReading& r : clients.Join()) {
        run.frames += r.frames;
        run.missing += r.missing;
        late.insert(late.end(), r.lateMs.begin(), r.lateMs.end());
    }
    run.p99Ms = Percentile(late, 0.99);
    run.lateMs = std::move(late);
    return run;
}

// The address that makes `cameras` video inputs of cam.ps: devices number at most 255, so past
// that each device has several.
std::string Cameras(int cameras)
{
    int inputs = 1;
    while (cameras % inputs != 0 || cameras / inputs > 255)
        ++inputs;
    return "cam.ps#" + std::to_string(cameras / inputs) + "." + std::to_string(inputs) + ".0";
}

// The URLs host prints once it has printed `cameras` of them; none if it ends first or takes a minute.
std::vector<std::string> HostUrls(pid_t host, const std::string& out, int cameras)
{
    for (int i = 0; i < 6000 && waitpid(host, nullptr, WNOHANG) == 0; ++i) {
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

// A server program that prints a URL per camera; a client pulls each.
SRun RunServer(const fixtures::TempDir& dir, int cameras, int seconds, const std::vector<std::string>& argv)
{
    const std::string out = dir.file("server.out");
    unlink(out.c_str());  // not the last run's URLs
    const pid_t host = bench::SpawnProgram(dir.path(), out, argv);
    const std::vector<std::string> urls = HostUrls(host, out, cameras);
    if (static_cast<int>(urls.size()) < cameras) {
        const std::string text = fixtures::ReadFileText(out);
        fprintf(stderr, "bench_rtsp: %s did not print %d URLs:\n%s\n", argv[0].c_str(), cameras,
                text.substr(0, 2000).c_str());
        bench::StopProcesses({host});
        return SRun();
    }
    const int64_t start = bench::SteadyNs() + SETTLE_S * 1000000000LL;
    const int64_t end = start + seconds * 1000000000LL;
    CClients clients(urls, bench::ERtspRole::Pull, start, end);
    const SRun run = Window(clients, {host}, start, end);
    bench::StopProcesses({host});
    return run;
}

// Ours: one camreplay host serving every camera.
SRun RunOurs(const fixtures::TempDir& dir, int cameras, int seconds)
{
    return RunServer(dir, cameras, seconds,
                     {CAMREPLAY_TOOL_PATH, "host", Cameras(cameras), "--rtsp", "0", "--rtsp-max-clients",
                      std::to_string(cameras + 8), "--seconds", std::to_string(SETTLE_S + seconds + 60)});
}

// The floor: GStreamer's RTSP server alone, fed the sample's access units from memory
// (rtsp_floor_server.cpp), by each stream's appsrc thread or pushed by the one timer thread.
SRun RunFloor(const fixtures::TempDir& dir, int cameras, int seconds, const char* feed)
{
    return RunServer(dir, cameras, seconds, {RTSP_FLOOR_SERVER_PATH, "cam.ts", std::to_string(cameras), feed});
}

// n loopback ports free at this moment, all different.
std::vector<int> FreePorts(int n)
{
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds)
        close(fd);
    return ports;
}

// Whether every port has a socket listening on it (within ten seconds).
bool Listening(const std::vector<int>& ports)
{
    for (int i = 0; i < 1000; ++i) {
        std::set<int> listening;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                const size_t colon = local.rfind(':');
                if (state == "0A" && colon != std::string::npos)
                    listening.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
            }
        }
        if (std::all_of(ports.begin(), ports.end(), [&](int p) { return listening.count(p) != 0; }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The peer: a client listening per camera, and an ffmpeg -re per camera pushing cam.ts into it.
SRun RunPeer(const fixtures::TempDir& dir, int cameras, int seconds)
{
    const std::vector<int> ports = FreePorts(cameras);
    std::vector<std::string> urls;
    for (int p : ports)
        urls.push_back("rtsp://127.0.0.1:" + std::to_string(p) + "/x");
    // The pushers start once every client listens, a moment after this.
    const int64_t start = bench::SteadyNs() + (SETTLE_S + 1) * 1000000000LL;
    const int64_t end = start + seconds * 1000000000LL;
    CClients clients(urls, bench::ERtspRole::Listen, start, end);
    std::vector<pid_t> pushers;
    if (static_cast<int>(ports.size()) == cameras && Listening(ports)) {
        for (int i = 0; i < cameras; ++i)
            pushers.push_back(bench::SpawnProgram(
                dir.path(), dir.file("peer" + std::to_string(i) + ".out"),
                {"ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", "cam.ts", "-c", "copy",
                 "-rtsp_transport", "tcp", "-f", "rtsp", urls[static_cast<size_t>(i)]}));
    } else {
        fprintf(stderr, "bench_rtsp: the peer's clients could not all listen\n");
    }
    const SRun run = Window(clients, pushers, start, end);
    bench::StopProcesses(pushers);
    return run;
}

// The plug-in's pacing lateness p99 of each input of a run of `camreplay host` (empty when it failed).
std::vector<double> PacingP99s(const std::string& dir, const std::string& address, bool rtsp, int seconds)
{
    std::vector<std::string> args = {"host", address, "--seconds", std::to_string(seconds), "--json"};
    if (rtsp)
        args.insert(args.end(), {"--rtsp", "0"});
    const fixtures::ToolRun r = fixtures::RunTool(dir, args);
    std::vector<double> p99s;
    try {
        const nlohmann::json summary = nlohmann::json::parse(r.out);
        for (const nlohmann::json& in : summary["inputs"])
            p99s.push_back(in["late_ms"]["p99"].get<double>());
    } catch (const std::exception&) {
        return {};
    }
    return p99s;
}

const char* const USAGE =
    "usage: bench_rtsp [CAMERAS [SECONDS [ROUNDS [MOST [PACING_PAIRS [PACING_SECONDS]]]]]]\n"
    "\n"
    "camreplay host --rtsp against CAMERAS processes of `ffmpeg -re -stream_loop -1 -c copy -f rtsp`\n"
    "(default 64), each camera read by a client on libavformat's RTSP demuxer over TCP on loopback.\n"
    "ROUNDS rounds (default 4) of SECONDS-second windows (default 6), each round running, in an\n"
    "order that turns, ours, the peer, and GStreamer's RTSP server alone fed by appsrc and on its pads\n"
    "(the floor: rtsp_floor_server). Figures: frames delivered; lateness p99 against the peer and\n"
    "beside the floor; CPU per frame served against the peer, and the floor's. Then the most cameras\n"
    "(up to MOST, default 512) served with every frame and lateness p99 < 5 ms; last the plug-in's\n"
    "pacing with --rtsp and no client against a run without it, the two at the same time,\n"
    "PACING_PAIRS pairs (default 12) of PACING_SECONDS-second runs (default 15).\n"
    "\n"
    "Options --benchmark_* (which ./dev bench may hand every program) are ignored.\n"
    "  -h, --help   this text\n";

struct SOptions {
    int cameras = 64;
    int seconds = 6;
    int rounds = 4;
    int most = 512;
    int pacingPairs = 12;
    int pacingSeconds = 15;
};

// 0: run; -1: the usage was asked for; otherwise the exit code of bad usage.
int ParseOptions(int argc, char** argv, SOptions* o)
{
    int* const positional[] = {&o->cameras, &o->seconds,     &o->rounds,
                               &o->most,    &o->pacingPairs, &o->pacingSeconds};
    const size_t most = sizeof(positional) / sizeof(positional[0]);
    size_t given = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            return -1;
        }
        if (a.rfind("--benchmark_", 0) == 0)
            continue;
        const char* why = nullptr;
        long v = 0;
        if (!a.empty() && a[0] == '-') {
            why = "unknown option";
        } else if (given == most) {
            why = "too many arguments";
        } else {
            char* end = nullptr;
            v = a.empty() || !isdigit(static_cast<unsigned char>(a[0])) ? 0 : strtol(a.c_str(), &end, 10);
            if (!end || *end != '\0' || v < 1 || v > 100000)
                why = "not a count of at least 1";
        }
        if (why) {
            fprintf(stderr, "bench_rtsp: %s: %s\n%s", a.c_str(), why, USAGE);
            return 2;
        }
        *positional[given++] = static_cast<int>(v);
    }
    return 0;
}

// Each run's lateness of every frame, by side, for a pooled p99.
bench::SPooled PooledLateness(const std::vector<SRun>& ours, const std::vector<SRun>& peer)
{
    bench::SPooled p;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        p.ours.push_back(ours[i].lateMs);
        p.peer.push_back(peer[i].lateMs);
    }
    return p;
}

void PrintRun(const char* what, int round, const SRun& r)
{
    fprintf(stderr, "bench_rtsp: round %d, %s: %llu frames, %llu missing, p99 %s ms, %s us CPU a frame\n", round, what,
            static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.missing),
            bench::Num(r.p99Ms).c_str(), bench::Num(r.CpuPerFrameS() * 1e6).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    SOptions o;
    if (const int code = ParseOptions(argc, argv, &o))
        return code < 0 ? 0 : code;
    const int cameras = o.cameras;
    const int seconds = o.seconds;
    const int most = o.most;
    avformat_network_init();
    av_log_set_level(AV_LOG_QUIET);
    fixtures::TempDir dir;
    if (fixtures::RunTool(dir.path(), {"make-sample", "cam.ps", "--seconds", "20", "--size", "320x240", "--codec",
                                       "h264"})
            .exit ||
        fixtures::RunFfmpeg(dir.path(), "-i cam.ps -map 0:v -c copy cam.ts").exit) {
        fprintf(stderr, "bench_rtsp: cannot make the sample\n");
        return 1;
    }
    const std::string n = std::to_string(cameras);
    fprintf(stderr,
            "bench_rtsp: %d cameras, %d s windows, %d rounds; the peer is %d of `ffmpeg -re -stream_loop -1 -i "
            "cam.ts -c copy -rtsp_transport tcp -f rtsp rtsp://127.0.0.1:PORT/x`, each pushing into a client "
            "listening there (rtsp_flags=listen)\n",
            cameras, seconds, o.rounds, cameras);

    // Rounds of the four servers, the order turning from round to round so that no side always
    // follows the same one. The floor's runs say what the packaged server and these clients need
    // with none of our code on the path, measured beside ours and the peer.
    enum { OURS, PEER_SIDE, FLOOR_APPSRC, FLOOR_PAD, SIDES };
    const char* const sideNames[SIDES] = {"ours", "peer", "floor fed by appsrc", "floor fed on its pads"};
    std::vector<SRun> runs[SIDES];
    for (int round = 0; round < o.rounds; ++round) {
        for (int k = 0; k < SIDES; ++k) {
            const int side = (round + k) % SIDES;
            SRun r = side == OURS           ? RunOurs(dir, cameras, seconds)
                     : side == PEER_SIDE    ? RunPeer(dir, cameras, seconds)
                     : side == FLOOR_APPSRC ? RunFloor(dir, cameras, seconds, "appsrc")
                                            : RunFloor(dir, cameras, seconds, "pad");
            PrintRun(sideNames[side], round + 1, r);
            runs[side].push_back(std::move(r));
        }
    }
    const std::vector<SRun>& oursRuns = runs[OURS];
    const std::vector<SRun>& peerRuns = runs[PEER_SIDE];

    bench::SPaired cpu, floorAppsrc, floorPad;
    uint64_t oursFrames = 0, oursMissing = 0, peerFrames = 0, peerMissing = 0;
    double clientCores = 0;
    for (size_t i = 0; i < oursRuns.size(); ++i) {
        const SRun& r = oursRuns[i];
        const SRun& p = peerRuns[i];
        cpu.ours.push_back(r.CpuPerFrameS());
        cpu.peer.push_back(p.CpuPerFrameS());
        // A floor run that lost frames counts as none.
        const SRun& fa = runs[FLOOR_APPSRC][i];
        const SRun& fp = runs[FLOOR_PAD][i];
        floorAppsrc.ours.push_back(fa.missing == 0 ? fa.CpuPerFrameS() : 0);
        floorAppsrc.peer.push_back(p.CpuPerFrameS());
        floorPad.ours.push_back(fp.missing == 0 ? fp.CpuPerFrameS() : 0);
        floorPad.peer.push_back(p.CpuPerFrameS());
        oursFrames += r.frames;
        oursMissing += r.missing;
        peerFrames += p.frames;
        peerMissing += p.missing;
        clientCores = std::max({clientCores, r.Cores(r.clientCpuS), p.Cores(p.clientCpuS)});
    }
    auto percent = [](uint64_t frames, uint64_t missing) {
        return frames + missing ? 100.0 * static_cast<double>(frames) / static_cast<double>(frames + missing) : 0;
    };
    bench::Figure("rtsp, " + n + " cameras: frames delivered", percent(oursFrames, oursMissing), "%", PEER,
                  percent(peerFrames, peerMissing), "100 %", bench::Verdict(oursFrames > 0 && oursMissing == 0));
    // The p99 of every frame of a side's windows together; its ratio's range from resampling the rounds.
    bench::FigurePooledDecided("rtsp, " + n + " cameras: lateness p99", PooledLateness(oursRuns, peerRuns), 1, "ms",
                               PEER, "<= 0.1x", 0.1);
    // The same clients and the packaged server with nothing of ours: what ours adds to the lateness
    // of the path, and the path's own lateness beside the peer's.
    bench::FigurePooledDecided("rtsp, " + n + " cameras: lateness p99, ours beside the floor fed by appsrc",
                               PooledLateness(oursRuns, runs[FLOOR_APPSRC]), 1, "ms",
                               "GStreamer's RTSP server alone fed by appsrc", "", 0);
    bench::FigurePooledDecided("rtsp, " + n + " cameras: floor fed by appsrc, lateness p99",
                               PooledLateness(runs[FLOOR_APPSRC], peerRuns), 1, "ms", PEER, "", 0);
    bench::FigurePooledDecided("rtsp, " + n + " cameras: floor fed on its pads, lateness p99",
                               PooledLateness(runs[FLOOR_PAD], peerRuns), 1, "ms", PEER, "", 0);
    bench::FigurePairedDecided("rtsp, " + n + " cameras: CPU per frame served", cpu, 1e6, "us", PEER, "<= 0.3x", 0.3);
    // What the packaged server needs with nothing of ours on the path: when even that is above the
    // goal, the goal cannot be met with it.
    bench::FigurePairedDecided(
        "rtsp, " + n + " cameras: floor, GStreamer's RTSP server alone fed by appsrc, CPU per frame", floorAppsrc, 1e6,
        "us", PEER, "<= 0.3x", 0.3);
    bench::FigurePairedDecided(
        "rtsp, " + n + " cameras: floor, GStreamer's RTSP server alone fed on its pads, CPU per frame", floorPad, 1e6,
        "us", PEER, "<= 0.3x", 0.3);
    bench::Figure("rtsp, " + n + " cameras: the clients' CPU (counted on neither side)", bench::Num(clientCores),
                  "cores");

    // Scale: up by 128 cameras while every frame arrives under the bound, then the step of 64
    // between the last count that passed and the first that missed. A count that misses is run
    // once more before it counts (a shared machine has its moments).
    int best = 0;
    SRun bestRun;
    if (std::all_of(oursRuns.begin(), oursRuns.end(), [](const SRun& r) { return r.Passes(); })) {
        best = cameras;
        bestRun = oursRuns.back();
    }
    auto tryCount = [&](int count) {
        SRun run = RunOurs(dir, count, seconds);
        if (!run.Passes())
            run = RunOurs(dir, count, seconds);
        fprintf(stderr,
                "bench_rtsp: scale %d cameras: %llu frames, %llu missing, p99 %s ms, %s cores, clients %s cores\n",
                count, static_cast<unsigned long long>(run.frames), static_cast<unsigned long long>(run.missing),
                bench::Num(run.p99Ms).c_str(), bench::Num(run.Cores(run.serverCpuS)).c_str(),
                bench::Num(run.Cores(run.clientCpuS)).c_str());
        if (run.Passes()) {
            best = count;
            bestRun = run;
        }
        return run.Passes();
    };
    int missed = most + 64;
    for (int count = 128; count <= most; count += 128)
        if (count > best && !tryCount(count)) {
            missed = count;
            break;
        }
    for (int count = best + 64; count < missed && count <= most; count += 64)
        if (!tryCount(count))
            break;
    const std::string limit = "lateness p99 < " + bench::Num(LATE_LIMIT_MS) + " ms";
    // Served up to the search's ceiling: at least that many.
    const std::string served = (best + 64 > most ? ">= " : "") + std::to_string(best);
    bench::Figure("rtsp scale: cameras at 25 fps, every frame, " + limit, served, "cameras", ">= 256",
                  bench::Verdict(best >= 256));
    if (best > 0) {
        const std::string at = "rtsp scale, " + std::to_string(best) + " cameras: ";
        bench::Figure(at + "camreplay host's CPU", bench::Num(bestRun.Cores(bestRun.serverCpuS)), "cores");
        bench::Figure(at + "CPU per frame served", bench::Num(bestRun.CpuPerFrameS() * 1e6), "us");
        bench::Figure(at + "lateness p99", bench::Num(bestRun.p99Ms), "ms");
        bench::Figure(at + "the clients' CPU", bench::Num(bestRun.Cores(bestRun.clientCpuS)), "cores");
    }

    // The replay itself with --rtsp and nobody watching, against a run without it. The two run at
    // the same time, each in a directory of its own, so that the machine's moments (the pacing p99
    // of a run rests on its few worst) fall on both; which one starts first alternates. Each run
    // gives every input's pacing p99: the figure is the median input's, over the inputs of all a
    // side's runs together, its ratio's range from resampling the pairs; the highest input's, a
    // tail of a tail, is beside it without a target.
    const std::string address = "cam.ps#" + n + ".1.0";
    const std::string withDir = dir.file("with-rtsp"), withoutDir = dir.file("without-rtsp");
    for (const std::string& d : {withDir, withoutDir})
        if (mkdir(d.c_str(), 0755) != 0 || link(dir.file("cam.ps").c_str(), (d + "/cam.ps").c_str()) != 0) {
            fprintf(stderr, "bench_rtsp: cannot make %s\n", d.c_str());
            return 1;
        }
    bench::SPooled pacing;
    pacing.q = 0.5;
    bench::SPaired worst;
    for (int i = 0; i < o.pacingPairs; ++i) {
        std::vector<double> with, without;
        std::thread first([&] {
            if (i % 2 == 0)
                with = PacingP99s(withDir, address, true, o.pacingSeconds);
            else
                without = PacingP99s(withoutDir, address, false, o.pacingSeconds);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i % 2 == 0)
            without = PacingP99s(withoutDir, address, false, o.pacingSeconds);
        else
            with = PacingP99s(withDir, address, true, o.pacingSeconds);
        first.join();
        auto highest = [](const std::vector<double>& v) {
            return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
        };
        fprintf(stderr,
                "bench_rtsp: pacing pair %d: median input's p99 %s ms with --rtsp, %s ms without; highest %s, %s ms\n",
                i + 1, bench::Num(bench::SPaired::Median(with)).c_str(),
                bench::Num(bench::SPaired::Median(without)).c_str(), bench::Num(highest(with)).c_str(),
                bench::Num(highest(without)).c_str());
        worst.ours.push_back(highest(with));
        worst.peer.push_back(highest(without));
        pacing.ours.push_back(std::move(with));
        pacing.peer.push_back(std::move(without));
    }
    bench::FigurePooledDecided("rtsp, " + n + " cameras, no client: pacing p99, the median input's", pacing, 1, "ms",
                               "without --rtsp", "<= 1.1x", 1.1);
    bench::FigurePaired("rtsp, " + n + " cameras, no client: pacing p99, the highest input's", worst, 1, "ms",
                        "without --rtsp");
    return 0;
}
