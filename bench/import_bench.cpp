// `camreplay import` of a 10-minute 1080p H.264 + AAC MP4 beside `ffmpeg -c copy`
// remuxing the same file to MPEG-TS: the same demuxing and Annex B conversion, a
// different container written.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "figure.h"

namespace {

// Times two shell commands on one cached input file and compares their wall-clock times. The input
// has to exist before either command is timed, and each process writes its outputs to its own
// directory under the shared cache. The results leave the benchmark as named counters, which main
// looks up again after the run to print the figure, so the benchmark and counter names must match
// in both places.
typedef std::chrono::steady_clock Clock;

const char* const CACHE_DIR = "/tmp/camreplay-bench";
const char* const INPUT = "/tmp/camreplay-bench/import_1080p25_h264_aac_600s.mp4";

// Includes the shell's own start. A non-zero status gives -1, so callers take only a positive
// result as success.
double Seconds(const std::string& cmd)
{
    const Clock::time_point start = Clock::now();
    if (std::system(cmd.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Made once and kept: 30 s coded at 1 Mbit/s, looped to 10 minutes without recoding.
bool EnsureInput()
{
    if (std::filesystem::exists(INPUT))
        return true;
    std::filesystem::create_directories(CACHE_DIR);
    const std::string part = std::string(CACHE_DIR) + "/part30.mp4";
    // Built beside INPUT and renamed once complete: an interrupted run must not leave a partial
    // file that the exists() check would accept. The name still ends in .mp4 because ffmpeg picks
    // the container from it.
    const std::string whole = std::string(INPUT) + ".part.mp4";
    // -stream_loop 19 repeats the part 19 times after its first play: 20 x 30 s = 600 s.
    const std::string make =
        "ffmpeg -v error -y -nostdin -f lavfi -i testsrc2=s=1920x1080:r=25 -f lavfi -i sine=f=440:r=48000 -t 30 "
        "-c:v libx264 -preset ultrafast -b:v 1M -g 50 -c:a aac -b:a 64k " + part +
        " && ffmpeg -v error -y -nostdin -stream_loop 19 -i " + part + " -c copy " + whole;
    std::fprintf(stderr, "making %s once (about a minute)\n", INPUT);
    const bool ok = Seconds(make) > 0 && std::rename(whole.c_str(), INPUT) == 0;
    std::remove(part.c_str());
    return ok;
}

void BM_ImportVsFfmpegRemux(benchmark::State& state)
{
    if (!std::filesystem::exists(CAMREPLAY_TOOL_PATH)) {
        state.SkipWithError("build the camreplay target first");
        return;
    }
    if (!EnsureInput()) {
        state.SkipWithError("cannot make the input (ffmpeg with libx264 needed)");
        return;
    }
    const std::string dir = std::string(CACHE_DIR) + "/run-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string ps = dir + "/out.ps", ts = dir + "/out.ts";
    const std::string import = std::string(CAMREPLAY_TOOL_PATH) + " import " + INPUT + " " + ps +
                               " --start 2026-12-22T10:00:00 >/dev/null";
    const std::string remux = std::string("ffmpeg -v error -y -nostdin -i ") + INPUT + " -map 0 -c copy -f mpegts " + ts;
    // Alternating, the best of three each; outputs removed first, so neither pays for
    // truncating the last run's file.
    double importSeconds = 1e9, remuxSeconds = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            std::filesystem::remove(ts);
            const double r = Seconds(remux);
            std::filesystem::remove(ps);
            // The index is written beside the recording, as out.psi. Removing a file that is not
            // there yet, as in the first round, is no error.
            std::filesystem::remove(ps + "i");
            const double i = Seconds(import);
            if (r <= 0 || i <= 0) {
                state.SkipWithError("camreplay import or ffmpeg failed");
                break;
            }
            remuxSeconds = std::min(remuxSeconds, r);
            importSeconds = std::min(importSeconds, i);
        }
        // Reports the best import alone, not the time of all the commands in the loop.
        state.SetIterationTime(importSeconds);
    }
    state.counters["import_s"] = importSeconds;
    state.counters["ffmpeg_remux_s"] = remuxSeconds;
    // Below 1 the import is faster: 1.5 s against 2.0 s gives 0.75.
    state.counters["ratio_to_ffmpeg"] = importSeconds / remuxSeconds;
    state.counters["input_MiB"] = static_cast<double>(std::filesystem::file_size(INPUT)) / (1 << 20);
    std::fprintf(stderr, "import %.3f s, ffmpeg -c copy to MPEG-TS %.3f s, import/ffmpeg %.2f (target <= 1)\n",
                 importSeconds, remuxSeconds, importSeconds / remuxSeconds);
    // With an error code, a failed cleanup does not throw and lose the measurement.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

// One iteration is enough, as the body repeats the commands itself.
BENCHMARK(BM_ImportVsFfmpegRemux)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv, so whatever is left is unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::KeepingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (rep.Find("BM_ImportVsFfmpegRemux")) {
        const double ours = rep.Counter("BM_ImportVsFfmpegRemux", "import_s");
        const double peer = rep.Counter("BM_ImportVsFfmpegRemux", "ffmpeg_remux_s");
        bench::Figure("import of a 10-minute 1080p H.264 + AAC MP4", ours, "s", "ffmpeg -c copy to MPEG-TS", peer,
                      "<= 1 x peer", bench::Verdict(ours <= peer));
    }
    benchmark::Shutdown();
    return 0;
}
