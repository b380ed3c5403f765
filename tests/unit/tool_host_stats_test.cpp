// camreplay host's bookkeeping: lateness against the pass's first frame, the
// percentile histogram, and the per-input board fed with the plug-in's events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coresharedroutines.h"
#include "host_documents.h"
#include "host_faults.h"
#include "host_stats.h"
#include "posting.h"
#include "scenario_faults.h"

namespace {

using camreplay::CBoard;
using camreplay::CHistogram;
using camreplay::SInputView;
using camreplay::CLatenessTracker;

// Arrival and stamp are on unrelated clocks, so only their differences between frames mean
// anything. The expected lateness is in milliseconds, and a negative value means the frame came
// before it was due.
struct Frame {
    int64_t arrivalMs;
    int64_t stampMs;
    int64_t expectedLateMs;
};

// Frames are listed in the order they reach the tracker, and passes is the count expected after
// the last one. A case cannot be split or reordered, since the expected lateness of a frame
// depends on the reference left by those before it.
struct LatenessCase {
    const char* name;
    std::vector<Frame> frames;
    unsigned passes;
};

class Lateness : public ::testing::TestWithParam<LatenessCase> {};

// Lateness is the arrival distance from the reference frame minus the stamp distance from it. In
// OneLateFrameThenCaughtUp the reference is arrival 0 with stamp 1000, so arrival 45 with stamp
// 1040 gives 45 - 40 = 5. A frame that comes early becomes the reference itself: in
// LateReferenceIsReplacedByAnEarlierDueFrame arrival 40 gives 10 - 40 = -30, and the next is
// measured from there, 45 - 40 = 5.
TEST_P(Lateness, MeasuresAgainstThePassReference)
{
    // A single tracker takes the whole case, because the reference and the pass count are state
    // carried from frame to frame.
    CLatenessTracker t;
    // Arrivals go in as nanoseconds and the result comes out as microseconds, hence the factor of
    // 1000000 and the division by 1000.
    for (const Frame& f : GetParam().frames)
        EXPECT_EQ(t.OnFrame(f.arrivalMs * 1000000, f.stampMs) / 1000, f.expectedLateMs)
            << "frame arriving at " << f.arrivalMs;
    // A new reference need not be a new pass. A stamp 10 ms back, from 1040 to 1030, resets the
    // lateness to 0 but leaves the count at 1, while a fall from 5040 to 1000 raises it to 2.
    EXPECT_EQ(t.Passes(), GetParam().passes);
}

// Time stamps are seconds of the pass's wall clock plus recorded milliseconds, so at a
// new pass they may run on seamlessly although the frames paused for a second.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lateness,
    ::testing::Values(
        LatenessCase{"OnTime", {{0, 1000, 0}, {40, 1040, 0}, {80, 1080, 0}}, 1},
        LatenessCase{"OneLateFrameThenCaughtUp", {{0, 1000, 0}, {45, 1040, 5}, {80, 1080, 0}, {121, 1120, 1}}, 1},
        LatenessCase{"NewPassWithSeamlessStamps", {{0, 1000, 0}, {40, 1040, 0}, {2080, 1080, 0}, {2123, 1120, 3}}, 2},
        LatenessCase{"NewPassWithStampsAheadOfTheClock",
                     {{0, 1000, 0}, {40, 1040, 0}, {1100, 2900, 0}, {1140, 2940, 0}}, 2},
        LatenessCase{"StampsBackwards", {{0, 5000, 0}, {40, 5040, 0}, {80, 1000, 0}, {122, 1040, 2}}, 2},
        LatenessCase{"SmallStepBackRestartsWithoutANewPass",
                     {{0, 1000, 0}, {40, 1040, 0}, {80, 1030, 0}, {123, 1070, 3}, {160, 1110, 0}}, 1},
        LatenessCase{"StampsJumpFar", {{0, 1000, 0}, {40, 1040, 0}, {80, 9000, 0}, {120, 9040, 0}}, 2},
        LatenessCase{"LateReferenceIsReplacedByAnEarlierDueFrame",
                     {{30, 1000, 0}, {40, 1040, -30}, {85, 1080, 5}}, 1},
        // The first frame came 12 ms late: the next, on time, shows it, and later
        // frames are measured against the on-time one rather than looking early.
        LatenessCase{"LateFirstFrame", {{12, 1000, 0}, {40, 1040, -12}, {80, 1080, 0}, {127, 1120, 7}}, 1},
        LatenessCase{"EarlyFramesAreEarly", {{5, 1000, 0}, {40, 1040, -5}, {90, 1080, 10}, {119, 1120, -1}}, 1},
        LatenessCase{"EachPassHasItsOwnReference",
                     {{0, 1000, 0}, {48, 1040, 8}, {1900, 1080, 0}, {1930, 1120, -10}, {1980, 1160, 10}}, 2},
        // A clock fault shifts the stamps by whole seconds: far shifts start a new
        // reference, a one-second shift forward makes the frames look early by it.
        LatenessCase{"ClockShiftedFarBackAndForth",
                     {{0, 3605000, 0}, {40, 3605040, 0}, {80, 5080, 0}, {123, 5120, 3}, {160, 3605160, 0}}, 3},
        LatenessCase{"ClockShiftedForwardBySecond", {{0, 1000, 0}, {40, 1040, 0}, {80, 2080, -1000}, {121, 2120, 1}}, 1},
        LatenessCase{"ArrivalClockRunsBack", {{100, 1000, 0}, {140, 1040, 0}, {90, 1080, 0}, {133, 1120, 3}}, 2}),
    [](const ::testing::TestParamInfo<LatenessCase>& info) { return std::string(info.param.name); });

