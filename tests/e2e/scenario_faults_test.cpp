// Scenario files end to end through the real plug-in: devices that disconnect,
// stall, lose frames or key frames and shift their clocks on schedule.
#include <algorithm>
#include <map>
#include <set>

#include "playback_e2e.h"

namespace playback_e2e {
namespace {

typedef PlaybackTest ScenarioFaults;

// Video at 25 frames a second, a key frame every other frame, and audio at 50
// packets a second, for the given seconds.
fixtures::RecordingBuilder Camera(unsigned seconds)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cam", 0).Audio(16, 8000, false, 640, "Mic", 0);
    for (unsigned ms = 0; ms < seconds * 1000; ms += 20) {
        if (ms % 40 == 0)
            b.Packet(fixtures::VideoFrame(0, T0 + ms, ms % 80 == 0 ? 1 : 2, 60));
        b.Packet(fixtures::AudioFrame(16, T0 + ms, 20));
    }
    return b;
}

double MsAfter(const Event& e, int64_t t0Ns) { return (e.arrivalNs - t0Ns) / 1e6; }

// The recorded offset of a frame's packet from the recording's start.
uint32_t RecordedOffsetMs(const fixtures::RecordingBuilder& b, const Event& frame)
{
    for (const fixtures::PacketDef& p : b.packets())
        if (HashOf(p) == frame.payloadHash)
            return p.time - T0;
    return UINT32_MAX;
}

// The instant a device's first pass is paced from (as LatenessMs takes it): the earliest of
// arrival minus recorded offset over its frames until the recording loops. 0 without frames.
int64_t ReferenceNs(const std::vector<Event>& events, int dev, const fixtures::RecordingBuilder& b)
{
    std::vector<int64_t> arrivals;
    std::vector<double> due;
    std::set<uint64_t> seen;
    for (const Event& e : events) {
        if (!IsFrameOf(e, VideoId(dev, 0)) && !IsFrameOf(e, AudioId(dev, 0)))
            continue;
        const uint32_t offset = RecordedOffsetMs(b, e);
        if (offset == UINT32_MAX || !seen.insert(e.payloadHash).second)
            break;
        arrivals.push_back(e.arrivalNs);
        due.push_back(offset);
    }
    return arrivals.empty() ? 0 : static_cast<int64_t>(PacingReferenceMs(arrivals, due) * 1e6);
}

// What the scenario does at dueMs after the reference comes then or later, never much before.
void ExpectDue(double atMs, double dueMs)
{
    EXPECT_GE(atMs, dueMs - 50) << "due at " << dueMs << " ms";
    EXPECT_LE(atMs, dueMs + 300) << "due at " << dueMs << " ms";
}

// Video frames of the first pass, one every stepMs of the recording, none left out.
void ExpectNoFrameMissed(const std::vector<Event>& frames, const fixtures::RecordingBuilder& b, uint32_t stepMs)
{
    for (size_t i = 1; i < frames.size(); ++i) {
        const uint32_t prev = RecordedOffsetMs(b, frames[i - 1]), next = RecordedOffsetMs(b, frames[i]);
        if (next < prev)
            break;  // the next pass
        EXPECT_EQ(next - prev, stepMs) << "after the frame recorded at " << prev << " ms";
    }
}

const Event* LogEvent(const std::vector<Event>& events, const std::string& text)
{
    for (const Event& e : events)
        if (e.eventType == LOG && e.Text() == text)
            return &e;
    return nullptr;
}

struct TimedAlarm {
    camreplay::SAlarm alarm;
    int64_t arrivalNs;
    size_t at;  // its place among the events
};

std::vector<TimedAlarm> TimedAlarmsOf(const std::vector<Event>& events, int dev)
{
    std::vector<TimedAlarm> out;
    camreplay::SAlarm a;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].eventType == ALARM && camreplay::ParseAlarm(events[i].Text(), a) && a.device == dev)
            out.push_back(TimedAlarm{a, events[i].arrivalNs, i});
    return out;
}


