// The recording writer beside its floor: packets of 1 KiB and 200 KiB through
// CPSFile::Write, and the same packet bytes through a plain write() loop in the same run;
// then `camreplay copy` of a 1 GiB recording beside `cp` of its files. Files lie under
// /tmp and are removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "figure.h"
#include "psfile.h"
#include "recording_builder.h"

namespace {

typedef std::chrono::steady_clock Clock;

std::string& Dir()
{
    static std::string dir;
    if (dir.empty()) {
        char templ[] = "/tmp/camreplayer-bench-XXXXXX";
        if (mkdtemp(templ))
            dir = templ;
    }
    return dir;
}

// Packets per recording: a few MB for small packets, 40 MB for large ones.
int Batch(int64_t payload) { return payload <= 4096 ? 4000 : 200; }
size_t StoredBytes(int64_t payload) { return (32 + static_cast<size_t>(payload) + 31) / 32 * 32; }

std::map<int64_t, double>& FloorNsPerPacket()
{
    static std::map<int64_t, double> floor;
    return floor;
}

void Finish(benchmark::State& state, Clock::duration elapsed, int64_t payload)
{
    const int64_t packets = state.iterations() * Batch(payload);
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(packets * static_cast<int64_t>(StoredBytes(payload)));
    state.counters["ns_per_packet"] =
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(packets);
}

void BM_PlainWriteFloor(benchmark::State& state)
{
    const int64_t payload = state.range(0);
    std::vector<uint8_t> packet = fixtures::Payload(StoredBytes(payload), 1);
    const std::string path = Dir() + "/floor.bin";
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < Batch(payload); ++i)
            if (write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
                state.SkipWithError("write failed");
        close(fd);
    }
    const Clock::duration elapsed = Clock::now() - start;
    Finish(state, elapsed, payload);
    FloorNsPerPacket()[payload] = state.counters["ns_per_packet"];
    unlink(path.c_str());
}

void BM_Writer(benchmark::State& state)
{
    const int64_t payload = state.range(0);
    std::vector<uint8_t> bytes = fixtures::Payload(static_cast<size_t>(payload), 2);
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[32];
    memset(info, 0, sizeof(info));
    for (unsigned c = 0; c < 32; ++c)
        info[c].stream_id = psformat::StreamIdOfChannel(c);
    PSFILE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.year = 2017, p.month = 3, p.day = 14;
    p.packet = bytes.data();
    p.packet_len = static_cast<uint32_t>(bytes.size());
    const std::string path = Dir() + "/writer.ps";
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        CPSFile f;
        if (f.Open(path.c_str(), hdr, 32, info, 0) != 0)
            state.SkipWithError("open failed");
        for (int i = 0; i < Batch(payload); ++i) {
            p.type = i % 25 == 0 ? 1 : 2;
            p.milliseconds = 40 * (i % 25);
            p.second = (i / 25) % 60;
            if (f.Write(p) != 0)
                state.SkipWithError("write failed");
        }
        f.Close();
    }
    const Clock::duration elapsed = Clock::now() - start;
    Finish(state, elapsed, payload);
    const double floor = FloorNsPerPacket()[payload];
    if (floor > 0)
        state.counters["ratio_to_floor"] = state.counters["ns_per_packet"] / floor;
    unlink(path.c_str());
    unlink((path + "i").c_str());
}