// Works below the millisecond steps of the cases above, where rounding shows. The second frame
// arrives 40123456 ns after the first with stamps 40 ms apart, so it is 123456 ns late, which
// gives 123 us.
TEST(HostLateness, KeepsMicroseconds)
{
    CLatenessTracker t;
    EXPECT_EQ(t.OnFrame(1000000000, 5000), 0);
    EXPECT_EQ(t.OnFrame(1040123456, 5040), 123);
    // The frame is 400 ns early. Plain integer division of -400 by 1000 would give 0, so the
    // result has to be rounded down, not towards zero.
    EXPECT_EQ(t.OnFrame(1079999600, 5080), -1) << "early by 0.4 us is early, not on time";
    // Either reference gives 0 here: measured from the first frame it is exactly on time, and from
    // the slightly early one it is 400 ns late, which rounds down to 0.
    EXPECT_EQ(t.OnFrame(1120000000, 5120), 0);
}

// Percentiles come from buckets, so those in the middle are checked to within 4 % of the value,
// while count, minimum and maximum are expected to be exact.
TEST(HostHistogram, PercentilesWithinBucketPrecision)
{
    CHistogram h;
    // An empty histogram answers 0 and must not look for a rank among no values.
    EXPECT_EQ(h.Percentile(0.99), 0);
    for (int v = 1; v <= 1000; ++v)
        h.Add(v * 1000);   // 1 ms .. 1 s in microseconds
    // The negative value sorts below the thousand others. It makes 1001 values in all, so the
    // middle one, the 501st, is 500000.
    h.Add(-5);             // an early frame
    EXPECT_EQ(h.Count(), 1001u);
    EXPECT_EQ(h.Max(), 1000000);
    EXPECT_EQ(h.Min(), -5);
    EXPECT_NEAR(static_cast<double>(h.Percentile(0.50)), 500000.0, 500000.0 * 0.04);
    EXPECT_NEAR(static_cast<double>(h.Percentile(0.99)), 990000.0, 990000.0 * 0.04);
    // The top percentile has to equal the largest value added, not the edge of the bucket that
    // holds it.
    EXPECT_EQ(h.Percentile(1.0), 1000000);
    EXPECT_EQ(h.Percentile(0.0), -5);
    // Buckets are listed from the lowest value up, as pairs of value and count. A magnitude as
    // small as 5 keeps its own value as the bucket's.
    EXPECT_EQ(h.Buckets().front(), std::make_pair(int64_t(-5), uint64_t(1)));

    // Mostly early: the percentiles stay negative, at bucket precision.
    CHistogram early;
    // For negative values the larger magnitude is the lower rank, so the order of the buckets
    // turns round: the 1.0 percentile is -1000, the least early frame, and the 0.0 percentile lies
    // near -100000.
    for (int v = 1; v <= 100; ++v)
        early.Add(-v * 1000);
    EXPECT_EQ(early.Max(), -1000);
    EXPECT_EQ(early.Percentile(1.0), -1000);
    EXPECT_NEAR(static_cast<double>(early.Percentile(0.50)), -50000.0, 50000.0 * 0.04);
    EXPECT_NEAR(static_cast<double>(early.Percentile(0.0)), -100000.0, 100000.0 * 0.04);
    CHistogram extreme;
    // INT64_MIN has no positive counterpart in int64_t, so taking its magnitude by plain negation
    // would overflow. Both ends of the range have to come back unchanged.
    extreme.Add(INT64_MIN);
    extreme.Add(INT64_MAX);
    EXPECT_EQ(extreme.Percentile(0.0), INT64_MIN);
    EXPECT_EQ(extreme.Percentile(1.0), INT64_MAX);
    CHistogram big;
    // The cast comes before the shift because 1 << 62 would overflow an int. With a single value
    // the minimum, the median and the maximum coincide, so the answer must be exact even where a
    // bucket of a few percent spans a huge range.
    big.Add(int64_t(1) << 62);
    EXPECT_EQ(big.Percentile(0.5), int64_t(1) << 62);
}

