// Fleets beside lockstep clones. Through the real plug-in, in one process at the same
// time: 64 devices of one recording in lockstep, 64 devices of a copy of it with
// "spread" offsets and, as a control, 64 more lockstep devices of a third copy, each
// group on its own playback thread: CPU per posted frame and pacing, window by window,
// for a 12 s recording and a 40 s one (several MB, read by the spread cursors at 64
// places at once).
// Then the seams of "seamless" passes through the plug-in: of a 1 s recording
// in order and out of order, of a 100 k-packet recording out of order, and the turn
// from the end of a 10 M-packet recording in order back to its start; and the work a
// seam does on those long recordings, timed in this process.
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "figure.h"
#include "index_order.h"
#include "long_recording.h"
#include "playback_harness.h"
#include "psfile_blocks.h"
#include "psfile_window.h"
#include "tempdir.h"
#include "vocabulary.h"

namespace {

using harness::MiniHost;

const int DEVICES = 64;        // per group; the fleet's devices are 65 .. 128, the control's 129 .. 192
const int GROUPS = 3;          // lockstep, spread, the lockstep control
const int64_t VIDEO_STEP_NS = 40000000;
// The cost runs: windows of a second each, all within the first pass of the recording, so
// that no pass pause falls among them. Two recordings: 12 s (1.9 MB) and 40 s (6.4 MB).
const int64_t WINDOW_MS = 1000;
const int SHORT_SECONDS = 12;
const int LONG_SECONDS = 40;
int g_windows = 10;   // of the run under way

// Per provider (device << 8 | input): the first video arrival and frames since; each
// input is posted by one playback thread only.
struct SInputPace {
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    uint64_t frames = 0;
    // While measuring: each frame's arrival less its place in the input's 40 ms steps
    // from the first arrival, and the window it fell in; the least of them is the frame
    // that came with the least delay.
    std::vector<int64_t> offsetsNs;
    std::vector<int> windows;
    int64_t seamLateNs = 0;    // at the first of the two frames where a seam may fall
};
SInputPace g_pace[65536];
// A line of its own per group, so that the playback threads' counts do not share one.
struct alignas(64) SFrameCount {
    std::atomic<uint64_t> n{0};
};
SFrameCount g_frames[GROUPS];
std::atomic<unsigned> g_inputsSeen{0};
std::atomic<int> g_window{-1};   // the measuring window, -1 outside them
harness::LatenessHistogram g_late[GROUPS];
std::mutex g_tidMutex;
std::set<long> g_tids[GROUPS];
// Per window: CPU per posted frame of the fleet beside the lockstep devices, and of the
// control beside them, by recording (the 12 s one, the 40 s one); the video frames'
// lateness of each group, pooled by window over both recordings.
bench::SPaired g_cost[2];
bench::SPaired g_costControl[2];
bench::SPooled g_pacing;
bench::SPooled g_pacingControl;
// Seams: frames per pass, the frames' step, and the lateness of each pass's first frame
// after the one before. g_seamAt, when not 0, names the one frame of each input (by its
// count from the first) where the seam falls, or the two between which it falls.
unsigned g_perPass = 25;
int64_t g_stepNs = VIDEO_STEP_NS;
uint64_t g_seamAt = 0;
harness::LatenessHistogram g_seam;
harness::LatenessHistogram g_between;   // the other frames' steps, the seams' peer
std::atomic<uint64_t> g_seams{0};

int KindOf(unsigned long provider)
{
    const unsigned long dev = ProviderDevice(provider);
    return dev > 2 * DEVICES ? 2 : dev > DEVICES ? 1 : 0;
}
bool IsVideo(unsigned long provider) { return !SplitProviderId(provider).IsAudio(); }

void OnFleetFrame(unsigned long provider)
{
    const int64_t now = harness::NowNs();
    const int kind = KindOf(provider);
    g_frames[kind].n.fetch_add(1, std::memory_order_relaxed);
    thread_local bool known[GROUPS] = {};
    if (!known[kind]) {
        known[kind] = true;
        std::lock_guard<std::mutex> lock(g_tidMutex);
        g_tids[kind].insert(static_cast<long>(syscall(SYS_gettid)));
    }
    if (!IsVideo(provider))
        return;
    SInputPace& p = g_pace[provider & 0xFFFF];
    if (p.frames++ == 0) {
        p.firstNs = now;
        // Before measuring, so that nothing is allocated while it lasts.
        const size_t most = static_cast<size_t>(g_windows * WINDOW_MS * 1000000 / VIDEO_STEP_NS + 64);
        p.offsetsNs.reserve(most);
        p.windows.reserve(most);
        g_inputsSeen.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int window = g_window.load(std::memory_order_relaxed);
    if (window >= 0 && p.offsetsNs.size() < p.offsetsNs.capacity()) {
        p.offsetsNs.push_back(now - p.firstNs - static_cast<int64_t>(p.frames - 1) * VIDEO_STEP_NS);
        p.windows.push_back(window);
    }
}

// Each video frame's lateness while measuring, against the frame of its input that came with
// the least delay (as the host's own lateness statistic takes it), so that a late frame taken
// for the reference makes no later one look early; once the playback threads are joined.
// By group and window, in microseconds.
void CollectLateness(std::vector<std::vector<double>> (&byWindow)[GROUPS])
{
    for (std::vector<std::vector<double>>& w : byWindow)
        w.assign(static_cast<size_t>(g_windows), std::vector<double>());
    for (unsigned long provider = 0; provider < 65536; ++provider) {
        const SInputPace& p = g_pace[provider];
        if (p.offsetsNs.empty())
            continue;
        const int64_t least = *std::min_element(p.offsetsNs.begin(), p.offsetsNs.end());
        const int kind = KindOf(provider);
        for (size_t i = 0; i < p.offsetsNs.size(); ++i) {
            g_late[kind].Add(p.offsetsNs[i] - least);
            byWindow[kind][static_cast<size_t>(p.windows[i])].push_back(
                static_cast<double>(p.offsetsNs[i] - least) / 1000.0);
        }
    }
}

void OnSeamFrame(unsigned long provider)
{
    const int64_t now = harness::NowNs();
    if (!IsVideo(provider))
        return;
    SInputPace& p = g_pace[provider & 0xFFFF];
    const int64_t late = now - p.lastNs - g_stepNs;
    if (p.frames == 0) {
    } else if (g_seamAt && p.frames + 1 == g_seamAt) {
        p.seamLateNs = late;
    } else if (g_seamAt ? p.frames == g_seamAt : p.frames % g_perPass == 0) {
        g_seam.Add(g_seamAt ? std::max(late, p.seamLateNs) : late);
        g_seams.fetch_add(1, std::memory_order_relaxed);
    } else {
        g_between.Add(late);
    }
    p.lastNs = now;
    ++p.frames;
}

void ResetPace()
{
    for (SInputPace& p : g_pace)
        p = SInputPace();
    for (int k = 0; k < GROUPS; ++k) {
        g_frames[k].n = 0;
        g_late[k].Reset();
        g_tids[k].clear();
    }
    g_inputsSeen = 0;
    g_window = -1;
    g_seam.Reset();
    g_between.Reset();
    g_seams = 0;
    g_perPass = 25;
    g_stepNs = VIDEO_STEP_NS;
    g_seamAt = 0;
}

// Arguments: the recording's seconds and the windows of each run.
void BM_FleetCost(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const size_t kind = seconds == SHORT_SECONDS ? 0 : 1;
    g_windows = static_cast<int>(state.range(1));
    harness::CameraRates rates;
    rates.seconds = static_cast<unsigned>(seconds);
    rates.videoFps = 25;
    rates.audioPps = 50;
    rates.payloadBytes = 2048;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        if (harness::WriteCameraRecording(dir.file("a.ps"), rates) != 0 ||
            harness::WriteCameraRecording(dir.file("b.ps"), rates) != 0 ||
            harness::WriteCameraRecording(dir.file("g.ps"), rates) != 0) {
            state.SkipWithError("cannot write the recordings");
            return;
        }
        fixtures::WriteFileText(dir.file("fleet.json"),
                                R"({"recording": "b.ps", "faults": [], "offsets": "spread"})");
        ResetPace();
        MiniHost host(&OnFleetFrame);
        const std::string count = "#" + std::to_string(DEVICES) + ".1.1";
        const std::vector<fixtures::DeviceConfig> devices = {
            fixtures::DeviceConfig(1, "a.ps" + count), fixtures::DeviceConfig(DEVICES + 1, "fleet.json" + count),
            fixtures::DeviceConfig(2 * DEVICES + 1, "g.ps" + count)};
        if (const char* error = harness::StartPlaying(
                host, devices, [] { return g_inputsSeen.load() >= static_cast<unsigned>(GROUPS * DEVICES); })) {
            state.SkipWithError(error);
            return;
        }
        // The runtimes of every thread and the groups' frames at each window's edges.
        std::vector<std::map<long, uint64_t>> runtimes;
        std::vector<std::array<uint64_t, GROUPS>> frames;
        const auto edge = [&] {
            runtimes.push_back(harness::ThreadRuntimesNs());
            std::array<uint64_t, GROUPS> f;
            for (int k = 0; k < GROUPS; ++k)
                f[static_cast<size_t>(k)] = g_frames[k].n.load();
            frames.push_back(f);
        };
        auto next = std::chrono::steady_clock::now();
        edge();
        for (int w = 0; w < g_windows; ++w) {
            g_window = w;
            next += std::chrono::milliseconds(WINDOW_MS);
            std::this_thread::sleep_until(next);
            edge();
        }
        g_window = -1;
        std::set<long> tids[GROUPS];
        {
            std::lock_guard<std::mutex> lock(g_tidMutex);
            for (int k = 0; k < GROUPS; ++k)
                tids[k] = g_tids[k];
        }
        host.Close();
        // Clones are numbered group by group in the order of the addresses' names: each
        // group's devices must be posted by its own one thread.
        if (tids[0].size() != 1 || tids[1].size() != 1 || tids[2].size() != 1 || tids[0] == tids[1] ||
            tids[1] == tids[2] || tids[0] == tids[2]) {
            state.SkipWithError("the groups' devices are not posted each by their own playback thread");
            return;
        }
        std::vector<std::vector<double>> late[GROUPS];
        CollectLateness(late);
        double us[GROUPS] = {0, 0, 0};
        uint64_t posted[GROUPS] = {0, 0, 0};
        for (size_t w = 0; w < static_cast<size_t>(g_windows); ++w) {
            double perFrame[GROUPS];
            for (size_t k = 0; k < static_cast<size_t>(GROUPS); ++k) {
                const uint64_t n = frames[w + 1][k] - frames[w][k];
                const double cpu = static_cast<double>(harness::CpuOfThreads(tids[k], runtimes[w], runtimes[w + 1]));
                perFrame[k] = n ? cpu / 1e3 / static_cast<double>(n) : 0;
                us[k] += cpu / 1e3;
                posted[k] += n;
            }
            g_cost[kind].ours.push_back(perFrame[1]);
            g_cost[kind].peer.push_back(perFrame[0]);
            g_costControl[kind].ours.push_back(perFrame[2]);
            g_costControl[kind].peer.push_back(perFrame[0]);
            g_pacing.ours.push_back(late[1][w]);
            g_pacing.peer.push_back(late[0][w]);
            g_pacingControl.ours.push_back(late[2][w]);
            g_pacingControl.peer.push_back(late[0][w]);
        }
        const double lockUs = posted[0] ? us[0] / static_cast<double>(posted[0]) : 0;
        const double fleetUs = posted[1] ? us[1] / static_cast<double>(posted[1]) : 0;
        state.counters["lockstep_us_per_frame"] = lockUs;
        state.counters["spread_us_per_frame"] = fleetUs;
        state.counters["control_us_per_frame"] = posted[2] ? us[2] / static_cast<double>(posted[2]) : 0;
        state.counters["ratio"] = lockUs > 0 ? fleetUs / lockUs : 0;
        state.counters["lockstep_p99_us"] = g_late[0].QuantileUs(0.99);
        state.counters["spread_p99_us"] = g_late[1].QuantileUs(0.99);
        state.counters["control_p99_us"] = g_late[2].QuantileUs(0.99);
        state.counters["lockstep_frames"] = static_cast<double>(posted[0]);
        state.counters["spread_frames"] = static_cast<double>(posted[1]);
    }
}
// Eight runs of ten windows: 80 pairs, so that the 95 % range of the median ratio is a few
// per cent wide, where nine runs of one window each left it tens of per cent wide. The 40 s
// recording: two runs of twenty windows.
BENCHMARK(BM_FleetCost)->Args({SHORT_SECONDS, 10})->Iterations(1)->Repetitions(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FleetCost)->Args({LONG_SECONDS, 20})->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond);

