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

// The floor: every packet's description read once, nothing kept.
void BM_LongDescriptions(benchmark::State& state)
{
    CPSFile ps;
    if (!OpenDay(ps, state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(harness::ReadEveryDescription(ps));
}
BENCHMARK(BM_LongDescriptions)->Unit(benchmark::kMillisecond)->Iterations(3);

// Today's pass start: the frame map of every packet.
void BM_LongFrameMap(benchmark::State& state)
{
    CPSFile ps;
    if (!OpenDay(ps, state))
        return;
    std::atomic<bool> stop(false);
    size_t heap = 0;
    for (auto _ : state) {
        ox::FRAMEMAP frames;
        const size_t before = HeapBytes();
        if (ox::BuildFrameMap(ps, stop, frames) != ox::FRAMEMAP_DONE) {
            state.SkipWithError("frame map failed");
            return;
        }
        heap = HeapBytes() - before;
    }
    state.counters["heap_bytes_per_packet"] = static_cast<double>(heap) / PACKETS;
}
BENCHMARK(BM_LongFrameMap)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first pass's start: the streaming check of the order.
void BM_LongOrderCheck(benchmark::State& state)
{
    CPSFile ps;
    if (!OpenDay(ps, state))
        return;
    std::atomic<bool> stop(false);
    long long heap = 0;
    for (auto _ : state) {
        const size_t before = HeapBytes();
        if (ox::CheckIndexOrder(ps, stop) != ox::INDEX_IN_ORDER) {
            state.SkipWithError("the recording is not in order");
            return;
        }
        heap = static_cast<long long>(HeapBytes()) - static_cast<long long>(before);
    }
    state.counters["heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_LongOrderCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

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

// One device with 16 video inputs on the recording, through the plug-in: the heap
// it takes (from before the configuration to a second into its first pass) and the
// time from the recording's open to its first frame.
void BM_LongPlugin(benchmark::State& state)
{
    const std::string name = state.range(0) == 0 ? "day.ps" : "shuffled.ps";
    if (!Files().ok) {
        state.SkipWithError("cannot write the long recordings");
        return;
    }
    for (auto _ : state) {
        fixtures::ScopedCwd cwd(Files().dir.path());
        std::atomic<int64_t> opened(0), first(0);
        camhost::Host host;
        host.SetRecordEvents(false);
        host.SetListener([&](const camhost::Event& e) {
            if (e.eventType == 64 && opened == 0 && e.Text() == "Opened " + name + ".")
                opened = e.arrivalNs;
            if (e.IsFrame() && first == 0)
                first = e.arrivalNs;
        });
        if (!host.Load() || !host.StartWorker()) {
            state.SkipWithError("the plug-in did not load");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t heapBefore = HeapBytes();
        const long rssBefore = harness::ResidentKiB();
        host.SendConfig(fixtures::ConfigText({fixtures::DeviceConfig(1, name + "#1.16.0")}));
        if (!harness::WaitUntil([&] { return first.load() != 0; }, 60)) {
            state.SkipWithError("no frame within a minute");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long growth = static_cast<long long>(HeapBytes()) - static_cast<long long>(heapBefore);
        state.counters["heap_growth_kib"] =
            static_cast<double>(growth - static_cast<long long>(ox::CPSThread::FRAME_BUFFER_SIZE)) / 1024;
        state.counters["rss_growth_kib"] = static_cast<double>(harness::ResidentKiB() - rssBefore);
        state.counters["open_to_first_frame_ms"] = (first.load() - opened.load()) / 1e6;
        host.Close();
    }
}
BENCHMARK(BM_LongPlugin)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintFigures(const bench::KeepingReporter& rep)
{
    using bench::Figure;
    using bench::Num;
    using bench::Verdict;
    const std::string what = "long recordings, 10 M packets (16 cameras, 7 h): ";
    const bench::KeepingReporter::Kept* floor = rep.Find("BM_LongDescriptions");
    const bench::KeepingReporter::Kept* map = rep.Find("BM_LongFrameMap");
    if (rep.Find("BM_LongPlugin/0") && rep.Find("BM_LongPlugin/1")) {
        const double ours = rep.Counter("BM_LongPlugin/0", "heap_growth_kib");
        Figure(what + "heap of a playing recording beyond its frame buffer", ours, "KiB", "frame map",
               rep.Counter("BM_LongPlugin/1", "heap_growth_kib"), "<= 1 MiB", Verdict(ours <= 1024));
        const double start = rep.Counter("BM_LongPlugin/0", "open_to_first_frame_ms");
        if (floor)
            Figure(what + "first pass, open to first frame", start, "ms", "one description pass", floor->ms,
                   "<= 1 x floor", Verdict(start <= floor->ms));
        Figure(what + "first pass, open to first frame", start, "ms", "frame map",
               rep.Counter("BM_LongPlugin/1", "open_to_first_frame_ms"));
    }
    if (rep.Find("BM_LongLaterPass") && map) {
        const double ours = rep.Find("BM_LongLaterPass")->ms;
        Figure(what + "later pass, start to first packet read", ours, "ms", "frame map", map->ms, "<= 20 ms",
               Verdict(ours <= 20));
    }
    if (rep.Find("BM_LongOrderCheck") && floor) {
        Figure(what + "order check (a first pass's start)", rep.Find("BM_LongOrderCheck")->ms, "ms",
               "one description pass", floor->ms);
        const double heap = rep.Counter("BM_LongOrderCheck", "heap_bytes");
        Figure(what + "order check, heap", Num(heap), "bytes", "0", Verdict(heap <= 0));
    }
    if (map && floor)
        Figure(what + "frame map (every pass's start today)", map->ms, "ms", "one description pass", floor->ms);
}

}  // namespace

int main(int argc, char** argv) { return bench::RunAndPrintFigures(argc, argv, PrintFigures); }