// Makes an event whose payload is a document. The tests below use type 256 for the configuration
// report and type 4 for alarms. The length counts the characters of the text without a closing
// zero.
camhost::Event Document(unsigned long type, const std::string& text)
{
    camhost::Event e;
    e.eventType = type;
    e.dataType = 0x1000010;
    e.providerID = SYSTEM_ID;
    e.payload = text;
    e.datalength = static_cast<int>(text.size());
    return e;
}

// Makes a frame event without a payload: only the length is set, so the byte counts expected of
// the board come from datalength. The arrival is turned from milliseconds into the nanoseconds the
// tracker works in.
camhost::Event FrameEvent(unsigned long type, unsigned long provider, int length, unsigned long ts, unsigned short ms,
                     int64_t arrivalMs)
{
    camhost::Event e;
    e.eventType = type;
    e.providerID = provider;
    e.datalength = length;
    e.commonInfo.timeStamp = ts;
    e.commonInfo.milliSeconds = ms;
    e.arrivalNs = arrivalMs * 1000000;
    return e;
}

// Returns a pointer into the caller's vector, or null if no entry matches. The pointer is good
// only until that vector is assigned to, resized or destroyed.
const SInputView* Find(const std::vector<SInputView>& v, int dev, bool audio, int inp)
{
    for (const SInputView& i : v)
        if (i.device == dev && i.audio == audio && i.input == inp)
            return &i;
    return nullptr;
}

