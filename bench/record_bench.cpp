// camreplay host --record of 64 inputs: the lateness of the frames the host receives
// while the recorder stores them, beside the same playback without the recorder,
// the runs alternating in one process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "figure.h"
#include "host_record.h"
#include "playback_harness.h"

namespace {

const int RUNS = 3;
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
    camreplay::HostRecorder recorder(out.file("rec"));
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
        for (const camreplay::HostRecorder::Written& w : recorder.Files())
            o.stored += w.packets;
    }
    o.ok = true;
    return o;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_RecordLateness(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<double> plain, recorded;
        uint64_t frames = 0, stored = 0;
        for (int r = 0; r < RUNS; ++r) {
            const Outcome a = PlayFor(false);
            const Outcome b = PlayFor(true);
            if (!a.ok || !b.ok) {
                state.SkipWithError("the devices did not play, or the recorder failed");
                return;
            }
            plain.push_back(a.p99Us);
            recorded.push_back(b.p99Us);
            frames += b.frames;
            stored += b.stored;
        }
        state.counters["p99_us"] = Median(recorded);
        state.counters["plain_p99_us"] = Median(plain);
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
    bench::Figure("host --record of 64 inputs (32 devices on 16 recordings), lateness p99, median of 3", ours, "us",
                  "the same without --record", plain, "<= 1.1 x", bench::Verdict(ours <= 1.1 * plain));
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
