// What every camreplay subcommand shares, as a user meets it: errors that say what failed
// and exit codes, help texts, --version, and the JSON object of --json.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// Runs the camreplay tool with RunTool in a temporary directory and compares its exit code, stdout
// and stderr with tables of cases. A usage error is expected to end with 2, work that fails with 1
// and an interrupt with 130. Tests that need a recording first call MakeRecording, and JSON output
// goes through OneObject, which also checks that it is one line. Each test has its own directory,
// but the cases of one table share it, so a later case can read what an earlier one wrote.
const char* const COMMANDS[] = {"host", "info", "dump", "make-sample", "import", "copy", "pack"};

// Names the case in failure traces; the arguments are joined without quoting.
std::string Joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += a + " ";
    return s;
}

// Writes 50 video and 50 audio packets, a pair every 40 ms, with stamps from 36000000 ms, which is
// 10:00:00 of the day. The JSON test counts on both: 100 packets in a whole copy and a first time
// of 10:00. A failed ASSERT ends only this helper, not the test that called it.
void MakeRecording(const TempDir& dir, const std::string& name)
{
    RecordingBuilder b;
    b.Name("lobby").Video(0, 352, 288, "Door", 0).Audio(16, 8000, false, 320, "Mic", 0);
    for (uint32_t i = 0; i < 50; ++i) {
        // Steps 0 and 25 get type 1, so the second one lies exactly 1 s in, where the copy with
        // --from +1 begins.
        const uint32_t t = 36000000 + 40 * i;
        b.Packet(VideoFrame(0, t, i % 25 == 0 ? 1 : 2, 300)).Packet(AudioFrame(16, t, 320));
    }
    ASSERT_EQ(0, b.Write(dir.file(name)));
}

// "2026-12-22T10:00:00.040Z"
bool IsIsoTime(const nlohmann::json& v)
{
    // A value of another type, null included, is turned down here because get<std::string>() would
    // throw on it.
    if (!v.is_string())
        return false;
    const std::string t = v.get<std::string>();
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    // Equal lengths let the loop below index both strings with one i.
    if (t.size() != shape.size())
        return false;
    // A 'd' in the shape takes any digit and every other character must match itself. Only the
    // form is checked, so a month of 99 would pass. The cast keeps isdigit defined for bytes above
    // 127.
    for (size_t i = 0; i < t.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
            return false;
    return true;
}

// The single JSON object a --json run prints.
nlohmann::json OneObject(const ToolRun& r)
{
    std::istringstream in(r.out);
    std::string line, extra;
    std::getline(in, line);
    // An empty second line is let through; one with text fails the test, but the first line is
    // still parsed and returned.
    EXPECT_FALSE(std::getline(in, extra) && !extra.empty()) << "more than one line on stdout:\n" << r.out;
    // With exceptions off, text that is not JSON gives a discarded value. Callers that assert
    // is_object() then fail with the output shown instead of ending in an exception.
    return nlohmann::json::parse(line, nullptr, false);
}

}  // namespace