TEST_F(ScenarioFaults, ADisconnectGivesOneDeviceItsAlarmsAndGapOnScheduleWhileTheOtherPlaysOn)
{
    const fixtures::RecordingBuilder camera = Camera(6);
    Write(camera, "lobby.ps");
    fixtures::WriteFileText(dir.file("x.json"), R"({"recording": "lobby.ps", "faults": [
        {"fault": "disconnect", "at": 1, "for": 1, "devices": [2]}]})");
    Start({{1, "x.json#2.1.1"}});
    const std::string down = "Scenario x.json: device 2 disconnected for 1 s.";
    const std::string up = "Scenario x.json: device 2 reconnected.";
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<Event>& ev) {
            return CountLogs(ev, up) == 1 && TimedAlarmsOf(ev, 2).size() >= 5 &&
                   FramesOf(ev, VideoId(2, 0)).size() >= 60;
        },
        seconds(15)));
    const std::vector<Event> events = host.Events();
    const int64_t t0 = ReferenceNs(events, 2, camera);
    ASSERT_NE(t0, 0);
    EXPECT_EQ(CountLogs(events, "Scenario x.json: lobby.ps, 1 fault, seed 0."), 1u);
    ExpectDue(MsAfter(*LogEvent(events, down), t0), 1000);
    ExpectDue(MsAfter(*LogEvent(events, up), t0), 2000);

    // Connected and motion at the first frame; not connected at 1 s; connected,
    // with the motion state again, at the first key frame after 2 s.
    std::vector<TimedAlarm> alarms = TimedAlarmsOf(events, 2);
    ASSERT_EQ(alarms.size(), 5u);
    EXPECT_EQ(camreplay::SAlarm::CONNECTION, alarms[2].alarm.kind);
    EXPECT_FALSE(alarms[2].alarm.on);
    ExpectDue((alarms[2].arrivalNs - t0) / 1e6, 1000);
    EXPECT_EQ(camreplay::SAlarm::CONNECTION, alarms[3].alarm.kind);
    EXPECT_TRUE(alarms[3].alarm.on);
    EXPECT_EQ(camreplay::SAlarm::MOTION, alarms[4].alarm.kind);
    EXPECT_FALSE(alarms[4].alarm.on);
    ExpectDue((alarms[3].arrivalNs - t0) / 1e6, 2000);

    // Neither video nor audio between the two alarms, nothing recorded in the window at all;
    // frames again after it.
    for (unsigned long id : {VideoId(2, 0), AudioId(2, 0)}) {
        SCOPED_TRACE(id);
        size_t before = 0, after = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            if (!IsFrameOf(events[i], id))
                continue;
            const uint32_t offset = RecordedOffsetMs(camera, events[i]);
            EXPECT_FALSE(i > alarms[2].at && i < alarms[3].at) << "recorded at " << offset;
            EXPECT_FALSE(offset > 1000 + 40 && offset < 2000 - 40) << "recorded at " << offset;
            before += i < alarms[2].at ? 1 : 0;
            after += i > alarms[3].at ? 1 : 0;
        }
        EXPECT_GT(before, 10u);
        EXPECT_GT(after, 5u);
    }
    // Frames resume at a key frame, and the motion state comes with it, before the next frame.
    std::vector<size_t> resumed;
    for (size_t i = alarms[3].at; i < events.size() && resumed.size() < 2; ++i)
        if (IsFrameOf(events[i], VideoId(2, 0)))
            resumed.push_back(i);
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_LE(events[resumed[0]].commonInfo.imageType, 1) << "frames resume at a key frame";
    EXPECT_LT(alarms[4].at, resumed[1]);
    // Both devices, the clone too, are reported with the recording's channels.
    size_t named = 0;
    for (const Event& e : events)
        named += e.eventType == CONFIG && e.Text().find("002-000-Cam") != std::string::npos &&
                         e.Text().find("001-000-Mic") != std::string::npos
                     ? 1
                     : 0;
    EXPECT_GE(named, 1u);
    // Device 1 plays on without a gap, and alarms only at its start.
    ExpectNoFrameMissed(FramesOf(events, VideoId(1, 0)), camera, 40);
    EXPECT_EQ(AlarmsOf(events, 1).size(), 2u);
}

TEST_F(ScenarioFaults, StallDropKeyFramesAndClockEachDoWhatTheySay)
{
    const fixtures::RecordingBuilder camera = Camera(6);
    Write(camera, "lobby.ps");
    fixtures::WriteFileText(dir.file("f.json"), R"({"recording": "lobby.ps", "faults": [
        {"fault": "stall", "at": 0.5, "for": 0.5, "devices": [1]},
        {"fault": "drop_key_frames", "at": 0.5, "for": 0.5, "devices": [2]},
        {"fault": "clock", "at": 0.5, "shift": -3600, "devices": [3]}]})");
    Start({{1, "f.json#4.1.0"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(4, 0), 45}}, seconds(10)));
    const std::vector<Event> events = host.Events();
    const std::vector<Event> reference = FramesOf(events, VideoId(4, 0));

    // Stall: a gap with no alarm, then the frame due next rather than the ones missed.
    const std::vector<Event> stalled = FramesOf(events, VideoId(1, 0));
    const int64_t t1 = ReferenceNs(events, 1, camera);
    size_t inWindow = 0;
    const Event* firstAfter = nullptr;
    for (const Event& f : stalled) {
        const uint32_t offset = RecordedOffsetMs(camera, f);
        inWindow += offset >= 540 && offset < 960 ? 1 : 0;
        if (!firstAfter && offset >= 960)
            firstAfter = &f;
    }
    EXPECT_EQ(inWindow, 0u);
    ASSERT_NE(firstAfter, nullptr);
    EXPECT_LE(RecordedOffsetMs(camera, *firstAfter), 1040u);
    ExpectDue(MsAfter(*firstAfter, t1), RecordedOffsetMs(camera, *firstAfter));
    EXPECT_EQ(AlarmsOf(events, 1).size(), 2u);
    EXPECT_EQ(CountLogs(events, "Scenario f.json: device 1 stalled for 0.5 s."), 1u);
    EXPECT_EQ(CountLogs(events, "Scenario f.json: device 1 resumed after a stall."), 1u);

    // Drop key frames: the other frames of the window still come.
    size_t keys = 0, others = 0;
    for (const Event& f : FramesOf(events, VideoId(2, 0))) {
        const uint32_t offset = RecordedOffsetMs(camera, f);
        if (offset >= 540 && offset < 960)
            (f.commonInfo.imageType <= 1 ? keys : others) += 1;
    }
    EXPECT_EQ(keys, 0u);
    EXPECT_GE(others, 4u);
    EXPECT_EQ(CountLogs(events, "Scenario f.json: device 2 key frames back."), 1u);

    // Clock: stamps an hour behind the reference from 0.5 s on, alarms too.
    const std::vector<Event> shifted = FramesOf(events, VideoId(3, 0));
    ASSERT_GE(shifted.size(), 40u);
    ASSERT_GE(reference.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
        const uint32_t offset = RecordedOffsetMs(camera, shifted[i]);
        ASSERT_EQ(offset, RecordedOffsetMs(camera, reference[i])) << i;
        const long long diff = static_cast<long long>(shifted[i].commonInfo.timeStamp) -
                               static_cast<long long>(reference[i].commonInfo.timeStamp);
        if (offset < 470) {
            EXPECT_EQ(diff, 0) << i;
        } else if (offset > 530) {
            EXPECT_EQ(diff, -3600) << i;
        }
        EXPECT_EQ(shifted[i].commonInfo.milliSeconds, reference[i].commonInfo.milliSeconds);
    }
    EXPECT_EQ(CountLogs(events, "Scenario f.json: device 3 clock shifted by -3600 s."), 1u);
    ExpectNoFrameMissed(reference, camera, 40);
}