// Follows one board through reports, alarms and frames. The documents write provider IDs in
// decimal and the frames use hexadecimal: 4718592 is 0x480000, 4718848 is 0x480100 and 4718864 is
// 0x480110. Changing one form without the other would part the frames from their input.
TEST(HostBoard, FollowsReportsAlarmsAndFrames)
{
    CBoard b;
    camreplay::PostTo(b, Document(256, "<?xml ?><Quol Delta=\"0\"><Modules><Module Name=\"camreplayer\" ID=\"4718592\" "
                            "Version=\"9.7.0.0\" /></Modules></Quol>"));
    // This document has the type of a configuration report but lists modules and no devices, so it
    // must not create inputs.
    EXPECT_TRUE(b.Inputs().empty());
    // Device 1 is enabled with an enabled video channel and a disabled audio channel. Device 2 is
    // disabled and has no codec part, which gives the board an input with no standard known.
    camreplay::PostTo(b, Document(
        256, "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\" Description=\"CamReplay\">"
             "<Device Number=\"1\" Enabled=\"1\" ipAddress=\"a.ps#1.1.1\" Name=\"a.ps#1.1.1\">"
             "<Video><Input Number=\"0\" Name=\"001-000-Door\"><Private DefaultName=\"Door\" /></Input></Video>"
             "<Codec Encoders=\"1\"><Encoder Number=\"0\"><Channel Number=\"0\" Height=\"480\" Width=\"640\" "
             "Standard=\"5\" ID=\"4718848\" Enabled=\"1\" />"
             "<AudioChannel Number=\"0\" Standard=\"0\" SampleRate=\"8000\" ID=\"4718864\" Enabled=\"0\" />"
             "</Encoder></Codec><Audio><Input Number=\"0\" Name=\"001-000-Mic\" /></Audio></Device>"
             "<Device Number=\"2\" Enabled=\"0\" ipAddress=\"b.ps#1.1.0\"><Video><Input Number=\"0\" "
             "Name=\"002-000-\" /></Video></Device></Devices></Quol>"));
    // A connection alarm names the encoder's channel, whereas the motion alarm after it names the
    // video input. Both have to land on video input 0 of device 1, which is why two alarms are
    // expected there.
    camreplay::PostTo(b, Document(4, "<?xml ?><Quol><Devices ID=\"4718592\"><Device Number=\"1\"><Codec Encoders=\"1\">"
                          "<Encoder Number=\"0\"><Channel Number=\"0\" Connected=\"1\" Time=\"5\" "
                          "Milliseconds=\"0\" /></Encoder></Codec></Device></Devices></Quol>"));
    camreplay::PostTo(b, Document(4, "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"1\"><Video>"
                          "<Input Number=\"0\" Motion=\"1\" Time=\"5\" Milliseconds=\"0\" Context=\"0\" />"
                          "</Video></Device></Devices></Quol>"));
    // The stamps are 40 ms apart and the arrivals 47 ms, so the second frame is 7 ms late, seen
    // below as a maximum of 7000 us. The lengths 1000 and 500 add up to the 1500 bytes.
    camreplay::PostTo(b, FrameEvent(1, 0x480100, 1000, 1797964711, 514, 0));
    camreplay::PostTo(b, FrameEvent(1, 0x480100, 500, 1797964711, 554, 47));

    std::vector<SInputView> v = b.Inputs();
    ASSERT_EQ(v.size(), 3u);
    const SInputView* video = Find(v, 1, false, 0);
    const SInputView* audio = Find(v, 1, true, 0);
    const SInputView* other = Find(v, 2, false, 0);
    // Stops the test if one is missing, as the pointers are dereferenced from here on.
    ASSERT_TRUE(video && audio && other);
    // Comparing addresses checks the position in the list, which works because Find points into v
    // itself.
    EXPECT_EQ(video, &v[0]) << "video before audio, by device";
    EXPECT_EQ(video->name, "001-000-Door");
    EXPECT_EQ(video->address, "a.ps#1.1.1");
    EXPECT_TRUE(video->enabled);
    EXPECT_EQ(video->connected, 1);
    EXPECT_EQ(video->motion, 1);
    EXPECT_EQ(video->alarms, 2u);
    EXPECT_EQ(video->frames, 2u);
    EXPECT_EQ(video->bytes, 1500u);
    EXPECT_EQ(video->lastTimeStamp, 1797964711u);
    EXPECT_EQ(video->lastMilliseconds, 554u);
    EXPECT_EQ(video->lateMaxUs, 7000);
    EXPECT_FALSE(audio->enabled) << "its channel is disabled";
    EXPECT_FALSE(other->enabled) << "its device is disabled";
    EXPECT_FALSE(other->hasStandard);

    bool isAudio = false;
    int standard = -1, rate = 0;
    // Looks up the audio channel by its provider ID 4718864. It is found although the report
    // disabled it.
    ASSERT_TRUE(b.StreamOf(0x480110, &isAudio, &standard, &rate));
    EXPECT_TRUE(isAudio);
    EXPECT_EQ(standard, 0);
    EXPECT_EQ(rate, 8000);
    ASSERT_TRUE(b.StreamOf(0x480100, &isAudio, &standard, &rate));
    EXPECT_EQ(standard, 5);

    // A later report without device 2 leaves it out; what it sent stays counted.
    camreplay::PostTo(b, Document(256, "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"1\" "
                            "ipAddress=\"a.ps#1.1.1\"><Video><Input Number=\"0\" Name=\"x\" /></Video></Device>"
                            "</Devices></Quol>"));
    // The assignment makes video, audio and other invalid, so the inputs are looked up again.
    v = b.Inputs();
    // The entry of device 2 has to stay in the list with its reported flag cleared; dropping it
    // would lose its counts.
    EXPECT_FALSE(Find(v, 2, false, 0)->reported);
    EXPECT_EQ(Find(v, 1, false, 0)->frames, 2u);
    EXPECT_EQ(b.ReportCount(), 2u) << "the version document is no report";
    // TakeReports hands over the reports gathered so far and empties the store, so a second call
    // right after it gets none.
    EXPECT_EQ(b.TakeReports().size(), 2u);
    EXPECT_TRUE(b.TakeReports().empty());
}

