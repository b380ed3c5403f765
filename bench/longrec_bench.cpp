// Long recordings: a synthesised 10 M-packet recording (16 cameras at 25 fps,
// almost seven hours) played straight from its index, beside today's frame map
// on the same packets with two of them swapped (so that the recording is out of
// order and the playback falls back to the frame map), in the same run.
//
// Component figures time the pass starts in this process; the plug-in figures
// play both recordings through the real libcamreplayer.so and measure the heap
// that a playing recording takes and the time from its open to its first frame.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "figure.h"
#include "index_order.h"
#include "long_recording.h"
#include "playback_harness.h"
#include "psthread.h"

namespace {

const uint64_t PACKETS = 10000000;

struct LongFiles {
    LongFiles()
    {
        harness::LongRecordingShape shape;
        shape.packets = PACKETS;
        const int64_t t0 = harness::NowNs();
        ok = harness::WriteLongRecordingFiles(dir.file("day.ps"), shape);
        shape.disordered = true;
        ok = ok && harness::WriteLongRecordingFiles(dir.file("shuffled.ps"), shape);
        printf("synthesised two recordings of %llu packets in %.1f s\n", static_cast<unsigned long long>(PACKETS),
               (harness::NowNs() - t0) / 1e9);
    }
    fixtures::TempDir dir;
    bool ok;
};

LongFiles& Files()
{
    static LongFiles files;
    return files;
}

size_t HeapBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

bool OpenDay(CPSFile& ps, benchmark::State& state, const char* name = "day.ps")
{
    if (!Files().ok || ps.Open(Files().dir.file(name).c_str()) != 0) {
        state.SkipWithError("cannot write or open the long recording");
        return false;
    }
    return true;
}

double MsSince(int64_t t0) { return (harness::NowNs() - t0) / 1e6; }

// The pass starts beside their floor, five rounds alternating, the best of each counting:
// the floor (every description read, nothing kept), the order check (a first pass's
// start) and the frame map (every pass's start today).
void BM_LongPassStarts(benchmark::State& state)
{
    CPSFile ps;
    if (!OpenDay(ps, state))
        return;
    std::atomic<bool> stop(false);
    double floorMs = 1e18, checkMs = 1e18, mapMs = 1e18;
    long long checkHeap = 0, mapHeap = 0;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            int64_t t0 = harness::NowNs();
            benchmark::DoNotOptimize(harness::ReadEveryDescription(ps));
            floorMs = std::min(floorMs, MsSince(t0));

            size_t before = HeapBytes();
            t0 = harness::NowNs();
            if (ox::CheckIndexOrder(ps, stop) != ox::INDEX_IN_ORDER) {
                state.SkipWithError("the recording is not in order");
                return;
            }
            checkMs = std::min(checkMs, MsSince(t0));
            checkHeap = std::max(checkHeap, static_cast<long long>(HeapBytes()) - static_cast<long long>(before));

            ox::FRAMEMAP frames;
            before = HeapBytes();
            t0 = harness::NowNs();
            if (ox::BuildFrameMap(ps, stop, frames) != ox::FRAMEMAP_DONE) {
                state.SkipWithError("frame map failed");
                return;
            }
            mapMs = std::min(mapMs, MsSince(t0));
            mapHeap = static_cast<long long>(HeapBytes()) - static_cast<long long>(before);
        }
    }
    state.counters["floor_ms"] = floorMs;
    state.counters["check_ms"] = checkMs;
    state.counters["check_heap_bytes"] = static_cast<double>(checkHeap);
    state.counters["framemap_ms"] = mapMs;
    state.counters["framemap_heap_bytes_per_packet"] = static_cast<double>(mapHeap) / PACKETS;
}
BENCHMARK(BM_LongPassStarts)->Unit(benchmark::kMillisecond)->Iterations(1);

// A later pass's start: the verdict is known, the first packet is read with its bytes.
void BM_LongLaterPass(benchmark::State& state)
{
    CPSFile ps;
    if (!OpenDay(ps, state))
        return;
    std::atomic<bool> stop(false);
    ox::CIndexOrder order;
    std::unique_ptr<char[]> buffer(new char[ox::CPSThread::FRAME_BUFFER_SIZE]);
    if (order.Begin(ps, stop) != ox::FRAMEMAP_DONE || !order.Streaming()) {
        state.SkipWithError("the first pass did not stream");
        return;
    }
    order.End();
    for (auto _ : state) {
        order.Begin(ps, stop);
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.length = ox::CPSThread::FRAME_BUFFER_SIZE;
        p.buffer = buffer.get();
        if (order.Next(ps, p) != ox::NEXT_PACKET || !order.Streaming()) {
            state.SkipWithError("a later pass did not stream");
            return;
        }
        order.End();
    }
}
BENCHMARK(BM_LongLaterPass)->Unit(benchmark::kMicrosecond);

