// Playback through the real plug-in: how punctually frames reach the host, what
// one replayed packet costs, that 255 devices get every frame, how fast Close
// winds many recordings down, and the index pass of a long recording. Each
// figure is printed beside its floor measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <dlfcn.h>
#include <malloc.h>
#include <functional>
#include <mutex>
#include <thread>

#include "figure.h"
#include "framemap.h"
#include "hoststandin.h"
#include "playback_harness.h"
#include "tempdir.h"

namespace {

using harness::CameraRates;
using harness::NowNs;
using harness::StandInRun;
using harness::WaitUntil;
using harness::WriteRecordings;

using harness::MiniHost;

// Frames counted per input and in all, for the counting host.
std::atomic<uint64_t> g_frames{0};
std::unique_ptr<std::atomic<bool>[]> g_seen(new std::atomic<bool>[65536]);
std::atomic<unsigned> g_inputsSeen{0};
// When set, each device's frames mark the passes of its recording (device k + 1 plays recording k).
std::atomic<harness::PassStarts*> g_passes{nullptr};
void CountFrame(unsigned long provider)
{
    if (harness::PassStarts* passes = g_passes.load(std::memory_order_acquire))
        passes->OnFrame(static_cast<unsigned>((provider >> 8 & 0xFF) - 1), NowNs());
    g_frames.fetch_add(1, std::memory_order_relaxed);
    if (!g_seen[provider & 0xFFFF].exchange(true, std::memory_order_relaxed))
        g_inputsSeen.fetch_add(1, std::memory_order_relaxed);
}
void ResetCounts()
{
    g_frames = 0;
    g_inputsSeen = 0;
    for (int i = 0; i < 65536; ++i)
        g_seen[i] = false;
}

// 64 devices on 16 recordings, 30 fps video and 50 audio packets a second each.
void BM_Pacing(benchmark::State& state)
{
    CameraRates rates;
    rates.seconds = 6;
    for (auto _ : state) {
        const harness::SleepFloor floor = harness::MeasureSleepFloor(16, rates, 8.0);
        StandInRun run(16, 64, rates);
        if (!run.ok) {
            state.SkipWithError("the devices did not start playing");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(8));
        run.host.Close();
        harness::LatenessHistogram& late = run.tracker.Lateness();
        state.counters["frames"] = static_cast<double>(late.Count());
        state.counters["p99_us"] = late.QuantileUs(0.99);
        state.counters["max_us"] = late.MaxUs();
        state.counters["earliest_us"] = late.MinUs();
        state.counters["floor_p99_us"] = floor.p99Us;
        state.counters["floor_max_us"] = floor.maxUs;
        state.counters["p99_vs_floor"] = floor.p99Us > 0 ? late.QuantileUs(0.99) / floor.p99Us : 0;
    }
}
BENCHMARK(BM_Pacing)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each run of BM_CostPerPacket: CPU per replayed packet (ours) and per wake-up of the floor;
// where it goes: the playback threads' CPU per time they were put on a CPU against the
// floor's per sleep, their runs per packet against the floor's sleeps per due time, and
// the CPU per packet of the process's other threads.
bench::SPaired g_cost, g_costPerRun, g_runsPerPacket;
// The same in a second window, against sleepers that also read each packet's bytes.
bench::SPaired g_costReading;
std::vector<double> g_otherThreadsUs;

// CPU of one replayed packet (4 KiB payloads, a callback that only counts)
// against one paced wake-up of a plain sleeping loop that runs beside it, on
// the same schedule, in the same window: both see the same machine.
void BM_CostPerPacket(benchmark::State& state)
{
    CameraRates rates;
    rates.seconds = 6;
    rates.payloadBytes = 4096;
    const int recordings = 16;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        std::vector<std::string> names = WriteRecordings(dir, recordings, rates);
        std::vector<fixtures::DeviceConfig> devices;
        for (int k = 0; k < recordings; ++k)
            devices.push_back(fixtures::DeviceConfig(k + 1, names[k]));
        ResetCounts();
        MiniHost host(&CountFrame);
        if (const char* error = harness::StartPlaying(host, devices,
                                                      [&] { return g_inputsSeen.load() >= 2u * recordings; })) {
            state.SkipWithError(error);
            return;
        }
        // The floor's threads come and go inside the window, so only the
        // plug-in's threads (and this one, asleep) are in both snapshots.
        const std::map<long, harness::ThreadSample> samples0 = harness::ThreadSamples();
        const uint64_t frames0 = g_frames.load();
        // The floor's sleepers are due when the recordings' packets are: sleeper k
        // follows the passes of recording k, as the frames show them.
        harness::PassStarts passes(recordings);
        g_passes.store(&passes, std::memory_order_release);
        harness::WaitUntil([&] {
            for (int k = 0; k < recordings; ++k)
                if (passes.Of(k) == 0)
                    return false;
            return true;
        }, 20);
        const harness::SleepFloor floor = harness::MeasureSleepFloor(recordings, rates, 5.0, &passes);
        const uint64_t frames = g_frames.load() - frames0;
        const std::map<long, harness::ThreadSample> samples1 = harness::ThreadSamples();
        const uint64_t cpuNs = harness::CpuBetween(samples0, samples1);
        harness::ThreadGroup playing, others;
        for (const auto& g : harness::GroupByName(samples0, samples1)) {
            harness::ThreadGroup& into = g.first == "camrp-play" ? playing : others;
            into.threads += g.second.threads;
            into.cpuNs += g.second.cpuNs;
            into.runs += g.second.runs;
        }
        if (frames && playing.runs && floor.wakes && floor.cpuUsPerSleep > 0) {
            g_costPerRun.ours.push_back(static_cast<double>(playing.cpuNs) / 1e3 / static_cast<double>(playing.runs));
            g_costPerRun.peer.push_back(floor.cpuUsPerSleep);
            g_runsPerPacket.ours.push_back(static_cast<double>(playing.runs) / static_cast<double>(frames));
            g_runsPerPacket.peer.push_back(static_cast<double>(floor.sleeps) / static_cast<double>(floor.wakes));
            g_otherThreadsUs.push_back(static_cast<double>(others.cpuNs) / 1e3 / static_cast<double>(frames));
        }
        const uint64_t frames1 = g_frames.load();
        const harness::SleepFloor reading = harness::MeasureSleepFloor(recordings, rates, 5.0, &passes, &names);
        const uint64_t framesReading = g_frames.load() - frames1;
        const uint64_t cpuReadingNs = harness::CpuBetween(samples1, harness::ThreadSamples());
        if (framesReading && reading.cpuUsPerWake > 0) {
            g_costReading.ours.push_back(static_cast<double>(cpuReadingNs) / 1e3 / static_cast<double>(framesReading));
            g_costReading.peer.push_back(reading.cpuUsPerWake);
        }
        host.Close();
        g_passes.store(nullptr, std::memory_order_release);
        const double perPacket = frames ? static_cast<double>(cpuNs) / 1e3 / static_cast<double>(frames) : 0;
        if (perPacket > 0 && floor.cpuUsPerWake > 0) {
            g_cost.ours.push_back(perPacket);
            g_cost.peer.push_back(floor.cpuUsPerWake);
        }
        state.counters["packets"] = static_cast<double>(frames);
        state.counters["cpu_us_per_packet"] = perPacket;
        state.counters["floor_cpu_us_per_wake"] = floor.cpuUsPerWake;
        state.counters["vs_floor"] = floor.cpuUsPerWake > 0 ? perPacket / floor.cpuUsPerWake : 0;
    }
}
BENCHMARK(BM_CostPerPacket)->Iterations(1)->Unit(benchmark::kMillisecond);

