// `camreplay host` and `./dev demo` run as a user runs them: subprocesses without
// a terminal, in a fresh directory, judged by their output and the files they leave.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hoststandin.h"
#include "tempdir.h"
#include "tool_run.h"

namespace {

using nlohmann::json;

// Runs the tool and the demo script as subprocesses and checks that their separate accounts of a
// run agree: the printed summary, the JSON event lines and the saved streams. RunProcess and Tool
// start the programs, and SummaryRows, JsonLines and AlarmOf turn what they leave into values that
// can be compared. The event lines are read in file order, because the checks on alarms and frames
// depend on what came before. An input goes by two keys here, "1 v0" in the summary and a provider
// number in the events, and a table in the replay test ties the two together.
typedef fixtures::ToolRun RunResult;

// Runs argv in cwd with stdout and stderr in files; SIGTERM after termAfterMs when
// that is not negative; SIGKILL (and a failed result) after two minutes.
RunResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env = {}, int termAfterMs = -1)
{
    return fixtures::RunProgram(cwd, argv, termAfterMs, SIGTERM, env);
}

// Passes no environment entries of its own; tests that have to set some call RunProcess directly.
RunResult Tool(const std::vector<std::string>& args, const std::string& cwd, int termAfterMs = -1)
{
    std::vector<std::string> argv = {CAMREPLAY_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, cwd, {}, termAfterMs);
}

// False on any error of access, so a path below a directory that cannot be searched counts as
// absent too.
bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The counts start at 0, so looking up an input that is missing from the map with [] gives a row
// without frames, and a check for more than 0 frames fails as it should.
struct SummaryRow {
    int device = 0;
    std::string input;
    unsigned long long frames = 0, bytes = 0, alarms = 0;
    std::string name;
};

// The rows between the summary's header and its "total:" line, keyed "1 v0".
std::map<std::string, SummaryRow> SummaryRows(const std::string& out)
{
    std::map<std::string, SummaryRow> rows;
    size_t pos = out.find("summary after");
    if (pos == std::string::npos)
        return rows;
    // The inner find reaches the end of the "summary after" line and the outer one the end of the
    // column titles.
    pos = out.find('\n', out.find('\n', pos) + 1) + 1;  // past the header
    while (pos < out.size() && out.compare(pos, 6, "total:") != 0) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        SummaryRow r;
        char input[16];
        unsigned passes;
        double p50, p99, max;
        int used = 0;
        // Nine values are converted; %n is not counted in the result. The blank before %n skips
        // the padding, so used is where the name starts, and the name is taken to the end of the
        // line because it may contain spaces. %15s leaves room for the terminating zero in
        // input[16]. A line of another shape converts fewer values and is passed over.
        if (sscanf(line.c_str(), "%d %15s %llu %llu %llu %u %lf %lf %lf %n", &r.device, input, &r.frames, &r.bytes,
                   &r.alarms, &passes, &p50, &p99, &max, &used) == 9) {
            r.input = input;
            r.name = line.substr(static_cast<size_t>(used));
            rows[std::to_string(r.device) + " " + r.input] = r;
        }
        // A last line without a line break ends the loop instead of wrapping pos around to the
        // start.
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return rows;
}

