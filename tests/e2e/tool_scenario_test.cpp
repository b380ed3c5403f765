// camreplay scenario and camreplay host with scenario files, run as a user runs
// them: the timeline a scenario promises, its refusals, and the faults shown live.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_run.h"
#include "recording_builder.h"
#include "tempdir.h"

namespace {

using RunResult = fixtures::ToolRun;
using fixtures::RunTool;

// Covers the ways a fault can be timed and aimed. Without "at" it starts at 0, without "for" it
// lasts to the end, and "every" repeats it; "devices" and "inputs" narrow it to some devices or
// inputs. Many tests below rely on these exact values.
const char* FLAKY = R"({
  "recording": "lobby.ps", "seed": 7,
  "faults": [
    {"fault": "disconnect", "at": 10, "for": 5, "every": 60, "devices": [2]},
    {"fault": "stall", "at": 20, "for": 2},
    {"fault": "drop", "fraction": 0.01, "key_frames": false},
    {"fault": "clock", "at": 40, "shift": -3600, "inputs": [1]}
  ]})";

// Gives each test a directory with a small recording, lobby.ps, and the scenario flaky.json that
// names it, so the tool can be run there with plain file names. Tests add further files of their
// own beside them.
class ToolScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixtures::RecordingBuilder b;
        b.Video(0, 64, 64, "Cam", 0);
        // 100 frames 40 ms apart, from 36000000 ms or 10:00:00 on, make a pass of 4 s. The offsets
        // and pass lengths expected further down are worked out from this.
        for (unsigned i = 0; i < 100; ++i)
            b.Packet(fixtures::VideoFrame(0, 36000000 + 40 * i, i % 2 ? 2 : 1, 50));
        ASSERT_EQ(b.Write(dir.file("lobby.ps")), 0);
        fixtures::WriteFileText(dir.file("flaky.json"), FLAKY);
    }
    fixtures::TempDir dir;
};

