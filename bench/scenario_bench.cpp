// What a scenario's fault decisions add to a replayed packet: half the
// recordings play through scenario files, half plainly, in the same plug-in
// and the same window, and each half's playback threads are timed on their own:
// each second of a run is a pair. The halves swap from run to run, and each pair is
// a second of a run beside the same second of the next, so that neither sits on the
// first devices. The verdict is met when the median of the
// pairs' ratios lies within the goal at about 95 % confidence.
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <set>
#include <vector>

#include "figure.h"
#include "playback_harness.h"
#include "scenario_faults.h"
#include "tempdir.h"

namespace {

using harness::CameraRates;
using harness::MiniHost;

// Devices 1..HALF play recordings and the others scenario files, or the other way round.
const int RECORDINGS = 16;
const int HALF = RECORDINGS / 2;
const int WINDOWS = 10;  // seconds timed per run, each a pair

std::atomic<bool> g_swapped{false};
// CPU per packet of each second: scenario (ours) and plain (peer), by run, for the runs with
// the scenarios on the first devices and for those with them on the others.
std::vector<bench::SPaired> g_runs[2];

// The seconds of a run with the scenarios on the first devices beside the same seconds of a run
// with them on the others: each pair's figures are the geometric means of the two, so that
// what the devices' places cost falls on neither side.
bench::SPaired Balanced()
{
    bench::SPaired p;
    for (size_t r = 0; r < g_runs[0].size() && r < g_runs[1].size(); ++r) {
        const bench::SPaired& a = g_runs[0][r];
        const bench::SPaired& b = g_runs[1][r];
        for (size_t w = 0; w < a.ours.size() && w < b.ours.size(); ++w) {
            p.ours.push_back(std::sqrt(a.ours[w] * b.ours[w]));
            p.peer.push_back(std::sqrt(a.peer[w] * b.peer[w]));
        }
    }
    return p;
}

// Faults that cost a decision on every frame yet leave nearly all of them: a
// rare drop (a hash per frame), a clock window every second (a boundary every
// half second, with its log line) and a stall of a device that is not there.
const char* SCENARIO = R"({"recording": "%s", "seed": 3, "faults": [
    {"fault": "drop", "fraction": 0.0001},
    {"fault": "clock", "at": 0.25, "for": 0.5, "every": 1, "shift": 1},
    {"fault": "stall", "at": 0, "for": 1, "devices": [200]}]})";

// Frames and playback threads by kind, recorded on the posting threads.
std::atomic<uint64_t> g_frames[2];
std::atomic<unsigned> g_inputsSeen{0};
std::atomic<bool> g_seen[65536];
std::mutex g_tidMutex;
std::set<long> g_tids[2];

void CountFrame(unsigned long provider)
{
    const int device = ProviderDevice(provider);
    const int kind = (device > HALF) != g_swapped.load(std::memory_order_relaxed) ? 1 : 0;
    g_frames[kind].fetch_add(1, std::memory_order_relaxed);
    if (!g_seen[provider & 0xFFFF].exchange(true, std::memory_order_relaxed))
        g_inputsSeen.fetch_add(1, std::memory_order_relaxed);
    thread_local bool known = false;
    if (!known) {
        known = true;
        std::lock_guard<std::mutex> lock(g_tidMutex);
        g_tids[kind].insert(static_cast<long>(syscall(SYS_gettid)));
    }
}

