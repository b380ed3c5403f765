// Ours beside an existing player on the same media file, in the same run:
//
//   pacing   a 20-second recording replayed through the real plug-in and the host
//            stand-in, while `ffmpeg -re` replays the same file and lists each packet
//            (framecrc, flushed per packet) as it goes out; both listings timed on
//            arrival with the steady clock, lateness computed alike
//   reading  every packet of a 320 MiB recording through the reader with its index,
//            beside ffmpeg's program-stream demuxer (`-c copy -f null`) and the
//            plain sequential reads of the same packets
//
// ffmpeg loses the first packet of our files (the map has no CRC_32, see docs/format.md),
// so both players are measured over the packets after the first, against the second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figure.h"
#include "hoststandin.h"
#include "playback_config.h"
#include "psfile.h"
#include "read_packets.h"
#include "recording_builder.h"
#include "tempdir.h"

namespace {

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

double Seconds(const std::string& cmd)
{
    const int64_t start = NowNs();
    return Run(cmd) ? (NowNs() - start) / 1e9 : -1;
}

// ---------------------------------------------------------------- pacing

const unsigned PACING_SECONDS = 20, PACING_FPS = 25;
const unsigned PACING_PACKETS = PACING_SECONDS * PACING_FPS;

// A packet as it reached the listener: arrival on the steady clock, and its recorded
// time (us, any origin).
struct Arrival {
    int64_t ns;
    int64_t recordedUs;
};

struct Lateness {
    size_t packets = 0;
    double p50Us = 0, p99Us = 0, maxUs = 0, earliestUs = 0, spreadUs = 0;
    size_t early = 0;  // more than 1 ms before due: the recorded times have millisecond steps
};

// Lateness of each packet against the first: its arrival minus (the first's arrival
// + its recorded offset from the first).
Lateness Measure(const std::vector<Arrival>& a)
{
    Lateness r;
    if (a.size() < 2)
        return r;
    std::vector<double> late;
    for (const Arrival& x : a) {
        late.push_back((x.ns - a[0].ns) / 1e3 - static_cast<double>(x.recordedUs - a[0].recordedUs));
        r.early += late.back() < -1000 ? 1 : 0;
    }
    std::sort(late.begin(), late.end());
    const auto at = [&late](double q) { return late[static_cast<size_t>(q * static_cast<double>(late.size() - 1))]; };
    r.packets = a.size();
    r.p50Us = at(0.5);
    r.p99Us = at(0.99);
    r.maxUs = late.back();
    r.earliestUs = late.front();
    r.spreadUs = at(0.99) - at(0.01);
    return r;
}

// Runs ffmpeg -re on the file and times each packet line of its framecrc listing.
std::vector<Arrival> FfmpegReplay(const std::string& media, std::string* error)
{
    std::vector<Arrival> out;
    const std::string cmd = "exec ffmpeg -hide_banner -loglevel error -nostdin -re -i " + media +
                            " -map 0:v -c copy -copyinkf -flush_packets 1 -f framecrc pipe:1 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *error = "cannot start ffmpeg";
        return out;
    }
    const int fd = fileno(p);
    std::string pending;
    int64_t tbNum = 0, tbDen = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        const int64_t arrival = NowNs();
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            long long a = 0, b = 0;
            if (sscanf(line.c_str(), "#tb 0: %lld/%lld", &a, &b) == 2) {
                tbNum = a;
                tbDen = b;
                continue;
            }
            // stream index, dts, pts, duration, size, crc
            int stream = -1;
            long long dts = 0;
            if (line.empty() || line[0] == '#' || sscanf(line.c_str(), "%d, %lld,", &stream, &dts) != 2 || stream != 0)
                continue;
            if (tbDen == 0) {
                *error = "ffmpeg printed no time base";
                continue;
            }
            out.push_back({arrival, dts * 1000000 * tbNum / tbDen});
        }
    }
    if (pclose(p) != 0 && error->empty())
        *error = "ffmpeg failed";
    return out;
}