// No recording is made here, so the cases that name x.ps and expect 2 also show that arguments are
// judged before the file is opened. A file that is really looked for and missing gives 1, as
// absent.ps does.
TEST(ToolCli, UsageErrorsSayWhatIsWrongAndExitWithTwo)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* stream;  // "out" or "err"
        const char* text;
    } cases[] = {
        {{"hots"}, 2, "err", "camreplay: unknown command 'hots' (did you mean 'host'?)"},
        {{"imprt", "a.mp4", "a.ps"}, 2, "err", "unknown command 'imprt' (did you mean 'import'?)"},
        {{"help", "dupm"}, 2, "err", "unknown command 'dupm' (did you mean 'dump'?)"},
        {{"frobnicate"}, 2, "err", "unknown command 'frobnicate'; camreplay --help lists them"},
        {{"-v"}, 2, "err", "camreplay: unknown option '-v' (did you mean -V or --version?)"},
        {{"--vers"}, 2, "err", "camreplay: unknown option '--vers' (did you mean -V or --version?)"},
        {{"--json", "info"}, 2, "err", "camreplay: unknown option '--json'; options follow a command"},
        {{"host", "x.ps", "--seconds", "1e10"}, 2, "err", "camreplay host: --seconds must be at most 31622400"},
        {{"host", "x.ps", "--seconds", "1e12"}, 2, "err", "camreplay host: --seconds must be at most 31622400"},
        {{"info", "."}, 1, "err", "camreplay info: cannot open .: is a directory\n"},
        {{"help", "copy"}, 0, "out", "Usage: camreplay copy [OPTIONS] IN OUT"},
        {{"help"}, 0, "out", "make-sample"},
        {{"host", "--seconds", "-1", "x.ps"}, 2, "err",
         "camreplay host: --seconds must be a positive number of seconds, got -1"},
        {{"make-sample", "x.ps", "--seconds", "0"}, 2, "err",
         "camreplay make-sample: --seconds must be a positive number of seconds, got 0"},
        {{"make-sample", "x.ps", "--fps", "0"}, 2, "err",
         "camreplay make-sample: --fps must be a whole number from 1 to 60, got 0"},
        {{"dump", "x.ps", "--channel", "40"}, 2, "err",
         "camreplay dump: --channel must be a whole number from 0 to 31, got 40"},
        {{"dump", "x.ps", "--count", "many"}, 2, "err", "--count must be a whole number from 0"},
        {{"info", "--bogus", "x.ps"}, 2, "err", "camreplay info: unknown option --bogus (see camreplay info --help)"},
        {{"copy", "x.ps"}, 2, "err", "camreplay copy: OUT is missing"},
        {{"copy", "x.ps", "y.ps", "--from", "25:00"}, 2, "err", "camreplay copy: --from must be +SECONDS"},
        {{"import", "a.mp4", "a.ps", "--video-standard", "300"}, 2, "err",
         "--video-standard must be a whole number from 0 to 127, got 300"},
        {{"info", "absent.ps"}, 1, "err", "camreplay info: cannot open absent.ps: no such file (code -2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ToolRun r = RunTool(dir.path(), c.args);
        EXPECT_EQ(c.exit, r.exit) << r.out << r.err;
        // The std::string makes this a comparison of text, not of pointers.
        const std::string& stream = std::string(c.stream) == "out" ? r.out : r.err;
        // A match anywhere in the stream is enough, so a table entry may be just the part of the
        // message that matters.
        EXPECT_NE(std::string::npos, stream.find(c.text)) << r.out << r.err;
        // Nothing of CLI11's own phrasing or its 300-digit bounds.
        EXPECT_EQ(std::string::npos, r.err.find("Run with --help")) << r.err;
        EXPECT_LT(r.err.size(), 400u) << r.err;
    }
}

TEST(ToolCli, VersionNamesTheBuildAndTheLibraries)
{
    TempDir dir;
    for (const char* flag : {"-V", "--version"}) {
        const ToolRun r = RunTool(dir.path(), {flag});
        EXPECT_EQ(0, r.exit);
        // Position 0 means the output must begin with this line; the library names below may stand
        // anywhere, with only the start of their versions fixed.
        EXPECT_EQ(0u, r.out.find("camreplay 9.7.0.0\n")) << r.out;
        for (const char* part : {"build: commit ", "libavformat ", "libavcodec ", "TinyXML 2.", "Boost 1."})
            EXPECT_NE(std::string::npos, r.out.find(part)) << part << "\n" << r.out;
    }
}

TEST(ToolCli, HelpTextsFitEightyColumnsWithoutTypeLabels)
{
    TempDir dir;
    const ToolRun top = RunTool(dir.path(), {"help"});
    std::istringstream topLines(top.out);
    for (std::string line; std::getline(topLines, line);)
        EXPECT_LE(TerminalColumns(line), 80u) << line;
    for (const char* command : COMMANDS) {
        SCOPED_TRACE(command);
        // Both spellings must give a full help text: "help dump" and "dump --help" go through the
        // same checks.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"help", command}, std::vector<std::string>{command, "--help"}}) {
            const ToolRun r = RunTool(dir.path(), args);
            EXPECT_EQ(0, r.exit);
            EXPECT_NE(std::string::npos, r.out.find("Example")) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("--json")) << r.out;
            std::istringstream in(r.out);
            std::string before;
            // The loop's step moves line into before, so each line is compared with the one
            // directly above it, and the first with an empty string.
            for (std::string line; std::getline(in, line); before = line) {
                // Two neighbouring lines that both begin without a space count as one paragraph;
                // indented options and examples do not.
                EXPECT_LE(TerminalColumns(line), 80u) << line;
                // No remainder of a wrapped sentence left alone on a line ("media is").
                const bool text = !line.empty() && line[0] != ' ' && !before.empty() && before[0] != ' ';
                // For instance, "media is" has 8 characters, so another unindented line under it
                // fails, unless that next line contains a colon.
                if (text && before.size() < 20 && line.find(':') == std::string::npos)
                    ADD_FAILURE() << "a short line inside a paragraph: \"" << before << "\" before \"" << line << "\"";
                // The search is case-sensitive. The space in " INT" keeps words such as PRINT from
                // matching, and the colon in ":FILE" leaves a plain FILE allowed.
                for (const char* label : {"TEXT", "REQUIRED", "NONNEGATIVE", ":FILE", "UINT", "FLOAT", " INT"})
                    EXPECT_EQ(std::string::npos, line.find(label)) << line;
            }
        }
    }
}

