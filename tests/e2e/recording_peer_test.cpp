// A standard demuxer and decoder (ffprobe, ffmpeg) read what the writer writes.
//
// Two limits of the format show with such peers, and the format keeps them:
// - the program stream map carries no CRC_32, and ffmpeg's map parser reads four bytes
//   past its end, into the first PES packet, so the first packet of every recording is
//   lost to it;
// - PES_packet_length has 16 bits, so a packet over 65541 bytes is announced with a
//   wrapped length (its true length is in header bytes 24-26), and standard demuxers
//   resynchronise over the rest of it. The pictures here stay under 64 KiB.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "recording_builder.h"
#include "tempdir.h"

using namespace fixtures;

namespace {

struct ShellRun {
    int status;
    std::string out;
};

ShellRun Shell(const std::string& cmd)
{
    ShellRun r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

bool Have(const char* tool) { return Shell(std::string("command -v ") + tool + " >/dev/null 2>&1").status == 0; }

struct Picture {
    std::vector<uint8_t> bytes;  // with the sequence and group headers that precede it
    int codingType;              // 1 I, 2 P, 3 B
};

// Splits an MPEG-2 video elementary stream into pictures at its start codes.
std::vector<Picture> SplitPictures(const std::vector<uint8_t>& es)
{
    std::vector<Picture> pictures;
    size_t unitStart = 0;
    bool hasPicture = false;
    int type = 0;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
            continue;
        const uint8_t code = es[i + 3];
        if ((code == 0xB3 || code == 0xB8 || code == 0x00) && hasPicture) {
            pictures.push_back({std::vector<uint8_t>(es.begin() + unitStart, es.begin() + i), type});
            unitStart = i;
            hasPicture = false;
        }
        if (code == 0x00 && i + 5 < es.size()) {
            hasPicture = true;
            type = (es[i + 5] >> 3) & 7;
        }
    }
    if (hasPicture)
        pictures.push_back({std::vector<uint8_t>(es.begin() + unitStart, es.end()), type});
    return pictures;
}

}  // namespace

TEST(RecordingPeer, FfprobeListsOurPacketsAndFfmpegDecodesThem)
{
    if (!Have("ffmpeg") || !Have("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    TempDir dir;
    const std::string es = dir.file("video.m2v"), media = dir.file("peer.ps");
    // low_delay says there is no reordering: otherwise the demuxer takes a DTS equal to the PTS
    // for a container fault and derives its own from the previous PTS.
    const ShellRun enc = Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                          "-c:v mpeg2video -bf 0 -g 12 -flags +cgop+low_delay -sc_threshold 1000000000 -b:v 800k "
                          "-f mpeg2video " + es + " 2>&1");
    ASSERT_EQ(0, enc.status) << enc.out;
    const std::vector<Picture> pictures = SplitPictures(ReadFileBytes(es));
    ASSERT_EQ(50u, pictures.size());

    const uint32_t start = 10 * 3600000;  // 10:00:00.000
    RecordingBuilder b;
    b.Name("peer").Video(0, 320, 240, "testsrc", 2);
    unsigned sequenceHeaders = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_LT(pictures[i].bytes.size(), 65536u - 64);
        ASSERT_NE(3, pictures[i].codingType) << "no B pictures";
        PacketDef p;
        p.channel = 0;
        p.time = start + 40 * static_cast<uint32_t>(i);
        p.type = pictures[i].codingType == 1 ? 1 : 2;
        p.payload = pictures[i].bytes;
        sequenceHeaders += p.payload[3] == 0xB3;
        b.Packet(p);
    }
    ASSERT_EQ(5u, sequenceHeaders) << "a sequence header on every group of pictures";
    ASSERT_EQ(0, b.Write(media));

    const ShellRun probe = Shell("ffprobe -v error -select_streams v -show_packets -show_entries packet=dts "
                            "-of csv=p=0 " + media + " 2>/dev/null");
    ASSERT_EQ(0, probe.status) << probe.out;
    std::vector<long long> dts;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            dts.push_back(std::atoll(line.c_str()));
    // Every packet but the first, which the map parser swallows.
    std::vector<long long> want;
    for (size_t i = 1; i < pictures.size(); ++i)
        want.push_back((start + 40LL * static_cast<long long>(i)) * 90);
    EXPECT_EQ(want, dts) << probe.out;

    const std::string frameList = dir.file("frames.txt");
    const ShellRun decode = Shell("ffmpeg -nostdin -v error -i " + media + " -f framemd5 " + frameList + " 2>&1");
    ASSERT_EQ(0, decode.status) << decode.out;
    // The pictures before the first sequence header it sees have no picture size to decode with.
    std::istringstream messages(decode.out);
    for (std::string line; std::getline(messages, line);)
        if (line.find("Invalid frame dimensions 0x0") == std::string::npos &&
            line.find("Last message repeated") == std::string::npos)
            ADD_FAILURE() << "ffmpeg: " << line;
    unsigned frames = 0;
    std::istringstream out(ReadFileText(frameList));
    for (std::string line; std::getline(out, line);)
        frames += !line.empty() && line[0] != '#';
    // Decoding starts at the second group of pictures, where the first sequence header it sees is.
    EXPECT_EQ(pictures.size() - 12, frames);
}
