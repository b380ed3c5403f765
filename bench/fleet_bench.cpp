// Fleets beside lockstep clones. Through the real plug-in, in one process at the same
// time: 64 devices of one recording in lockstep and 64 devices of a copy of it with
// "spread" offsets, each group on its own playback thread: CPU per posted frame and
// pacing. Then the seams of "seamless" passes through the plug-in: of a 1 s recording
// in order and out of order, of a 100 k-packet recording out of order, and the turn
// from the end of a 10 M-packet recording in order back to its start; and the work a
// seam does on those long recordings, timed in this process.
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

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

const int DEVICES = 64;        // per group; the fleet's devices are 65 .. 128
const int64_t VIDEO_STEP_NS = 40000000;

// Per provider (device << 8 | input): the first video arrival and frames since; each
// input is posted by one playback thread only.
struct SInputPace {
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    uint64_t frames = 0;
    // While measuring: each frame's arrival less its place in the input's 40 ms steps
    // from the first arrival; the least of them is the frame that came with the least delay.
    std::vector<int64_t> offsetsNs;
    int64_t seamLateNs = 0;    // at the first of the two frames where a seam may fall
};
SInputPace g_pace[65536];
std::atomic<uint64_t> g_frames[2];
std::atomic<unsigned> g_inputsSeen{0};
std::atomic<bool> g_measure{false};
harness::LatenessHistogram g_late[2];
std::mutex g_tidMutex;
std::set<long> g_tids[2];
// CPU per posted frame and pacing p99 of each run: the fleet's and the lockstep devices',
// side by side.
bench::SPaired g_cost;
bench::SPaired g_pacing;
// Seams: frames per pass, the frames' step, and the lateness of each pass's first frame
// after the one before. g_seamAt, when not 0, names the one frame of each input (by its
// count from the first) where the seam falls, or the two between which it falls.
unsigned g_perPass = 25;
int64_t g_stepNs = VIDEO_STEP_NS;
uint64_t g_seamAt = 0;
harness::LatenessHistogram g_seam;
harness::LatenessHistogram g_between;   // the other frames' steps, the seams' peer
std::atomic<uint64_t> g_seams{0};

int KindOf(unsigned long provider) { return ProviderDevice(provider) > DEVICES ? 1 : 0; }
bool IsVideo(unsigned long provider) { return !SplitProviderId(provider).IsAudio(); }

