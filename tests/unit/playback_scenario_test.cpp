// Scenario files: what the parse accepts and refuses, the fault windows, and
// the per-frame decisions of a playback thread, on a clock the test drives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coresharedroutines.h"
#include "posting.h"
#include "scenario.h"
#include "scenario_faults.h"
#include "scenario_log.h"
#include "scenario_timeline.h"
#include "tempdir.h"

namespace ox {
namespace {

// Covers each kind of fault once and, between them, the keys that may be left out.
TEST(ScenarioParse, TheWorkedExampleReadsInFull)
{
    SScenario s;
    std::string reason;
    ASSERT_TRUE(ParseScenario(R"({
      "recording": "lobby.ps", "seed": 7,
      "faults": [
        {"fault": "disconnect", "at": 10, "for": 5, "every": 60, "devices": [2]},
        {"fault": "stall", "at": 20, "for": 2.5},
        {"fault": "drop", "fraction": 0.01, "key_frames": false, "inputs": [1, 0, 1]},
        {"fault": "drop_key_frames", "at": 30, "for": 10},
        {"fault": "clock", "at": 40, "shift": -3600}
      ]})",
                              "/srv/scenarios", s, reason))
        << reason;
    // A relative recording is looked up from the directory given as the second argument; further
    // down, an absolute path and an empty directory both leave it as it stands.
    EXPECT_EQ(s.Recording, "/srv/scenarios/lobby.ps");
    EXPECT_EQ(s.Seed, 7u);
    ASSERT_EQ(s.Faults.size(), 5u);
    EXPECT_EQ(s.Faults[0].Kind, FAULT_DISCONNECT);
    // Seconds in the text become whole milliseconds in the fault: 10 gives 10000, and 2.5 gives
    // 2500.
    EXPECT_EQ(s.Faults[0].AtMs, 10000);
    EXPECT_EQ(s.Faults[0].ForMs, 5000);
    EXPECT_EQ(s.Faults[0].EveryMs, 60000);
    EXPECT_EQ(s.Faults[0].Devices, std::vector<int>({2}));
    EXPECT_EQ(s.Faults[1].ForMs, 2500);
    // A drop may leave out "at" and "for": it then starts at 0 and has no end, which is written as
    // -1.
    EXPECT_EQ(s.Faults[2].AtMs, 0);
    EXPECT_EQ(s.Faults[2].ForMs, -1);
    EXPECT_FALSE(s.Faults[2].KeyFrames);
    EXPECT_DOUBLE_EQ(s.Faults[2].Fraction, 0.01);
    // The list [1, 0, 1] comes back sorted and without its repeat.
    EXPECT_EQ(s.Faults[2].Inputs, std::vector<int>({0, 1}));
    // Unlike the times, the shift stays in seconds, and it may be negative.
    EXPECT_EQ(s.Faults[4].ShiftSecs, -3600);
    EXPECT_EQ(s.Faults[4].ForMs, -1);
    EXPECT_STREQ(FaultName(s.Faults[3].Kind), "drop_key_frames");

    ASSERT_TRUE(ParseScenario(R"({"recording": "/abs/a.ps", "faults": []})", "/srv", s, reason));
    EXPECT_EQ(s.Recording, "/abs/a.ps");
    ASSERT_TRUE(ParseScenario(R"({"recording": "a.ps", "faults": []})", "", s, reason));
    EXPECT_EQ(s.Recording, "a.ps");
}