TEST(HostBoard, KeepsTheLatestLogLinesInOrder)
{
    CBoard b;
    for (int i = 0; i < 600; ++i) {
        camhost::Event e;
        e.eventType = 64;
        e.commonInfo.severity = 50;
        // The payload ends in a zero byte, which must not become part of the stored text, or the
        // comparisons below would fail.
        e.payload = "line " + std::to_string(i) + std::string(1, '\0');
        camreplay::PostTo(b, e);
    }
    // Asking for what follows 0 has to return the full store, so sequence numbers start above 0.
    std::vector<camreplay::SLogLine> all = b.LogsAfter(0);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().text, "line 100");
    EXPECT_EQ(all.back().text, "line 599");
    // The number given is exclusive: after the last line there is nothing, and after the last but
    // one, index 498 of 500, there is one line.
    EXPECT_EQ(b.LogsAfter(all.back().seq).size(), 0u);
    EXPECT_EQ(b.LogsAfter(all[498].seq).size(), 1u);
}

// The first number after the # says how many device numbers an address takes. The lobby address
// takes 1 to 4, so the door gets 5.
TEST(HostDocuments, BuildsOneDevicePerAddressNumberedByItsCameras)
{
    std::string doc = camreplay::BuildConfigDocument({"/r/lobby.ps#4.1.1", "door.ps", "x.ps#0.1.1", "y.ps"});
    EXPECT_NE(doc.find("<Quol Delta=\"1\">"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<Devices ID=\"4718592\">"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<Device Number=\"1\" ipAddress=\"/r/lobby.ps#4.1.1\" />"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<Device Number=\"5\" ipAddress=\"door.ps\" />"), std::string::npos) << doc;
    // A count of 0 still takes one number, so this address gets 6 and the one after it gets 7, not
    // 6 again.
    EXPECT_NE(doc.find("<Device Number=\"6\" ipAddress=\"x.ps#0.1.1\" />"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<Device Number=\"7\" ipAddress=\"y.ps\" />"), std::string::npos) << doc;

    // A relative path is put under the given directory, while an absolute one stays. An address
    // with nothing before its # has no path to resolve and stays too.
    EXPECT_EQ(camreplay::ResolveAddress("lobby.ps#2.1.1", "/home/me"), "/home/me/lobby.ps#2.1.1");
    EXPECT_EQ(camreplay::ResolveAddress("/abs/lobby.ps", "/home/me"), "/abs/lobby.ps");
    EXPECT_EQ(camreplay::ResolveAddress("#2.1.1", "/home/me"), "#2.1.1");
    // The path ends at the first #, even if more follow. A suffix with two numbers instead of
    // three is not taken as a count, so the address stands for one device.
    EXPECT_EQ(camreplay::AddressRecordingPath("a#b#1.2.3"), "a");
    EXPECT_EQ(camreplay::AddressDeviceCount("a.ps#3.2"), 1);
    camreplay::SReportedInput audio;
    audio.device = 5;
    audio.audio = true;
    audio.input = 2;
    // The ID is built from 0x480000, the device shifted by eight bits, 0x10 for audio and the
    // input: 0x500 + 0x10 + 2 gives 0x512.
    EXPECT_EQ(audio.Provider(), 0x480512u);
}