// 255 devices (every number) on 32 recordings, one video and one audio input each.
void BM_Scale255(benchmark::State& state)
{
    CameraRates rates;
    rates.seconds = 8;
    rates.payloadBytes = 512;
    for (auto _ : state) {
        const int fds0 = harness::OpenDescriptors();
        long rss1 = 0, rss2 = 0;
        uint64_t missing = 0, passes = 0, frames = 0;
        unsigned inputs = 0;
        double p99 = 0;
        {
            StandInRun run(32, 255, rates);
            if (!run.ok) {
                state.SkipWithError("the devices did not start playing");
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(12));
            rss1 = harness::ResidentKiB();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            rss2 = harness::ResidentKiB();
            run.host.Close();
            missing = run.tracker.Missing();
            passes = run.tracker.CompletePasses();
            frames = run.tracker.Frames();
            inputs = run.tracker.InputsSeen();
            p99 = run.tracker.Lateness().QuantileUs(0.99);
        }
        state.counters["inputs"] = inputs;
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["passes_done"] = static_cast<double>(passes);
        state.counters["missing"] = static_cast<double>(missing);
        state.counters["rss_growth_kib"] = static_cast<double>(rss2 - rss1);
        state.counters["fds_leaked"] = harness::OpenDescriptors() - fds0;
        state.counters["p99_us"] = p99;
    }
}
BENCHMARK(BM_Scale255)->Iterations(1)->Unit(benchmark::kMillisecond);

