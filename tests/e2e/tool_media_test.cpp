// `camreplay make-sample` and `camreplay import` run as subprocesses; what they
// write is read back with the recording reader and held against what ffmpeg and
// ffprobe see in the same media.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "psfile.h"
#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

namespace {

typedef fixtures::ToolRun RunResult;

// Runs argv (searched in PATH) in cwd, without a terminal.
RunResult Exec(const std::vector<std::string>& argv, const std::string& cwd)
{
    return fixtures::RunProgram(cwd, argv);
}

// Each argument reaches the tool as it stands, without a shell in between, so quoting is not
// needed.
RunResult Tool(const std::vector<std::string>& args, const std::string& cwd)
{
    return fixtures::RunTool(cwd, args);
}

RunResult Ffmpeg(const std::string& args, const std::string& cwd)
{
    return fixtures::RunFfmpeg(cwd, args);
}

// Encoders differ between ffmpeg builds; tests that depend on one ask here first and skip
// themselves when it is absent.
bool HaveEncoder(const std::string& name)
{
    return fixtures::HaveFfmpegEncoder(name);
}

// Empty lines are dropped, so callers may look at line[0] without a check.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Names are sorted because readdir returns them in no fixed order, which lets tests compare
// against a literal list. Names that start with a dot are left out, "." and ".." among them. A
// directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The common reflected CRC-32, started with all ones and inverted at the end, so its values can be
// compared with those of ffmpeg's crc32 hash. No bytes give 0.
uint32_t Crc32(const std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        // The subtraction turns the lowest bit into a mask: all ones when it is set, so the
        // polynomial is applied, and zero when it is clear.
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Uses timegm rather than mktime, so the result does not depend on the time zone of the machine
// that runs the tests.
int64_t UtcMs(int year, int month, int day, int64_t msOfDay)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return int64_t(timegm(&t)) * 1000 + msOfDay;
}

// The date is packed as year since 2000 from bit 9 up, month in bits 5 to 8 and day in bits 0 to
// 4. For example 13719 is 26 * 512 + 12 * 32 + 23, which is 2026-12-23. The time is in
// milliseconds of that day.
int64_t PacketUtcMs(const fixtures::ReadPacket& p)
{
    return UtcMs((p.date >> 9) + 2000, (p.date >> 5) & 0x0F, p.date & 0x1F, p.time);
}

// The same moment as START below, once as a number for the checks and once as text for the command
// line. Change both together.
const int64_t START_MS = UtcMs(2026, 12, 22, 10 * 3600000);
const char* const START = "2026-12-22T10:00:00";

// A recording read back: its packets in file order and per channel, and its channel descriptions.
struct Recording {
    std::vector<fixtures::ReadPacket> packets;
    std::map<unsigned, std::vector<fixtures::ReadPacket> > byChannel;
    PSFILE_CHANNEL channel[32];
    // Copies of the channel names. Tests read these and not channel[c].name, because the CPSFile
    // that filled in that pointer is gone once ReadRecording returns.
    std::string name[32];
    unsigned long count[32];
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void ReadRecording(const std::string& path, Recording* r)
{
    long code = 0;
    r->packets = fixtures::ReadPackets(path, 0, 0, &code);
    ASSERT_EQ(0, code) << path;
    for (const fixtures::ReadPacket& p : r->packets)
        r->byChannel[p.channel].push_back(p);
    // The file is opened a second time through CPSFile for the descriptions and the packet counts,
    // which the packet list does not give.
    CPSFile file;
    ASSERT_EQ(0, file.Open(path.c_str()));
    for (unsigned c = 0; c < 32; ++c) {
        std::memset(&r->channel[c], 0, sizeof(PSFILE_CHANNEL));
        ASSERT_EQ(0, file.ChannelInfo(static_cast<unsigned short>(c), r->channel[c]));
        // A channel without a name has a null pointer here, from which a std::string must not be
        // built.
        r->name[c] = r->channel[c].name ? r->channel[c].name : "";
        r->count[c] = file.Count(static_cast<unsigned short>(c));
    }
}

// Concatenated payloads of one channel: the elementary stream a camera would have sent.
void WriteElementaryStream(const Recording& r, unsigned channel, const std::string& path)
{
    // Reading with at() throws when the channel has no packets, so an empty stream file is not
    // written by mistake.
    std::vector<uint8_t> es;
    for (const fixtures::ReadPacket& p : r.byChannel.at(channel))
        es.insert(es.end(), p.payload.begin(), p.payload.end());
    fixtures::WriteFileBytes(path, es);
}

class ToolMedia : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running. The parameterized fixtures below inherit
    // this check and only add their own for the encoder.
    void SetUp() override
    {
        if (Exec({"ffmpeg", "-version"}, "/tmp").exit != 0 || Exec({"ffprobe", "-version"}, "/tmp").exit != 0)
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    // gtest builds a new fixture for each test, so every test starts in an empty directory; some
    // compare its whole listing.
    fixtures::TempDir m_dir;
};

// ---- make-sample

struct SampleCase {
    const char* codec;
    const char* encoder;  // ffmpeg's, to skip when absent
    uint8_t streamType;
};

class ToolMakeSample : public ToolMedia, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(ToolMakeSample, WritesCodedCamerasTimesAndMotion)
{
    const SampleCase& c = GetParam();
    if (!HaveEncoder(c.encoder))
        GTEST_SKIP() << "no " << c.encoder;
    // Starts two seconds before midnight, so the packets' dates roll over.
    const RunResult run = Tool({"make-sample", "s.ps", "--seconds", "4", "--fps", "10", "--size", "160x120", "--audio",
                                "--cameras", "2", "--motion", "1/2", "--start", "2026-12-22T23:59:58", "--codec",
                                c.codec},
                               m_dir.path());
    ASSERT_EQ(0, run.exit) << run.err;
    EXPECT_EQ((std::vector<std::string>{"s.ps", "s.psi"}), DirEntries(m_dir.path()));
    Recording r;
    ASSERT_NO_FATAL_FAILURE(ReadRecording(m_dir.file("s.ps"), &r));