// The plug-in's own scenario log lines, made by its fault decisions, read back
// by the host's views: every start and end of every kind.
std::vector<std::string> g_logLines;
// Receives events through the plug-in's global callback and keeps the log lines, copying the text
// so it outlives the call.
int KeepLog(void* in, void*)
{
    const EVENTPARMSIN* e = static_cast<const EVENTPARMSIN*>(in);
    if (e->eventType == EVENT_LOG)
        g_logLines.push_back(e->databuffer);
    return 0;
}

// The faults start together at 1 s and end one by one: disconnect at 2 s, stall at 3 s, drop at 4
// s, key frames at 5 s and clock at 6 s. A fault is over at its end time itself, so texts[2] no
// longer shows the disconnect.
TEST(HostFaults, ReadsThePluginsScenarioLinesAndFollowsWhatIsActive)
{
    ox::SScenario sc;
    std::string reason;
    ASSERT_TRUE(ox::ParseScenario(R"({"recording": "a.ps", "faults": [
        {"fault": "disconnect", "at": 1, "for": 1, "devices": [2]},
        {"fault": "stall", "at": 1, "for": 2, "inputs": [0, 1]},
        {"fault": "drop", "fraction": 0.25, "key_frames": false, "at": 1, "for": 3},
        {"fault": "drop_key_frames", "at": 1, "for": 4},
        {"fault": "clock", "at": 1, "for": 5, "shift": -3600}]})",
                                  "", sc, reason))
        << reason;
    m_pfnEventCallBack = &KeepLog;
    ox::CScenarioFaults faults;
    faults.Arm(sc, "my scenario.json");
    int connected = 1, motion = 0;
    // Only device 2 is registered, so the faults that name no device produce lines for it alone.
    faults.AddInput(true, 2, 0, &connected, &motion);
    PSFILE_PACKET p = {};
    unsigned int ts = 0;
    const int64_t ms = 1000000;
    camreplay::CActiveFaults active;
    std::vector<std::string> texts;
    // With steps of one second, the index into texts is the second it was taken at.
    for (int64_t t : {0, 1000, 2000, 3000, 4000, 5000, 6000}) {
        // Clears the lines of the step before, so that a start or end is applied once.
        g_logLines.clear();
        faults.Admit(true, 0, p, t * ms, ts);
        for (const std::string& line : g_logLines) {
            camreplay::SFaultLine f;
            ASSERT_TRUE(camreplay::ParseFaultLine(line, f)) << line;
            EXPECT_EQ(f.scenario, "my scenario.json");
            EXPECT_EQ(f.device, 2);
            active.Apply(f);
        }
        texts.push_back(active.Text(2));
    }
    // The callback is global, so it is unset before other tests can post into KeepLog.
    m_pfnEventCallBack = nullptr;
    EXPECT_EQ(texts[0], "");
    // The order is fixed by the view and not by the scenario, which lists the disconnect first.
    // The stall names both inputs although only input 0 was added.
    EXPECT_EQ(texts[1], "clock -3600 s, disconnected, drop 25 %, no key frames, stalled on inputs 0, 1");
    EXPECT_EQ(texts[2], "clock -3600 s, drop 25 %, no key frames, stalled on inputs 0, 1");
    EXPECT_EQ(texts[4], "clock -3600 s, no key frames");
    EXPECT_EQ(texts[5], "clock -3600 s");
    EXPECT_EQ(texts[6], "");

    camreplay::SFaultLine f;
    // The rejected lines are one that is no scenario line, one whose device is not a number, and
    // one with an unknown fault.
    EXPECT_FALSE(camreplay::ParseFaultLine("Opened x.json.", f));
    EXPECT_FALSE(camreplay::ParseFaultLine("Scenario x.json: device two stalled.", f));
    EXPECT_FALSE(camreplay::ParseFaultLine("Scenario x.json: device 2 melted.", f));
    ASSERT_TRUE(camreplay::ParseFaultLine("Scenario x.json: device 3 clock shifted by +10 s.", f));
    active.Apply(f);
    EXPECT_EQ(active.Text(3), "clock +10 s");
    // Closing a scenario ends the faults it started without a log line for their end.
    active.Closed("x.json");
    EXPECT_EQ(active.Text(3), "");
}

}  // namespace