// A line that is not valid JSON, an empty one included, makes json::parse throw, which googletest
// reports as a failure of the calling test.
std::vector<json> JsonLines(const std::string& path)
{
    std::vector<json> lines;
    std::string text = fixtures::ReadFileText(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        lines.push_back(json::parse(text.substr(pos, end - pos)));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// 'c' for a connection alarm, 'm' for a motion alarm, '?' for neither.
char AlarmOf(const std::string& text, int* device, int* input, int* on)
{
    // The device is looked for first, since both kinds of alarm need it. With "<Device Number="1""
    // and "<Input Number="0" Motion="1"" in the text the result is 'm' with device 1, input 0 and
    // on 1. The outputs count only when the result is not '?', as a partial match may have written
    // some of them.
    size_t d = text.find("<Device Number=\"");
    if (d == std::string::npos || sscanf(text.c_str() + d, "<Device Number=\"%d\"", device) != 1)
        return '?';
    size_t c = text.find("<Channel Number=\"");
    if (c != std::string::npos && sscanf(text.c_str() + c, "<Channel Number=\"%d\" Connected=\"%d\"", input, on) == 2)
        return 'c';
    size_t m = text.find("<Input Number=\"");
    if (m != std::string::npos && sscanf(text.c_str() + m, "<Input Number=\"%d\" Motion=\"%d\"", input, on) == 2)
        return 'm';
    return '?';
}

// Error output is merged into the result, so a complaint from ffprobe spoils an exact comparison.
// The exit status is dropped, and a failed start gives an empty string. The arguments pass through
// the shell, so quoting is up to the caller.
std::string Ffprobe(const std::string& args)
{
    std::string out;
    FILE* p = popen(("ffprobe -v error " + args + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    return out;
}

class HostToolTest : public ::testing::Test {
protected:
    // The extra arguments come last, after the defaults of 3 seconds and two cameras. The ASSERT
    // leaves this helper alone, not the test that called it.
    void MakeSample(const std::string& name, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"make-sample", name, "--seconds", "3", "--cameras", "2", "--motion", "1/2"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = Tool(args, dir.path());
        ASSERT_EQ(r.exit, 0) << r.out << r.err;
    }
    fixtures::TempDir dir;
};

// The summary, the event lines and the saved files describe the same frames in three ways, and the
// test holds them against each other: the number of frames, the bytes, and a hash for every
// payload.
TEST_F(HostToolTest, ReplaysASampleAndKeepsEveryEventAndFrame)
{
    MakeSample("sample.ps", {"--audio"});
    // The recording path is relative to where the command runs, not to --workdir.
    RunResult r = Tool({"host", "sample.ps#2.2.1", "--seconds", "6", "--events", "events.jsonl", "--save-frames",
                        "frames", "--workdir", "wd"},
                       dir.path());
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_TRUE(Exists(dir.file("wd/camreplayer.xml")));
    EXPECT_FALSE(Exists(dir.file("camreplayer.xml")));
    EXPECT_NE(r.out.find("connected"), std::string::npos) << r.out;

    std::map<std::string, SummaryRow> rows = SummaryRows(r.out);
    // A provider is 0x480000 with the device in the second lowest byte and the input in the
    // lowest. Audio inputs start at 0x10, so "1 a0" is 0x480110 and "2 v1" is 0x480201.
    const std::map<std::string, unsigned long> providers = {{"1 v0", 0x480100}, {"1 v1", 0x480101},
                                                            {"1 a0", 0x480110}, {"2 v0", 0x480200},
                                                            {"2 v1", 0x480201}, {"2 a0", 0x480210}};
    ASSERT_EQ(rows.size(), providers.size()) << r.out;
    for (const auto& p : providers) {
        ASSERT_TRUE(rows.count(p.first)) << p.first << "\n" << r.out;
        EXPECT_GT(rows[p.first].frames, 0u) << p.first;
        // The expected name is built from the digits of the key: "2 v1" gives "002-001-". This
        // works for one-digit devices and inputs.
        EXPECT_EQ(rows[p.first].name.substr(0, 8), "00" + p.first.substr(0, 1) + "-00" + p.first.substr(3, 1) + "-")
            << rows[p.first].name;
    }

    // The JSON lines agree with the summary, frame by frame, and carry the alarms and the log.
    std::vector<json> events = JsonLines(dir.file("events.jsonl"));
    ASSERT_FALSE(events.empty());
    std::map<unsigned long, std::vector<json>> frames;
    std::map<unsigned long, int> motion;   // last motion alarm per video provider
    std::set<unsigned long> connected;
    std::set<int> motionStates;
    bool opened = false, version = false;
    // Follows the events as the host received them: alarms change the state of an input, and a
    // video frame is checked against the state at that moment.
    for (const json& e : events) {
        const std::string kind = e.at("kind");
        if (kind == "video" || kind == "audio") {
            unsigned long provider = e.at("provider");
            frames[provider].push_back(e);
            EXPECT_EQ(e.at("data_type").get<unsigned long>(), kind == "video" ? 0x1000008u : 0x1000080u);
            if (kind == "video") {
                EXPECT_TRUE(connected.count(provider)) << "frame before its connection alarm";
                // This has to stop the test, because the next line reads motion[provider], which
                // would quietly create a 0 for a provider without an alarm.
                ASSERT_TRUE(motion.count(provider)) << "frame before its motion alarm";
                // Bit 0x80 of the image flags must say the same as the latest motion alarm of that
                // input.
                EXPECT_EQ((e.at("image_flags").get<int>() & 0x80) != 0, motion[provider] == 1);
            }
        } else if (kind == "alarm") {
            int dev = 0, inp = 0, on = 0;
            char what = AlarmOf(e.at("text"), &dev, &inp, &on);
            ASSERT_NE(what, '?') << e.at("text");
            // Builds the provider number from the alarm's device and input, so that alarms and
            // frames share a key: device 2 and input 1 give 0x480201.
            unsigned long id = 0x480000ul | (static_cast<unsigned long>(dev) << 8) | static_cast<unsigned long>(inp);
            if (what == 'm')
                motion[id] = on;
            else if (on)
                connected.insert(id);
            else
                connected.erase(id);
            // Connection alarms go in as -1, a value the check for 0 and 1 after the loop does not
            // look at.
            motionStates.insert(what == 'm' ? on : -1);
        } else if (kind == "log") {
            EXPECT_EQ(e.at("severity"), 50);
            if (e.at("text") == "Opened " + dir.file("sample.ps") + ".")
                opened = true;
        } else if (kind == "document") {
            // The module's ID 4718592 is 0x480000 in decimal, the same base the provider numbers
            // are built on.
            version = version || e.at("text") == "<?xml ?><Quol Delta=\"0\"><Modules><Module Name=\"camreplayer\" "
                                                  "ID=\"4718592\" Version=\"9.7.0.0\" /></Modules></Quol>";
        }
    }
    EXPECT_TRUE(opened) << "no log line naming the recording resolved against the starting directory";
    EXPECT_TRUE(version);
    EXPECT_TRUE(connected.empty()) << "an input was left connected after Close";
    EXPECT_TRUE(motionStates.count(0) && motionStates.count(1)) << "motion should have come and gone";

    // Each saved stream is exactly the posted payloads, one after another.
    for (const auto& p : providers) {
        // A provider without frames gets an empty list here, which the comparison with the summary
        // then reports.
        const std::vector<json>& list = frames[p.second];
        EXPECT_EQ(list.size(), rows[p.first].frames) << p.first;
        char name[64];
        // The file is named after the two bytes of the provider number: 0x480110 gives
        // dev-001-in-16.ul.
        snprintf(name, sizeof(name), "frames/dev-%03d-in-%02d.%s", ProviderDevice(p.second), ProviderInputByte(p.second),
                 p.first[2] == 'v' ? "m2v" : "ul");
        std::string text = fixtures::ReadFileText(dir.file(name));
        size_t offset = 0;
        unsigned long long total = 0;
        for (const json& f : list) {
            size_t length = f.at("length");
            // Must come before the hash, which would otherwise read past the end of a file that is
            // too short.
            ASSERT_LE(offset + length, text.size()) << name;
            // 16 hexadecimal digits for a 64-bit hash and the terminating zero.
            char hash[17];
            snprintf(hash, sizeof(hash), "%016llx",
                     static_cast<unsigned long long>(camhost::Fnv1a(text.data() + offset, length)));
            ASSERT_EQ(f.at("hash").get<std::string>(), hash) << name << " at " << offset;
            offset += length;
            total += length;
        }
        // After the last payload nothing may be left over, so bytes the events do not account for
        // are found as well.
        EXPECT_EQ(offset, text.size()) << name;
        EXPECT_EQ(total, rows[p.first].bytes) << p.first;
    }

    // The saved streams play.
    std::string video = Ffprobe("-f mpegvideo -count_frames -show_entries stream=codec_name,width,nb_read_frames "
                                "-of default=noprint_wrappers=1 " + dir.file("frames/dev-001-in-00.m2v"));
    EXPECT_NE(video.find("codec_name=mpeg2video\nwidth=640\n"), std::string::npos) << video;
    // -count_frames makes ffprobe decode the stream and count the pictures, so every frame in the
    // summary must have come out as one picture.
    EXPECT_NE(video.find("nb_read_frames=" + std::to_string(rows["1 v0"].frames) + "\n"), std::string::npos)
        << video;
    std::string audio = Ffprobe("-f mulaw -ar 8000 -ac 1 -show_entries stream=codec_name "
                                "-of default=noprint_wrappers=1 " + dir.file("frames/dev-001-in-16.ul"));
    // Compared as a whole, so an error message beside the codec name would fail it too.
    EXPECT_EQ(audio, "codec_name=pcm_mulaw\n");
}

TEST_F(HostToolTest, EndsCleanlyOnSigtermAndReplaysTheStartupFile)
{
    MakeSample("sample.ps", {});
    // Without ADDRESS or --config the plug-in replays what its startup file names.
    ASSERT_EQ(mkdir(dir.file("wd").c_str(), 0777), 0);
    // The device has the number 7 so that the rows below can be told from those of an ADDRESS,
    // whose devices count from 1.
    fixtures::WriteFileText(dir.file("wd/camreplayer.xml"),
                            "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"7\" Enabled=\"1\" "
                            "ipAddress=\"" + dir.file("sample.ps") + "#1.2.0\" /></Devices></Quol>");
    // No --seconds is given, so it is the signal after 4000 ms that ends this run, and that must
    // still give exit code 0 and a full summary.
    RunResult r = Tool({"host", "--workdir", "wd"}, dir.path(), 4000);
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    std::map<std::string, SummaryRow> rows = SummaryRows(r.out);
    // "#1.2.0" asks for two video inputs and no audio, hence two rows.
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_GT(rows["7 v0"].frames, 0u) << r.out;
    EXPECT_GT(rows["7 v1"].frames, 0u) << r.out;
    // Four is the least for one whole run: two alarms when the input comes up and two when Close
    // takes it down.
    EXPECT_GE(rows["7 v0"].alarms, 4u) << "connected, motion, and the motion and connection alarms of Close";
}

TEST_F(HostToolTest, ExitCodesSayWhatWentWrong)
{
    MakeSample("video.ps", {});
    fixtures::WriteFileText(dir.file("host.xml"), "<Quol/>");
    // 2 is a command line the tool refuses, 1 a recording it cannot open, and 0 a run that went
    // through. The text must appear on the stream named, so a note on stdout that moved to stderr
    // would fail.
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* stream;   // "out" or "err"
        const char* text;
    } cases[] = {
        {{"host", "--config", "host.xml", "video.ps"}, 2, "err", "either --config or ADDRESS"},
        {{"host", "--seconds", "-1", "video.ps"}, 2, "err", "seconds"},
        {{"host", "--no-such-option"}, 2, "err", "no-such-option"},
        {{"host", "--seconds", "1"}, 2, "err", "nothing to replay"},
        {{"host", "--workdir", "made/by/refusal", "--seconds", "1"}, 2, "err", "nothing to replay"},
        {{"host", "missing.ps", "--seconds", "3"}, 1, "err", "camreplay host: cannot open missing.ps: no such file (code -2)"},
        // A video-only recording leaves the audio input of a bare address empty: a note, no failure.
        {{"host", "video.ps", "--seconds", "4"}, 0, "out", "device 1 input a0 received nothing: video.ps has no audio"},
    };
    for (const Case& c : cases) {
        RunResult r = Tool(c.args, dir.path());
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.exit, c.exit) << joined << "\n" << r.out << r.err;
        const std::string& stream = std::string(c.stream) == "out" ? r.out : r.err;
        EXPECT_NE(stream.find(c.text), std::string::npos) << joined << "\n" << r.out << r.err;
    }
    // A refusal creates nothing.
    struct stat st;
    // Looks for the outermost of the three directories in made/by/refusal, so a path created
    // halfway is noticed too.
    EXPECT_NE(stat(dir.file("made").c_str(), &st), 0);
}

// --plugin, then CAMREPLAYER_PLUGIN, then the installed plug-in relative to the tool
// (tests/e2e/package_tree_test.sh), then the one built beside it.
TEST(PluginChoiceTest, VersionNamesThePluginAndPluginOptionWins)
{
    fixtures::TempDir dir;
    const std::string tool = CAMREPLAY_TOOL_PATH;
    // The plug-in that was built is expected in the same directory as the tool.
    const std::string built = tool.substr(0, tool.rfind('/')) + "/libcamreplayer.so";
    const struct {
        std::vector<std::string> env;
        std::string line;
    } cases[] = {
        {{}, "plug-in: " + built + " (built beside the tool)"},
        {{"CAMREPLAYER_PLUGIN=/opt/other/libcamreplayer.so"},
         "plug-in: /opt/other/libcamreplayer.so (named by CAMREPLAYER_PLUGIN)"},
    };
    for (const auto& c : cases) {
        RunResult r = RunProcess({tool, "--version"}, dir.path(), c.env);
        EXPECT_EQ(r.exit, 0) << r.err;
        // The line breaks on both sides make this a match of the whole line, so nothing may follow
        // the closing bracket.
        EXPECT_NE(r.out.find("\n" + c.line + "\n"), std::string::npos) << r.out;
    }
    fixtures::WriteFileText(dir.file("not-a-plugin.so"), "text");
    // A real recording, since every address is checked before the plug-in is loaded.
    ASSERT_EQ(RunProcess({tool, "make-sample", "lobby.ps", "--seconds", "1"}, dir.path()).exit, 0);
    // The environment names a plug-in that does load, so the run can fail on not-a-plugin.so only
    // if --plugin wins over it. The message gives the full path although a relative one was
    // passed.
    RunResult r = RunProcess({tool, "host", "--plugin", "not-a-plugin.so", "lobby.ps", "--seconds", "1"}, dir.path(),
                             {"CAMREPLAYER_PLUGIN=" + built});
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("camreplay host: cannot load " + dir.file("not-a-plugin.so")), std::string::npos) << r.err;
}

// The README's first command: ./dev demo builds and then runs scripts/demo.sh.
TEST(DemoTest, DemoScriptReplaysItsSampleAndSaysHowToPlayIt)
{
    fixtures::TempDir dir;
    std::string tool = CAMREPLAY_TOOL_PATH;
    std::string build = tool.substr(0, tool.rfind('/'));
    // The script gets its run length, the build directory and its output directory from the
    // environment, which keeps what it writes inside the temporary directory.
    RunResult r = RunProcess({std::string(CAMREPLAYER_SOURCE_DIR) + "/scripts/demo.sh"}, dir.path(),
                      {"CAMREPLAYER_DEMO_SECONDS=5", "CAMREPLAYER_BUILD_DIR=" + build,
                       "CAMREPLAYER_DEMO_DIR=" + dir.file("demo")});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("8 connected"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ffplay -f mpegvideo " + dir.file("demo/frames/dev-001-in-00.m2v")), std::string::npos)
        << r.out;
    // Inputs count from 0, so this is the fourth video input of the second device, and it must
    // have received data as well.
    EXPECT_FALSE(fixtures::ReadFileText(dir.file("demo/frames/dev-002-in-03.m2v")).empty());
    // Rows are keyed by device and input, so ten rows are ten different inputs.
    EXPECT_EQ(SummaryRows(r.out).size(), 10u) << r.out;
}

}  // namespace