    // 86398000 ms is 23:59:58. Of the four seconds of pictures, 0 to 19 fall on the 22nd and 20 to
    // 39 on the 23rd.
    const int64_t start = UtcMs(2026, 12, 22, 86398000);
    for (unsigned cam = 0; cam < 2; ++cam) {
        SCOPED_TRACE("camera " + std::to_string(cam));
        EXPECT_EQ(c.streamType, r.channel[cam].stream_type);
        // Sizes are in macroblocks of 16 pixels, rounded up: 160 / 16 is 10, and 120 / 16 is 7.5,
        // stored as 8.
        EXPECT_EQ(10, r.channel[cam].mb_width);
        EXPECT_EQ(8, r.channel[cam].mb_height);
        EXPECT_EQ(cam, r.channel[cam].input);
        EXPECT_EQ("Camera " + std::to_string(cam + 1), r.name[cam]);
        ASSERT_EQ(40u, r.count[cam]);
        const auto& v = r.byChannel[cam];
        for (size_t k = 0; k < v.size(); ++k) {
            SCOPED_TRACE("picture " + std::to_string(k));
            EXPECT_EQ(start + int64_t(k) * 100, PacketUtcMs(v[k]));
            EXPECT_EQ(k % 10 == 0 ? 0 : 2, v[k].type);
            // "1/2" means motion in the first second of every two, so pictures 0 to 9 and 20 to 29
            // carry the flag.
            EXPECT_EQ((k * 100) % 2000 < 1000 ? 0x80 : 0, v[k].flags);
            EXPECT_EQ(cam, v[k].input);
        }
    }
    EXPECT_NE(r.byChannel[0][0].payload, r.byChannel[1][0].payload) << "cameras must differ";
    // The last picture is 3.9 seconds after the start, at 00:00:01.9 on the next day.
    EXPECT_EQ(((26 << 9) | (12 << 5) | 23), r.byChannel[0].back().date);