// Close with n playing recordings, from the worker loop's acknowledgement.
void BM_Shutdown(benchmark::State& state)
{
    const int recordings = static_cast<int>(state.range(0));
    CameraRates rates;
    rates.seconds = 30;
    rates.payloadBytes = 256;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        std::vector<std::string> names = WriteRecordings(dir, recordings, rates);
        std::vector<fixtures::DeviceConfig> devices;
        for (int k = 0; k < recordings; ++k)
            devices.push_back(fixtures::DeviceConfig(k + 1, names[k]));
        ResetCounts();
        MiniHost host(&CountFrame);
        if (const char* error = harness::StartPlaying(host, devices,
                                                      [&] { return g_inputsSeen.load() >= 2u * recordings; })) {
            state.SkipWithError(error);
            return;
        }
        const int64_t start = NowNs();
        const int64_t afterAck = host.Close();
        state.counters["close_after_ack_ms"] = afterAck / 1e6;
        state.counters["close_total_ms"] = (NowNs() - start) / 1e6;
    }
}
BENCHMARK(BM_Shutdown)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// The index pass of a recording of a million packets, against reading the
// same descriptions alone.
const unsigned long LONG_PACKETS = 1000000;
struct LongRecording {
    LongRecording() : path(dir.file("long.ps")) { ok = harness::WriteLongRecording(path, LONG_PACKETS) == 0; }
    fixtures::TempDir dir;
    std::string path;
    bool ok;
};
LongRecording& Long()
{
    static LongRecording r;
    return r;
}

