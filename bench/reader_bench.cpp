// The recording reader against its floor: the same bytes read with plain read calls.
//
//   open          open and close a recording with its index (1 M packets)
//   descriptions  every packet's description of a 1 M-packet index (no packet bytes)
//   packets       every packet of a 1 GiB recording, bytes included, through the index
//   small packets every packet of the 1 M-packet recording, bytes included, through the index
//   scan          open a 1 GiB media without its index (the list rebuilt from packet headers)
//   scan_small    the same for the 1 M-packet media, whose headers are all its bytes
//
// The files are made under $TMPDIR (or /tmp) and removed at the end. A summary line per
// figure gives reader and floor times and floor/reader (1.0: as fast as the floor); the
// figures come from reader and floor passes in alternating pairs after the benchmarks.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "figure.h"
#include "psfile.h"
#include "read_packets.h"
#include "raw_recording.h"
#include "tempdir.h"

using namespace psformat;

namespace {

const uint16_t DATE = 0x226E;  // 2017-03-14
const size_t SMALL_PACKETS = 1000000;
const int64_t BIG_BYTES = 1LL << 30;

struct Recording {
    std::string path;
    std::vector<uint32_t> lengths;  // stored packet lengths, in file order
    int64_t indexBytes = 0;
};

Recording g_small, g_big;
std::string g_scanPath;  // the big media under a name without an index file
std::string g_smallScanPath;

void WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) {
            perror("write");
            exit(1);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Writes a recording packet by packet; payloadOf(n, channel) gives packet n's payload size.
template <typename PayloadOf>
Recording Make(const std::string& path, size_t maxPackets, int64_t maxBytes, PayloadOf payloadOf)
{
    Recording r;
    r.path = path;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fixtures::Bytes out(PACK_HEADER, PACK_HEADER + PACK_HEADER_SIZE);
    const fixtures::Bytes map = fixtures::RawRecording().ProgramMap();
    out.insert(out.end(), map.begin(), map.end());
    std::vector<index_entry> entries;
    index_channel table[32];
    memset(table, 0, sizeof(table));
    int64_t media = 0;
    uint32_t prevLen = 0xFFFFFFFF;
    std::vector<uint8_t> payload(0x3FFFFF - 64, 0x5A);
    for (size_t n = 0; n < maxPackets && media < maxBytes; ++n) {
        unsigned channel = 0;
        const size_t size = payloadOf(n, channel);
        fixtures::RawPacket p;
        p.channel = channel;
        p.type = n % 25 == 0 ? 1 : 2;
        p.date = DATE;
        p.time = static_cast<uint32_t>(n * 10 % 86400000);
        p.payload.assign(payload.begin(), payload.begin() + static_cast<long>(size));
        const fixtures::Bytes b =
            fixtures::BuildPacket(p, psformat::StreamIdOfChannel(channel),
                                  static_cast<uint8_t>(channel & 15), 0, prevLen);
        index_entry e = fixtures::EntryOfPacket(b, channel, p.date, p.time, static_cast<uint64_t>(media));
        index_channel& c = table[channel];
        const uint32_t num = static_cast<uint32_t>(entries.size());
        if (c.count == 0) {
            c.first = num;
            c.first_date = e.date;
            c.first_time = e.time;
            e.prev = NO_ENTRY;
        } else {
            e.prev = c.last;
            entries[c.last].next = num;
        }
        c.count++;
        c.last = num;
        c.last_date = e.date;
        c.last_time = e.time;
        entries.push_back(e);
        r.lengths.push_back(static_cast<uint32_t>(b.size()));
        prevLen = static_cast<uint32_t>(b.size());
        media += static_cast<int64_t>(b.size());
        out.insert(out.end(), b.begin(), b.end());
        if (out.size() > (8u << 20)) {
            WriteAll(fd, out.data(), out.size());
            out.clear();
        }
    }
    WriteAll(fd, out.data(), out.size());
    close(fd);

    index_header h;
    memset(&h, 0, sizeof(h));
    h.header_version = 1;
    h.header_size = 64;
    h.channel_size = 32;
    h.entry_size = 32;
    h.channels = 32;
    h.clip_size = 16;
    h.total = static_cast<uint32_t>(entries.size());
    h.first_date = h.last_date = DATE;
    h.first_time = entries.front().time;
    h.last_time = entries.back().time;
    fixtures::Bytes index(1088 + 32 * entries.size());
    EncodeIndexHeader(h, &index[0]);
    for (unsigned c = 0; c < 32; ++c)
        EncodeIndexChannel(table[c], &index[64 + 32 * c]);
    for (size_t n = 0; n < entries.size(); ++n)
        EncodeIndexEntry(entries[n], &index[1088 + 32 * n]);
    const int ifd = open((path + "i").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    WriteAll(ifd, index.data(), index.size());
    close(ifd);
    r.indexBytes = static_cast<int64_t>(index.size());
    return r;
}

int OpenOrDie(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        perror(path.c_str());
        exit(1);
    }
    return fd;
}

// Sequential reads of the whole file from offset in chunks of chunk bytes.
int64_t ReadSequentially(const std::string& path, int64_t offset, size_t chunk, std::vector<uint8_t>& buf)
{
    const int fd = OpenOrDie(path);
    lseek(fd, offset, SEEK_SET);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), chunk);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    return total;
}