// The memory that 64 devices of one recording take with "spread" offsets, beside the
// same devices in lockstep: the difference is what the 63 cursors of their own hold.
// Resident memory rather than the heap's own counts, which miss the playback thread's
// arena; the fleet runs first, so that what it frees and the lockstep run reuses makes
// the figure larger, never smaller.
void BM_FleetMemory(benchmark::State& state)
{
    harness::CameraRates rates;
    rates.seconds = 12;
    rates.videoFps = 25;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        if (harness::WriteCameraRecording(dir.file("a.ps"), rates) != 0) {
            state.SkipWithError("cannot write the recording");
            return;
        }
        fixtures::WriteFileText(dir.file("lock.json"), R"({"recording": "a.ps", "faults": [], "loop": "seamless"})");
        fixtures::WriteFileText(dir.file("fleet.json"),
                                R"({"recording": "a.ps", "faults": [], "loop": "seamless", "offsets": "spread"})");
        double heap[2] = {0, 0};
        const char* files[2] = {"fleet.json", "lock.json"};
        for (int k = 0; k < 2; ++k) {
            ResetPace();
            const long before = harness::ResidentKiB();
            MiniHost host(&OnFleetFrame);
            if (const char* error = harness::StartPlaying(
                    host, {fixtures::DeviceConfig(1, std::string(files[k]) + "#" + std::to_string(DEVICES) + ".1.1")},
                    [] { return g_inputsSeen.load() >= static_cast<unsigned>(DEVICES); })) {
                state.SkipWithError(error);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            heap[k] = static_cast<double>(harness::ResidentKiB() - before) * 1024;
            host.Close();
        }
        state.counters["bytes_per_cursor"] = (heap[0] - heap[1]) / (DEVICES - 1);
        state.counters["fleet_kib"] = heap[0] / 1024;
    }
}
BENCHMARK(BM_FleetMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void SeamCounters(benchmark::State& state)
{
    state.counters["seam_p99_us"] = g_seam.QuantileUs(0.99);
    state.counters["seam_max_us"] = g_seam.MaxUs();
    state.counters["between_p99_us"] = g_between.QuantileUs(0.99);
    state.counters["seams"] = static_cast<double>(g_seams.load());
}

// One device, seamless passes of a 1 s recording (25 video frames), in order or with
// two frames swapped so that each pass plays from the frame map.
void BM_SeamLateness(benchmark::State& state)
{
    const bool outOfOrder = state.range(0) != 0;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        fixtures::RecordingBuilder b;
        b.Video(0, 352, 288, "Cam", 0).Audio(16, 8000, false, 640, "Mic", 0);
        for (unsigned t = 0; t < 1000; t += 20) {
            if (t % 40 == 0) {
                const unsigned slot = outOfOrder && t == 400 ? 440 : outOfOrder && t == 440 ? 400 : t;
                b.Packet(fixtures::VideoFrame(0, harness::RECORDING_START_MS + slot, t % 200 == 0 ? 1 : 2, 2048));
            }
            b.Packet(fixtures::AudioFrame(16, harness::RECORDING_START_MS + t, 320));
        }
        if (b.Write(dir.file("r.ps")) != 0) {
            state.SkipWithError("cannot write the recording");
            return;
        }
        fixtures::WriteFileText(dir.file("s.json"), R"({"recording": "r.ps", "faults": [], "loop": "seamless"})");
        ResetPace();
        g_perPass = 25;
        MiniHost host(&OnSeamFrame);
        if (const char* error = harness::StartPlaying(host, {fixtures::DeviceConfig(1, "s.json#4.1.1")},
                                                      [] { return g_seams.load() >= 4 * 8; })) {
            state.SkipWithError(error);
            return;
        }
        host.Close();
        SeamCounters(state);
    }
}
BENCHMARK(BM_SeamLateness)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seamless passes of the long recordings through the plug-in, their 16 cameras' frames
// 1 ms apart (16 000 frames a second). 100 k packets out of order: a pass lasts 6.25 s,
// played from the frame map, and each camera's first frame of a pass is a seam. 10 M
// packets in order: a pass lasts 625 s, too long for the bench, so the device starts 3 s
// before the end and each camera's first frame after the turn from the recording's end
// back to its start is measured: the reads of a seam at the start of the recording
// after a whole recording read. Each camera but the one of the key frame the device
// starts at begins one frame later, so the turn comes at its 2999th or 3000th frame:
// the later of those two steps counts. The rest of a seam's work, the check that the
// files did not change, is timed by BM_SeamWork.
void BM_SeamLong(benchmark::State& state)
{
    const bool outOfOrder = state.range(0) != 0;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        harness::LongRecordingShape shape;
        shape.packets = outOfOrder ? 100000 : 10000000;
        shape.disordered = outOfOrder;
        shape.frameMs = 1;
        if (!harness::WriteLongRecordingFiles(dir.file("long.ps"), shape)) {
            state.SkipWithError("cannot write the long recording");
            return;
        }
        const uint64_t perCamera = shape.packets / shape.cameras;
        const uint64_t beforeEnd = 3000;
        std::string scenario = R"({"recording": "long.ps", "faults": [], "loop": "seamless")";
        if (!outOfOrder)
            scenario += R"(, "offsets": {"1": )" + std::to_string((perCamera - beforeEnd) * shape.frameMs / 1000) + "}";
        fixtures::WriteFileText(dir.file("s.json"), scenario + "}");
        ResetPace();
        g_stepNs = static_cast<int64_t>(shape.frameMs) * 1000000;
        g_perPass = static_cast<unsigned>(perCamera);
        g_seamAt = outOfOrder ? 0 : beforeEnd;
        const unsigned wanted = outOfOrder ? 2 * shape.cameras : shape.cameras;
        MiniHost host(&OnSeamFrame);
        if (const char* error = harness::StartPlaying(host, {fixtures::DeviceConfig(1, "s.json#1.16.0")},
                                                      [] { return g_seams.load() > 0; })) {
            state.SkipWithError(error);
            return;
        }
        if (!harness::WaitUntil([&] { return g_seams.load() >= wanted; }, 30)) {
            state.SkipWithError("too few seams");
            return;
        }
        host.Close();
        SeamCounters(state);
        state.counters["packets"] = static_cast<double>(shape.packets);
    }
}
BENCHMARK(BM_SeamLong)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The work at a seam on a long recording, in this process: the check that the files
// did not change, and the description of the next pass's first packet.
void BM_SeamWork(benchmark::State& state)
{
    const bool outOfOrder = state.range(0) != 0;
    fixtures::TempDir dir;
    harness::LongRecordingShape shape;
    shape.packets = outOfOrder ? 100000 : 10000000;
    shape.disordered = outOfOrder;
    const std::string path = dir.file("long.ps");
    CPSFile ps;
    if (!harness::WriteLongRecordingFiles(path, shape) || ps.Open(path.c_str()) != 0) {
        state.SkipWithError("cannot write or open the long recording");
        return;
    }
    ox::CIndexOrder order;
    const std::atomic<bool> stop(false);
    if (order.Begin(ps, stop) != ox::FRAMEMAP_DONE || order.Streaming() == outOfOrder) {
        state.SkipWithError("the recording did not play as expected");
        return;
    }
    SPSFileStamp stamps[2];
    ps.Stamps(stamps[0], stamps[1]);
    harness::LatenessHistogram work;
    for (auto _ : state) {
        const int64_t t0 = harness::NowNs();
        SPSFileStamp now[2];
        const bool same = ps.Stamps(now[0], now[1]) && now[0] == stamps[0] && now[1] == stamps[1];
        // A seam comes after the last place; the first is read again.
        PSFILE_PACKET last = {}, first = {};
        last.channel = first.channel = PSFILE_ALL_CHANNELS;
        last.num = static_cast<uint32_t>(order.NumAt(order.Size() - 1));
        first.num = static_cast<uint32_t>(order.NumAt(0));
        const bool read = ps.ReadNumbered(last) == 0 && ps.ReadNumbered(first) == 0;
        work.Add(harness::NowNs() - t0);
        benchmark::DoNotOptimize(same && read);
    }
    state.counters["p99_us"] = work.QuantileUs(0.99);
    state.counters["packets"] = static_cast<double>(order.Size());
    order.Release();
}
BENCHMARK(BM_SeamWork)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The control's figures: two lockstep groups of the same shape, whose ratios show the bench's
// own noise; no target.
const char* const CONTROL_PEER = "the first lockstep group, same windows";