void OnFleetFrame(unsigned long provider)
{
    const int64_t now = harness::NowNs();
    const int kind = KindOf(provider);
    g_frames[kind].fetch_add(1, std::memory_order_relaxed);
    thread_local bool known = false;
    if (!known) {
        known = true;
        std::lock_guard<std::mutex> lock(g_tidMutex);
        g_tids[kind].insert(static_cast<long>(syscall(SYS_gettid)));
    }
    if (!IsVideo(provider))
        return;
    SInputPace& p = g_pace[provider & 0xFFFF];
    if (p.frames++ == 0) {
        p.firstNs = now;
        // Before measuring, so that nothing is allocated while it lasts: a 6 s window holds 150.
        p.offsetsNs.reserve(1024);
        g_inputsSeen.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (g_measure.load(std::memory_order_relaxed) && p.offsetsNs.size() < p.offsetsNs.capacity())
        p.offsetsNs.push_back(now - p.firstNs - static_cast<int64_t>(p.frames - 1) * VIDEO_STEP_NS);
}

// Each video frame's lateness while measuring, against the frame of its input that came with
// the least delay (as the host's own lateness statistic takes it), so that a late frame taken
// for the reference makes no later one look early; once the playback threads are joined.
void CollectLateness()
{
    for (unsigned long provider = 0; provider < 65536; ++provider) {
        const std::vector<int64_t>& offsets = g_pace[provider].offsetsNs;
        if (offsets.empty())
            continue;
        const int64_t least = *std::min_element(offsets.begin(), offsets.end());
        for (int64_t o : offsets)
            g_late[KindOf(provider)].Add(o - least);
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
    g_frames[0] = g_frames[1] = 0;
    g_inputsSeen = 0;
    g_measure = false;
    g_late[0].Reset();
    g_late[1].Reset();
    g_seam.Reset();
    g_between.Reset();
    g_seams = 0;
    g_perPass = 25;
    g_stepNs = VIDEO_STEP_NS;
    g_seamAt = 0;
    g_tids[0].clear();
    g_tids[1].clear();
}

void BM_FleetCost(benchmark::State& state)
{
    harness::CameraRates rates;
    rates.seconds = 12;
    rates.videoFps = 25;
    rates.audioPps = 50;
    rates.payloadBytes = 2048;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        if (harness::WriteCameraRecording(dir.file("a.ps"), rates) != 0 ||
            harness::WriteCameraRecording(dir.file("b.ps"), rates) != 0) {
            state.SkipWithError("cannot write the recordings");
            return;
        }
        fixtures::WriteFileText(dir.file("fleet.json"),
                                R"({"recording": "b.ps", "faults": [], "offsets": "spread"})");
        ResetPace();
        MiniHost host(&OnFleetFrame);
        const std::vector<fixtures::DeviceConfig> devices = {
            fixtures::DeviceConfig(1, "a.ps#" + std::to_string(DEVICES) + ".1.1"),
            fixtures::DeviceConfig(DEVICES + 1, "fleet.json#" + std::to_string(DEVICES) + ".1.1")};
        if (const char* error =
                harness::StartPlaying(host, devices, [] { return g_inputsSeen.load() >= 2u * DEVICES; })) {
            state.SkipWithError(error);
            return;
        }
        g_measure = true;
        const std::map<long, uint64_t> before = harness::ThreadRuntimesNs();
        const uint64_t f0 = g_frames[0].load(), f1 = g_frames[1].load();
        // Less than one pass, so that no pass pause falls in the window.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        const std::map<long, uint64_t> after = harness::ThreadRuntimesNs();
        g_measure = false;
        const uint64_t n0 = g_frames[0].load() - f0, n1 = g_frames[1].load() - f1;
        std::set<long> tids[2];
        {
            std::lock_guard<std::mutex> lock(g_tidMutex);
            tids[0] = g_tids[0];
            tids[1] = g_tids[1];
        }
        host.Close();
        CollectLateness();
        const double lockUs = n0 ? harness::CpuOfThreads(tids[0], before, after) / 1e3 / static_cast<double>(n0) : 0;
        const double fleetUs = n1 ? harness::CpuOfThreads(tids[1], before, after) / 1e3 / static_cast<double>(n1) : 0;
        state.counters["lockstep_us_per_frame"] = lockUs;
        state.counters["spread_us_per_frame"] = fleetUs;
        state.counters["ratio"] = lockUs > 0 ? fleetUs / lockUs : 0;
        g_cost.ours.push_back(fleetUs);
        g_cost.peer.push_back(lockUs);
        state.counters["lockstep_p99_us"] = g_late[0].QuantileUs(0.99);
        state.counters["spread_p99_us"] = g_late[1].QuantileUs(0.99);
        g_pacing.ours.push_back(g_late[1].QuantileUs(0.99));
        g_pacing.peer.push_back(g_late[0].QuantileUs(0.99));
        state.counters["lockstep_frames"] = static_cast<double>(n0);
        state.counters["spread_frames"] = static_cast<double>(n1);
    }
}
// Nine runs: with five, a verdict that needs the median's whole range within the target is
// decided by the single worst run.
BENCHMARK(BM_FleetCost)->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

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

void PrintFigures(const bench::KeepingReporter& rep)
{
    if (rep.Find("BM_FleetCost")) {
        const double lock = rep.Counter("BM_FleetCost", "lockstep_us_per_frame");
        const double fleet = rep.Counter("BM_FleetCost", "spread_us_per_frame");
        bench::Figure("fleet: CPU per posted frame, 64 devices with \"spread\" offsets (medians)", fleet, "us",
                      "64 lockstep devices, same run", lock);
        bench::FigurePairedDecided("fleet: CPU per posted frame, spread / lockstep within each run", g_cost, 1, "us",
                                   "64 lockstep devices, same run", "<= 1.3", 1.3);
        const double p99Lock = rep.Counter("BM_FleetCost", "lockstep_p99_us");
        const double p99Fleet = rep.Counter("BM_FleetCost", "spread_p99_us");
        bench::Figure("fleet: pacing p99 of video frames, 64 spread devices (medians)", p99Fleet / 1000, "ms",
                      "64 lockstep devices, same run", p99Lock / 1000);
        bench::FigurePairedDecided("fleet: pacing p99 of video frames, spread / lockstep within each run", g_pacing,
                                   1e-3, "ms", "64 lockstep devices, same run", "<= 1.1", 1.1);
    }
    if (rep.Find("BM_FleetMemory")) {
        const double perCursor = rep.Counter("BM_FleetMemory", "bytes_per_cursor") / 1024;
        bench::Figure("fleet: resident memory per cursor of its own (64 spread devices less 64 lockstep)",
                      bench::Num(perCursor), "KiB");
        // A cursor's own window and its share of the blocks its playback thread shares.
        CPSBlockCache shared(CPSBlockCache::SlotsFor(DEVICES));
        const double held = (static_cast<double>(CPSWindow(&shared).Bytes()) +
                             static_cast<double>(shared.Bytes()) / DEVICES) / 1024;
        bench::Figure("fleet: read window each cursor holds, with its share of the shared blocks", bench::Num(held),
                      "KiB", "<= 1024", bench::Verdict(held <= 1024));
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
