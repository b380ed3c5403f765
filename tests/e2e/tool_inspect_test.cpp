// camreplay info and dump on recordings with an index, an unfinished index, none, and
// packed in a single file: what scripts read from their JSON output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "psexecreator.h"
#include "raw_recording.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// The tool with a command line as a user types it.
ToolRun Tool(const std::string& dir, const std::string& args)
{
    // The arguments are joined into one string and split again by the shell, so a path passed in
    // args must hold no spaces or shell characters.
    return RunProgram(dir, {"/bin/sh", "-c", std::string(CAMREPLAY_TOOL_PATH) + " " + args});
}

// Reads one JSON document per line, as the dump command prints them. Parsing throws on a line that
// is no JSON, an empty one included, which fails the test; no output at all gives an empty vector,
// so callers check the size before they index.
std::vector<nlohmann::json> Lines(const std::string& text)
{
    std::vector<nlohmann::json> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        v.push_back(nlohmann::json::parse(line));
    return v;
}

RawRecording Sample()
{
    RawRecording r;
    r.name = "lobby";
    for (unsigned c = 0; c < 32; ++c)
        if (c != 0 && c != 16)
            r.Channel(c).stream_type = 0;  // undescribed: not listed
    // Sizes are in macroblocks of 16 pixels: 22 * 16 = 352 and 18 * 16 = 288, the width and height
    // that info must print.
    r.Channel(0).mb_width = 22;
    r.Channel(0).mb_height = 18;
    r.Channel(0).name = "Door";
    r.Channel(16).samplerate = 8000;
    r.Channel(16).buffersize = 320;
    // Every third packet is audio: packets 2, 5, 8 and 11 go to channel 16, the other eight to
    // channel 0. The tests rely on these counts and positions.
    for (unsigned i = 0; i < 12; ++i) {
        RawPacket p;
        p.channel = i % 3 == 2 ? 16 : 0;
        p.type = i % 6 == 0 ? 1 : 2;
        p.date = psformat::PackDate(2017, 3, 14);
        // 36000000 ms after midnight is 10:00:00, and packets are 40 ms apart, so packet 11 is at
        // 10:00:00.440.
        p.time = 36000000 + 40 * i;
        p.flags = i >= 6 ? 0x80 : 0;
        // Each packet has its own length (5, 16, 27 and so on up to 126) and its own fill byte, so
        // a dump line that describes the wrong packet shows up in its lengths.
        p.payload.assign(5 + 11 * i, static_cast<uint8_t>(i));
        if (i == 4)
            p.motion = {1, 2, 3};
        r.Add(p);
    }
    return r;
}

class ToolInspectTest : public ::testing::Test {
protected:
    // Must stay above path, whose initializer uses it: members are initialized in the order they
    // are declared.
    TempDir dir;
    std::string path = dir.file("lobby.ps");
    RawRecording rec = Sample();
};

TEST_F(ToolInspectTest, InfoForEachWayTheIndexIsUsed)
{
    struct Case {
        const char* what;
        bool finished, withIndex;
        const char* mode;
        size_t clips;
    };
    // Each channel's flags change at packet 6: two clips each.
    const Case cases[] = {{"index", true, true, "read", 4},
                          {"unfinished index", false, true, "recovered", 4},
                          {"no index", true, false, "scanned", 0}};
    for (const Case& c : cases) {
        // All cases write to the same path, so the index of the case before is removed first;
        // otherwise the "no index" case could find one and not be scanned. In the first round
        // there is nothing to remove and the failure is ignored.
        unlink((path + "i").c_str());
        rec.Save(path, c.finished, c.withIndex);
        const ToolRun o = Tool(dir.path(), "info " + path + " --json");
        ASSERT_EQ(0, o.exit) << c.what << ": " << o.err;
        const nlohmann::json j = nlohmann::json::parse(o.out);
        EXPECT_EQ(c.mode, j["index"]) << c.what;
        EXPECT_EQ(12, j["packets"]) << c.what;
        EXPECT_EQ("2017-03-14T10:00:00.000Z", j["first"]) << c.what;
        EXPECT_EQ("2017-03-14T10:00:00.440Z", j["last"]) << c.what;
        EXPECT_EQ("lobby", j["recording"]["name"]) << c.what;
        EXPECT_EQ(c.clips, j["clips"].size()) << c.what;
        EXPECT_EQ(static_cast<long long>(rec.Media().size()), j["size"]["media"]) << c.what;
        // Only the two described channels are listed, so channel 16 is element 1 of the array and
        // not element 16.
        ASSERT_EQ(2u, j["channels"].size()) << c.what;
        const nlohmann::json& v = j["channels"][0];
        EXPECT_EQ(0, v["channel"]);
        EXPECT_EQ(8, v["packets"]);
        EXPECT_EQ(352, v["width"]);
        EXPECT_EQ(288, v["height"]);
        EXPECT_EQ("Door", v["name"]);
        EXPECT_EQ(0x80, v["flags"]) << c.what;
        // The last packet of channel 0 is packet 10, at 400 ms; the recording as a whole ends 40
        // ms later with an audio packet.
        EXPECT_EQ("2017-03-14T10:00:00.400Z", v["last"]) << c.what;
        const nlohmann::json& a = j["channels"][1];
        EXPECT_EQ(16, a["channel"]);
        EXPECT_EQ(4, a["packets"]);
        EXPECT_EQ(8000, a["samplerate"]);
        EXPECT_EQ(false, a["stereo"]);

        const ToolRun text = Tool(dir.path(), "info " + path);
        ASSERT_EQ(0, text.exit) << c.what;
        EXPECT_NE(std::string::npos, text.out.find("Door")) << text.out;
    }
}