TEST(ScenarioParse, InvalidTextsAreRefusedWithTheirReason)
{
    // Leaves the list of faults open, so a case built on it has to close the list and the object
    // with "]}".
    const std::string head = R"({"recording": "a.ps", "faults": [)";
    // Some lists are refused by one of two ranges, each with its own words: device 300 is a number
    // the reader takes but no device to play, while 65536 is refused on reading. Faults are
    // counted from 0, so a bad second one is faults[1]. A control character in a name is shown as
    // "?", and a key given twice is refused rather than letting either value win.
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "not valid JSON"},
        {"[1]", "not a JSON object"},
        {R"({"recording": 5, "faults": []})", "\"recording\" must be a path"},
        {R"({"recording": "a.ps", "faults": [], "seed": -1})", "\"seed\" must be a whole number of 0 or more"},
        {R"({"recording": "a.ps", "faults": [], "seed": 1.5})", "\"seed\" must be a whole number of 0 or more"},
        {R"({"recording": "a.ps"})", "\"faults\" is missing"},
        {R"({"recording": "a.ps", "faults": {}})", "\"faults\" must be a list of at most 1024 faults"},
        {head + "3]}", "faults[0]: a fault must be an object"},
        {head + R"({"at": 1}]})", "faults[0]: \"fault\" is missing"},
        {head + R"({"fault": "stall", "for": 1}]})", "faults[0]: \"at\" is missing"},
        {head + R"({"fault": "stall", "at": "1", "for": 1}]})", "faults[0]: \"at\" must be a number of seconds"},
        {head + R"({"fault": "stall", "at": 1e300, "for": 1}]})",
         "faults[0]: \"at\" must be 0 or more seconds (at most 1e8)"},
        {head + R"({"fault": "stall", "at": 1, "for": 0}]})", "faults[0]: \"for\" must be above 0"},
        {head + R"({"fault": "clock", "at": 1}]})", "faults[0]: \"shift\" is missing"},
        {head + R"({"fault": "clock", "at": 1, "shift": 0.5}]})", "faults[0]: \"shift\" must be a whole number of seconds"},
        {head + R"({"fault": "clock", "at": 1, "shift": 9e15}]})", "faults[0]: \"shift\" must be a whole number of seconds"},
        {head + R"({"fault": "drop"}]})", "faults[0]: \"fraction\" is missing"},
        {head + R"({"fault": "drop", "fraction": 0.1, "key_frames": 1}]})",
         "faults[0]: \"key_frames\" must be true or false"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "fraction": 0.1}]})",
         "faults[0]: unknown key \"fraction\" for stall"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "devices": []}]})", "faults[0]: \"devices\" must be a list of numbers"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "devices": [70000]}]})",
         "faults[0]: \"devices\" must hold whole numbers from 0 to 65535"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "inputs": [-1]}]})",
         "faults[0]: \"inputs\" must hold whole numbers from 0 to 254"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "devices": [0]}]})",
         "faults[0]: \"devices\" must hold device numbers from 1 to 255, got 0"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "devices": [2, 300]}]})",
         "faults[0]: \"devices\" must hold device numbers from 1 to 255, got 300"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "inputs": [16]}]})",
         "faults[0]: \"inputs\" must hold video input numbers from 0 to 15, got 16"},
        {R"({"recording": "a.ps", "faults": [], "recording": "b.ps"})",
         "the key \"recording\" is given twice in one object"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "at": 2}]})", "the key \"at\" is given twice in one object"},
        {head + R"({"fault": "clock", "at": 1, "shift": 1, "every": 5}]})",
         "faults[0]: \"every\" needs a \"for\" shorter than it"},
        {head + R"({"fault": "stall", "at": 1, "for": 5, "every": 5}]})",
         "faults[0]: \"every\" needs a \"for\" shorter than it"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "devices": [65536]}]})",
         "faults[0]: \"devices\" must hold whole numbers from 0 to 65535"},
        {head + R"({"fault": "stall", "at": 1, "for": 1, "inputs": [255]}]})",
         "faults[0]: \"inputs\" must hold whole numbers from 0 to 254"},
        {head + R"({"fault": "drop", "fraction": 0.1}, {"fault": "\u0001bad"}]})", "faults[1]: unknown fault \"?bad\""},
        {"{\"recording\": \"a.ps\", \"faults\": [], \"x\": \"" + std::string(1 << 20, 'x') + "\"}", "larger than 1 MiB"},
        {std::string(5000, '[') + std::string(5000, ']'), "nested too deeply"},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, since one of the texts is over a megabyte and would flood the
        // report.
        SCOPED_TRACE(c.text.substr(0, 80));
        SScenario s;
        std::string reason;
        EXPECT_FALSE(ParseScenario(c.text, "", s, reason));
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(ScenarioParse, SyntaxErrorsSayWhere)
{
    struct Case {
        std::string text;
        const char* where;
    } cases[] = {
        {"{\n  \"recording\": \"a.ps\",\n  \"faults\": [,]\n}", "not valid JSON: line 3, column 14: "},
        {"{\"recording\": \"a.ps\" \"faults\": []}", "not valid JSON: line 1, column 29: "},
        {"{\"recording\": \"a.ps\",\n\"faults\": [\n", "not valid JSON: line 3, column 1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SScenario s;
        std::string reason;
        EXPECT_FALSE(ParseScenario(c.text, "", s, reason));
        // Only the beginning is fixed. What follows is the parser's own wording, and the next
        // check asks no more than that there is some.
        EXPECT_EQ(reason.find(c.where), 0u) << reason;
        EXPECT_GT(reason.size(), std::string(c.where).size()) << reason;
    }
}

// The last values each bound lets through.
TEST(ScenarioParse, TheEdgesOfEachRangeAreTaken)
{
    const std::string head = R"({"recording": "a.ps", "faults": [)";
    // Each row sits right at a limit: devices 1 and 255, inputs 0 and 15, and a "for" of 4999 ms
    // inside an "every" of 5000. The inputs are given as [15, 0] and expected in rising order, and
    // everyMs is 0 where no repeat was asked for.
    struct Case {
        std::string fault;
        std::vector<int> devices, inputs;
        int64_t forMs, everyMs;
    } cases[] = {
        {R"({"fault": "stall", "at": 1, "for": 1, "devices": [1, 255]})", {1, 255}, {}, 1000, 0},
        {R"({"fault": "stall", "at": 1, "for": 1, "inputs": [15, 0]})", {}, {0, 15}, 1000, 0},
        {R"({"fault": "stall", "at": 1, "for": 4.999, "every": 5})", {}, {}, 4999, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        SScenario s;
        std::string reason;
        ASSERT_TRUE(ParseScenario(head + c.fault + "]}", "", s, reason)) << reason;
        ASSERT_EQ(s.Faults.size(), 1u);
        EXPECT_EQ(s.Faults[0].Devices, c.devices);
        EXPECT_EQ(s.Faults[0].Inputs, c.inputs);
        EXPECT_EQ(s.Faults[0].ForMs, c.forMs);
        EXPECT_EQ(s.Faults[0].EveryMs, c.everyMs);
    }
}

TEST(ScenarioParse, OnlyRegularFilesOpeningWithABraceAreScenarios)
{
    fixtures::TempDir dir;
    // White space of several sorts may come before the brace.
    fixtures::WriteFileText(dir.file("a.json"), "\n \t {\"recording\": \"a.ps\", \"faults\": []}");
    fixtures::WriteFileText(dir.file("b.json"), "  [1]");
    // This one does contain a brace, but only after other bytes, so looking for one anywhere in
    // the file would be wrong.
    fixtures::WriteFileBytes(dir.file("c.ps"), {0x00, 0x00, 0x01, 0xBA, '{'});
    fixtures::WriteFileText(dir.file("blank"), std::string(3000, ' '));
    // Opening a pipe for reading normally waits until somebody writes to it. Nobody does here, so
    // a check that simply opened the path would hang the test.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(IsScenarioFile(dir.file("a.json")));
    EXPECT_FALSE(IsScenarioFile(dir.file("b.json")));
    EXPECT_FALSE(IsScenarioFile(dir.file("c.ps")));
    EXPECT_FALSE(IsScenarioFile(dir.file("blank")));
    EXPECT_FALSE(IsScenarioFile(dir.file("fifo")));  // and returns at once
    EXPECT_FALSE(IsScenarioFile(dir.path()));
    EXPECT_FALSE(IsScenarioFile(dir.file("missing")));

    SScenario s;
    std::string reason;
    ASSERT_TRUE(LoadScenario(dir.file("a.json"), s, reason)) << reason;
    // LoadScenario takes the scenario file's own directory as the one to look up the recording
    // from.
    EXPECT_EQ(s.Recording, dir.file("a.ps"));
    EXPECT_FALSE(LoadScenario(dir.file("fifo"), s, reason));
    EXPECT_EQ(reason, "cannot read the scenario");
}

TEST(ScenarioWindows, OnceRepeatedAndOpenEnded)
{
    SFault once;
    once.AtMs = 1000;
    once.ForMs = 500;
    // Copied from once after its times are set, so the three faults share a start of 1000 ms and
    // differ only in length and repeat.
    SFault repeated = once;
    repeated.EveryMs = 2000;
    SFault open = once;
    open.ForMs = -1;
    // A window takes in its first millisecond and not its last: from 1000 for 500 it is active at
    // 1499 and over at 1500. next is the time of the coming change, a start or an end, and -1 when
    // there is none. For the repeated fault at 7999 that is 1000 + 4 * 2000 = 9000.
    struct Case {
        const SFault* fault;
        int64_t t;
        bool active;
        int64_t next;
    } cases[] = {
        {&once, 0, false, 1000},     {&once, 1000, true, 1500},   {&once, 1499, true, 1500},
        {&once, 1500, false, -1},    {&repeated, 1500, false, 3000}, {&repeated, 3200, true, 3500},
        {&repeated, 7999, false, 9000}, {&open, 999, false, 1000}, {&open, 1000000, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        int64_t next = 0;
        EXPECT_EQ(c.fault->ActiveAt(c.t, next), c.active);
        EXPECT_EQ(next, c.next);
    }
}

TEST(ScenarioWindows, ATimelineKeepsToItsSpanAndItsCap)
{
    SFault repeated;
    repeated.AtMs = 1000;
    repeated.ForMs = 500;
    repeated.EveryMs = 2000;
    // Starts fall at 1000, 3000, 5000 and so on. truncated tells that a window within the span was
    // left out: a cap of 3 that is just filled by three windows does not set it, a cap of 2 does.
    struct Case {
        int64_t untilMs;
        size_t most;
        std::vector<int64_t> starts;
        bool truncated;
    } cases[] = {
        {5000, 10, {1000, 3000, 5000}, false},  // one starting on the span's last millisecond
        {4999, 10, {1000, 3000}, false},
        {5000, 3, {1000, 3000, 5000}, false},
        {5000, 2, {1000, 3000}, true},
        {999, 10, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.untilMs);
        SCOPED_TRACE(c.most);
        bool truncated = false;
        std::vector<int64_t> starts;
        // The 4 is the fault's place in its list. It is only passed through, so that each window
        // can be traced back to its fault.
        for (const SFaultWindow& w : FaultWindows(repeated, 4, c.untilMs, c.most, truncated)) {
            starts.push_back(w.StartMs);
            EXPECT_EQ(w.EndMs, w.StartMs + 500);
            EXPECT_EQ(w.Fault, 4u);
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(truncated, c.truncated);
    }
}

// --- decisions, with the host's callback captured

struct Posted {
    unsigned long eventType;
    std::string text;
};
// Global because the host's callback is a plain function and has no object to keep its events in.
std::vector<Posted> g_posted;

// Copies the text out during the call, so the tests need not rely on the event's buffer
// afterwards.
int Capture(void* in, void* out)
{
    (void)out;
    const EVENTPARMSIN* e = static_cast<const EVENTPARMSIN*>(in);
    Posted p;
    p.eventType = e->eventType;
    // Video and audio events are left without text, since their buffer holds frame data. For the
    // others the length is only an upper bound: the text stops at its first zero byte if that
    // comes sooner.
    if (e->eventType != EVENT_VIDEO && e->eventType != EVENT_AUDIO && e->databuffer && e->datalength > 0)
        p.text.assign(e->databuffer, strnlen(e->databuffer, static_cast<size_t>(e->datalength)));
    g_posted.push_back(p);
    return 0;
}

// Nanoseconds in a millisecond, as Admit takes its time in nanoseconds.
const int64_t MS = 1000000;

class ScenarioDecisions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list outlives each test, so the last one's events have to go first.
        g_posted.clear();
        m_pfnEventCallBack = &Capture;
    }
    // Without this, an event posted by some later test in the same program would still land in
    // Capture.
    void TearDown() override { m_pfnEventCallBack = nullptr; }

    // Parses the text, arms the faults and adds input 0 of each device, first as video and then as
    // audio. Frame relies on that: device n is at index n - 1 among the video inputs and again
    // among the audio inputs.
    void Arm(const std::string& text, int devices = 1)
    {
        std::string reason;
        ASSERT_TRUE(ParseScenario(text, "", scenario, reason)) << reason;
        faults.Arm(scenario, "s.json");
        // Sized before the addresses of their elements are handed over below. The faults write
        // through those pointers later, so the vectors must not grow while armed. Audio inputs are
        // given none.
        connected.assign(devices, 1);
        motion.assign(devices, 0);
        for (int d = 0; d < devices; ++d)
            faults.AddInput(true, d + 1, 0, &connected[d], &motion[d]);
        for (int d = 0; d < devices; ++d)
            faults.AddInput(false, d + 1, 0, nullptr, nullptr);
    }
    // Whether a frame of the device's input 0 goes out at t ms, with the stamp it gets.
    bool Frame(bool video, int dev, int64_t tMs, bool key = false, unsigned int* ts = nullptr)
    {
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        // Type 1 marks a key frame and 2 any other; the rest of the packet stays zero.
        p.type = key ? 1 : 2;
        // The stamp counts seconds, and Admit shifts it in place. Starting from a round number
        // makes a shift easy to read off: -3600 gives 996400.
        unsigned int stamp = 1000000;
        const bool out = faults.Admit(video, static_cast<size_t>(dev - 1), p, START + tMs * MS, stamp);
        if (ts)
            *ts = stamp;
        return out;
    }
    // Leaves out the alarms and other events, so the tests can count log lines by themselves.
    std::vector<std::string> Logs() const
    {
        std::vector<std::string> out;
        for (const Posted& p : g_posted)
            if (p.eventType == EVENT_LOG)
                out.push_back(p.text);
        return out;
    }

    // The faults learn the time only from Admit, so each test sends a frame at 0 before it goes on
    // to later times. Starting well above zero shows that times are taken from there and not from
    // the clock's own zero.
    const int64_t START = 5000 * MS;
    SScenario scenario;
    CScenarioFaults faults;
    std::vector<int> connected, motion;
};

TEST_F(ScenarioDecisions, ADisconnectPostsItsAlarmCutsFramesAndResumesAtAKeyFrame)
{
    Arm(R"({"recording": "a.ps", "faults": [{"fault": "disconnect", "at": 1, "for": 2, "devices": [2]}]})", 2);
    EXPECT_TRUE(Frame(true, 2, 0));
    EXPECT_TRUE(Frame(true, 2, 990));
    EXPECT_TRUE(g_posted.empty());
    // The window opens at 1000 ms, but nothing happens until a frame asks. The first to do so is
    // an audio frame, and it has to set off the change for the whole device: the log line, the
    // alarm and the connected flag.
    EXPECT_FALSE(Frame(false, 2, 1010));  // audio notices first
    EXPECT_EQ(connected[1], 0);
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].text, "Scenario s.json: device 2 disconnected for 2 s.");
    EXPECT_NE(g_posted[1].text.find("Connected=\"0\""), std::string::npos) << g_posted[1].text;
    // Inside the window even a key frame is held back.
    EXPECT_FALSE(Frame(true, 2, 1020, true));
    EXPECT_TRUE(Frame(true, 1, 1500));  // device 1 is not named
    EXPECT_EQ(connected[0], 1);

    // The window ends at 1000 + 2000 = 3000 ms. This frame finds that out and the reconnection is
    // logged, yet the frame itself is held, because a picture that builds on earlier ones cannot
    // be decoded after a gap.
    EXPECT_FALSE(Frame(true, 2, 3000));  // over, but not a key frame
    EXPECT_EQ(Logs().back(), "Scenario s.json: device 2 reconnected.");
    EXPECT_TRUE(Frame(false, 2, 3010));  // audio resumes at the end
    // Still untouched: the motion state waits for the first key frame, unlike the log line and the
    // audio.
    EXPECT_EQ(motion[1], 0);
    EXPECT_TRUE(Frame(true, 2, 3040, true));
    EXPECT_EQ(motion[1], -1) << "the motion state is posted again";
    EXPECT_TRUE(Frame(true, 2, 3080));
}