// The least a scan without index does: each packet header's length read to find the next,
// through the same 64 KiB windows of the media, nothing decoded or kept; the packets found.
size_t WalkLengths(const std::string& path, std::vector<uint8_t>& buf)
{
    const int fd = OpenOrDie(path);
    int64_t pos = MEDIA_HEADER_SIZE;
    size_t count = 0;
    for (bool more = true; more;) {
        const ssize_t have = pread(fd, buf.data(), buf.size(), pos);
        if (have < static_cast<ssize_t>(PACKET_HEADER_SIZE))
            break;
        for (size_t at = 0; at + PACKET_HEADER_SIZE <= static_cast<size_t>(have);) {
            const uint32_t length = psformat::DecodeLength22(buf.data() + at + 24);
            if (length < PACKET_HEADER_SIZE || length % 32 != 0) {
                more = false;
                break;
            }
            at += length;
            pos += length;
            ++count;
        }
    }
    close(fd);
    return count;
}

// Alternating pairs per figure (more where a pass is short).
const int PAIRS = 9;

// Every description of an open recording; false when a read failed.
bool DescribeAll(CPSFile& f)
{
    const unsigned long total = f.Count(PSFILE_ALL_CHANNELS);
    uint64_t sum = 0;
    for (unsigned long n = 0; n < total; ++n) {
        PSFILE_PACKET p;
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(n);
        p.buffer = nullptr;
        p.length = 0;
        p.motion = nullptr;
        if (f.Read(p) != 0)
            return false;
        sum += p.time;
    }
    benchmark::DoNotOptimize(sum);
    return true;
}

// The packets of r in order, one plain read each into one buffer.
void ReadInOrder(const Recording& r, std::vector<uint8_t>& buf)
{
    const int fd = OpenOrDie(r.path);
    lseek(fd, MEDIA_HEADER_SIZE, SEEK_SET);
    for (uint32_t len : r.lengths)
        benchmark::DoNotOptimize(read(fd, buf.data(), len));
    close(fd);
    benchmark::ClobberMemory();
}

// The packets of r, one pread each at its place.
void PreadEach(const Recording& r, std::vector<uint8_t>& buf)
{
    const int fd = OpenOrDie(r.path);
    int64_t pos = MEDIA_HEADER_SIZE;
    for (uint32_t len : r.lengths) {
        benchmark::DoNotOptimize(pread(fd, buf.data(), len, pos));
        pos += len;
    }
    close(fd);
    benchmark::ClobberMemory();
}

// The packet headers a scan reads, one positioned read each.
void PreadHeaders(const std::string& path, const Recording& r)
{
    uint8_t hdr[32];
    const int fd = OpenOrDie(path);
    int64_t pos = MEDIA_HEADER_SIZE;
    for (uint32_t len : r.lengths) {
        benchmark::DoNotOptimize(pread(fd, hdr, sizeof(hdr), pos));
        pos += len;
    }
    close(fd);
}