// Replays the file through the plug-in (one device on it) and times its first pass.
std::vector<Arrival> PluginReplay(const fixtures::TempDir& dir, const std::string& name, std::string* error)
{
    std::vector<Arrival> out;
    out.reserve(PACING_PACKETS);
    std::mutex mutex;
    camhost::Host host;
    host.SetRecordEvents(false);
    host.SetListener([&](const camhost::Event& e) {
        if (!e.IsFrame() || (e.providerID & 0xFF) >= 16)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (out.size() < PACING_PACKETS)
            out.push_back({e.arrivalNs, static_cast<int64_t>(e.commonInfo.timeStamp) * 1000000 +
                                            static_cast<int64_t>(e.commonInfo.milliSeconds) * 1000});
    });
    fixtures::ScopedCwd cwd(dir.path());
    if (!host.Load() || host.SendConfig(fixtures::ConfigText({fixtures::DeviceConfig(1, name)})) != 0 ||
        !host.StartWorker()) {
        *error = "cannot load or start the plug-in";
        return out;
    }
    const int64_t end = NowNs() + (PACING_SECONDS + 10) * 1000000000ll;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (out.size() >= PACING_PACKETS)
                break;
        }
        if (NowNs() > end) {
            *error = "the plug-in did not play the whole recording";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    host.Close();
    std::lock_guard<std::mutex> lock(mutex);
    return out;
}

void SetLateness(benchmark::State& state, const char* who, const Lateness& l)
{
    const std::string w(who);
    state.counters[w + "_packets"] = static_cast<double>(l.packets);
    state.counters[w + "_p50_us"] = l.p50Us;
    state.counters[w + "_p99_us"] = l.p99Us;
    state.counters[w + "_max_us"] = l.maxUs;
    state.counters[w + "_earliest_us"] = l.earliestUs;
    state.counters[w + "_spread_us"] = l.spreadUs;
    state.counters[w + "_early"] = static_cast<double>(l.early);
}

// Both players at once, so that they share the machine's state.
void BM_PacingVsFfmpegRe(benchmark::State& state)
{
    fixtures::TempDir dir;
    const std::string name = "peer.ps", media = dir.file(name);
    if (!Run(std::string(CAMREPLAY_TOOL_PATH) + " make-sample " + media + " --seconds " +
             std::to_string(PACING_SECONDS) + " --fps " + std::to_string(PACING_FPS) +
             " --start 2026-12-22T10:00:00 >/dev/null")) {
        state.SkipWithError("camreplay make-sample failed");
        return;
    }
    for (auto _ : state) {
        std::string ffError, ourError;
        std::vector<Arrival> theirs;
        std::thread ff([&] { theirs = FfmpegReplay(media, &ffError); });
        std::vector<Arrival> ours = PluginReplay(dir, name, &ourError);
        ff.join();
        if (!ourError.empty() || !ffError.empty()) {
            state.SkipWithError((ourError.empty() ? ffError : ourError).c_str());
            return;
        }
        if (ours.size() != PACING_PACKETS || theirs.size() != PACING_PACKETS - 1) {
            state.SkipWithError("a player did not deliver every packet");
            return;
        }
        // The same packets for both: from the second on.
        ours.erase(ours.begin());
        SetLateness(state, "ours", Measure(ours));
        SetLateness(state, "ffmpeg", Measure(theirs));
    }
}
BENCHMARK(BM_PacingVsFfmpegRe)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- reading

const int64_t READING_BYTES = 320ll << 20;

// Intra pictures of an MPEG-2 elementary stream, each with the headers before it.
std::vector<std::vector<uint8_t>> SplitPictures(const std::vector<uint8_t>& es)
{
    std::vector<std::vector<uint8_t>> pictures;
    size_t start = 0;
    bool picture = false;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
            continue;
        const uint8_t code = es[i + 3];
        if ((code == 0xB3 || code == 0xB8 || code == 0x00) && picture) {
            pictures.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(i));
            start = i;
            picture = false;
        }
        picture = picture || code == 0x00;
    }
    if (picture)
        pictures.emplace_back(es.begin() + static_cast<long>(start), es.end());
    return pictures;
}

