// `camreplay host --web` with a viewer beside the same run without one: the host's
// lateness p99 and CPU on 16 inputs of a 640x480 MPEG-2 sample at 25 fps, on 64, and
// on 16 inputs of 16 recordings of their own (each decoded apart), where the pictures
// may thin out but the replay may not.
//
// The host is the tool's own: the stand-in loads the real plug-in, and every event goes
// through the tool's board and web view, as `camreplay host --web 0` wires them, in this
// process. The viewer is a process of its own (this program run with --viewer), which
// reads the event stream as the page does; it comes and goes in windows that take turns
// with windows without it (viewer, none, none, viewer, ...) in one run, so that the
// machine's load, which moves by more than the margin from one run to the next, falls on
// both alike. Each window is preceded by a settling gap, unmeasured, in which the viewer
// connects or goes. A window's lateness p99 is that of every frame of every input that
// arrived in it, each frame's lateness taken from its own arrival time by the host's own
// tracker (CLatenessTracker); its CPU is this process's (the plug-in, the board and the
// web view: the viewer's process is not counted) over the window's wall time.
// Clones of a recording are posted together at each tick, so a window's p99 rests on its
// one or two worst ticks: the p99 is taken over all the windows of a side together, and the
// verdict is met when the whole of its ratio's 95 % range (resampling the pairs) lies within
// the goal. The CPU is the median of the pairs' ratios.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <filesystem>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "figure.h"
#include "host_documents.h"
#include "host_event.h"
#include "host_stats.h"
#include "hoststandin.h"
#include "tempdir.h"
#include "web_server.h"