void BM_Open_reader(benchmark::State& state)
{
    CPSFile f;
    for (auto _ : state) {
        if (f.Open(g_small.path.c_str()) != 0)
            state.SkipWithError("open failed");
        f.Close();
    }
}

// The bytes an open with index reads: header, channel table, entry 0, pack header and map.
void OpenFloor()
{
    uint8_t buf[2048];
    const int ifd = OpenOrDie(g_small.path + "i");
    const int mfd = OpenOrDie(g_small.path);
    benchmark::DoNotOptimize(read(ifd, buf, 64));
    benchmark::DoNotOptimize(read(ifd, buf, 1024));
    benchmark::DoNotOptimize(read(ifd, buf, 32));
    benchmark::DoNotOptimize(read(mfd, buf, 16));
    benchmark::DoNotOptimize(read(mfd, buf, 1962));
    close(ifd);
    close(mfd);
}

void BM_Open_floor(benchmark::State& state)
{
    for (auto _ : state)
        OpenFloor();
}

void BM_Descriptions_reader(benchmark::State& state)
{
    CPSFile f;
    if (f.Open(g_small.path.c_str()) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state)
        if (!DescribeAll(f))
            state.SkipWithError("read failed");
    state.counters["per_packet"] = benchmark::Counter(static_cast<double>(f.Count(PSFILE_ALL_CHANNELS)),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// The index's entries read with plain 64 KiB reads.
void BM_Descriptions_floor(benchmark::State& state)
{
    std::vector<uint8_t> buf(1 << 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadSequentially(g_small.path + "i", 1088, buf.size(), buf));
}

// Every packet of r with its bytes, through the index, once per iteration.
void ReadRecording(benchmark::State& state, const Recording& r)
{
    CPSFile f;
    if (f.Open(r.path.c_str()) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> buf(0x3FFFFF);
    for (auto _ : state) {
        if (ReadEveryPacket(f, buf) != 0)
            state.SkipWithError("read failed");
        benchmark::ClobberMemory();
    }
}

void BM_Packets_reader(benchmark::State& state)
{
    ReadRecording(state, g_big);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BIG_BYTES);
}

// The same packets read in order with one plain read each into one buffer.
void BM_Packets_floor(benchmark::State& state)
{
    std::vector<uint8_t> buf(0x3FFFFF);
    for (auto _ : state)
        ReadInOrder(g_big, buf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BIG_BYTES);
}

// Small packets with their bytes, where what a read does beside its pread shows most.
void BM_SmallPackets_reader(benchmark::State& state) { ReadRecording(state, g_small); }

// The same packets, one pread each at its place.
void BM_SmallPackets_floor(benchmark::State& state)
{
    std::vector<uint8_t> buf(0x3FFFFF);
    for (auto _ : state)
        PreadEach(g_small, buf);
}

void BM_Scan_reader(benchmark::State& state)
{
    CPSFile f;
    for (auto _ : state) {
        if (f.Open(g_scanPath.c_str()) != 0 || f.Count(PSFILE_ALL_CHANNELS) != g_big.lengths.size())
            state.SkipWithError("scan failed");
        f.Close();
    }
}

// The packet headers the scan reads, one positioned read each.
void BM_Scan_floor(benchmark::State& state)
{
    for (auto _ : state)
        PreadHeaders(g_scanPath, g_big);
}

void BM_ScanSmall_reader(benchmark::State& state)
{
    CPSFile f;
    for (auto _ : state) {
        if (f.Open(g_smallScanPath.c_str()) != 0 || f.Count(PSFILE_ALL_CHANNELS) != SMALL_PACKETS)
            state.SkipWithError("scan failed");
        f.Close();
    }
}

void BM_ScanSmall_floor(benchmark::State& state)
{
    std::vector<uint8_t> buf(1 << 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadSequentially(g_smallScanPath, 0, buf.size(), buf));
}

BENCHMARK(BM_Open_reader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open_floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Descriptions_reader)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Descriptions_floor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Packets_reader)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Packets_floor)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SmallPackets_reader)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SmallPackets_floor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Scan_reader)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Scan_floor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ScanSmall_reader)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ScanSmall_floor)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps each benchmark's seconds per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                seconds[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] =
                    r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

