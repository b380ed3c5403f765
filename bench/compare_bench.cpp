// camreplay compare of a 1-hour, 16-camera recording against itself re-recorded,
// beside its floor: reading every packet of both recordings with their bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "compare.h"
#include "figure.h"
#include "psfile.h"
#include "psformat.h"
#include "read_packets.h"
#include "tempdir.h"

namespace {

// These three fix the load: 16 x 25 x 3600 is 1 440 000 frames per recording. PrintFigures writes
// that as a literal "1 hour of 16 cameras (1.44 M frames)", so its text has to follow a change
// here.
const unsigned CAMERAS = 16;
const unsigned FPS = 25;
const unsigned SECONDS = 3600;
const uint64_t SOURCE_START_MS = 36000000;      // 10:00:00
// Both starts count milliseconds from midnight. WriteCameras splits them into hours without
// wrapping at 24, so a start plus SECONDS has to stay below 86 400 000.
const uint64_t RECORDED_START_MS = 43200000;    // 12:00:00, when the recorder stored it

std::string g_source, g_recorded;

// Frame n of camera c: 150-600 bytes, unlike any other frame.
size_t FillPayload(unsigned c, uint64_t n, uint8_t* out)
{
    // The remainder is 0 to 449, so len is 150 to 599. The loop stores whole groups of eight bytes
    // and can pass len: for c = 1, n = 1 len is 198 and 200 bytes are written. out therefore needs
    // room for len rounded up to a multiple of 8.
    const size_t len = 150 + (n * 37 + c * 11) % 450;
    // The camera sits in the low five bits, which keeps every pair of c and n distinct while c is
    // below 32. The added 1 matters for frame 0 of camera 0: its product is 0, and the shifts
    // below would leave a zero state at zero for good.
    uint64_t x = (n << 5 | c) * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < len; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(out + i, &x, 8);
    }
    return len;
}

// Every camera's frames interleaved by time, from startMs: what the plug-in plays
// and what a recorder that missed nothing stores.
long WriteCameras(const std::string& path, uint64_t startMs)
{
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[PSFILE_CHANNELS];
    memset(info, 0, sizeof(info));
    // Every channel the format has gets an entry, but only the first CAMERAS get a video stream
    // type; the rest keep 0.
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c) {
        info[c].stream_id = psformat::StreamIdOfChannel(c);
        info[c].input = static_cast<uint8_t>(c % 16);
        info[c].stream_type = c < CAMERAS ? PSFILE_VIDEO_STREAM_TYPE_BASE : 0;
        info[c].mb_width = 22;
        info[c].mb_height = 18;
    }
    CPSFile file;
    // rc carries the first failure: both loops test it, so nothing more is written after an error,
    // and the caller gets that code once the file is closed.
    long rc = file.Open(path.c_str(), hdr, PSFILE_CHANNELS, info, 0);
    std::unique_ptr<uint8_t[]> payload(new uint8_t[1024]);
    for (uint64_t n = 0; rc == 0 && n < uint64_t(FPS) * SECONDS; ++n)
        for (unsigned c = 0; rc == 0 && c < CAMERAS; ++c) {
            PSFILE_PACKET p;
            memset(&p, 0, sizeof(p));
            // Multiplying before dividing keeps the steps exact: 40 ms each, with the last frame,
            // n = 89999, at startMs + 3 599 960.
            const uint64_t ms = startMs + n * 1000 / FPS;
            p.channel = static_cast<uint16_t>(c);
            p.input = static_cast<uint8_t>(c);
            // Type 1 comes once a second, at every 25th frame. The motion flag below is on for the
            // first 10 s of each 30 s.
            p.type = n % 25 == 0 ? 1 : 2;
            p.flags = MotionFlag(n % 750 < 250);
            p.year = 2026;
            p.month = 12;
            p.day = 25;
            p.hour = static_cast<uint32_t>(ms / 3600000);
            p.minute = static_cast<uint32_t>(ms / 60000 % 60);
            p.second = static_cast<uint32_t>(ms / 1000 % 60);
            p.milliseconds = static_cast<uint32_t>(ms % 1000);
            // One buffer serves all frames and is refilled for each, so Write has to be done with
            // the bytes when it returns.
            p.packet = payload.get();
            p.packet_len = static_cast<uint32_t>(FillPayload(c, n, payload.get()));
            rc = file.Write(p);
        }
    file.Close();
    return rc;
}