TEST_F(ScenarioDecisions, ASilentDeviceCatchesUpWithTheWindowsItMissed)
{
    // The windows run from 1 to 2 s, 4 to 5 s, 7 to 8 s and so on.
    Arm(R"({"recording": "a.ps", "faults": [{"fault": "stall", "at": 1, "for": 1, "every": 3}]})");
    EXPECT_TRUE(Frame(true, 1, 0));
    EXPECT_TRUE(Frame(true, 1, 6500));  // windows at 1, 4 passed unseen; 7 not yet
    const std::vector<std::string> logs = Logs();
    // Two missed windows with a line for the start and one for the end of each.
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0], "Scenario s.json: device 1 stalled for 1 s.");
    EXPECT_EQ(logs[1], "Scenario s.json: device 1 resumed after a stall.");
    EXPECT_FALSE(Frame(true, 1, 7100));
    EXPECT_TRUE(Frame(true, 1, 8000));
    // A silence of days does not replay every window.
    g_posted.clear();
    // Three days hold more than 86000 windows of this fault, each worth two lines. The time lies
    // 1500 ms after a window's start, so the window is over and the frame itself goes out.
    EXPECT_TRUE(Frame(true, 1, 86400000LL * 3 + 2500));
    EXPECT_LE(Logs().size(), 130u);
}