    EXPECT_EQ(0x90, r.channel[16].stream_type);
    EXPECT_EQ(8000, r.channel[16].samplerate);
    EXPECT_EQ(0, r.channel[16].stereo);
    EXPECT_EQ(320, r.channel[16].buffersize);
    EXPECT_EQ("Audio 1", r.name[16]);
    // 320 bytes at 8000 samples a second, one byte each, last 40 ms, so four seconds make 100
    // packets.
    ASSERT_EQ(100u, r.count[16]);
    for (size_t j = 0; j < r.byChannel[16].size(); ++j) {
        EXPECT_EQ(start + int64_t(j) * 40, PacketUtcMs(r.byChannel[16][j]));
        EXPECT_EQ(320u, r.byChannel[16][j].payload.size());
        EXPECT_EQ(0, r.byChannel[16][j].flags);
    }
    for (unsigned ch = 2; ch < 32; ++ch)
        EXPECT_EQ(ch == 16 ? 100u : 0u, r.count[ch]) << ch;

    // Each camera's payloads are a complete stream: I every second, P otherwise, decoded without error.
    for (unsigned cam = 0; cam < 2; ++cam) {
        // A bare stream has no container around it, so the file name extension helps ffprobe and
        // ffmpeg to pick the right reader.
        const std::string es = "cam" + std::to_string(cam) + (c.streamType == 0x80 ? ".m2v" : ".h264");
        WriteElementaryStream(r, cam, m_dir.file(es));
        const RunResult probe = Exec({"ffprobe", "-v", "error", "-show_entries", "frame=pict_type", "-of", "default=nw=1:nk=1",
                                     es},
                                    m_dir.path());
        ASSERT_EQ(0, probe.exit) << probe.err;
        const std::vector<std::string> types = Lines(probe.out);
        // One frame for each packet written: fewer would mean that pictures were lost or could not
        // be read.
        ASSERT_EQ(40u, types.size());
        for (size_t k = 0; k < types.size(); ++k)
            EXPECT_EQ(k % 10 == 0 ? "I" : "P", types[k]) << k;
        const RunResult decode = Ffmpeg("-i " + es + " -f null -", m_dir.path());
        EXPECT_EQ(0, decode.exit);
        // The exit code alone is not enough, as ffmpeg can report damaged pictures and still exit
        // with 0. Nothing may be printed either.
        EXPECT_EQ("", decode.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ToolMakeSample,
                         ::testing::Values(SampleCase{"mpeg2", "mpeg2video", 0x80}, SampleCase{"h264", "libx264", 0x85}),
                         [](const ::testing::TestParamInfo<SampleCase>& i) { return std::string(i.param.codec); });

TEST_F(ToolMedia, SampleMediaFileDecodesWithFfmpeg)
{
    // Video only, so ffmpeg's skip of the first packet of the file costs the first second.
    ASSERT_EQ(0, Tool({"make-sample", "v.ps", "--seconds", "3", "--fps", "10", "--size", "160x120"}, m_dir.path())
                     .exit);
    const RunResult decode = Ffmpeg("-i v.ps -map 0:v -f framecrc -", m_dir.path());
    ASSERT_EQ(0, decode.exit) << decode.err;
    size_t frames = 0;
    // Header lines of the framecrc output start with '#'; every other line is one decoded frame.
    for (const std::string& line : Lines(decode.out))
        frames += line[0] != '#';
    // Three seconds make 30 frames. Losing the first second leaves 20, and a reader that loses
    // nothing gives all 30, so both ends are allowed.
    EXPECT_GE(frames, 20u);
    EXPECT_LE(frames, 30u);
}

TEST_F(ToolMedia, MotionSchedules)
{
    struct Case {
        std::vector<std::string> option;
        // Tells whether motion is expected at a time in milliseconds from the start of the
        // recording.
        std::function<bool(int64_t)> on;
    };
    // Ranges include their start but not their end: with "5-6.5" the picture at 6000 ms is flagged
    // and the one at 6500 ms is not. Without the option there is motion in the first 5 of every 15
    // seconds.
    const Case cases[] = {
        {{}, [](int64_t t) { return t % 15000 < 5000; }},
        {{"--motion", "none"}, [](int64_t) { return false; }},
        {{"--motion", "always"}, [](int64_t) { return true; }},
        {{"--motion", "2-3,5-6.5"}, [](int64_t t) { return (t >= 2000 && t < 3000) || (t >= 5000 && t < 6500); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option.empty() ? "default" : c.option[1]);
        // 16 seconds reach just into the second 15-second period, so the default schedule must
        // switch on again for the pictures at 15000 and 15500 ms. Two pictures a second put one on
        // each half-second boundary. Each round writes m.ps again over the last one.
        std::vector<std::string> args = {"make-sample", "m.ps", "--seconds", "16", "--fps", "2", "--size", "32x32",
                                         "--start", START};
        args.insert(args.end(), c.option.begin(), c.option.end());
        const RunResult run = Tool(args, m_dir.path());
        ASSERT_EQ(0, run.exit) << run.err;
        Recording r;
        ASSERT_NO_FATAL_FAILURE(ReadRecording(m_dir.file("m.ps"), &r));
        ASSERT_EQ(32u, r.byChannel[0].size());
        for (const fixtures::ReadPacket& p : r.byChannel[0]) {
            const int64_t t = PacketUtcMs(p) - START_MS;
            EXPECT_EQ(c.on(t) ? 0x80 : 0, p.flags) << t;
        }
    }
}

TEST_F(ToolMedia, BadOptionsAreUsageErrorsAndWriteNothing)
{
    // in.mp4 is never made. An import that opened its input before checking its options would exit
    // with 1 instead of 2. 17 cameras are one more than the 16 video channels, 5/4 asks for more
    // motion than its period holds, and 1999 is before the first year a packet date can store.
    const std::vector<std::vector<std::string> > cases = {
        {"make-sample", "x.ps", "--size", "33x20"},
        {"make-sample", "x.ps", "--fps", "0"},
        {"make-sample", "x.ps", "--cameras", "17"},
        {"make-sample", "x.ps", "--motion", "5/4"},
        {"make-sample", "x.ps", "--start", "2026-13-01T00:00:00"},
        {"make-sample", "x.ps", "--start", "1999-12-31T23:59:59"},
        {"import", "in.mp4", "x.ps", "--start", "yesterday"},
        {"import", "in.mp4", "x.ps", "--motion", "sometimes"},
        {"import", "in.mp4", "x.ps", "--video-standard", "128"},
    };
    for (const auto& args : cases) {
        const RunResult run = Tool(args, m_dir.path());
        EXPECT_EQ(2, run.exit) << args[2] << " " << args.back();
        EXPECT_FALSE(run.err.empty());
    }
    // Options must be checked before any output is created, so nothing may be left in the
    // directory.
    EXPECT_TRUE(DirEntries(m_dir.path()).empty());
}

// ---- import

// One packet as ffmpeg's stream copy hands it to a muxer.
struct CopiedPacket {
    // In units of the stream's time base, not milliseconds.
    int64_t dts;
    uint32_t size;
    // Taken over the packet's bytes after the bitstream filter, so it can be compared with Crc32
    // of a recorded payload.
    uint32_t crc;
};

struct FfmpegView {
    std::map<int, std::vector<CopiedPacket> > packets;  // by stream index
    // Numerator and denominator of one tick in seconds, such as 1 and 12800.
    std::map<int, std::pair<int64_t, int64_t> > timeBase;
    std::map<int, std::vector<bool> > key;
    std::vector<std::string> types;  // codec_type by stream index
};

// The packets of input through `ffmpeg -c copy` (after bsf, when given) and their key flags from ffprobe.
void ViewWithFfmpeg(const std::string& dir, const std::string& input, const std::string& bsf, FfmpegView* v)
{
    // "-map 0" copies every stream in its order, so stream numbers here match those that ffprobe
    // gives for the input. Without it ffmpeg would pick only one stream of each kind.
    const RunResult hash =
        Ffmpeg("-i " + input + " -map 0 -c copy " + (bsf.empty() ? "" : "-bsf:v " + bsf + " ") +
                   "-f framehash -hash crc32 -",
               dir);
    ASSERT_EQ(0, hash.exit) << hash.err;
    for (const std::string& line : Lines(hash.out)) {
        int stream = 0;
        long long num = 0, den = 0, dts = 0, pts = 0, duration = 0;
        unsigned size = 0, crc = 0;
        // Two kinds of line matter: "#tb 0: 1/12800" gives a time base, and "0, 1024, 2048, 512,
        // 900, 1a2b3c4d" gives stream, dts, pts, duration, size and checksum. Lines that do not
        // match in full are passed over.
        if (std::sscanf(line.c_str(), "#tb %d: %lld/%lld", &stream, &num, &den) == 3)
            v->timeBase[stream] = std::make_pair(num, den);
        else if (line[0] != '#' && std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %u, %x", &stream, &dts, &pts,
                                               &duration, &size, &crc) == 6)
            v->packets[stream].push_back(CopiedPacket{dts, size, crc});
    }
    const RunResult flags =
        Exec({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,flags", "-of", "csv=p=0", input}, dir);
    ASSERT_EQ(0, flags.exit) << flags.err;
    // A line looks like "0,K__": atoi stops at the comma and gives the stream, and a K right after
    // it marks a key packet. The flags are appended in file order, so flag i of a stream belongs
    // to its packet i.
    for (const std::string& line : Lines(flags.out))
        v->key[std::atoi(line.c_str())].push_back(line.find(",K") != std::string::npos);
    const RunResult types =
        Exec({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type", "-of", "csv=p=0", input}, dir);
    ASSERT_EQ(0, types.exit) << types.err;
    for (const std::string& line : Lines(types.out)) {
        const size_t index = std::strtoul(line.c_str(), nullptr, 10);
        // The list grows to fit the index, so it does not matter in which order the streams are
        // printed.
        if (v->types.size() <= index)
            v->types.resize(index + 1);
        // Takes the text between the first comma and the next one, if there is a second: "0,video"
        // gives "video".
        const std::string type = line.substr(line.find(',') + 1);
        v->types[index] = type.substr(0, type.find(','));
    }
}

struct ImportCase {
    const char* name;     // input file name
    const char* encoder;  // needed to make it
    const char* make;     // ffmpeg arguments after the lavfi inputs
    const char* bsf;      // what the import does to the video, as an ffmpeg bitstream filter
    uint8_t videoType;
    int audioType;        // -1: no audio
};

class ToolImport : public ToolMedia, public ::testing::WithParamInterface<ImportCase> {};

// Imports a file made by ffmpeg and holds each recorded packet against ffmpeg's own stream copy of
// the same file. Since nothing is encoded again, size, checksum, key flag and time must all agree.
TEST_P(ToolImport, CopiesEveryPacketWithItsTimeKeyFlagAndBytes)
{
    const ImportCase& c = GetParam();
    if (!HaveEncoder(c.encoder))
        GTEST_SKIP() << "no " << c.encoder;
    const std::string audio = c.audioType >= 0 ? "-f lavfi -i sine=f=440:r=44100:d=2 " : "";
    const RunResult made =
        Ffmpeg("-f lavfi -i testsrc=s=160x120:r=10:d=2 " + audio + c.make + " " + c.name, m_dir.path());
    ASSERT_EQ(0, made.exit) << made.err;
    const RunResult run = Tool({"import", c.name, "out.ps", "--start", START}, m_dir.path());
    ASSERT_EQ(0, run.exit) << run.err;

    FfmpegView view;
    ASSERT_NO_FATAL_FAILURE(ViewWithFfmpeg(m_dir.path(), c.name, c.bsf, &view));
    Recording r;
    ASSERT_NO_FATAL_FAILURE(ReadRecording(m_dir.file("out.ps"), &r));
    ASSERT_FALSE(r.packets.empty());
    // The minimum is taken over all packets, because the streams need not begin at the same time
    // and the first packet in the file need not be the earliest.
    int64_t earliest = INT64_MAX;
    for (const fixtures::ReadPacket& p : r.packets)
        earliest = std::min(earliest, PacketUtcMs(p));
    EXPECT_EQ(START_MS, earliest) << "the earliest packet is at --start";

    // Channels are named after the input up to its first dot: "h264_aac.mp4" gives "h264_aac" for
    // the video and "h264_aac audio" for the sound.
    const std::string stem = std::string(c.name).substr(0, std::string(c.name).find('.'));
    unsigned videos = 0, audios = 0;
    int64_t firstMs = INT64_MAX;
    // Converts ticks to milliseconds: 5120 ticks of 1/12800 second are 400 ms.
    auto toMs = [&](int stream, int64_t ts) {
        const auto tb = view.timeBase[stream];
        return static_cast<int64_t>(std::llround(double(ts) * tb.first * 1000 / tb.second));
    };
    // The input's clock need not start at 0, so its earliest packet over all streams serves as the
    // zero that corresponds to --start.
    for (const auto& s : view.packets)
        for (const CopiedPacket& p : s.second)
            firstMs = std::min(firstMs, toMs(s.first, p.dts));
    for (size_t stream = 0; stream < view.types.size(); ++stream) {
        const bool video = view.types[stream] == "video";
        // Video streams take channels from 0 up and audio streams from 16 up, each in the order of
        // the input.
        const unsigned ch = video ? videos++ : 16 + audios++;
        SCOPED_TRACE("stream " + std::to_string(stream) + " on channel " + std::to_string(ch));
        EXPECT_EQ(video ? c.videoType : c.audioType, r.channel[ch].stream_type);
        EXPECT_EQ(video ? stem : stem + " audio", r.name[ch]);
        if (video) {
            EXPECT_EQ(10, r.channel[ch].mb_width);
            EXPECT_EQ(8, r.channel[ch].mb_height);
        } else {
            EXPECT_EQ(44100, r.channel[ch].samplerate);
            EXPECT_EQ(0, r.channel[ch].stereo);
        }
        const std::vector<CopiedPacket>& expected = view.packets[int(stream)];
        const std::vector<fixtures::ReadPacket>& got = r.byChannel[ch];
        // Both sizes must match before the loop, which uses one index for all three lists.
        ASSERT_EQ(expected.size(), got.size());
        ASSERT_EQ(expected.size(), view.key[int(stream)].size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            EXPECT_EQ(expected[i].size, got[i].payload.size());
            EXPECT_EQ(expected[i].crc, Crc32(got[i].payload));
            EXPECT_EQ(view.key[int(stream)][i] ? 0 : 2, got[i].type);
            // Both sides are rounded to whole milliseconds on their own, so they may differ by
            // one.
            EXPECT_LE(std::llabs((PacketUtcMs(got[i]) - START_MS) - (toMs(int(stream), expected[i].dts) - firstMs)),
                      1);
            // Without --motion an import flags nothing.
            EXPECT_EQ(0, got[i].flags);
        }
    }
    // Without this a stream list that came back empty would pass, as the loop above would check
    // nothing.
    EXPECT_GT(videos, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ToolImport,
    ::testing::Values(
        ImportCase{"h264_aac.mp4", "libx264", "-c:v libx264 -g 10 -c:a aac", "h264_mp4toannexb", 0x85, 0x93},
        ImportCase{"mpeg4_aac.mp4", "mpeg4", "-c:v mpeg4 -g 10 -bf 2 -c:a aac", "dump_extra=freq=keyframe", 0x84,
                   0x93},
        ImportCase{"mpeg2_mp2.ts", "mpeg2video", "-c:v mpeg2video -g 10 -bf 2 -c:a mp2 -f mpegts", "", 0x80, 0x94},
        ImportCase{"hevc.mkv", "libx265", "-c:v libx265 -x265-params log-level=none:keyint=10", "hevc_mp4toannexb",
                   0x86, -1}),
    [](const ::testing::TestParamInfo<ImportCase>& i) {
        // gtest allows only letters, digits and underscores in test names, so the dot of the file
        // name is replaced.
        std::string n = i.param.name;
        std::replace(n.begin(), n.end(), '.', '_');
        return n;
    });

TEST_F(ToolMedia, ImportMotionAutoFlagsOnlyMovingPictures)
{
    // A box that stands still for a second, then moves.
    const RunResult made = Ffmpeg(
        "-filter_complex color=c=gray:s=160x120:r=10:d=2[bg];color=c=white:s=24x24:r=10:d=2[box];"
        "[bg][box]overlay=x='if(lt(t,1),20,30+(t-1)*80)':y=40 -c:v mpeg4 -q:v 2 -g 10 still_moving.mp4",
        m_dir.path());
    ASSERT_EQ(0, made.exit) << made.err;
    const RunResult run = Tool({"import", "still_moving.mp4", "m.ps", "--motion", "auto", "--start", START},
                               m_dir.path());
    ASSERT_EQ(0, run.exit) << run.err;
    Recording r;
    ASSERT_NO_FATAL_FAILURE(ReadRecording(m_dir.file("m.ps"), &r));
    ASSERT_EQ(20u, r.byChannel[0].size());
    for (size_t k = 0; k < 20; ++k)
        EXPECT_EQ(k >= 10 ? 0x80 : 0, r.byChannel[0][k].flags) << k;
}

TEST_F(ToolMedia, ImportStartsAtTheFilesCreationTime)
{
    ASSERT_EQ(0, Ffmpeg("-f lavfi -i testsrc=s=64x64:r=5:d=1 -c:v mpeg4 -metadata creation_time=2024-05-01T12:00:00Z "
                        "made.mp4",
                        m_dir.path())
                     .exit);
    // No --start here, so the start has to come from the creation time in the file.
    const RunResult run = Tool({"import", "made.mp4", "m.ps"}, m_dir.path());
    ASSERT_EQ(0, run.exit) << run.err;
    Recording r;
    ASSERT_NO_FATAL_FAILURE(ReadRecording(m_dir.file("m.ps"), &r));
    ASSERT_EQ(5u, r.packets.size());
    EXPECT_EQ(UtcMs(2024, 5, 1, 12 * 3600000), PacketUtcMs(r.packets[0]));
    // At 5 pictures a second they are 200 ms apart, which puts the fifth at 800 ms.
    EXPECT_EQ(UtcMs(2024, 5, 1, 12 * 3600000 + 800), PacketUtcMs(r.packets[4]));
}

TEST_F(ToolMedia, ImportBridgesAClockThatRunsBack)
{
    // Two copies of one transport stream back to back: the second starts the clock again.
    ASSERT_EQ(0, Ffmpeg("-f lavfi -i testsrc=s=64x64:r=10:d=1 -f lavfi -i sine=d=1 -c:v mpeg2video -g 10 -c:a mp2 "
                        "-f mpegts one.ts",
                        m_dir.path())
                     .exit);
    std::vector<uint8_t> twice = fixtures::ReadFileBytes(m_dir.file("one.ts"));
    twice.insert(twice.end(), twice.begin(), twice.end());
    fixtures::WriteFileBytes(m_dir.file("two.ts"), twice);
    const RunResult run = Tool({"import", "two.ts", "two.ps", "--start", START}, m_dir.path());
    ASSERT_EQ(0, run.exit) << run.err;
    Recording r;
    ASSERT_NO_FATAL_FAILURE(ReadRecording(m_dir.file("two.ps"), &r));
    const auto& video = r.byChannel[0];
    ASSERT_EQ(20u, video.size());
    // Picture 10 is the first of the second copy. It must follow picture 9 by the usual 100 ms, at
    // 1000 ms, with no gap or overlap where the copies meet.
    for (size_t k = 0; k < video.size(); ++k)
        EXPECT_EQ(START_MS + int64_t(k) * 100, PacketUtcMs(video[k])) << k;
    const auto& audio = r.byChannel[16];
    ASSERT_FALSE(audio.empty());
    // Audio packet lengths do not come out in round milliseconds, so only the order is checked:
    // time must move forward at each packet, also across the join.
    for (size_t j = 1; j < audio.size(); ++j)
        EXPECT_GT(PacketUtcMs(audio[j]), PacketUtcMs(audio[j - 1])) << j;
    // The sound of the second copy must end near two seconds; were it laid over the first copy, it
    // would end near one.
    EXPECT_GT(PacketUtcMs(audio.back()), START_MS + 1900);
}

TEST_F(ToolMedia, ImportSkipsPacketsTooLargeForTheFormat)
{
    // An uncompressed 1184x1184 picture is more than 4 MiB; the 64x64 one beside it fits.
    ASSERT_EQ(0, Ffmpeg("-f lavfi -i testsrc=s=1184x1184:r=5:d=0.2 -f lavfi -i testsrc=s=64x64:r=5:d=0.2 -map 0 "
                        "-map 1 -c:v rawvideo -pix_fmt rgb24 -f nut big.nut",
                        m_dir.path())
                     .exit);
    const RunResult run = Tool({"import", "big.nut", "big.ps", "--video-standard", "0"}, m_dir.path());
    // A skipped packet is not a failure: the import goes on, exits with 0 and only reports it on
    // standard error.
    ASSERT_EQ(0, run.exit) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("skipped")) << run.err;
    Recording r;
    ASSERT_NO_FATAL_FAILURE(ReadRecording(m_dir.file("big.ps"), &r));
    // The large stream keeps channel 0 although none of its packets were written, so the small one
    // stays on channel 1.
    EXPECT_EQ(0u, r.count[0]);
    ASSERT_EQ(1u, r.count[1]);
    EXPECT_EQ(0x80, r.channel[1].stream_type);
    EXPECT_EQ(64u * 64 * 3, r.byChannel[1][0].payload.size());
}

TEST_F(ToolMedia, ImportOfAnUnusableInputFailsAndLeavesNoFile)
{
    // The three inputs fail at different points: a file that does not exist, one that is no media,
    // and proper media that lacks a video stream.
    fixtures::WriteFileText(m_dir.file("junk.mp4"), "this is no media file");
    ASSERT_EQ(0, Ffmpeg("-f lavfi -i sine=d=0.5 tone.wav", m_dir.path()).exit);
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"missing.mp4", "cannot read missing.mp4"},
        {"junk.mp4", "cannot read junk.mp4"},
        {"tone.wav", "tone.wav has no video stream"},
    };
    for (const Case& c : cases) {
        const RunResult run = Tool({"import", c.input, "out.ps"}, m_dir.path());
        // 1 and not 2, since the command line is correct and only the input is at fault.
        EXPECT_EQ(1, run.exit) << c.input;
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    }
    // Only the two inputs made above may remain. An out.ps or its index left behind by a failed
    // import would show up in this list.
    EXPECT_EQ((std::vector<std::string>{"junk.mp4", "tone.wav"}), DirEntries(m_dir.path()));
}

}  // namespace