double Seconds(const std::string& cmd)
{
    const Clock::time_point start = Clock::now();
    if (system(cmd.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Enough pairs that the median's 95 % range is narrow beside the margin of 1.5.
const int COPY_PAIRS = 20;
bench::SPaired g_copyPresent, g_copyAbsent;

// camreplay copy of a 1 GiB recording (200 KiB packets, two channels), beside cp of both its files.
void BM_CopyVsCp(benchmark::State& state)
{
    const std::string src = Dir() + "/big.ps", copy = Dir() + "/copy.ps", cp = Dir() + "/cp.ps";
    const size_t payload = 200 * 1024;
    const unsigned packets = static_cast<unsigned>((1ull << 30) / StoredBytes(payload));
    // Written directly so that 1 GiB of payloads is never held at once.
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[32];
    memset(info, 0, sizeof(info));
    for (unsigned c = 0; c < 32; ++c)
        info[c].stream_id = psformat::StreamIdOfChannel(c);
    std::vector<uint8_t> bytes = fixtures::Payload(payload, 3);
    CPSFile f;
    if (f.Open(src.c_str(), hdr, 32, info, 0) != 0) {
        state.SkipWithError("cannot create the recording");
        return;
    }
    for (unsigned i = 0; i < packets; ++i) {
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = static_cast<uint16_t>(i % 2);
        p.type = i % 24 < 2 ? 1 : 2;
        p.year = 2017, p.month = 3, p.day = 14;
        p.hour = 10 + (40 * i) / 3600000;
        p.minute = (40 * i / 60000) % 60;
        p.second = (40 * i / 1000) % 60;
        p.milliseconds = 40 * i % 1000;
        p.packet = bytes.data();
        p.packet_len = static_cast<uint32_t>(payload);
        f.Write(p);
    }
    f.Close();

    // With the targets left from the run before (cp truncates its target, copy writes beside it
    // and renames) and with them removed first; each in alternating pairs after one run of each.
    const auto removed = [](const std::string& p) {
        unlink(p.c_str());
        unlink((p + "i").c_str());
    };
    // Each run starts with nothing of the file system waiting to be written back, so that
    // neither side pays, at a moment no one chose, for the writeback of the runs before it
    // (1 GiB a run, where the kernel starts writing back at a tenth of memory).
    const auto settled = [] { sync(); };
    bool ok = true;
    const auto runCp = [&](bool present) {
        if (!present)
            removed(cp);
        settled();
        const double t = Seconds("cp " + src + " " + cp + " && cp " + src + "i " + cp + "i");
        ok = ok && t > 0;
        return t;
    };
    const auto runCopy = [&](bool present) {
        if (!present)
            removed(copy);
        settled();
        const double t = Seconds(std::string(CAMREPLAY_TOOL_PATH) + " copy " + src + " " + copy + " >/dev/null");
        ok = ok && t > 0;
        return t;
    };
    for (auto _ : state) {
        runCp(true);
        runCopy(true);
        g_copyPresent = bench::Alternate(COPY_PAIRS, [&] { return runCopy(true); }, [&] { return runCp(true); });
        g_copyAbsent = bench::Alternate(COPY_PAIRS, [&] { return runCopy(false); }, [&] { return runCp(false); });
        if (!ok)
            state.SkipWithError("cp or camreplay copy failed");
        state.SetIterationTime(g_copyPresent.Ours());
    }
    state.counters["cp_s"] = g_copyPresent.Peer();
    state.counters["copy_s"] = g_copyPresent.Ours();
    state.counters["ratio_to_cp"] = g_copyPresent.Ratio();
    state.counters["GiB"] = static_cast<double>(std::filesystem::file_size(src)) / (1 << 30);
    for (const std::string& p : {src, copy, cp}) {
        unlink(p.c_str());
        unlink((p + "i").c_str());
    }
}

}  // namespace

BENCHMARK(BM_PlainWriteFloor)->Arg(1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Writer)->Arg(1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyVsCp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::KeepingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const std::pair<int, const char*> sizes[] = {{1024, "1 KiB payloads (1056-byte packets), 4000 per recording"},
                                                 {200 * 1024, "200 KiB payloads, 200 per recording"}};
    for (const auto& size : sizes) {
        const std::string arg = "/" + std::to_string(size.first);
        if (rep.Find("BM_Writer" + arg) && rep.Find("BM_PlainWriteFloor" + arg))
            bench::Figure(std::string("writing: ") + size.second, rep.Counter("BM_Writer" + arg, "ns_per_packet") / 1e3,
                          "us/packet", "plain write", rep.Counter("BM_PlainWriteFloor" + arg, "ns_per_packet") / 1e3);
    }
    if (rep.Find("BM_CopyVsCp")) {
        bench::FigurePairedDecided("writing: camreplay copy of a 1 GiB recording (200 KiB packets), over the last copy",
                                   g_copyPresent, 1, "s", "cp", "<= 1.5 x cp", 1.5);
        bench::FigurePairedDecided("writing: camreplay copy of a 1 GiB recording (200 KiB packets), to a new name",
                                   g_copyAbsent, 1, "s", "cp", "<= 1.5 x cp", 1.5);
    }
    benchmark::Shutdown();
    std::error_code ec;
    if (!Dir().empty())
        std::filesystem::remove_all(Dir(), ec);
    return 0;
}
