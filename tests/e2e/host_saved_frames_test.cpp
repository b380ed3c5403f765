// `camreplay host --save-frames` writes, for every standard that import and make-sample
// produce, files that players open as they are; the `ffplay` line printed for each is
// played through ffmpeg (ffplay's own options, decoding to nowhere).
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// Makes recordings that cover one kind of stream after another, replays them all in a single
// `camreplay host` run, and decodes the saved files with the options the tool printed for them.
// The expected map is filled while the inputs are made, so a kind whose encoder this ffmpeg lacks
// is neither replayed nor expected. The printed lines then give file and options, and what ffprobe
// finds goes into the played map, which is matched against the expected one by file name. Device
// numbers in the expected names follow the order of the addresses, so both must be extended
// together.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

}  // namespace

TEST(HostSavedFrames, EveryKindPlaysWithThePrintedLine)
{
    if (RunProgram("/tmp", {"ffmpeg", "-version"}).exit != 0 || RunProgram("/tmp", {"ffprobe", "-version"}).exit != 0)
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    TempDir dir;
    // One file with a video stream and an audio stream of every codec the import names.
    struct Audio {
        const char* encoder;
        const char* codec;  // as ffprobe names it
        const char* options;
    };
    const Audio audios[] = {
        {"aac", "aac", ""},         {"libopus", "opus", ""},         {"mp2", "mp2", ""},
        {"libmp3lame", "mp3", ""},  {"pcm_mulaw", "pcm_mulaw", "8000"}, {"pcm_alaw", "pcm_alaw", "8000"},
        {"ac3", "ac3", ""},         {"pcm_s16le", "pcm_s16le", ""},     {"g726", "adpcm_g726", "8000"},
    };
    std::string make = "-f lavfi -i testsrc=size=160x120:rate=10:duration=2 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000:duration=2 -map 0:v -c:v mpeg4 -ac 1";
    std::map<std::string, std::string> expected;  // file name: codec
    expected["dev-001-in-00.m4v"] = "mpeg4";
    // Counts the audio streams really added, not the table's rows. It is ffmpeg's index of the
    // stream as well as the audio input's number, so it may not advance for a skipped encoder.
    int n = 0;
    for (const Audio& a : audios) {
        if (!HaveFfmpegEncoder(a.encoder))
            continue;
        make += " -map 1:a -c:a:" + std::to_string(n) + " " + a.encoder;
        // The rate carries the stream's index, because a bare -ar would resample all the audio
        // streams of all.nut.
        if (*a.options)
            make += " -ar:a:" + std::to_string(n) + " " + a.options;
        char name[32];
        // Audio inputs are numbered from 16, so the third stream added (n = 2) is saved as
        // dev-001-in-18. The name has no extension here and is matched as a prefix below.
        snprintf(name, sizeof(name), "dev-001-in-%02d", 16 + n);
        expected[name] = a.codec;
        ++n;
    }
    ASSERT_EQ(0, RunFfmpeg(dir.path(), make + " all.nut").exit);
    ASSERT_EQ(0, RunTool(dir.path(), {"import", "all.nut", "all.ps"}).exit);
    // One device with one video input and as many audio inputs as streams were added.
    std::vector<std::string> addresses = {"all.ps#1.1." + std::to_string(n)};
    ASSERT_EQ(0, RunTool(dir.path(), {"make-sample", "mpeg2.ps", "--seconds", "2", "--size", "160x120", "--fps", "10"})
                     .exit);
    addresses.push_back("mpeg2.ps#1.1.0");
    expected["dev-002-in-00.m2v"] = "mpeg2video";
    // Devices 1 and 2 are all.ps and mpeg2.ps. The number advances for an encoder that is present,
    // so without libx264 the libx265 recording becomes device 3, not 4.
    int device = 3;
    for (const char* video : {"libx264", "libx265"}) {
        if (!HaveFfmpegEncoder(video))
            continue;
        const std::string name = std::string(video) + ".mkv";
        ASSERT_EQ(0, RunFfmpeg(dir.path(), std::string("-f lavfi -i testsrc=size=160x120:rate=10:duration=2 -c:v ") + video +
                                (std::string(video) == "libx265" ? " -x265-params log-level=none" : "") + " " + name)
                         .exit);
        ASSERT_EQ(0, RunTool(dir.path(), {"import", name, std::string(video) + ".ps"}).exit);
        addresses.push_back(std::string(video) + ".ps#1.1.0");
        expected["dev-00" + std::to_string(device++) + "-in-00" + (std::string(video) == "libx264" ? ".h264" : ".h265")] =
            std::string(video) == "libx264" ? "h264" : "hevc";
    }

    std::vector<std::string> args = {"host", "--seconds", "2", "--save-frames", "frames"};
    args.insert(args.end(), addresses.begin(), addresses.end());
    const ToolRun host = RunTool(dir.path(), args);
    ASSERT_EQ(0, host.exit) << host.out << host.err;
    std::map<std::string, std::string> played;
    std::istringstream lines(host.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("play: ffplay ");
        if (at == std::string::npos)
            continue;
        // 13 is the length of "play: ffplay ", so what remains is the options followed by the
        // file. Words splits at white space, so a path with a space in it would come apart here.
        std::vector<std::string> words = Words(line.substr(at + 13));
        ASSERT_FALSE(words.empty());
        const std::string file = words.back();
        words.pop_back();
        std::string options;
        for (const std::string& w : words)
            options += w + " ";
        const std::string name = file.substr(file.rfind('/') + 1);
        SCOPED_TRACE(line);
        // The options stand before -i so that ffmpeg applies them to the input, as ffplay does;
        // after it they would describe the output.
        const ToolRun decode = RunFfmpeg(dir.path(), options + "-i " + file + " -f null -");
        EXPECT_EQ(0, decode.exit) << decode.err;
        // The exit code is not enough: ffmpeg can report damaged data on stderr, carry on and
        // still exit with 0.
        EXPECT_EQ("", decode.err);
        std::vector<std::string> probe = {"ffprobe", "-v", "error"};
        for (const std::string& w : words)
            probe.push_back(w);
        for (const char* w : {"-show_entries", "stream=codec_name", "-of", "csv=p=0"})
            probe.push_back(w);
        probe.push_back(file);
        const ToolRun codec = RunProgram(dir.path(), probe);
        // The codec name ends at the first comma or line break, so "mpeg4" is kept without its
        // newline.
        played[name] = codec.out.substr(0, codec.out.find_first_of(",\n"));
    }
    // Going through the expected names, not the played ones, makes a stream that was never saved
    // or never announced fail the test.
    for (const auto& kv : expected) {
        bool found = false;
        for (const auto& p : played)
            if (p.first.compare(0, kv.first.size(), kv.first) == 0) {
                found = true;
                EXPECT_EQ(kv.second, p.second) << p.first;
            }
        EXPECT_TRUE(found) << kv.first << " was not saved\n" << host.out;
    }
}