// The recording's frames an input received in the first pass after the last
// open of path, by index.
std::set<size_t> Received(const std::vector<Event>& events, const std::string& path, unsigned long id,
                          const fixtures::RecordingBuilder& b, bool* passEnded = nullptr)
{
    if (passEnded)
        *passEnded = false;
    size_t from = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].eventType == LOG && events[i].Text() == "Opened " + path + ".")
            from = i;
    std::map<uint64_t, size_t> index;
    for (size_t i = 0; i < b.packets().size(); ++i)
        index[HashOf(b.packets()[i])] = i;
    std::set<size_t> got;
    for (size_t i = from; i < events.size(); ++i) {
        if (!IsFrameOf(events[i], id))
            continue;
        auto found = index.find(events[i].payloadHash);
        if (found != index.end() && !got.insert(found->second).second) {
            if (passEnded)
                *passEnded = true;
            break;  // the next pass
        }
    }
    return got;
}

TEST_F(ScenarioFaults, DropLeavesOutTheFractionAndTheSameFramesForTheSameSeed)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cam", 0);
    const size_t n = 200;
    for (unsigned i = 0; i < n; ++i)
        b.Packet(fixtures::VideoFrame(0, T0 + 5 * i, i % 4 == 0 ? 1 : 2, 40));
    Write(b, "fast.ps");
    const char* text = R"({"recording": "fast.ps", "seed": %d, "faults": [
        {"fault": "drop", "fraction": 0.3, "devices": [1]},
        {"fault": "drop", "fraction": 0.3, "key_frames": false, "devices": [2]}]})";
    std::vector<std::set<size_t> > runs;
    for (int seed : {7, 7, 8}) {
        char buf[512];
        snprintf(buf, sizeof(buf), text, seed);
        fixtures::WriteFileText(dir.file("d.json"), buf);
        if (runs.empty()) {
            Start({{1, "d.json#2.1.0"}});
        } else {
            // A new address value reopens the scenario.
            host.ClearEvents();
            ASSERT_EQ(host.SendConfig(fixtures::ConfigText({{1, "d.json#2.1." + std::to_string(runs.size())}})), 0);
        }
        const std::string seeded = "Scenario d.json: fast.ps, 2 faults, seed " + std::to_string(seed) + ".";
        ASSERT_TRUE(host.WaitFor([&](const std::vector<Event>& ev) { return CountLogs(ev, seeded) == 1; }, seconds(10)));
        // Until both inputs have begun their second pass, so the first is whole.
        ASSERT_TRUE(host.WaitFor(
            [&](const std::vector<Event>& ev) {
                bool ended1 = false, ended2 = false;
                Received(ev, "d.json", VideoId(1, 0), b, &ended1);
                Received(ev, "d.json", VideoId(2, 0), b, &ended2);
                return ended1 && ended2;
            },
            seconds(15)));
        const std::vector<Event> events = host.Events();
        runs.push_back(Received(events, "d.json", VideoId(1, 0), b));
        EXPECT_GE(runs.back().size(), n - 90) << seed;
        EXPECT_LE(runs.back().size(), n - 30) << seed;
        const std::set<size_t> spared = Received(events, "d.json", VideoId(2, 0), b);
        for (size_t i = 0; i < n; i += 4)
            EXPECT_TRUE(spared.count(i)) << "key frame " << i;
        EXPECT_LT(spared.size(), n - 15);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

}  // namespace
}  // namespace playback_e2e