// 1280x720 intra pictures of 45-50 KB, so that every packet stays under the 64 KiB a
// standard demuxer can take, repeated on two channels until the media holds
// READING_BYTES. Returns the stored packet lengths in file order.
std::vector<uint32_t> WriteReadingRecording(const fixtures::TempDir& dir, const std::string& media)
{
    std::vector<uint32_t> lengths;
    const std::string es = dir.file("pictures.m2v");
    if (!Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -t 2 -c:v mpeg2video -g 1 -bf 0 "
             "-q:v 6 -f mpeg2video " + es))
        return lengths;
    const std::vector<std::vector<uint8_t>> pictures = SplitPictures(fixtures::ReadFileBytes(es));
    std::remove(es.c_str());
    for (const auto& p : pictures)
        if (p.size() > 65536 - 128)
            return lengths;
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[32];
    memset(info, 0, sizeof(info));
    for (unsigned c = 0; c < 32; ++c)
        info[c].stream_id = psformat::StreamIdOfChannel(c);
    for (unsigned c = 0; c < 2; ++c) {
        info[c].stream_type = 0x80;
        info[c].mb_width = 1280 / 16;
        info[c].mb_height = 720 / 16;
        info[c].input = static_cast<uint8_t>(c);
    }
    CPSFile f;
    if (pictures.empty() || f.Open(media.c_str(), hdr, 32, info, 0) != 0)
        return lengths;
    int64_t bytes = 0;
    for (unsigned i = 0; bytes < READING_BYTES; ++i) {
        const std::vector<uint8_t>& pic = pictures[(i / 2) % pictures.size()];
        const uint64_t ms = 36000000ull + 40ull * (i / 2);
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = static_cast<uint16_t>(i % 2);
        p.type = 1;
        p.year = 2026, p.month = 12, p.day = 22;
        p.hour = static_cast<uint32_t>(ms / 3600000);
        p.minute = static_cast<uint32_t>(ms / 60000 % 60);
        p.second = static_cast<uint32_t>(ms / 1000 % 60);
        p.milliseconds = static_cast<uint32_t>(ms % 1000);
        p.packet = const_cast<uint8_t*>(pic.data());
        p.packet_len = static_cast<uint32_t>(pic.size());
        if (f.Write(p) != 0) {
            lengths.clear();
            break;
        }
        const uint32_t stored = static_cast<uint32_t>((32 + pic.size() + 31) / 32 * 32);
        lengths.push_back(stored);
        bytes += stored;
    }
    f.Close();
    return lengths;
}

bool ReadEveryPacket(const std::string& media, unsigned long want)
{
    CPSFile f;
    if (f.Open(media.c_str()) != 0)
        return false;
    std::vector<uint8_t> buf(0x10000);
    const unsigned long total = f.Count(PSFILE_ALL_CHANNELS);
    if (ReadEveryPacket(f, buf) != 0)
        return false;
    benchmark::ClobberMemory();
    f.Close();
    return total == want;
}

