// camreplay host --record of 64 inputs: the lateness of the frames the host receives
// while the recorder stores them, beside the same playback without the recorder,
// the runs alternating in pairs in one process; the verdict is the median of the
// pairs' ratios, printed with their spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "figure.h"
#include "host_record.h"
#include "playback_harness.h"

namespace {

const int PAIRS = 7;
bench::SPaired g_paired;
const int RECORDINGS = 16, DEVICES = 32;  // one video and one audio input each

struct Outcome {
    double p99Us = 0;
    uint64_t frames = 0, stored = 0;
    bool ok = false;
};

Outcome PlayFor(bool record)
{
    harness::CameraRates rates;
    rates.seconds = 6;
    fixtures::TempDir out;
    camreplay::CHostRecorder recorder(out.file("rec"));
    std::string error;
    Outcome o;
    if (record && !recorder.Start(&error))
        return o;
    camhost::Host::PayloadListener listener = nullptr;
    if (record)
        listener = [&recorder](const camhost::Event& e, const char* data, size_t length) {
            camreplay::PostTo(recorder, e, data, length);
        };
    {
        harness::StandInRun run(RECORDINGS, DEVICES, rates, listener);
        if (!run.ok)
            return o;
        std::this_thread::sleep_for(std::chrono::seconds(7));
        run.host.Close();
        o.p99Us = run.tracker.Lateness().QuantileUs(0.99);
        o.frames = run.tracker.Lateness().Count();
    }
    if (record) {
        if (!recorder.Close(&error))
            return o;
        for (const camreplay::CHostRecorder::Written& w : recorder.Files())
            o.stored += w.packets;
    }
    o.ok = true;
    return o;
}

void BM_RecordLateness(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t frames = 0, stored = 0;
        bool ok = true;
        g_paired = bench::Alternate(
            PAIRS,
            [&] {
                const Outcome b = PlayFor(true);
                ok = ok && b.ok;
                frames += b.frames;
                stored += b.stored;
                return b.p99Us;
            },
            [&] {
                const Outcome a = PlayFor(false);
                ok = ok && a.ok;
                return a.p99Us;
            });
        if (!ok) {
            state.SkipWithError("the devices did not play, or the recorder failed");
            return;
        }
        state.counters["p99_us"] = g_paired.Ours();
        state.counters["plain_p99_us"] = g_paired.Peer();
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["stored"] = static_cast<double>(stored);
    }
}
BENCHMARK(BM_RecordLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintFigures(const bench::KeepingReporter& rep)
{
    const double ours = rep.Counter("BM_RecordLateness", "p99_us");
    const double plain = rep.Counter("BM_RecordLateness", "plain_p99_us");
    if (ours <= 0 || plain <= 0)
        return;
    bench::FigurePaired("host --record of 64 inputs (32 devices on 16 recordings), lateness p99", g_paired, 1, "us",
                        "the same without --record", "<= 1.1 x", 1.1);
    bench::Figure("host --record of 64 inputs: frames stored of frames received",
                  bench::Num(rep.Counter("BM_RecordLateness", "stored")) + " of " +
                      bench::Num(rep.Counter("BM_RecordLateness", "frames")),
                  "frames");
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::RunAndPrintFigures(argc, argv, PrintFigures);
}