struct SPluginRun {
    double heapKiB = 0;        // beyond the frame buffer
    double openToFirstMs = 0;
    bool ok = false;
};

// One device with 16 video inputs on the recording, through the plug-in: the heap it
// takes (from before the configuration to a second into its first pass) and the time
// from the recording's open to its first frame.
SPluginRun PlayThroughPlugin(const std::string& name)
{
    SPluginRun run;
    fixtures::ScopedCwd cwd(Files().dir.path());
    std::atomic<int64_t> opened(0), first(0);
    camhost::Host host;
    host.SetRecordEvents(false);
    host.SetListener([&](const camhost::Event& e) {
        if (e.eventType == EVENT_LOG && opened == 0 && e.Text() == "Opened " + name + ".")
            opened = e.arrivalNs;
        if (e.IsFrame() && first == 0)
            first = e.arrivalNs;
    });
    if (!host.Load() || !host.StartWorker())
        return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t heapBefore = HeapBytes();
    host.SendConfig(fixtures::ConfigText({fixtures::DeviceConfig(1, name + "#1.16.0")}));
    if (harness::WaitUntil([&] { return first.load() != 0; }, 60)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long growth = static_cast<long long>(HeapBytes()) - static_cast<long long>(heapBefore);
        run.heapKiB = static_cast<double>(growth - static_cast<long long>(ox::CPSThread::FRAME_BUFFER_SIZE)) / 1024;
        run.openToFirstMs = (first.load() - opened.load()) / 1e6;
        run.ok = opened.load() != 0;
    }
    host.Close();
    return run;
}

// Both recordings in turn, three rounds: the most heap and the quickest start count.
void BM_LongPlugin(benchmark::State& state)
{
    if (!Files().ok) {
        state.SkipWithError("cannot write the long recordings");
        return;
    }
    const char* names[] = {"day.ps", "shuffled.ps"};
    const char* keys[] = {"ours", "framemap"};
    double heap[2] = {0, 0}, start[2] = {1e18, 1e18};
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            for (int k = 0; k < 2; ++k) {
                const SPluginRun run = PlayThroughPlugin(names[k]);
                if (!run.ok) {
                    state.SkipWithError("a recording did not play");
                    return;
                }
                heap[k] = std::max(heap[k], run.heapKiB);
                start[k] = std::min(start[k], run.openToFirstMs);
            }
        }
    }
    for (int k = 0; k < 2; ++k) {
        state.counters[std::string(keys[k]) + "_heap_kib"] = heap[k];
        state.counters[std::string(keys[k]) + "_open_to_first_frame_ms"] = start[k];
    }
}
BENCHMARK(BM_LongPlugin)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintFigures(const bench::KeepingReporter& rep)
{
    using bench::Figure;
    using bench::Num;
    using bench::Verdict;
    const std::string what = "long recordings, 10 M packets (16 cameras, 7 h): ";
    const auto starts = [&](const char* k) { return rep.Counter("BM_LongPassStarts", k); };
    const double floor = starts("floor_ms");
    if (rep.Find("BM_LongPlugin")) {
        const auto c = [&](const std::string& k) { return rep.Counter("BM_LongPlugin", k); };
        const double heap = c("ours_heap_kib");
        Figure(what + "heap of a playing recording beyond its frame buffer", heap, "KiB", "frame map",
               c("framemap_heap_kib"), "<= 1 MiB", Verdict(heap <= 1024));
        const double start = c("ours_open_to_first_frame_ms");
        if (rep.Find("BM_LongPassStarts"))
            Figure(what + "first pass, open to first frame", start, "ms", "one description pass", floor,
                   "<= 1 x floor", Verdict(start <= floor));
        Figure(what + "first pass, open to first frame", start, "ms", "frame map",
               c("framemap_open_to_first_frame_ms"));
    }
    if (rep.Find("BM_LongLaterPass") && rep.Find("BM_LongPassStarts")) {
        const double ours = rep.Find("BM_LongLaterPass")->ms;
        Figure(what + "later pass, start to first packet read", ours, "ms", "frame map", starts("framemap_ms"),
               "<= 20 ms", Verdict(ours <= 20));
    }
    if (rep.Find("BM_LongPassStarts")) {
        Figure(what + "order check (a first pass's start)", starts("check_ms"), "ms", "one description pass", floor);
        const double heap = starts("check_heap_bytes");
        Figure(what + "order check, heap", Num(heap), "bytes", "0", Verdict(heap <= 0));
        Figure(what + "frame map (every pass's start today)", starts("framemap_ms"), "ms", "one description pass",
               floor);
        Figure(what + "frame map, heap per packet", Num(starts("framemap_heap_bytes_per_packet")), "bytes");
    }
}

}  // namespace

int main(int argc, char** argv) { return bench::RunAndPrintFigures(argc, argv, PrintFigures); }