// The floor: every packet of both recordings read with its bytes.
bool ReadBoth()
{
    std::vector<uint8_t> buffer(psformat::MAX_PACKET_LENGTH);
    for (const std::string* path : {&g_source, &g_recorded}) {
        CPSFile f;
        if (f.Open(path->c_str()) != 0 || ReadEveryPacket(f, buffer) != 0)
            return false;
    }
    return true;
}

// Succeeds only with a good result and exactly one row per camera. The frame count is restarted on
// each call, so after several rounds it is that of the last one and not a sum.
bool CompareBoth(uint64_t* frames)
{
    camreplay::SCompareResult result;
    camreplay::SCompareFailure failure;
    if (!camreplay::CompareFiles(g_source, {g_recorded}, result, &failure) || !result.Ok() ||
        result.rows.size() != CAMERAS)
        return false;
    *frames = 0;
    for (const camreplay::SCompareRow& row : result.rows)
        *frames += row.channel.delivered;
    return true;
}

// work() stands left of the && so that it runs, and is timed, even after an earlier failure; once
// *ok is false it stays false.
double MillisecondsOf(const std::function<bool()>& work, bool* ok)
{
    const auto start = std::chrono::steady_clock::now();
    *ok = work() && *ok;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Odd, so that index ROUNDS / 2, here 2 of 0 to 4, is the true median of the sorted times.
const int ROUNDS = 5;

// The floor and compare in turn, ROUNDS times, so that both see the machine alike; the
// medians count, and the ratio of each round gives the spread.
void BM_Compare(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<double> floor, ours, ratios;
        uint64_t frames = 0;
        bool ok = true;
        for (int r = 0; r < ROUNDS; ++r) {
            floor.push_back(MillisecondsOf(ReadBoth, &ok));
            ours.push_back(MillisecondsOf([&frames] { return CompareBoth(&frames); }, &ok));
            // Taken while both times still belong to the same round; the separate sorts below
            // break that pairing.
            ratios.push_back(ours.back() / floor.back());
        }
        // Returning here sets no counters, so PrintFigures reads zeros for this benchmark and
        // prints no figure.
        if (!ok) {
            state.SkipWithError("the recordings did not read, or compare did not find them whole");
            return;
        }
        std::sort(floor.begin(), floor.end());
        std::sort(ours.begin(), ours.end());
        std::sort(ratios.begin(), ratios.end());
        state.counters["compare_ms"] = ours[ROUNDS / 2];
        state.counters["floor_ms"] = floor[ROUNDS / 2];
        state.counters["ratio_min"] = ratios.front();
        state.counters["ratio_max"] = ratios.back();
        state.counters["frames"] = static_cast<double>(frames);
    }
}
// One iteration, because the function does its own rounds. The time the library reports covers all
// of them together, so the figures come from the counters instead.
BENCHMARK(BM_Compare)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintFigures(const bench::KeepingReporter& rep)
{
    const double ours = rep.Counter("BM_Compare", "compare_ms"), floor = rep.Counter("BM_Compare", "floor_ms");
    const double low = rep.Counter("BM_Compare", "ratio_min"), high = rep.Counter("BM_Compare", "ratio_max");
    if (ours > 0 && floor > 0)
        bench::Figure("compare: 1 hour of 16 cameras (1.44 M frames) against itself re-recorded, median of " +
                          std::to_string(ROUNDS) + " (ratio per round " + bench::Num(low) + "-" + bench::Num(high) +
                          ")",
                      ours, "ms", "both read with their bytes", floor, "<= 1.5 x floor",
                      bench::Verdict(ours <= 1.5 * floor));
}

}  // namespace

int main(int argc, char** argv)
{
    fixtures::TempDir dir;
    g_source = dir.file("hour.ps");
    g_recorded = dir.file("rerecorded.ps");
    // Payloads depend on camera and frame number alone, so the two files differ only in their time
    // stamps. dir has to outlive the run below, as both recordings lie in it.
    if (WriteCameras(g_source, SOURCE_START_MS) != 0 || WriteCameras(g_recorded, RECORDED_START_MS) != 0) {
        fprintf(stderr, "cannot write the recordings\n");
        return 1;
    }
    return bench::RunAndPrintFigures(argc, argv, PrintFigures);
}