void BM_IndexPass(benchmark::State& state)
{
    CPSFile ps;
    if (!Long().ok || ps.Open(Long().path.c_str()) != 0) {
        state.SkipWithError("cannot write or open the long recording");
        return;
    }
    std::atomic<bool> stop(false);
    ox::FRAMEMAP frames;
    size_t heap = 0;
    for (auto _ : state) {
        ox::FRAMEMAP fresh;
        const size_t before = mallinfo2().uordblks;
        if (ox::BuildFrameMap(ps, stop, fresh) != ox::FRAMEMAP_DONE) {
            state.SkipWithError("index pass failed");
            return;
        }
        heap = mallinfo2().uordblks - before;
        frames.swap(fresh);
    }
    state.counters["packets"] = static_cast<double>(frames.size());
    state.counters["heap_bytes_per_packet"] = static_cast<double>(heap) / static_cast<double>(LONG_PACKETS);
}
BENCHMARK(BM_IndexPass)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor: every packet's description read, nothing kept.
void BM_IndexPassFloor(benchmark::State& state)
{
    CPSFile ps;
    if (!Long().ok || ps.Open(Long().path.c_str()) != 0) {
        state.SkipWithError("cannot write or open the long recording");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(harness::ReadEveryDescription(ps));
}
BENCHMARK(BM_IndexPassFloor)->Unit(benchmark::kMillisecond)->MinTime(2);

void PrintFigures(const bench::KeepingReporter& rep)
{
    using bench::Figure;
    using bench::Num;
    using bench::Verdict;
    if (rep.Find("BM_Pacing")) {
        const auto c = [&](const char* k) { return rep.Counter("BM_Pacing", k); };
        const std::string what = "playback: 64 devices on 16 recordings, 30 + 50 packets/s each, " +
                                 Num(c("frames")) + " frames: lateness ";
        Figure(what + "p99", c("p99_us"), "us", "usleep floor", c("floor_p99_us"), "<= 1 ms",
               Verdict(c("p99_us") <= 1000));
        Figure(what + "max", c("max_us"), "us", "usleep floor", c("floor_max_us"), "<= 5 ms",
               Verdict(c("max_us") <= 5000));
        Figure(what + "earliest", Num(c("earliest_us")), "us");
    }
    if (rep.Find("BM_CostPerPacket") && !g_cost.ours.empty())
    {
        bench::FigurePaired("playback: CPU per replayed packet, 16 recordings, 4 KiB payloads", g_cost, 1, "us",
                            "usleep wake-up, same run", "<= 1.3 x floor", 1.3);
        bench::FigurePaired("playback: CPU per replayed packet: the playback threads' CPU each time they run", g_costPerRun,
                            1, "us", "usleep floor per sleep");
        bench::FigurePaired("playback: CPU per replayed packet: the playback threads' runs per packet", g_runsPerPacket, 1,
                            "", "floor's sleeps per due time");
        bench::FigurePaired("playback: CPU per replayed packet, against sleepers that also pread each packet's 4 KiB",
                            g_costReading, 1, "us", "usleep + pread, same run");
        bench::Figure("playback: CPU per replayed packet: the process's other threads (worker loop, main)",
                      bench::Num(bench::SPaired::Median(g_otherThreadsUs)), "us per packet");
    }
    if (rep.Find("BM_Scale255")) {
        const auto c = [&](const char* k) { return rep.Counter("BM_Scale255", k); };
        const std::string what = "playback: 255 devices on 32 recordings, 22 s: ";
        Figure(what + "frames missing", Num(c("missing")) + " of " + Num(c("frames")), "frames", "0",
               Verdict(c("missing") == 0));
        Figure(what + "inputs playing", Num(c("inputs")) + " of 510", "inputs", "all", Verdict(c("inputs") == 510));
        // The soak's rule: allocator arenas settle within a few MiB.
        Figure(what + "resident memory growth over the last 10 s", Num(c("rss_growth_kib")), "KiB", "<= 8 MiB",
               Verdict(c("rss_growth_kib") <= 8192));
        Figure(what + "descriptors left after Close", Num(c("fds_leaked")), "", "0", Verdict(c("fds_leaked") == 0));
        Figure(what + "lateness p99", Num(c("p99_us")), "us");
    }
    if (rep.Find("BM_Shutdown/64") && rep.Find("BM_Shutdown/1")) {
        const double ours = rep.Counter("BM_Shutdown/64", "close_after_ack_ms");
        Figure("playback: Close after the worker loop's acknowledgement, 64 playing recordings", ours, "ms",
               "1 recording", rep.Counter("BM_Shutdown/1", "close_after_ack_ms"), "<= 300 ms", Verdict(ours <= 300));
    }
    if (rep.Find("BM_IndexPass") && rep.Find("BM_IndexPassFloor")) {
        const double ours = rep.Find("BM_IndexPass")->ms;
        Figure("playback: index pass of 1 000 000 packets", ours, "ms", "descriptions read",
               rep.Find("BM_IndexPassFloor")->ms, "<= 150 ms", Verdict(ours <= 150));
        const double heap = rep.Counter("BM_IndexPass", "heap_bytes_per_packet");
        Figure("playback: index pass, heap per packet", Num(heap), "bytes", "<= 48", Verdict(heap <= 48));
    }
}

}  // namespace

int main(int argc, char** argv) { return bench::RunAndPrintFigures(argc, argv, PrintFigures); }