// The floor: the same packets read in order with one plain read each into one buffer.
bool PlainReads(const std::string& media, const std::vector<uint32_t>& lengths)
{
    int64_t packetBytes = 0;
    for (uint32_t len : lengths)
        packetBytes += len;
    const int fd = open(media.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    // The packets are the end of the file; before them, the pack header and the map.
    bool ok = lseek(fd, static_cast<off_t>(std::filesystem::file_size(media)) - packetBytes, SEEK_SET) >= 0;
    std::vector<uint8_t> buf(0x10000);
    for (size_t i = 0; ok && i < lengths.size(); ++i)
        ok = read(fd, buf.data(), lengths[i]) == static_cast<ssize_t>(lengths[i]);
    benchmark::ClobberMemory();
    close(fd);
    return ok;
}

// Packets ffprobe counts in the file, every stream: ffmpeg's demuxer must see them all
// (but the first) for the comparison to hold.
long FfprobePackets(const std::string& media)
{
    FILE* p = popen(("ffprobe -v quiet -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + media).c_str(),
                    "r");
    if (!p)
        return -1;
    long total = 0, n = 0;
    while (fscanf(p, " %ld ,", &n) == 1)
        total += n;
    pclose(p);
    return total;
}

void BM_ReadingVsFfmpegDemux(benchmark::State& state)
{
    fixtures::TempDir dir;
    const std::string media = dir.file("reading.ps");
    const std::vector<uint32_t> lengths = WriteReadingRecording(dir, media);
    if (lengths.empty()) {
        state.SkipWithError("cannot make the recording (ffmpeg with mpeg2video needed)");
        return;
    }
    if (FfprobePackets(media) != static_cast<long>(lengths.size()) - 1) {
        state.SkipWithError("ffmpeg does not see every packet but the first");
        return;
    }
    const std::string demux = "ffmpeg -hide_banner -loglevel error -nostdin -i " + media +
                              " -map 0 -c copy -f null - 2>/dev/null";
    // Alternating, the best of five each: the machine is shared.
    double ours = 1e9, ffmpeg = 1e9, floor = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            int64_t t = NowNs();
            if (!PlainReads(media, lengths)) {
                state.SkipWithError("plain reads failed");
                return;
            }
            floor = std::min(floor, (NowNs() - t) / 1e9);
            t = NowNs();
            if (!ReadEveryPacket(media, lengths.size())) {
                state.SkipWithError("the reader failed");
                return;
            }
            ours = std::min(ours, (NowNs() - t) / 1e9);
            const double s = Seconds(demux);
            if (s <= 0) {
                state.SkipWithError("ffmpeg failed");
                return;
            }
            ffmpeg = std::min(ffmpeg, s);
        }
        state.SetIterationTime(ours);
    }
    state.counters["packets"] = static_cast<double>(lengths.size());
    state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(media)) / (1 << 20);
    state.counters["ours_s"] = ours;
    state.counters["ffmpeg_s"] = ffmpeg;
    state.counters["floor_s"] = floor;
    state.counters["ours_per_packet_us"] = ours * 1e6 / static_cast<double>(lengths.size());
    // What the same command costs on a 4-second recording (100 packets): ffmpeg's start and probe.
    const std::string tiny = dir.file("tiny.ps");
    double startup = 1e9;
    if (Run(std::string(CAMREPLAY_TOOL_PATH) + " make-sample " + tiny +
            " --seconds 4 --start 2026-12-22T10:00:00 >/dev/null"))
        for (int round = 0; round < 3; ++round)
            startup = std::min(startup, Seconds("ffmpeg -hide_banner -loglevel error -nostdin -i " + tiny +
                                                " -map 0 -c copy -f null - 2>/dev/null"));
    state.counters["ffmpeg_startup_s"] = startup;
}
BENCHMARK(BM_ReadingVsFfmpegDemux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::KeepingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (rep.Find("BM_PacingVsFfmpegRe")) {
        const auto c = [&](const std::string& k) { return rep.Counter("BM_PacingVsFfmpegRe", k); };
        const std::string what = "pacing vs ffmpeg -re, one 25 fps recording, " +
                                 bench::Num(c("ours_packets")) + " packets: ";
        // ffmpeg -re lets a packet go once the one before it is due: a frame early from the
        // second packet on, which its signed lateness shows and a ratio would not.
        bench::FigureBeside(what + "lateness p50", c("ours_p50_us"), "us", "ffmpeg -re", c("ffmpeg_p50_us"));
        bench::FigureBeside(what + "lateness p99", c("ours_p99_us"), "us", "ffmpeg -re", c("ffmpeg_p99_us"));
        bench::FigureBeside(what + "lateness max", c("ours_max_us"), "us", "ffmpeg -re", c("ffmpeg_max_us"));
        bench::FigureBeside(what + "earliest", c("ours_earliest_us"), "us", "ffmpeg -re", c("ffmpeg_earliest_us"));
        bench::FigureBeside(what + "frames over 1 ms early", c("ours_early"), "frames", "ffmpeg -re", c("ffmpeg_early"));
        bench::Figure(what + "spread, p1 to p99", c("ours_spread_us"), "us", "ffmpeg -re", c("ffmpeg_spread_us"));
    }
    if (rep.Find("BM_ReadingVsFfmpegDemux")) {
        const auto c = [&](const std::string& k) { return rep.Counter("BM_ReadingVsFfmpegDemux", k); };
        const std::string what = "reading every packet of a " + bench::Num(c("MiB")) + " MiB recording (" +
                                 bench::Num(c("packets")) + " packets of 45-50 KB), with index";
        bench::Figure(what, c("ours_s") * 1e3, "ms", "ffmpeg demux", c("ffmpeg_s") * 1e3);
        if (c("ffmpeg_startup_s") < c("ffmpeg_s"))
            bench::Figure(what, c("ours_s") * 1e3, "ms", "ffmpeg demux less its start on a 4 s file",
                          (c("ffmpeg_s") - c("ffmpeg_startup_s")) * 1e3);
        bench::Figure(what, c("ours_s") * 1e3, "ms", "plain reads", c("floor_s") * 1e3);
    }
    benchmark::Shutdown();
    return 0;
}