void BM_ScenarioCost(benchmark::State& state)
{
    CameraRates rates;
    rates.seconds = 6;
    rates.payloadBytes = 4096;
    for (auto _ : state) {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        std::vector<std::string> names = harness::WriteRecordings(dir, RECORDINGS, rates);
        std::vector<fixtures::DeviceConfig> devices;
        for (int k = 0; k < static_cast<int>(names.size()); ++k) {
            std::string address = names[k];
            if ((k >= HALF) != g_swapped.load()) {
                char text[512];
                snprintf(text, sizeof(text), SCENARIO, names[k].c_str());
                address = "s" + std::to_string(k) + ".json";
                fixtures::WriteFileText(dir.file(address), text);
            }
            devices.push_back(fixtures::DeviceConfig(k + 1, address));
        }
        g_frames[0] = g_frames[1] = 0;
        g_inputsSeen = 0;
        for (std::atomic<bool>& s : g_seen)
            s = false;
        g_tids[0].clear();
        g_tids[1].clear();
        MiniHost host(&CountFrame);
        if (const char* error = harness::StartPlaying(host, devices,
                                                      [&] { return g_inputsSeen.load() >= 2u * RECORDINGS; })) {
            state.SkipWithError(error);
            return;
        }
        std::set<long> tids[2];
        const auto threads = [&tids] {
            std::lock_guard<std::mutex> lock(g_tidMutex);
            tids[0] = g_tids[0];
            tids[1] = g_tids[1];
        };
        bench::SPaired run;
        double plainSum = 0, faultySum = 0;
        uint64_t plainAll = 0, faultyAll = 0;
        std::map<long, uint64_t> before = harness::ThreadRuntimesNs();
        uint64_t plain0 = g_frames[0].load(), faulty0 = g_frames[1].load();
        for (int w = 0; w < WINDOWS; ++w) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::map<long, uint64_t> after = harness::ThreadRuntimesNs();
            const uint64_t plain1 = g_frames[0].load(), faulty1 = g_frames[1].load();
            threads();
            const double plainNs = static_cast<double>(harness::CpuOfThreads(tids[0], before, after));
            const double faultyNs = static_cast<double>(harness::CpuOfThreads(tids[1], before, after));
            if (plain1 > plain0 && faulty1 > faulty0 && plainNs > 0 && faultyNs > 0) {
                run.ours.push_back(faultyNs / 1e3 / static_cast<double>(faulty1 - faulty0));
                run.peer.push_back(plainNs / 1e3 / static_cast<double>(plain1 - plain0));
            }
            plainSum += plainNs;
            faultySum += faultyNs;
            plainAll += plain1 - plain0;
            faultyAll += faulty1 - faulty0;
            before = after;
            plain0 = plain1;
            faulty0 = faulty1;
        }
        host.Close();
        g_runs[g_swapped ? 1 : 0].push_back(run);
        g_swapped = !g_swapped;
        const double plainUs = plainAll ? plainSum / 1e3 / static_cast<double>(plainAll) : 0;
        const double faultyUs = faultyAll ? faultySum / 1e3 / static_cast<double>(faultyAll) : 0;
        state.counters["plain_us_per_packet"] = plainUs;
        state.counters["scenario_us_per_packet"] = faultyUs;
        state.counters["ratio"] = plainUs > 0 ? faultyUs / plainUs : 0;
        state.counters["threads"] = static_cast<double>(tids[0].size() + tids[1].size());
    }
}
BENCHMARK(BM_ScenarioCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// The decision alone, for one device's video and audio input at camera rates:
// the clock read and the fault check that each frame costs.
void BM_Decision(benchmark::State& state)
{
    ox::SScenario scenario;
    std::string reason;
    char text[512];
    snprintf(text, sizeof(text), SCENARIO, "a.ps");
    if (!ox::ParseScenario(text, "", scenario, reason)) {
        state.SkipWithError(reason.c_str());
        return;
    }
    ox::CScenarioFaults faults;
    faults.Arm(scenario, "bench.json");
    int connected = 1, motion = 0;
    faults.AddInput(true, 1, 0, &connected, &motion);
    faults.AddInput(false, 1, 0, nullptr, nullptr);
    PSFILE_PACKET packet;
    memset(&packet, 0, sizeof(packet));
    packet.type = 2;
    const int64_t start = ox::CScenarioFaults::NowNs();
    uint64_t n = 0, admitted = 0;
    for (auto _ : state) {
        // Frames 12.5 ms apart in playing time, so that windows open and close.
        const int64_t now = ox::CScenarioFaults::NowNs();
        unsigned int ts = 1000;
        const bool video = (n & 3) != 0;
        admitted += faults.Admit(video, 0, packet, start + static_cast<int64_t>(n) * 12500000 + (now & 1), ts) ? 1 : 0;
        ++n;
    }
    benchmark::DoNotOptimize(admitted);
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate |
                                                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_Decision);

void PrintFigures(const bench::KeepingReporter& rep)
{
    if (rep.Find("BM_Decision") && rep.Find("BM_ScenarioCost")) {
        const double decisionUs = rep.Counter("BM_Decision", "ns_per_frame") * 1e6;
        const double plain = rep.Counter("BM_ScenarioCost", "plain_us_per_packet");
        bench::Figure("scenarios: the fault decision of one frame (clock read and checks)", decisionUs, "us",
                      "a plainly replayed packet, same run", plain, "<= 0.05 x peer",
                      bench::Verdict(plain > 0 && decisionUs / plain <= 0.05));
    }
    const bench::SPaired paired = Balanced();
    if (paired.ours.empty())
        return;
    bench::FigurePairedDecided("scenarios: CPU per replayed packet, 8 recordings through scenario files, by second",
                               paired, 1, "us", "8 recordings without, same second", "<= 1.05", 1.05);
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::RunAndPrintFigures(argc, argv, PrintFigures);
}
