// Scenario files as the plug-in opens them, end to end: invalid ones are
// refused like recordings that cannot be opened, and an edit applies at the
// next open.
#include <cstdio>
#include <ctime>

#include "playback_e2e.h"
#include "psexecreator.h"

namespace playback_e2e {
namespace {

// Gives these tests a suite name of their own; `host`, `dir`, `Write` and `Start` are used from
// the shared fixture.
typedef PlaybackTest ScenarioFiles;

// Two seconds of video: 50 frames 40 ms apart, recorded at 0 to 1960 ms. Each frame has image type
// 1, a key frame, so there is no frame that depends on an earlier one.
fixtures::RecordingBuilder Small()
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cam", 0);
    for (unsigned i = 0; i < 50; ++i)
        b.Packet(fixtures::VideoFrame(0, T0 + 40 * i, 1, 40));
    return b;
}

// One device is set up per broken scenario, plus one with a good recording, all in a single
// configuration. Each bad input must log its exact reason and raise its alarms without sending a
// frame, while the good one keeps playing.
TEST_F(ScenarioFiles, InvalidScenariosAreRefusedWithTheReasonRetriedAndReportedDisconnected)
{
    Write(Small(), "lobby.ps");
    struct Case {
        std::string text;
        const char* reason;
    };
    // Each reason is matched inside the full log line, so rewording a message means changing it
    // here too. In the first case the text is 37 characters long, so the parser runs out of input
    // at column 38.
    const Case cases[] = {
        {"{\"recording\": \"lobby.ps\", \"faults\": [",
         "scenario: not valid JSON: line 1, column 38: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {R"({"recording": "lobby.ps", "faults": [{"fault": "melt", "at": 1}]})",
         "scenario: faults[0]: unknown fault \"melt\""},
        {R"({"recording": "lobby.ps", "faults": [{"fault": "stall", "at": -1, "for": 2}]})",
         "scenario: faults[0]: \"at\" must be 0 or more seconds (at most 1e8)"},
        {R"({"recording": "lobby.ps", "faults": [{"fault": "disconnect", "at": 1}]})",
         "scenario: faults[0]: \"for\" is missing"},
        {R"({"faults": []})", "scenario: \"recording\" is missing"},
        {R"({"recording": "gone.ps", "faults": []})", "recording gone.ps: error -2"},
        {R"({"recording": "lobby.ps", "faults": [{"fault": "drop", "fraction": 2}]})",
         "scenario: faults[0]: \"fraction\" must be a number from 0 to 1"},
        {R"({"recording": "lobby.ps", "faults": [{"fault": "stall", "at": 1, "for": 5, "every": 2}]})",
         "scenario: faults[0]: \"every\" needs a \"for\" shorter than it"},
        {R"({"recording": "lobby.ps", "faults": [], "extra": 1})", "scenario: unknown key \"extra\""},
        {std::string("{\"recording\": \"lobby.ps\", \"faults\": ") + std::string(100000, '['),
         "scenario: nested too deeply"},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<fixtures::DeviceConfig> devices;
    for (size_t i = 0; i < n; ++i) {
        const std::string name = "bad" + std::to_string(i) + ".json";
        fixtures::WriteFileText(dir.file(name), cases[i].text);
        // Device numbers start at 1, so case 0 is device 1 and reads bad0.json.
        devices.push_back(fixtures::DeviceConfig(static_cast<int>(i) + 1, name));
    }
    // Number 50 stays clear of the devices numbered from the cases; adding 40 more cases would
    // collide with it.
    devices.push_back(fixtures::DeviceConfig(50, "lobby.ps"));
    Start(devices);
    const std::string last = "Failed to open bad" + std::to_string(n - 1) + ".json (" + cases[n - 1].reason + ").";
    // A second failure line for the last file proves the open was retried, not given up after the
    // first refusal.
    ASSERT_TRUE(host.WaitFor([&](const std::vector<Event>& ev) { return CountLogs(ev, last) >= 2; }, seconds(10)));
    const std::vector<Event> events = host.Events();
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].reason);
        const int dev = static_cast<int>(i) + 1;
        const std::string name = "bad" + std::to_string(i) + ".json";
        EXPECT_GE(CountLogs(events, "Failed to open " + name + " (" + cases[i].reason + ")."), 1u);
        EXPECT_GE(CountLogs(events, "Closed " + name + "."), 1u);
        // The disconnect alarms of a failed open: motion, then not connected.
        const std::vector<camreplay::SAlarm> alarms = AlarmsOf(events, dev);
        // Exactly two, although the open is retried: a further failed attempt must not raise the
        // pair again.
        ASSERT_EQ(alarms.size(), 2u);
        EXPECT_EQ(camreplay::SAlarm::MOTION, alarms[0].kind);
        EXPECT_EQ(camreplay::SAlarm::CONNECTION, alarms[1].kind);
        EXPECT_FALSE(alarms[1].on);
        EXPECT_EQ(CountFrames(events, VideoId(dev, 0)), 0u);
    }
    EXPECT_GT(CountFrames(events, VideoId(50, 0)), 10u);
}