TEST_F(ScenarioDecisions, DropsFollowTheFractionAndTheSeedAndSpareKeyFramesWhenAsked)
{
    const char* text = R"({"recording": "a.ps", "seed": %d, "faults": [{"fault": "drop", "fraction": 0.25,
                          "key_frames": %s}]})";
    // Arms the same faults object again with another seed or setting and sends 4000 frames 10 ms
    // apart, all of them key frames or none. The result tells for each whether it went out.
    // Clearing the events first means that Logs afterwards speaks of the last run only.
    auto pattern = [&](int seed, bool keyFrames, bool key) {
        g_posted.clear();
        char buf[256];
        snprintf(buf, sizeof(buf), text, seed, keyFrames ? "true" : "false");
        Arm(buf);
        std::vector<bool> kept;
        for (int i = 0; i < 4000; ++i)
            kept.push_back(Frame(true, 1, i * 10, key));
        return kept;
    };
    const std::vector<bool> a = pattern(7, true, false);
    const size_t dropped = static_cast<size_t>(std::count(a.begin(), a.end(), false));
    // The limits are more than three and a half standard deviations from 1000, and as the seed is
    // fixed the count does not vary between runs.
    EXPECT_GT(dropped, 900u);  // 1000 expected; sd about 27
    EXPECT_LT(dropped, 1100u);
    EXPECT_EQ(pattern(7, true, false), a);
    EXPECT_NE(pattern(8, true, false), a);
    const std::vector<bool> keys = pattern(7, false, true);
    // All 4000 are key frames and the fault spares them, so none may go. The fault still announces
    // itself in the log.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), false), 0);
    EXPECT_EQ(Logs().front(), "Scenario s.json: device 1 dropping 25 % of frames but key frames.");
}