TEST_F(ToolScenario, ListsEachDevicesFaultsInPlayingTime)
{
    RunResult r = RunTool(dir.path(), {"scenario", "flaky.json", "--seconds", "75"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    // Compared as a whole, so order and spacing count too. The windows are sorted by start. Device
    // 2 has a section of its own because a fault names it, and the others share one. Its
    // disconnect repeats 60 s after 10, at 70, and ends at 75, the end of the span.
    const std::string expected =
        "scenario flaky.json: recording lobby.ps, seed 7, 4 faults\n"
        "times are seconds from each device's first frame; the first 75.000 s\n"
        "device 2\n"
        "        0.000 - end          drop             1 % of frames, key frames spared\n"
        "       10.000 - 15.000       disconnect\n"
        "       20.000 - 22.000       stall\n"
        "       40.000 - end          clock            shift -3600 s, input 1\n"
        "       70.000 - 75.000       disconnect\n"
        "every other device\n"
        "        0.000 - end          drop             1 % of frames, key frames spared\n"
        "       20.000 - 22.000       stall\n"
        "       40.000 - end          clock            shift -3600 s, input 1\n";
    EXPECT_EQ(r.out, expected);

    // Devices asked for by number get an entry each, even where a fault does not single them out.
    // In 30 s neither the clock fault at 40 nor the second disconnect at 70 comes up.
    r = RunTool(dir.path(), {"scenario", "flaky.json", "--devices", "1-2", "--seconds", "30", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["schema_version"], 1);
    EXPECT_EQ(j["recording"], "lobby.ps");
    ASSERT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][0]["device"], 1);
    EXPECT_EQ(j["devices"][0]["faults"].size(), 2u);  // drop, stall
    const nlohmann::json& d2 = j["devices"][1]["faults"];
    // Sorted by start: the drop from 0, the disconnect from 10 and the stall from 20, which is why
    // the disconnect is at index 1.
    ASSERT_EQ(d2.size(), 3u);
    EXPECT_EQ(d2[1]["fault"], "disconnect");
    EXPECT_EQ(d2[1]["start"], 10.0);
    EXPECT_EQ(d2[1]["end"], 15.0);
    // A fault without an end has null there and not the end of the span.
    EXPECT_TRUE(d2[0]["end"].is_null());
    EXPECT_EQ(d2[0]["key_frames"], false);
}

TEST_F(ToolScenario, ListsEachDevicesStartAndDriftForAFleetAndHostShowsThemPerRow)
{
    // Passes of 4 s (100 frames 40 ms apart); an offset past a pass wraps round it.
    fixtures::WriteFileText(dir.file("fleet.json"), R"({"recording": "lobby.ps", "faults": [],
        "offsets": {"2": 1.5, "3": 5}, "drift_ppm": 20})");
    RunResult r = RunTool(dir.path(), {"scenario", "fleet.json", "--devices", "1-3"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    // Device 1 has no entry in "offsets" and starts at 0, while device 3 asks for 5 s and gets 5 -
    // 4 = 1. A single number for the drift holds for all devices. Without --seconds the listing
    // covers 600 s.
    EXPECT_EQ(r.out,
              "scenario fleet.json: recording lobby.ps, seed 0, 0 faults\n"
              "times are seconds from each device's first frame; the first 600.000 s\n"
              "passes of 4.000 s, a pause between passes\n"
              "device 1: starts at 0.000 s, drift +20.0 ppm\n"
              "  no faults\n"
              "device 2: starts at 1.500 s, drift +20.0 ppm\n"
              "  no faults\n"
              "device 3: starts at 1.000 s, drift +20.0 ppm\n"
              "  no faults\n");

    fixtures::WriteFileText(dir.file("spread.json"),
                            R"({"recording": "lobby.ps", "faults": [], "loop": "seamless", "offsets": "spread"})");
    r = RunTool(dir.path(), {"scenario", "spread.json", "--devices", "1-4", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["loop"], "seamless");
    EXPECT_EQ(j["pass_length"], 4.0);
    ASSERT_EQ(j["devices"].size(), 4u);
    // Spread divides the pass by the number of devices: 4 s over 4 devices gives starts at 0, 1, 2
    // and 3 s.
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(j["devices"][d]["offset"], d * 1.0);
        EXPECT_EQ(j["devices"][d]["drift_ppm"], 0.0);
    }

    // The host's summary gives each row of a fleet device its place and drift.
    r = RunTool(dir.path(), {"host", "spread.json#2.1.0", "--seconds", "2", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const nlohmann::json run = nlohmann::json::parse(r.out);
    ASSERT_EQ(run["inputs"].size(), 2u);
    for (const nlohmann::json& in : run["inputs"]) {
        ASSERT_TRUE(in.contains("fleet")) << in.dump();
        // The host makes two devices here, so the same scenario now puts device 2 at 4 / 2 = 2 s,
        // where the listing for four devices had it at 1 s.
        EXPECT_EQ(in["fleet"]["offset"], in["device"] == 1 ? 0.0 : 2.0);
        EXPECT_EQ(in["fleet"]["drift_ppm"], 0.0);
    }
    // The counterpart: flaky.json sets no loop, offsets or drift, so its rows must do without the
    // fleet entry altogether.
    r = RunTool(dir.path(), {"host", "flaky.json#2.1.0", "--seconds", "2", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const nlohmann::json plain = nlohmann::json::parse(r.out);
    for (const nlohmann::json& in : plain["inputs"])
        EXPECT_FALSE(in.contains("fleet"));

    fixtures::WriteFileText(dir.file("bad.json"), R"({"recording": "lobby.ps", "faults": [], "loop": "again"})");
    // The message has to name the two values that are accepted, not just refuse the one given.
    r = RunTool(dir.path(), {"scenario", "bad.json"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("\"loop\" must be \"pause\" or \"seamless\""), std::string::npos) << r.err;
}

// The span --seconds gives takes a window that starts on its last millisecond, and a fault's
// windows are listed up to the cap, and no further.
TEST_F(ToolScenario, ListsWindowsUpToTheSpansEndAndTheCap)
{
    fixtures::WriteFileText(dir.file("tick.json"), R"({"recording": "lobby.ps", "faults": [
        {"fault": "stall", "at": 0, "for": 0.5, "every": 1}]})");
    // Windows start at 0, 1, 2 and so on. A span of 3 s includes the one at 3 and so has 4, while
    // 2.999 stops at the one at 2. 999 s gives 0 to 999, exactly 1000 windows, which reaches the
    // cap without losing any; 5000 s would need 5001, so the list is cut and marked truncated.
    struct Case {
        const char* seconds;
        size_t windows;
        double lastStart;
        bool truncated;
    } cases[] = {
        {"3", 4, 3.0, false},
        {"2.999", 3, 2.0, false},
        {"999", 1000, 999.0, false},
        {"5000", 1000, 999.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const RunResult r = RunTool(dir.path(), {"scenario", "tick.json", "--seconds", c.seconds, "--json"});
        ASSERT_EQ(r.exit, 0) << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        // The fault names no device, so one entry stands for all of them.
        ASSERT_EQ(j["devices"].size(), 1u);
        const nlohmann::json& w = j["devices"][0]["faults"];
        ASSERT_EQ(w.size(), c.windows);
        EXPECT_EQ(w.back()["start"], c.lastStart);
        EXPECT_EQ(j["truncated"], c.truncated);
        // The text listing must mention the cap in just the cases where the JSON says truncated.
        const RunResult text = RunTool(dir.path(), {"scenario", "tick.json", "--seconds", c.seconds});
        EXPECT_EQ(text.out.find("(at most 1000 windows") != std::string::npos, c.truncated) << text.out;
    }
}

TEST_F(ToolScenario, RefusesWhatThePluginWouldRefuseWithTheReason)
{
    fixtures::WriteFileText(dir.file("bad.json"), R"({"recording": "lobby.ps", "faults": [{"fault": "melt"}]})");
    fixtures::WriteFileText(dir.file("lost.json"), R"({"recording": "gone.ps", "faults": []})");
    fixtures::WriteFileText(dir.file("dev-001.alarms.jsonl"), "{\"t\": 1, \"motion\": true}\n{\"t\": 2, \"motion\": false}\n");
    // The error is at column 16 of the second line: two spaces, "faults" in its quotes up to
    // column 10, the colon at 11, a space, then [ 1 , at 13 to 15, and the ] that should have been
    // a value.
    fixtures::WriteFileText(dir.file("syntax.json"), "{\"recording\": \"lobby.ps\",\n  \"faults\": [1,]}\n");
    // The whole error output is compared, so the wording is part of what is tested. Exit 1 goes
    // with files that cannot be used, exit 2 with a command line that is wrong in itself.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    } cases[] = {
        {{"scenario", "bad.json"}, 1, "camreplay scenario: bad.json: faults[0]: unknown fault \"melt\" (code -1)\n"},
        {{"scenario", "lost.json"}, 1,
         "camreplay scenario: lost.json: recording: cannot open gone.ps: no such file (code -2)\n"},
        {{"scenario", "lobby.ps"}, 1,
         "camreplay scenario: lobby.ps is not a scenario file (a JSON object starting with \"{\") (code -1)\n"},
        {{"scenario", "nothere.json"}, 1, "camreplay scenario: cannot open nothere.json: no such file (code -2)\n"},
        {{"scenario", "dev-001.alarms.jsonl"}, 1,
         "camreplay scenario: dev-001.alarms.jsonl is not a scenario file: it holds JSON lines, such as the alarms "
         "file a recorder writes beside each dev-NNN.ps (code -1)\n"},
        {{"scenario", "syntax.json"}, 1,
         "camreplay scenario: syntax.json: not valid JSON: line 2, column 16: syntax error while parsing value - "
         "unexpected ']'; expected '[', '{', or a literal (code -1)\n"},
        {{"compare", "lobby.ps", "lobby.ps", "--scenario", "nothere.json"}, 1,
         "camreplay compare: cannot open nothere.json: no such file (code -2)\n"},
        {{"compare", "lobby.ps", "lobby.ps", "--device", "2"}, 2,
         "camreplay compare: --device says which device of a scenario a recording holds; give --scenario FILE "
         "with it (see camreplay compare --help)\n"},
        {{"scenario", "flaky.json", "--devices", "2,x"}, 2,
         "camreplay scenario: --devices takes numbers and ranges such as 1,2,5-7, got 2,x\n"},
        {{"scenario", "flaky.json", "--seconds", "0"}, 2,
         "camreplay scenario: --seconds must be a positive number of seconds, got 0 (see camreplay scenario --help)\n"},
    };
    for (const Case& c : cases) {
        RunResult r = RunTool(dir.path(), c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    RunResult r = RunTool(dir.path(), {"scenario", "bad.json", "--json"});
    // With --json the error goes to the standard output as an object. Its message is the same
    // sentence without the leading "camreplay scenario: ", and the exit code is repeated inside.
    const nlohmann::json error = nlohmann::json::parse(r.out)["error"];
    EXPECT_EQ(error["exit_code"], 1);
    EXPECT_EQ(error["message"], "bad.json: faults[0]: unknown fault \"melt\" (code -1)");
}

// A scenario that cannot mean what it was given for is said at once, and the work goes on.
TEST_F(ToolScenario, WarnsOfAScenarioThatDoesNotFitWhatItIsUsedWith)
{
    // A second recording, 20 frames long where lobby.ps has 100, so that flaky.json can be used
    // with a recording it was not written for.
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cam", 0);
    for (unsigned i = 0; i < 20; ++i)
        b.Packet(fixtures::VideoFrame(0, 36000000 + 40 * i, i % 2 ? 2 : 1, 50));
    ASSERT_EQ(b.Write(dir.file("other.ps")), 0);
    fixtures::WriteFileText(dir.file("dev-001.alarms.jsonl"), "{\"t\": 1}\n{\"t\": 2}\n");
    // Device numbers run on from one address to the next: lobby.ps#2.1.0 takes 1 and 2, so the
    // devices of flaky.json#2.1.0 after it are 3 and 4 and its fault for device 2 finds none.
    // Given alone, the same address makes devices 1 and 2, and there must be no warning.
    struct Case {
        std::vector<std::string> args;
        std::string warning;  // empty: none
    } cases[] = {
        {{"compare", "other.ps", "other.ps", "--scenario", "flaky.json"},
         "camreplay compare: warning: flaky.json is a scenario for "},
        {{"compare", "lobby.ps", "lobby.ps", "--scenario", "flaky.json"}, ""},
        // flaky.json's disconnect names device 2; these addresses make device 1 only, or 3 and 4.
        {{"host", "flaky.json", "--seconds", "0.2"},
         "camreplay host: warning: flaky.json: faults[0] names device 2, which this address does not make (its "
         "device is 1); it will not apply"},
        {{"host", "lobby.ps#2.1.0", "flaky.json#2.1.0", "--seconds", "0.2"},
         "faults[0] names device 2, which this address does not make (its devices are 3 to 4)"},
        {{"host", "flaky.json#2.1.0", "--seconds", "0.2"}, ""},
    };
    for (const Case& c : cases) {
        // Each case has at least three arguments, which this label depends on.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        RunResult r = RunTool(dir.path(), c.args);
        // For a case that should be quiet, the check is for this scenario's warning and not for an
        // empty error output, so other messages do not fail it.
        if (c.warning.empty())
            EXPECT_EQ(r.err.find("warning: flaky.json"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    RunResult r = RunTool(dir.path(), {"compare", "lobby.ps", "dev-001.alarms.jsonl"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("JSON lines, such as the alarms file a recorder"), std::string::npos) << r.err;
    // No scenario was given on this command line, so the explanation must not bring one up,
    // although the file is of the kind the scenario command also refuses.
    EXPECT_EQ(r.err.find("scenario"), std::string::npos) << r.err;
}

TEST_F(ToolScenario, HostChecksAScenarioFirstAndShowsItsFaultsAsTheyHappen)
{
    // The disconnect starts at 0.5 s and would last until 2.5 s, but the host stops after 2 s.
    // Device 2 is therefore still disconnected when the run ends, which is what puts it in the
    // summary's "in faults" list.
    fixtures::WriteFileText(dir.file("q.json"), R"({"recording": "lobby.ps", "faults": [
        {"fault": "disconnect", "at": 0.5, "for": 2, "devices": [2]}]})");
    RunResult r = RunTool(dir.path(), {"host", "q.json#2.1.0", "--seconds", "2"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("warning   Scenario q.json: device 2 disconnected for 2 s.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; in faults: device 2 (disconnected)\n"), std::string::npos) << r.out;

    // Checked before the plug-in starts, as every recording named is: the scenario, then its recording.
    fixtures::WriteFileText(dir.file("bad.json"), R"({"recording": "lobby.ps", "faults": [{"fault": "melt"}]})");
    fixtures::WriteFileText(dir.file("notes.txt"), "hello");
    fixtures::WriteFileText(dir.file("odd.json"), R"({"recording": "notes.txt", "faults": []})");
    // A fault in the scenario, a scenario whose recording is not one, and a scenario given to a
    // command that wants a recording: each has its own message, and the last one also points to
    // the command that does take it.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"host", "bad.json#2.1.0", "--seconds", "2"},
         "camreplay host: cannot open bad.json: not a valid scenario: faults[0]: unknown fault \"melt\" (code -1)\n"},
        {{"host", "odd.json", "--seconds", "2"},
         "camreplay host: scenario odd.json: cannot open notes.txt: not a recording: no packet header found in "
         "the first 32 bytes (code -1)\n"},
        {{"info", "q.json"},
         "camreplay info: cannot open q.json: not a recording: a scenario file, which names a recording (code -1)\n"
         "to check it and list its faults: camreplay scenario q.json\n"},
    };
    for (const Case& c : cases) {
        r = RunTool(dir.path(), c.args);
        EXPECT_EQ(r.exit, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        // A refusal has to come before any input is opened, so the run may not have printed a line
        // about one.
        EXPECT_EQ(r.out.find("Opened"), std::string::npos) << r.out;
    }
}

}  // namespace