// scale turns seconds per iteration into the unit printed.
void Summary(const SummaryReporter& rep, const char* name, const char* what, double scale, const char* unit)
{
    const auto r = rep.seconds.find(std::string("BM_") + name + "_reader");
    const auto f = rep.seconds.find(std::string("BM_") + name + "_floor");
    if (r == rep.seconds.end() || f == rep.seconds.end())
        return;
    printf("reading %-13s %-44s reader %10.3f %s  floor %10.3f %s  floor/reader %.2f\n", name, what,
           r->second * scale, unit, f->second * scale, unit, f->second / r->second);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    fixtures::TempDir dir;
    // 1 M packets of 32 or 64 bytes on four channels; 1 GiB of video on two channels and audio.
    g_small = Make(dir.file("small.ps"), SMALL_PACKETS, INT64_MAX, [](size_t n, unsigned& channel) {
        channel = n % 4 == 3 ? 16 : static_cast<unsigned>(n % 4);
        return static_cast<size_t>(n % 7 == 0 ? 20 : 0);
    });
    g_big = Make(dir.file("big.ps"), SIZE_MAX, BIG_BYTES, [](size_t n, unsigned& channel) {
        channel = n % 3 == 2 ? 16 : static_cast<unsigned>(n % 3);
        if (channel == 16)
            return static_cast<size_t>(1000);
        return static_cast<size_t>(n % 75 < 2 ? 150000 : 20000 + 3001 * (n % 11));
    });
    g_scanPath = dir.file("scan.ps");
    g_smallScanPath = dir.file("smallscan.ps");
    if (link(g_big.path.c_str(), g_scanPath.c_str()) != 0 || link(g_small.path.c_str(), g_smallScanPath.c_str()) != 0) {
        perror("link");
        return 1;
    }
    printf("files: %zu packets (%lld index bytes); %zu packets in %lld media bytes\n", g_small.lengths.size(),
           static_cast<long long>(g_small.indexBytes), g_big.lengths.size(), static_cast<long long>(BIG_BYTES));

    SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n");
    const double perPacket = 1e9 / double(g_small.lengths.size());
    Summary(rep, "Open", "open and close, with index", 1e6, "us");
    Summary(rep, "Descriptions", "every description, 1 M-packet index, per packet", perPacket, "ns");
    Summary(rep, "Packets", "every packet with bytes, 1 GiB, per pass", 1e3, "ms");
    Summary(rep, "SmallPackets", "every packet with bytes, 1 M packets, per packet", perPacket, "ns");
    Summary(rep, "Scan", "scan of the 1 GiB media without index", 1e3, "ms");
    Summary(rep, "ScanSmall", "scan of the 1 M-packet media without index", 1e3, "ms");

    // The figures: reader and floor in alternating pairs, one pass each.
    bool ok = true;
    std::vector<uint8_t> big(0x3FFFFF), chunk(1 << 16);
    const auto opened = [&ok](CPSFile& f, const std::string& path, size_t count) {
        const bool good = f.Open(path.c_str()) == 0 && f.Count(PSFILE_ALL_CHANNELS) == count;
        ok = ok && good;
        return good;
    };
    const auto open = bench::Alternate(
        PAIRS * 4,
        [&] {
            return bench::SecondsOf([&] {
                       for (int i = 0; i < 100; ++i) {
                           CPSFile f;
                           opened(f, g_small.path, SMALL_PACKETS);
                       }
                   }) /
                   100;
        },
        [&] {
            return bench::SecondsOf([&] {
                       for (int i = 0; i < 100; ++i)
                           OpenFloor();
                   }) /
                   100;
        });
    CPSFile described;
    opened(described, g_small.path, SMALL_PACKETS);
    const auto descriptions = bench::Alternate(
        PAIRS * 2, [&] { return bench::SecondsOf([&] { ok = DescribeAll(described) && ok; }); },
        [&] { return bench::SecondsOf([&] { ReadSequentially(g_small.path + "i", 1088, chunk.size(), chunk); }); });
    described.Close();
    const auto packets = bench::Alternate(
        PAIRS,
        [&] {
            CPSFile f;
            opened(f, g_big.path, g_big.lengths.size());
            return bench::SecondsOf([&] { ok = ReadEveryPacket(f, big) == 0 && ok; });
        },
        [&] { return bench::SecondsOf([&] { ReadInOrder(g_big, big); }); });
    const auto smallPackets = bench::Alternate(
        PAIRS,
        [&] {
            CPSFile f;
            opened(f, g_small.path, SMALL_PACKETS);
            return bench::SecondsOf([&] { ok = ReadEveryPacket(f, big) == 0 && ok; });
        },
        [&] { return bench::SecondsOf([&] { PreadEach(g_small, big); }); });
    const auto scan = bench::Alternate(
        PAIRS * 2,
        [&] {
            return bench::SecondsOf([&] {
                CPSFile f;
                opened(f, g_scanPath, g_big.lengths.size());
            });
        },
        [&] { return bench::SecondsOf([&] { PreadHeaders(g_scanPath, g_big); }); });
    const auto scanSmall = bench::Alternate(
        PAIRS * 2,
        [&] {
            return bench::SecondsOf([&] {
                CPSFile f;
                opened(f, g_smallScanPath, SMALL_PACKETS);
            });
        },
        [&] { return bench::SecondsOf([&] { ReadSequentially(g_smallScanPath, 0, chunk.size(), chunk); }); });
    // What the scan of small packets cannot go below: its list of entries, filled alone.
    const auto listAlone = bench::Alternate(
        PAIRS * 2,
        [&] {
            return bench::SecondsOf([&] {
                CScannedEntries list;
                list.reserve(SMALL_PACKETS);
                for (size_t i = 0; i < SMALL_PACKETS; ++i)
                    list.Add(2).off32 = static_cast<uint32_t>(i * 2);
                benchmark::DoNotOptimize(list.At(SMALL_PACKETS - 1));
            });
        },
        [&] { return bench::SecondsOf([&] { ReadSequentially(g_smallScanPath, 0, chunk.size(), chunk); }); });
    // What no scan that finds every packet at open can go below: the walk from header to header.
    const auto walkAlone = bench::Alternate(
        PAIRS * 2,
        [&] { return bench::SecondsOf([&] { ok = WalkLengths(g_smallScanPath, chunk) == SMALL_PACKETS && ok; }); },
        [&] { return bench::SecondsOf([&] { ReadSequentially(g_smallScanPath, 0, chunk.size(), chunk); }); });
    if (!ok) {
        fprintf(stderr, "bench_reader: a read failed\n");
        return 1;
    }
    bench::FigurePaired("reading: open and close with index", open, 1e6, "us", "plain reads");
    bench::FigurePaired("reading: every description of a 1 M-packet index", descriptions, perPacket, "ns/packet",
                        "plain reads", "<= 5 x floor", 5);
    bench::FigurePaired("reading: every packet of a 1 GiB recording, through the index", packets, 1e3, "ms",
                        "plain reads", "<= 1.25 x floor", 1.25);
    bench::FigurePaired("reading: every packet of a 1 M-packet recording, through the index", smallPackets, perPacket,
                        "ns/packet", "plain preads");
    bench::FigurePaired("reading: scan of a 1 GiB media without its index", scan, 1e3, "ms", "header preads");
    bench::FigurePaired("reading: scan of a 1 M-packet media without its index", scanSmall, 1e3, "ms", "plain reads",
                        "<= 3 x floor", 3);
    bench::FigurePaired("reading: the scan's list of 1 M entries filled alone, without reading", listAlone, 1e3, "ms",
                        "plain reads of the media");
    bench::FigurePaired("reading: the walk from header to header of the 1 M-packet media alone, nothing kept", walkAlone,
                        1e3, "ms", "plain reads of the media");
    benchmark::Shutdown();
    return 0;
}