void PrintFigures(const bench::KeepingReporter& rep)
{
    const char* recordings[2] = {"", ", 40 s recording"};
    for (size_t k = 0; k < 2; ++k) {
        if (g_cost[k].ours.empty())
            continue;
        const std::string of = recordings[k];
        bench::FigurePairedDecided("fleet: CPU per posted frame, 64 devices with \"spread\" offsets" + of + ", by window",
                                   g_cost[k], 1, "us", "64 lockstep devices, same window", "<= 1.3", 1.3);
        bench::FigurePairedDecided("fleet: control, CPU per posted frame, 64 lockstep devices of a copy" + of +
                                       ", by window",
                                   g_costControl[k], 1, "us", CONTROL_PEER, "", 0);
    }
    if (!g_pacing.ours.empty()) {
        // Decided by the windows' own p99s: the median of their ratios, spread and control
        // alike, and the range the median lies in. A window's p99 rests on its few worst
        // wake-ups, and a run disturbed from outside (another core's work, the shared caches)
        // raises some windows' tails, one group's more than the other's; the median of the
        // paired windows stands still where the pooled p99 follows whichever group such a
        // window hit, so the pooled figures are shown beside it, without a verdict.
        const bench::SPaired byWindow = g_pacing.ByPair();
        bench::FigurePairedDecided("fleet: pacing p99 of video frames, 64 spread devices, median of the windows' ratios",
                                   byWindow, 1e-3, "ms", "64 lockstep devices, same windows", "<= 1.1", 1.1);
        bench::FigurePairedDecided("fleet: control, pacing p99 of video frames, 64 lockstep devices of a copy, median "
                                   "of the windows' ratios",
                                   g_pacingControl.ByPair(), 1e-3, "ms", CONTROL_PEER, "", 0);
        bench::FigurePooledDecided("fleet: pacing p99 of video frames, 64 spread devices, windows pooled", g_pacing,
                                   1e-3, "ms", CONTROL_PEER, "", 0);
        bench::FigurePooledDecided(
            "fleet: control, pacing p99 of video frames, 64 lockstep devices of a copy, windows pooled",
            g_pacingControl, 1e-3, "ms", CONTROL_PEER, "", 0);
    }
    if (rep.Find("BM_FleetMemory")) {
        const double perCursor = rep.Counter("BM_FleetMemory", "bytes_per_cursor") / 1024;
        bench::Figure("fleet: resident memory per cursor of its own (64 spread devices less 64 lockstep)",
                      bench::Num(perCursor), "KiB");
        // A cursor's own window and its share of the blocks its playback thread shares, sized
        // as the playback thread sizes them for its cursors (the spread ones and the common
        // one): for this bench's 40 s recording and for one of 1 GB, beyond their budget.
        const size_t readers = DEVICES + 1;
        const uint64_t budget = readers * (CPSBlockCache::READER_BYTES - CPSWindow::OWN_BYTES);
        const uint64_t longBytes = 6400000, longPackets = 40 * 75;
        const uint64_t hugeBytes = 1ull << 30, hugePackets = 500000;
        const uint64_t sizes[2][2] = {{longBytes, longPackets}, {hugeBytes, hugePackets}};
        const char* what[2] = {"a 40 s recording (6.4 MB)", "a 1 GB recording"};
        for (int k = 0; k < 2; ++k) {
            CPSBlockCache shared(CPSBlockCache::MediaSlotsFor(readers, budget, sizes[k][0], sizes[k][1]),
                                 CPSBlockCache::EntrySlotsFor(readers, budget, sizes[k][0], sizes[k][1]));
            const double held = (static_cast<double>(CPSWindow(&shared).Bytes()) +
                                 static_cast<double>(shared.Bytes()) / readers) / 1024;
            bench::Figure(std::string("fleet: read window each cursor holds, with its share of the shared blocks, ") +
                              what[k], bench::Num(held), "KiB", "<= 1024", bench::Verdict(held <= 1024));
        }
    }
    const char* names[] = {"in order", "out of order"};
    for (int k = 0; k < 2; ++k) {
        const std::string seam = "BM_SeamLateness/" + std::to_string(k);
        if (rep.Find(seam)) {
            const double p99 = rep.Counter(seam, "seam_p99_us") / 1000;
            bench::FigureBeside(std::string("fleet: seamless seam lateness p99, 1 s recording ") + names[k], p99, "ms",
                                "the other frames' steps, same run", rep.Counter(seam, "between_p99_us") / 1000);
            bench::Figure(std::string("fleet: seamless seam lateness p99 within 1 ms, ") + names[k], bench::Num(p99),
                          "ms", "<= 1", bench::Verdict(p99 <= 1));
        }
        const std::string longSeam = "BM_SeamLong/" + std::to_string(k);
        if (rep.Find(longSeam)) {
            const double p99 = rep.Counter(longSeam, "seam_p99_us") / 1000;
            const std::string what = k == 0 ? "10 M packets in order, the turn from its end to its start"
                                            : "100 k packets out of order";
            bench::FigureBeside("fleet: seamless seam lateness p99, " + what, p99, "ms",
                                "the other frames' steps, same run", rep.Counter(longSeam, "between_p99_us") / 1000);
            bench::Figure("fleet: seamless seam lateness p99 within 1 ms, " + what, bench::Num(p99), "ms", "<= 1",
                          bench::Verdict(p99 <= 1));
        }
        const std::string work = "BM_SeamWork/" + std::to_string(k);
        if (rep.Find(work)) {
            const double p99 = rep.Counter(work, "p99_us") / 1000;
            bench::Figure(std::string("fleet: work at a seam p99, ") +
                              (k == 0 ? "10 M packets in order" : "100 k packets out of order"),
                          bench::Num(p99), "ms", "<= 1", bench::Verdict(p99 <= 1));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::RunAndPrintFigures(argc, argv, PrintFigures);
}