TEST_F(ScenarioDecisions, ClockShiftsAddUpAndInputsNarrowAFaultToVideo)
{
    // The first shift covers 1 to 2 s and names no input; the second starts at 1.5 s, never ends
    // and is for video input 0. They overlap from 1.5 to 2 s.
    Arm(R"({"recording": "a.ps", "faults": [{"fault": "clock", "at": 1, "for": 1, "shift": -3600},
           {"fault": "clock", "at": 1.5, "shift": 10, "inputs": [0]},
           {"fault": "drop_key_frames", "at": 0, "for": 5, "inputs": [0]}]})");
    unsigned int ts = 0;
    EXPECT_TRUE(Frame(true, 1, 0, false, &ts));
    EXPECT_EQ(ts, 1000000u);
    // Dropping a key frame does not hold back the frames after it: the ordinary frame at 1200 ms
    // goes out without another key frame in between.
    EXPECT_FALSE(Frame(true, 1, 10, true));
    EXPECT_TRUE(Frame(false, 1, 10, true)) << "audio is no key frame of input 0";
    EXPECT_TRUE(Frame(true, 1, 1200, false, &ts));
    EXPECT_EQ(ts, 1000000u - 3600);
    EXPECT_TRUE(Frame(true, 1, 1600, false, &ts));
    // Both shifts are active: -3600 + 10 = -3590.
    EXPECT_EQ(ts, 1000000u - 3590);
    EXPECT_TRUE(Frame(false, 1, 1600, false, &ts));
    // A fault that names inputs means video inputs, so audio at the same moment gets the first
    // shift alone.
    EXPECT_EQ(ts, 1000000u - 3600);
    EXPECT_TRUE(Frame(true, 1, 2100, false, &ts));
    // The first shift is over and only the 10 seconds are left.
    EXPECT_EQ(ts, 1000010u);
    const std::vector<std::string> logs = Logs();
    EXPECT_EQ(logs[0], "Scenario s.json: device 1 input 0 dropping key frames for 5 s.");
    EXPECT_EQ(logs[1], "Scenario s.json: device 1 clock shifted by -3600 s for 1 s.");
    EXPECT_EQ(logs[2], "Scenario s.json: device 1 input 0 clock shifted by +10 s.");
    EXPECT_EQ(logs[3], "Scenario s.json: device 1 clock back.");
}