namespace {

const double WARMUP_SECONDS = 4;   // the plug-in's start, its first report, the recordings opened
const double GAP_SECONDS = 0.5;    // before each window: the viewer connects or goes
const double WINDOW_SECONDS = 1.5; // 16 inputs at 25 fps: 600 frames a window
// Pairs of windows, with and without the viewer: the case's own number, or bench_web CASE PAIRS's.
int PAIRS = 24;
int WINDOWS = 2 * PAIRS;
const size_t SAMPLES_PER_WINDOW = 16384;  // 64 inputs at 25 fps for 1.5 s, and room

int64_t SecondsNs(double s) { return static_cast<int64_t>(s * 1e9); }

// Whether window w has the viewer: pairs alternate which of their two windows does, so
// that a trend in the load over the run falls on both sides.
bool Viewed(int w) { return ((w / 2) % 2 == 0) == (w % 2 == 0); }

double ProcessCpuSeconds()
{
    struct rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Each frame's lateness as the host measures it, kept by the window it arrived in, without
// a lock: each input is posted by one thread, and a window's slots are taken by an atomic count.
class CWindowedLateness {
public:
    CWindowedLateness() : m_samples(static_cast<size_t>(WINDOWS) * SAMPLES_PER_WINDOW), m_counts(WINDOWS), m_inputs(65536)
    {
        for (std::atomic<size_t>& c : m_counts)
            c.store(0);
    }
    void Begin(int64_t startNs) { m_startNs.store(startNs, std::memory_order_release); }
    int64_t WindowStartNs(int w) const
    {
        return m_startNs.load() + SecondsNs((w + 1) * GAP_SECONDS + w * WINDOW_SECONDS);
    }
    void OnFrame(const camhost::Event& e)
    {
        const int64_t stampMs = static_cast<int64_t>(e.commonInfo.timeStamp) * 1000 + e.commonInfo.milliSeconds;
        const int64_t lateUs = m_inputs[e.providerID & 0xFFFF].OnFrame(e.arrivalNs, stampMs);
        const int w = WindowOf(e.arrivalNs);
        if (w < 0)
            return;
        const size_t slot = m_counts[w].fetch_add(1, std::memory_order_relaxed);
        if (slot < SAMPLES_PER_WINDOW)
            m_samples[static_cast<size_t>(w) * SAMPLES_PER_WINDOW + slot] = static_cast<double>(lateUs);
    }
    // The lateness of every frame of the window, all inputs together (us).
    std::vector<double> LatenessUs(int w) const
    {
        const size_t n = std::min(SAMPLES_PER_WINDOW, m_counts[w].load());
        const auto at = m_samples.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(w) * SAMPLES_PER_WINDOW);
        return std::vector<double>(at, at + static_cast<std::ptrdiff_t>(n));
    }
    size_t Frames(int w) const { return m_counts[w].load(); }

private:
    // The window a frame arriving at arrivalNs falls in; -1 in the warm-up, a gap or after the last.
    int WindowOf(int64_t arrivalNs) const
    {
        const int64_t start = m_startNs.load(std::memory_order_acquire);
        if (start == 0 || arrivalNs < start)
            return -1;
        const int64_t period = SecondsNs(GAP_SECONDS + WINDOW_SECONDS);
        const int64_t w = (arrivalNs - start) / period;
        if (w >= WINDOWS || arrivalNs - start - w * period < SecondsNs(GAP_SECONDS))
            return -1;
        return static_cast<int>(w);
    }

    std::atomic<int64_t> m_startNs{0};
    std::vector<double> m_samples;
    std::vector<std::atomic<size_t>> m_counts;
    std::vector<camreplay::CLatenessTracker> m_inputs;  // by provider bits, each fed by its input's posting thread
};

struct SCase {
    std::string name;
    std::vector<std::string> addresses;
    size_t shown;  // 0: the viewer says nothing and is sent every tile
    int tiles;
    // Pairs of windows when none are given: enough that the pooled range of clones, whose p99
    // rests on a tick's last clone, comes out narrower than the margin.
    int pairs;
};

struct SOutcome {
    bench::SPooled late;
    bench::SPaired cpu;
    std::vector<double> picturesPerTile;  // per viewed window
    std::vector<double> viewerCores;      // the viewer process's CPU over its life, per viewed window
    size_t fewestFrames = 0;              // in any window
    bool ok = false;
    std::string error;
};

// The viewer process, started with posix_spawn: this process's playback threads run
// meanwhile, and a forked child of a threaded process may not allocate before its exec.
pid_t SpawnViewer(const std::vector<std::string>& args, const std::string& out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string SelfPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The viewer process of one window: reads the event stream for seconds, says which tiles it
// shows when asked to, and writes the pictures it got after settle seconds into its output.
int ViewerMain(int port, size_t showOnly, double settle, double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    std::string pending, token;
    bool told = showOnly == 0;
    unsigned long pictures = 0;
    c.Get("/events", [&](const char* data, size_t length) {
        pending.append(data, length);
        for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
            const size_t at = pending.find("data: ");
            const std::string body = at < end ? pending.substr(at + 6, end - at - 6) : std::string();
            if (pending.compare(0, 13, "event: viewer") == 0)
                token = body;
            if (!told && !token.empty() && pending.compare(0, 12, "event: state") == 0) {
                const nlohmann::json state = nlohmann::json::parse(body, nullptr, false);
                std::string ids;
                size_t n = 0;
                if (state.is_object() && state.contains("inputs"))
                    for (const nlohmann::json& in : state["inputs"])
                        if (!in.value("audio", false) && n < showOnly) {
                            ids += std::to_string(in.value("id", 0UL)) + " ";
                            ++n;
                        }
                if (n == showOnly) {
                    httplib::Client tell("127.0.0.1", port);
                    told = tell.Post(("/shown?viewer=" + token).c_str(), ids, "text/plain") != nullptr;
                }
            }
            if (pending.compare(0, 14, "event: picture") == 0 && elapsed() > settle)
                ++pictures;
        }
        return elapsed() < seconds;
    });
    printf("%lu\n", pictures);
    return 0;
}

SOutcome PlayInTurns(const SCase& k, const std::string& sample)
{
    SOutcome o;
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd(dir.path());
    // Copies, so that each recording is a file of its own, played and decoded apart.
    for (const std::string& a : k.addresses) {
        const std::string file = a.substr(0, a.find('#'));
        std::error_code ec;
        for (const char* suffix : {"", "i"})
            std::filesystem::copy_file(sample + suffix, dir.file(file + suffix), ec);
        if (ec) {
            o.error = "cannot copy the sample to " + file + ": " + ec.message();
            return o;
        }
    }
    camreplay::CBoard board;
    camreplay::CWebView web(board, camhost::SteadyNowNs());
    if (!web.Start("127.0.0.1", 0, &o.error))
        return o;
    const int port = atoi(web.Url().c_str() + web.Url().rfind(':') + 1);
    camreplay::CEventBus bus;
    bus.Add(&board);
    bus.Add(&web);
    CWindowedLateness frames;
    camhost::Host host;
    host.SetRecordEvents(false);
    host.SetPayloadListener([&](const camhost::Event& e, const char* data, size_t length) {
        if (e.IsFrame())
            frames.OnFrame(e);
        bus.Post(e, data, length);
    });
    if (!host.Load(&o.error) || !host.StartWorker()) {
        o.error = o.error.empty() ? "the plug-in's worker did not start" : o.error;
        return o;
    }
    host.Open();
    if (host.SendConfig(camreplay::BuildConfigDocument(k.addresses)) != 0) {
        host.Close();
        o.error = "the plug-in refused the configuration";
        return o;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(SecondsNs(WARMUP_SECONDS)));
    const std::string self = SelfPath();
    frames.Begin(camhost::SteadyNowNs());
    std::vector<double> cpu(WINDOWS, 0);
    for (int w = 0; w < WINDOWS && o.error.empty(); ++w) {
        const int64_t startNs = frames.WindowStartNs(w);
        pid_t viewer = 0;
        const std::string said = dir.file("viewer" + std::to_string(w) + ".out");
        if (Viewed(w))
            viewer = SpawnViewer({self, "--viewer", std::to_string(port), std::to_string(k.shown),
                                  std::to_string(GAP_SECONDS), std::to_string(GAP_SECONDS + WINDOW_SECONDS)},
                                 said);
        std::this_thread::sleep_for(std::chrono::nanoseconds(startNs - camhost::SteadyNowNs()));
        const double before = ProcessCpuSeconds();
        const int64_t measuredFrom = camhost::SteadyNowNs();
        std::this_thread::sleep_for(std::chrono::nanoseconds(startNs + SecondsNs(WINDOW_SECONDS) - measuredFrom));
        cpu[w] = (ProcessCpuSeconds() - before) /
                 (static_cast<double>(camhost::SteadyNowNs() - measuredFrom) / 1e9);
        if (viewer < 0)
            o.error = "cannot start the viewer";
        if (viewer > 0) {
            int status = 0;
            struct rusage usage = {};
            wait4(viewer, &status, 0, &usage);
            o.viewerCores.push_back((static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6) /
                                    (GAP_SECONDS + WINDOW_SECONDS));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                o.error = "the viewer failed: " + fixtures::ReadFileText(said + ".err");
            o.picturesPerTile.push_back(atof(fixtures::ReadFileText(said).c_str()) / k.tiles / WINDOW_SECONDS);
        }
    }
    host.Close();
    host.Unload();
    web.Finish();
    if (!o.error.empty())
        return o;
    o.fewestFrames = SAMPLES_PER_WINDOW;
    for (int w = 0; w < WINDOWS; ++w) {
        o.fewestFrames = std::min(o.fewestFrames, frames.Frames(w));
        if (frames.Frames(w) > SAMPLES_PER_WINDOW) {
            o.error = "more frames in a window than it holds";
            return o;
        }
    }
    for (int w = 0; w + 1 < WINDOWS; w += 2) {
        const int viewed = Viewed(w) ? w : w + 1, plain = Viewed(w) ? w + 1 : w;
        o.late.ours.push_back(frames.LatenessUs(viewed));
        o.late.peer.push_back(frames.LatenessUs(plain));
        o.cpu.ours.push_back(cpu[viewed]);
        o.cpu.peer.push_back(cpu[plain]);
    }
    o.ok = o.fewestFrames > 0;
    if (!o.ok)
        o.error = "a window without frames";
    return o;
}

// CASE picks the case of that name, or else every case whose name starts with it.
template <size_t N>
bool Picked(const SCase (&cases)[N], const SCase& k, const std::string& only)
{
    for (const SCase& c : cases)
        if (c.name == only)
            return k.name == only;
    return k.name.compare(0, only.size(), only) == 0;
}

std::vector<std::string> Addresses(int recordings, int devicesEach)
{
    std::vector<std::string> a;
    for (int r = 0; r < recordings; ++r)
        a.push_back("sample" + std::to_string(r) + ".ps#" + std::to_string(devicesEach) + ".1.0");
    return a;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && strcmp(argv[1], "--viewer") == 0)
        return ViewerMain(atoi(argv[2]), static_cast<size_t>(atol(argv[3])), atof(argv[4]), atof(argv[5]));
    if (argc > 3 || (argc >= 2 && argv[1][0] == '-') || (argc == 3 && (atoi(argv[2]) < 2 || atoi(argv[2]) > 1000))) {
        fprintf(stderr, "usage: bench_web [CASE [PAIRS]]   (CASE: the case of that name, or those whose name starts "
                        "with it, e.g. \"16 inputs\", \"64\"; PAIRS: 2 to 1000, by default 40, 40, 60 and 24 "
                        "for the four cases)\n");
        return 2;
    }
    const std::string only = argc >= 2 ? argv[1] : "";
    const int givenPairs = argc == 3 ? atoi(argv[2]) : 0;
    fixtures::TempDir dir;
    const std::string sample = dir.file("sample.ps");
    const std::string make = std::string(CAMREPLAY_TOOL_PATH) + " make-sample " + sample +
                             " --seconds 30 --size 640x480 --fps 25 --motion 5/10 > /dev/null";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "bench_web: make-sample failed\n");
        return 1;
    }
    const SCase cases[] = {
        {"16 inputs", Addresses(1, 16), 0, 16, 40},
        {"64 inputs", Addresses(1, 64), 0, 64, 40},
        {"64 inputs, 16 of them on screen", Addresses(1, 64), 16, 16, 60},
        {"16 inputs on 16 recordings", Addresses(16, 1), 0, 16, 24},
    };
    bool ok = true;
    double pictures16 = 0;
    for (const SCase& k : cases) {
        if (!Picked(cases, k, only))
            continue;
        PAIRS = givenPairs ? givenPairs : k.pairs;
        WINDOWS = 2 * PAIRS;
        const SOutcome o = PlayInTurns(k, sample);
        if (!o.ok) {
            fprintf(stderr, "bench_web: %s: %s\n", k.name.c_str(), o.error.c_str());
            ok = false;
            continue;
        }
        const std::string n = "web view, " + k.name;
        bench::FigurePooledDecided(n + ": lateness p99 over " + std::to_string(PAIRS) + " windows of " +
                                       bench::Num(WINDOW_SECONDS) + " s (>= " + std::to_string(o.fewestFrames) +
                                       " frames each)",
                                   o.late, 1, "us", "the windows without a viewer between them", "<= 1.1x", 1.1);
        bench::FigurePaired(n + ": host CPU", o.cpu, 1, "cores", "without a viewer");
        bench::Figure(n + ": the viewer's own CPU, on the same cores (median)",
                      bench::Num(bench::SPaired::Median(o.viewerCores)), "cores");
        if (k.shown)
            continue;
        if (k.addresses.size() > 1 || k.tiles == 16)
            bench::Figure(n + ": host CPU with a viewer (median)", bench::Num(o.cpu.Ours()), "cores", "<= 1 core",
                          bench::Verdict(o.cpu.Ours() <= 1.0));
        const double perTile = bench::SPaired::Median(o.picturesPerTile);
        if (k.tiles == 16 && k.addresses.size() == 1)
            pictures16 = perTile;
        if (k.tiles == 16)
            bench::Figure(n + ": pictures per tile", perTile, "/s", "frames per input", 25, ">= 1/s",
                          bench::Verdict(perTile >= 1));
        else
            bench::Figure(n + ": pictures per tile", perTile, "/s", "with 16 inputs", pictures16, ">= 1/s",
                          bench::Verdict(perTile >= 1));
    }
    return ok ? 0 : 1;
}