TEST_F(ToolInspectTest, DumpLinesMatchThePackets)
{
    rec.Save(path);
    const ToolRun o = Tool(dir.path(), "dump " + path + " --json");
    ASSERT_EQ(0, o.exit) << o.err;
    const std::vector<nlohmann::json> lines = Lines(o.out);
    ASSERT_EQ(12u, lines.size());
    for (size_t n = 0; n < lines.size(); ++n) {
        const nlohmann::json& j = lines[n];
        const Bytes bytes = rec.PacketRead(n);
        // Packet 4 is the only one with motion data. It takes 4 bytes ahead of the payload, which
        // moves the payload offset from 32 to 36.
        const size_t m = n == 4 ? 4 : 0;
        EXPECT_EQ(n, j["num"]);
        EXPECT_EQ(rec.Entry(n).channel, j["channel"]);
        EXPECT_EQ(bytes.size(), j["length"]);
        EXPECT_EQ(32 + m, j["payload_offset"]);
        EXPECT_EQ(5 + 11 * n, j["payload_length"]);
        EXPECT_EQ(36000000 + 40 * n, j["time"]);
        EXPECT_EQ(10, j["hour"]);
        EXPECT_EQ(2017, j["year"]);
        EXPECT_EQ(rec.Entry(n).gopsize, j["gopsize"]);
        EXPECT_EQ(n >= 6 ? 0x80 : 0, j["flags"]);
        EXPECT_EQ(n == 4 ? "010200" : "", j["motion"]);
    }
    // Channel 16 from its packet 1, two lines: entries 5 and 8.
    const std::vector<nlohmann::json> audio =
        Lines(Tool(dir.path(), "dump " + path + " --channel 16 --from 1 --count 2 --json").out);
    // Both --from and num count within the chosen channel: its packets are entries 2, 5, 8 and 11,
    // so starting at 1 passes over entry 2.
    ASSERT_EQ(2u, audio.size());
    EXPECT_EQ(1, audio[0]["num"]);
    EXPECT_EQ(36000000 + 40 * 5, audio[0]["time"]);
    EXPECT_EQ(36000000 + 40 * 8, audio[1]["time"]);
    const ToolRun text = Tool(dir.path(), "dump " + path + " --count 3");
    EXPECT_EQ(0, text.exit);
    // The text form prints one line per packet and no heading, so three packets give exactly three
    // line ends.
    EXPECT_EQ(3, std::count(text.out.begin(), text.out.end(), '\n'));
}

TEST_F(ToolInspectTest, PackedSingleFile)
{
    rec.Save(path);
    const std::string exe = dir.file("viewer");
    // The viewer need not be a program that runs: only its length matters here, as it sets where
    // the recording starts in the packed file.
    WriteFileBytes(exe, Bytes(3000, 0x90));
    const std::string packed = dir.file("lobby-viewer");
    CPSExeCreator creator(fopen(exe.c_str(), "rb"), fopen(path.c_str(), "rb"), fopen((path + "i").c_str(), "rb"),
                          nullptr);
    ASSERT_EQ(0, creator.BuildExecutable(fopen(packed.c_str(), "w+b")));
    const ToolRun o = Tool(dir.path(), "info " + packed + " --json");
    ASSERT_EQ(0, o.exit) << o.err;
    const nlohmann::json j = nlohmann::json::parse(o.out);
    EXPECT_EQ(true, j["packed"]);
    EXPECT_EQ("read", j["index"]);
    EXPECT_EQ(12, j["packets"]);
    // The offset counts from the start of the packed file, 80 bytes past the end of the 3000-byte
    // viewer.
    EXPECT_EQ(3080, j["location"]["index_offset"]);
    const std::vector<nlohmann::json> lines = Lines(Tool(dir.path(), "dump " + packed + " --json").out);
    ASSERT_EQ(12u, lines.size());
    EXPECT_EQ(36000000 + 40 * 11, lines[11]["time"]);
}

TEST_F(ToolInspectTest, ErrorsAndUsage)
{
    // Exit code 1 means the command was understood but failed, 2 that the command line itself was
    // wrong.
    ToolRun o = Tool(dir.path(), "info " + dir.file("absent.ps"));
    EXPECT_EQ(1, o.exit);
    EXPECT_EQ("camreplay info: cannot open " + dir.file("absent.ps") + ": no such file (code -2)\n", o.err);
    o = Tool(dir.path(), "dump " + dir.file("absent.ps") + " --json");
    EXPECT_EQ(1, o.exit);
    // With --json the failure is reported as an object on standard output, so a script can parse
    // the output whether or not the command worked.
    const nlohmann::json failed = nlohmann::json::parse(o.out);
    EXPECT_EQ(1, failed["error"]["exit_code"]) << o.out;
    // The recording has to exist from here on, so that exit code 2 can only come from the options.
    // Channel 32 is one past the last, 31.
    rec.Save(path);
    EXPECT_EQ(2, Tool(dir.path(), "dump " + path + " --channel 32").exit);
    EXPECT_EQ(2, Tool(dir.path(), "info").exit);
    EXPECT_EQ(2, Tool(dir.path(), "dump " + path + " --bogus").exit);
    o = Tool(dir.path(), "dump --help");
    EXPECT_EQ(0, o.exit);
    EXPECT_NE(std::string::npos, o.out.find("Examples:"));
}

}  // namespace