// The fault log lines are made from a record and read back into the same record, so
// that what the tool shows of a fault is the plug-in's own account of it.
TEST(ScenarioLog, EveryLineReadsBackAsTheRecordItWasMadeFrom)
{
    std::vector<SFaultLog> records;
    // Steps through the kinds by value, so it takes in whatever lies between the first and the
    // last; a kind added after FAULT_CLOCK needs a new limit here.
    for (int k = FAULT_DISCONNECT; k <= FAULT_CLOCK; ++k) {
        for (bool started : {true, false}) {
            for (const std::vector<int>& inputs : {std::vector<int>{}, std::vector<int>{0}, std::vector<int>{0, 1, 254}}) {
                for (int64_t forMs : {int64_t(-1), int64_t(0), int64_t(2500)}) {
                    SFaultLog r;
                    r.Scenario = "my scenario.json";
                    // 65535 is the highest number that reads back; a line with 65536 is refused
                    // further down.
                    r.Device = k == FAULT_CLOCK ? 65535 : 2;
                    r.Inputs = inputs;
                    r.Kind = static_cast<EFaultKind>(k);
                    r.Started = started;
                    // The line of an end does not give a length, so the record has to hold the -1
                    // that reading gives when none is found. The fields below follow the same
                    // rule: a value the line cannot carry has to be the default, or the comparison
                    // would fail.
                    r.ForMs = started ? forMs : -1;
                    // An end names only its kind.
                    r.Fraction = started && k == FAULT_DROP ? 0.25 : 0;
                    // False in one combination only, a drop that starts with a length of 0; the
                    // other lines have no word on key frames that would change it.
                    r.KeyFrames = !(started && k == FAULT_DROP && forMs == 0);
                    // Tries both signs, as the line writes a plus in front of a positive shift.
                    r.ShiftSecs = started && k == FAULT_CLOCK ? (forMs < 0 ? -3600 : 10) : 0;
                    records.push_back(r);
                }
            }
        }
    }
    for (const SFaultLog& r : records) {
        const std::string line = FaultLogLine(r);
        SCOPED_TRACE(line);
        SFaultLog back;
        ASSERT_TRUE(ParseFaultLogLine(line, back));
        EXPECT_EQ(back.Scenario, r.Scenario);
        EXPECT_EQ(back.Device, r.Device);
        EXPECT_EQ(back.Inputs, r.Inputs);
        EXPECT_EQ(back.Kind, r.Kind);
        EXPECT_EQ(back.Started, r.Started);
        EXPECT_EQ(back.ForMs, r.ForMs);
        EXPECT_DOUBLE_EQ(back.Fraction, r.Fraction);
        EXPECT_EQ(back.KeyFrames, r.KeyFrames);
        EXPECT_EQ(back.ShiftSecs, r.ShiftSecs);
        // Written out again it has to match letter for letter, which also catches a difference
        // that the fields do not show.
        EXPECT_EQ(FaultLogLine(back), line);
    }

    // The label is shorter than the line: it leaves out how long the fault lasts and, for a drop,
    // that key frames are spared. The refused lines are each off in one point, such as an unknown
    // word, a device written out, more than 100 %, "input" before two numbers, or no full stop at
    // the end. The last two are other log lines that have to pass as no fault at all.
    const struct {
        const char* line;
        const char* label;  // empty: not a fault line
    } lines[] = {
        {"Scenario s.json: device 2 disconnected for 2 s.", "disconnected"},
        {"Scenario s.json: device 1 inputs 0, 1 stalled.", "stalled on inputs 0, 1"},
        {"Scenario s.json: device 1 dropping 30 % of frames but key frames for 3 s.", "drop 30 %"},
        {"Scenario s.json: device 1 dropping key frames.", "no key frames"},
        {"Scenario s.json: device 1 input 0 clock shifted by +10 s.", "clock +10 s on input 0"},
        {"Scenario s.json: device 1 clock shifted by -3600 s for 1 s.", "clock -3600 s"},
        {"Scenario s.json: device 3 melted.", ""},
        {"Scenario s.json: device two stalled.", ""},
        {"Scenario s.json: device 65536 stalled.", ""},
        {"Scenario s.json: device 1 dropping 130 % of frames.", ""},
        {"Scenario s.json: device 1 input 0, 1 stalled.", ""},
        {"Scenario s.json: device 1 stalled", ""},
        {"Opened s.json.", ""},
        {"Scenario s.json: s.ps, 3 faults, seed 7.", ""},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        SFaultLog r;
        const bool parsed = ParseFaultLogLine(l.line, r);
        EXPECT_EQ(parsed, *l.label != 0);
        if (parsed) {
            // Only checked for lines that were taken, since r holds nothing to show after a
            // refusal.
            EXPECT_EQ(FaultLabel(r), l.label);
            EXPECT_EQ(FaultLogLine(r), l.line);
        }
    }

    // A scenario's listing says what each fault does beyond its name in the same words.
    SFault drop, clock, stall;
    drop.Kind = FAULT_DROP;
    drop.Fraction = 0.3;
    drop.KeyFrames = false;
    clock.Kind = FAULT_CLOCK;
    clock.ShiftSecs = -3600;
    clock.Inputs = {0, 1};
    stall.Kind = FAULT_STALL;
    EXPECT_EQ(FaultDetail(drop), "30 % of frames, key frames spared");
    EXPECT_EQ(FaultDetail(clock), "shift -3600 s, inputs 0, 1");
    // A stall for all inputs has nothing to add to its name, so the detail is empty.
    EXPECT_EQ(FaultDetail(stall), "");
}

}  // namespace
}  // namespace ox
