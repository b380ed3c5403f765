// camreplay host --record of 64 inputs: the lateness of the frames the host receives
// while the recorder stores them, beside the same playback without it. Both are measured
// in one run, in windows of a second that take turns (recording, not, not, recording, ...),
// so that the machine's load, which moves by more than the margin from one run to the
// next, falls on both alike. Each pair of windows gives a ratio of their p99; the verdict
// is the median of the ratios, printed with their spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "figure.h"
#include "host_record.h"
#include "playback_harness.h"

namespace {

const int RECORDINGS = 16, DEVICES = 32;  // one video and one audio input each
const int64_t WINDOW_NS = 1000000000LL;
const int WARMUP_WINDOWS = 2;             // the recorder's files being opened
const int PAIRS = 30;
const int WINDOWS = WARMUP_WINDOWS + 2 * PAIRS;
// Frames a window can hold: 32 devices at 30 video and 50 audio frames a second, and room.
const size_t SAMPLES_PER_WINDOW = 8192;

bench::SPaired g_paired;

// Whether window w records: pairs alternate which of their two windows does, so that a
// trend in the load over the run falls on both sides.
bool Records(int w)
{
    if (w < WARMUP_WINDOWS)
        return true;
    const int i = w - WARMUP_WINDOWS;
    return ((i / 2) % 2 == 0) == (i % 2 == 0);
}

// Each frame's arrival less its recorded time, by window, kept without a lock: each input
// is posted by one thread, and a window's slots are taken by an atomic count.
class CWindowedFrames {
public:
    struct Sample {
        uint32_t input = 0;   // provider bits and pass, as one key
        int64_t valueNs = 0;  // arrival less recorded time
    };

    CWindowedFrames() : m_samples(static_cast<size_t>(WINDOWS) * SAMPLES_PER_WINDOW), m_counts(WINDOWS), m_inputs(65536)
    {
        for (std::atomic<size_t>& c : m_counts)
            c.store(0);
    }

    void Begin(int64_t startNs) { m_startNs.store(startNs, std::memory_order_release); }
    // The window a frame arriving now falls in, -1 outside the measured run.
    int WindowOf(int64_t arrivalNs) const
    {
        const int64_t start = m_startNs.load(std::memory_order_acquire);
        if (start == 0 || arrivalNs < start)
            return -1;
        const int64_t w = (arrivalNs - start) / WINDOW_NS;
        return w < WINDOWS ? static_cast<int>(w) : -1;
    }

    void OnFrame(int window, const camhost::Event& e)
    {
        Input& in = m_inputs[e.providerID & 0xFFFF];
        const int64_t recordedMs = static_cast<int64_t>(e.commonInfo.timeStamp) * 1000 + e.commonInfo.milliSeconds;
        // A new pass starts over at the recording's start: its own reference.
        if (in.lastNs == 0 || recordedMs < in.lastRecordedMs || e.arrivalNs - in.lastNs > 500000000)
            ++in.pass;
        in.lastNs = e.arrivalNs;
        in.lastRecordedMs = recordedMs;
        if (window < 0)
            return;
        const size_t slot = m_counts[window].fetch_add(1, std::memory_order_relaxed);
        if (slot >= SAMPLES_PER_WINDOW)
            return;
        Sample& s = m_samples[static_cast<size_t>(window) * SAMPLES_PER_WINDOW + slot];
        s.input = static_cast<uint32_t>((e.providerID & 0xFFFF) | (static_cast<uint32_t>(in.pass) << 16));
        s.valueNs = e.arrivalNs - recordedMs * 1000000;
    }