// Value labels stand whole, and an example's explanation goes under it rather than into it.
TEST(ToolCli, HelpKeepsLabelsWholeAndExamplesApart)
{
    TempDir dir;
    // The newlines in these texts are part of the check: they fix where a line breaks and how far
    // the example and its explanation are indented.
    struct Case {
        const char* command;
        const char* line;
    } cases[] = {
        {"host", "  --web [ADDRESS:]PORT        Serve a live page"},
        {"info", "\n  camreplay info lobby.ps --picture lobby.svg\n      one lane per channel over the recording's time\n"},
        {"info", "without it the\nmedia is scanned) or a packed single file.\n"},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunTool(dir.path(), {c.command, "--help"});
        EXPECT_NE(std::string::npos, r.out.find(c.line)) << r.out;
    }
}

TEST(ToolCli, JsonIsOneObjectWithItsSchemaVersionAndIsoTimes)
{
    TempDir dir;
    MakeRecording(dir, "lobby.ps");
    // The order of the table matters: make-sample writes s.ps, which the import and host cases
    // then read, as do the checks after the loop.
    struct Case {
        std::vector<std::string> args;
        const char* command;
        std::vector<std::string> times;  // top-level fields holding times
    } cases[] = {
        {{"info", "lobby.ps", "--json"}, "info", {"first", "last"}},
        {{"copy", "lobby.ps", "cut.ps", "--from", "+1", "--json"}, "copy", {}},
        {{"pack", "/bin/true", "lobby.ps", "packed", "--json"}, "pack", {}},
        {{"make-sample", "s.ps", "--seconds", "2", "--size", "160x120", "--fps", "10", "--start",
          "2026-12-22T10:00:00", "--json"},
         "make-sample",
         {"start"}},
        {{"import", "s.ps", "imported.ps", "--start", "2026-12-22T11:00:00", "--json"}, "import", {"start"}},
        {{"host", "s.ps#1.1.0", "--seconds", "2", "--json"}, "host", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ToolRun r = RunTool(dir.path(), c.args);
        // The run must succeed before its output is parsed, so that a failure shows the tool's own
        // messages.
        ASSERT_EQ(0, r.exit) << r.out << r.err;
        const nlohmann::json j = OneObject(r);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(1, j["schema_version"]);
        EXPECT_EQ(c.command, j["command"]);
        EXPECT_FALSE(j.contains("error"));
        // Only fields at the top level are listed in times; those inside a channel are checked
        // after the loop.
        for (const std::string& t : c.times)
            EXPECT_TRUE(IsIsoTime(j[t])) << t << ": " << j[t];
    }
    const nlohmann::json info = OneObject(RunTool(dir.path(), {"info", "lobby.ps", "--json"}));
    EXPECT_TRUE(IsIsoTime(info["channels"][0]["first"]));
    EXPECT_EQ("MPEG-2 video", info["channels"][0]["codec_name"]);
    EXPECT_EQ("G.711 \u00B5-law", info["channels"][1]["codec_name"]);
    // The picture size the stream carries beside the description's whole macroblocks.
    const nlohmann::json sample = OneObject(RunTool(dir.path(), {"info", "s.ps", "--json"}));
    // MPEG-2 macroblocks are 16 pixels a side, so a height of 120 is rounded up to 8 x 16 = 128,
    // while the width of 160 is already 10 x 16.
    EXPECT_EQ(128, sample["channels"][0]["height"]);
    EXPECT_EQ(160, sample["channels"][0]["picture"]["width"]) << sample;
    EXPECT_EQ(120, sample["channels"][0]["picture"]["height"]) << sample;
    const ToolRun text = RunTool(dir.path(), {"info", "s.ps"});
    EXPECT_NE(std::string::npos, text.out.find("  MPEG-2 video   160x120 (map 160x128) ")) << text.out;
    // This copy has no --from and writes over the shorter cut.ps of the table, so all 50 + 50
    // packets are counted.
    const nlohmann::json copied = OneObject(RunTool(dir.path(), {"copy", "lobby.ps", "cut.ps", "--json"}));
    EXPECT_EQ(100, copied["packets"]);
    EXPECT_EQ("2017-03-14T10:00:00.000Z", copied["channels"][0]["first"]);
    const nlohmann::json host = OneObject(RunTool(dir.path(), {"host", "s.ps#1.1.0", "--seconds", "2", "--json"}));
    // An ASSERT, since the lines below index the first input.
    ASSERT_EQ(1u, host["inputs"].size()) << host;
    EXPECT_GT(host["inputs"][0]["frames"], 0);
    EXPECT_TRUE(host["inputs"][0]["late_ms"]["p99"].is_number());
    EXPECT_TRUE(host["ok"]);
    // A dump is a stream of records: one object per line, each with the schema's version.
    const ToolRun dump = RunTool(dir.path(), {"dump", "lobby.ps", "--count", "3", "--json"});
    std::istringstream lines(dump.out);
    int n = 0;
    // n goes up once per line, so a blank or extra line would show in the count as well. Unlike
    // OneObject, parse throws here on a bad line, which also fails the test.
    for (std::string line; std::getline(lines, line); ++n) {
        const nlohmann::json j = nlohmann::json::parse(line);
        EXPECT_EQ(1, j["schema_version"]);
        EXPECT_TRUE(IsIsoTime(j["at"])) << line;
    }
    EXPECT_EQ(3, n);
}

// Both kinds of failure are covered: work that cannot be done, with 1, and bad arguments, with 2.
// In each the JSON object must still come out on stdout, and its exit_code must equal the one the
// process ends with.
TEST(ToolCli, JsonFailuresCarryAnErrorObjectAndTheExitCode)
{
    TempDir dir;
    MakeRecording(dir, "lobby.ps");
    WriteFileText(dir.file("junk.ps"), "not a recording at all");
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    } cases[] = {
        {{"info", "absent.ps", "--json"}, 1, "cannot open absent.ps: no such file (code -2)"},
        {{"dump", "absent.ps", "--json"}, 1, "cannot open absent.ps"},
        {{"copy", "absent.ps", "out.ps", "--json"}, 1, "cannot open absent.ps"},
        {{"pack", "/bin/true", "absent.ps", "out", "--json"}, 1, "cannot open absent.ps"},
        {{"import", "junk.ps", "out.ps", "--json"}, 1, "cannot read junk.ps"},
        {{"make-sample", "x.ps", "--size", "7x7", "--json"}, 2, "--size must be WIDTHxHEIGHT"},
        {{"dump", "lobby.ps", "--channel", "99", "--json"}, 2, "--channel must be a whole number"},
        {{"host", "absent.ps", "--seconds", "0.5", "--json"}, 1, "cannot open absent.ps: no such file"},
        {{"host", "lobby.ps#1.1.0", "--seconds", "0.2", "--json"}, 1, "received nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ToolRun r = RunTool(dir.path(), c.args);
        EXPECT_EQ(c.exit, r.exit) << r.out << r.err;
        const nlohmann::json j = OneObject(r);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(1, j["schema_version"]);
        ASSERT_TRUE(j["error"].is_object()) << r.out;
        EXPECT_EQ(c.exit, j["error"]["exit_code"]);
        // The whole object is searched as text, so the message may stand in any of its fields.
        EXPECT_NE(std::string::npos, j.dump().find(c.message)) << r.out;
        // The reason is on stderr as well, for people.
        EXPECT_NE(std::string::npos, r.err.find("camreplay " + c.args[0] + ": ")) << r.err;
    }
}

TEST(ToolCli, CtrlCEndsLongWorkWith130AndLeavesNothing)
{
    TempDir dir;
    MakeRecording(dir, "lobby.ps");
    // An hour of video keeps the tool at work long enough for the interrupt to reach it before it
    // is done.
    const std::vector<std::string> cases[] = {
        {"make-sample", "long.ps", "--seconds", "3600", "--size", "320x240"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(Joined(args));
        const ToolRun r = RunTool(dir.path(), args, 500);
        // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
        EXPECT_EQ(130, r.exit) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("camreplay " + args[0] + ": interrupted; nothing written")) << r.err;
        // A recording is two files, the media and an index whose name has an added "i"; neither
        // may hold anything after an interrupt.
        EXPECT_TRUE(ReadFileBytes(dir.file("long.ps")).empty());
        EXPECT_TRUE(ReadFileBytes(dir.file("long.psi")).empty());
    }
}