// The shift goes from +1000 s to -1000 s, so a 3 s tolerance tells without doubt which version of
// the file stamped a frame.
TEST_F(ScenarioFiles, AScenarioEditedWhilePlayingAppliesAtTheNextOpen)
{
    Write(Small(), "lobby.ps");
    const std::string path = dir.file("edit.json");
    fixtures::WriteFileText(path, R"({"recording": "lobby.ps", "faults": [{"fault": "clock", "at": 0, "shift": 1000}]})");
    Start({{1, "edit.json"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 5}}, seconds(10)));

    // Written under another name and moved into place, as an editor saves.
    fixtures::WriteFileText(dir.file("edit.tmp"),
                            R"({"recording": "lobby.ps", "faults": [{"fault": "clock", "at": 0, "shift": -1000}]})");
    ASSERT_EQ(rename(dir.file("edit.tmp").c_str(), path.c_str()), 0);
    // Cleared only after the rename, so the frames checked next were received with the edited file
    // already in place.
    host.ClearEvents();
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 10}}, seconds(10)));
    const long long now = static_cast<long long>(time(nullptr));
    for (const Event& f : FramesOf(host.Events(), VideoId(1, 0)))
        EXPECT_NEAR(static_cast<long long>(f.commonInfo.timeStamp) - now, 1000, 3);

    host.ClearEvents();
    // The changed address value makes the plug-in open the scenario again; the file itself was not
    // touched since the rename.
    ASSERT_EQ(host.SendConfig(fixtures::ConfigText({{1, "edit.json#1.1.0"}})), 0);
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<Event>& ev) {
            return CountLogs(ev, "Scenario edit.json: device 1 clock shifted by -1000 s.") == 1 &&
                   CountFrames(ev, VideoId(1, 0)) >= 8;
        },
        seconds(10)));
    const std::vector<Event> events = host.Events();
    size_t after = 0, opened = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        // Holds the index of the latest open, with 0 meaning none seen yet. Frames ahead of it may
        // still carry the old +1000 s shift and are skipped.
        opened = events[i].eventType == LOG && events[i].Text() == "Opened edit.json." ? i : opened;
        if (opened && IsFrameOf(events[i], VideoId(1, 0))) {
            ++after;
            EXPECT_NEAR(static_cast<long long>(events[i].commonInfo.timeStamp) - static_cast<long long>(time(nullptr)),
                        -1000, 3);
        }
    }
    // Lower than the 8 frames waited for, because some of those may have arrived before the
    // reopen.
    EXPECT_GE(after, 5u);
}

TEST_F(ScenarioFiles, AScenarioMayNameASingleFileExport)
{
    Write(Small(), "lobby.ps");
    FILE* out = fopen(dir.file("lobby.bin").c_str(), "wb");
    ASSERT_TRUE(out != nullptr);
    // Packs the recording behind an ordinary system program, which stands in for the player
    // executable of an export.
    CPSExeCreator packer(fopen("/bin/true", "rb"), fopen(dir.file("lobby.ps").c_str(), "rb"),
                         fopen(dir.file("lobby.psi").c_str(), "rb"), nullptr);
    ASSERT_EQ(packer.BuildExecutable(out), 0);
    fixtures::WriteFileText(dir.file("x.json"),
                            R"({"recording": "lobby.bin", "faults": [{"fault": "clock", "at": 0, "shift": 100}]})");
    Start({{1, "x.json#1.1.0"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 5}}, seconds(10)));
    const long long now = static_cast<long long>(time(nullptr));
    // A shift of 100 s is far outside the 3 s tolerance, so frames played without the scenario
    // applied would fail.
    for (const Event& f : FramesOf(host.Events(), VideoId(1, 0)))
        EXPECT_NEAR(static_cast<long long>(f.commonInfo.timeStamp) - now, 100, 3);
    // The scenario gives no seed, and the log reports it as 0.
    EXPECT_EQ(CountLogs(host.Events(), "Scenario x.json: lobby.bin, 1 fault, seed 0."), 1u);
}

}  // namespace
}  // namespace playback_e2e