    // Each window's lateness p99 (us), measured from the plug-in's own reference: for each
    // input and pass, the least arrival less recorded time over the whole run.
    std::vector<double> WindowP99Us() const
    {
        std::map<uint32_t, int64_t> reference;
        for (int w = 0; w < WINDOWS; ++w)
            for (size_t i = 0; i < Count(w); ++i) {
                const Sample& s = m_samples[static_cast<size_t>(w) * SAMPLES_PER_WINDOW + i];
                auto r = reference.emplace(s.input, s.valueNs).first;
                r->second = std::min(r->second, s.valueNs);
            }
        std::vector<double> p99(WINDOWS, 0);
        for (int w = 0; w < WINDOWS; ++w) {
            std::vector<double> late;
            for (size_t i = 0; i < Count(w); ++i) {
                const Sample& s = m_samples[static_cast<size_t>(w) * SAMPLES_PER_WINDOW + i];
                late.push_back(static_cast<double>(s.valueNs - reference.at(s.input)) / 1000.0);
            }
            p99[w] = bench::SPaired::Quantile(late, 0.99);
        }
        return p99;
    }
    size_t Count(int w) const { return std::min(SAMPLES_PER_WINDOW, m_counts[w].load()); }
    bool Overflowed() const
    {
        for (const std::atomic<size_t>& c : m_counts)
            if (c.load() > SAMPLES_PER_WINDOW)
                return true;
        return false;
    }

private:
    struct Input {
        int64_t lastNs = 0;
        int64_t lastRecordedMs = 0;
        uint16_t pass = 0;
    };
    std::atomic<int64_t> m_startNs{0};
    std::vector<Sample> m_samples;
    std::vector<std::atomic<size_t>> m_counts;
    std::vector<Input> m_inputs;  // by provider bits, each written by its input's posting thread
};

struct Outcome {
    bench::SPaired paired;
    uint64_t offered = 0, stored = 0;
    bool ok = false;
    std::string error;
};

Outcome PlayInTurns()
{
    Outcome o;
    harness::CameraRates rates;
    rates.seconds = 6;
    fixtures::TempDir out;
    camreplay::CHostRecorder recorder(out.file("rec"));
    if (!recorder.Start(&o.error))
        return o;
    CWindowedFrames frames;
    std::atomic<uint64_t> offered{0};
    const auto listener = [&](const camhost::Event& e, const char* data, size_t length) {
        if (!e.IsFrame()) {
            camreplay::PostTo(recorder, e, data, length);
            return;
        }
        const int window = frames.WindowOf(e.arrivalNs);
        if (window >= 0 && Records(window)) {
            camreplay::PostTo(recorder, e, data, length);
            offered.fetch_add(1, std::memory_order_relaxed);
        }
        frames.OnFrame(window, e);
    };
    {
        harness::StandInRun run(RECORDINGS, DEVICES, rates, listener);
        if (!run.ok) {
            o.error = "the devices did not play";
            return o;
        }
        frames.Begin(camhost::SteadyNowNs());
        std::this_thread::sleep_for(std::chrono::nanoseconds(WINDOWS * WINDOW_NS + WINDOW_NS / 4));
        run.host.Close();
    }
    if (!recorder.Close(&o.error))
        return o;
    if (frames.Overflowed()) {
        o.error = "more frames in a window than it holds";
        return o;
    }
    for (const camreplay::CHostRecorder::Written& w : recorder.Files())
        o.stored += w.packets;
    o.offered = offered.load();
    const std::vector<double> p99 = frames.WindowP99Us();
    for (int w = WARMUP_WINDOWS; w + 1 < WINDOWS; w += 2) {
        const bool firstRecords = Records(w);
        o.paired.ours.push_back(p99[firstRecords ? w : w + 1]);
        o.paired.peer.push_back(p99[firstRecords ? w + 1 : w]);
    }
    o.ok = true;
    return o;
}

uint64_t g_offered = 0, g_stored = 0;

// What the recorder costs a posting thread, beside the copy of the bytes it has to take:
// POSTERS threads post 1 KiB frames at camera rates, each call timed.
const int POSTERS = 8, POSTS_PER_THREAD = 2000, POST_PAIRS = 15;
bench::SPaired g_posting;

class CCopyOnly : public camreplay::IEventSink {
public:
    void OnEvent(const camreplay::SHostEvent& e) override
    {
        std::string bytes(e.data, e.length);
        benchmark::DoNotOptimize(bytes.data());
    }
};

// Nanoseconds per frame a posting thread spends in the sink.
double PostingNs(camreplay::IEventSink& sink)
{
    std::atomic<int64_t> ns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < POSTERS; ++t)
        threads.emplace_back([&sink, &ns, t] {
            std::vector<char> payload(1024, static_cast<char>(t));
            camhost::Event e;
            e.eventType = EVENT_VIDEO;
            e.providerID = InputProviderId(SDeviceNumber(t + 1), SInputNumber(0), MediaKind::VIDEO);
            int64_t spent = 0;
            for (int i = 0; i < POSTS_PER_THREAD; ++i) {
                e.commonInfo.timeStamp = 36000 + static_cast<unsigned long>(i / 25);
                e.commonInfo.milliSeconds = static_cast<unsigned>(i % 25) * 40;
                e.commonInfo.imageType = i % 25 == 0 ? 1 : 2;
                const int64_t start = camhost::SteadyNowNs();
                camreplay::PostTo(sink, e, payload.data(), payload.size());
                spent += camhost::SteadyNowNs() - start;
                // 2000 frames a second for each thread: 16000 in all, six times the 64 inputs' rate.
                if (i % 20 == 19)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ns.fetch_add(spent);
        });
    for (std::thread& t : threads)
        t.join();
    return static_cast<double>(ns.load()) / (POSTERS * POSTS_PER_THREAD);
}

void BM_RecorderPosting(benchmark::State& state)
{
    for (auto _ : state) {
        bool ok = true;
        std::string error;
        g_posting = bench::Alternate(
            POST_PAIRS,
            [&] {
                fixtures::TempDir out;
                camreplay::CHostRecorder recorder(out.file("rec"));
                if (!recorder.Start(&error)) {
                    ok = false;
                    return 0.0;
                }
                const double ns = PostingNs(recorder);
                ok = recorder.Close(&error) && ok;
                return ns;
            },
            [&] {
                CCopyOnly copy;
                return PostingNs(copy);
            });
        if (!ok) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["recorder_ns"] = g_posting.Ours();
        state.counters["copy_ns"] = g_posting.Peer();
    }
}
BENCHMARK(BM_RecorderPosting)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecordLateness(benchmark::State& state)
{
    for (auto _ : state) {
        Outcome o = PlayInTurns();
        if (!o.ok) {
            state.SkipWithError(o.error.c_str());
            return;
        }
        g_paired = o.paired;
        g_offered = o.offered;
        g_stored = o.stored;
        state.counters["p99_us"] = g_paired.Ours();
        state.counters["plain_p99_us"] = g_paired.Peer();
        state.counters["offered"] = static_cast<double>(o.offered);
        state.counters["stored"] = static_cast<double>(o.stored);
    }
}
BENCHMARK(BM_RecordLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintFigures(const bench::KeepingReporter& rep)
{
    if (rep.Counter("BM_RecorderPosting", "recorder_ns") > 0)
        bench::FigurePairedDecided("host --record: a posting thread's time per 1 KiB frame, 8 threads", g_posting, 1,
                                   "ns", "the copy of its bytes alone", "<= 3 x", 3);
    if (rep.Counter("BM_RecordLateness", "p99_us") <= 0 || rep.Counter("BM_RecordLateness", "plain_p99_us") <= 0)
        return;
    bench::FigurePairedDecided("host --record of 64 inputs (32 devices on 16 recordings), lateness p99 in 1 s windows",
                        g_paired, 1, "us", "the windows without --record between them", "<= 1.1 x", 1.1);
    bench::Figure("host --record of 64 inputs: frames stored of frames offered to the recorder",
                  bench::Num(static_cast<double>(g_stored)) + " of " + bench::Num(static_cast<double>(g_offered)),
                  "frames");
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::RunAndPrintFigures(argc, argv, PrintFigures);
}
