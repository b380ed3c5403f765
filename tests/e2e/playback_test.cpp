// Replaying recordings as live feeds, end to end through the real plug-in:
// frames and alarms, their identifiers and contents, pacing, looping, clones,
// disabled inputs and the alarms at Close.
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>

#include "playback_e2e.h"

namespace playback_e2e {
namespace {

typedef PlaybackTest PlaybackFrames;

// One video input's view, in arrival order: alarms ("C1", "M0") and frames ("F3", the packet index).
std::vector<std::string> Sequence(const std::vector<Event>& events, int dev, int inp,
                                  const std::vector<fixtures::PacketDef>& packets)
{
    std::vector<std::string> out;
    camreplay::SAlarm a;
    for (const Event& e : events) {
        if (e.eventType == ALARM && camreplay::ParseAlarm(e.Text(), a) && a.device == dev && a.input == inp) {
            out.push_back((a.kind == camreplay::SAlarm::MOTION ? "M" : "C") + std::to_string(a.on ? 1 : 0));
        } else if (IsFrameOf(e, VideoId(dev, inp))) {
            std::string name = "F?";
            for (size_t i = 0; i < packets.size(); ++i)
                if (HashOf(packets[i]) == e.payloadHash)
                    name = "F" + std::to_string(i);
            out.push_back(name);
        }
    }
    return out;
}

// The threads of this process that carry the given name.
int ThreadsNamed(const std::string& name)
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++n;
    }
    closedir(d);
    return n;
}

TEST_F(PlaybackFrames, FramesAndAlarmsReachEveryInputInOrderWithTheirContent)
{
    // Two video channels (inputs 0 and 1) and one audio channel; device 5 has
    // three video inputs (mapped onto streams 0, 1, 0) and two audio inputs.
    fixtures::RecordingBuilder b;
    b.Video(0, 352, 288, "Door", 0).Video(1, 176, 144, "Yard", 0).Audio(16, 8000, false, 640, "Mic");
    const uint8_t motion[] = {0x80, 0x80, 0x00, 0x00, 0xA0, 0x00};
    std::vector<fixtures::PacketDef> door, yard, mic;
    for (unsigned i = 0; i < 6; ++i) {
        door.push_back(fixtures::VideoFrame(0, T0 + 100 * i, i == 0 ? 1 : 2, 300 + i));
        door.back().flags = motion[i];
        yard.push_back(fixtures::VideoFrame(1, T0 + 100 * i + 50, i == 0 ? 0 : 3, 200));
        mic.push_back(fixtures::AudioFrame(16, T0 + 100 * i + 25, 160));
        b.Packet(door.back()).Packet(yard.back()).Packet(mic.back());
    }
    Write(b, "lobby.ps");

    const time_t before = time(nullptr);
    Start({{5, "lobby.ps#1.3.2"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(5, 0), 6}, {VideoId(5, 1), 6}, {VideoId(5, 2), 6}, {AudioId(5, 0), 6},
                               {AudioId(5, 1), 6}},
                              seconds(10)));
    const time_t after = time(nullptr);
    // One playback thread for the one recording, named so that top -H and perf tell it apart.
    EXPECT_EQ(ThreadsNamed("camrp-play"), 1);
    std::vector<Event> played = host.Events();
    const int64_t closeStart = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    host.Close();
    const time_t closed = time(nullptr);
    std::vector<Event> all = host.Events();

    // Only the first pass: what arrived up to its last frame.
    int64_t passEnd = 0;
    for (const Event& e : played)
        if (e.IsFrame())
            passEnd = std::max(passEnd, e.arrivalNs);
    std::vector<Event> pass;
    for (const Event& e : played)
        if (e.arrivalNs <= passEnd)
            pass.push_back(e);

    const std::vector<std::pair<unsigned long, const std::vector<fixtures::PacketDef>*> > inputs = {
        {VideoId(5, 0), &door}, {VideoId(5, 1), &yard}, {VideoId(5, 2), &door},
        {AudioId(5, 0), &mic},  {AudioId(5, 1), &mic}};
    unsigned long firstTs = 0;
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.first);
        std::vector<Event> frames = FramesOf(pass, in.first);
        ASSERT_EQ(frames.size(), in.second->size());
        const bool video = (in.first & 0xFF) < 16;
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].eventType, video ? VIDEO_FRAME : AUDIO_FRAME);
            ExpectFrameOfPacket(frames[i], (*in.second)[i], video ? 0x1000008ul : 0x1000080ul);
            if (firstTs == 0)
                firstTs = frames[0].commonInfo.timeStamp;
            // Stamped with the wall clock at the pass's start plus the recorded seconds.
            EXPECT_EQ(frames[i].commonInfo.timeStamp, firstTs + ((*in.second)[i].time / 1000 - T0 / 1000));
        }
    }
    EXPECT_GE(static_cast<time_t>(firstTs), before);
    EXPECT_LE(static_cast<time_t>(firstTs), after);

    // Connection before motion before frame; motion only when it changes; none for audio.
    const std::vector<std::string> doorSeq = {"C1", "M1", "F0", "F1", "M0", "F2", "F3", "M1", "F4", "M0", "F5"};
    EXPECT_EQ(Sequence(pass, 5, 0, door), doorSeq);
    EXPECT_EQ(Sequence(pass, 5, 2, door), doorSeq);
    const std::vector<std::string> yardSeq = {"C1", "M0", "F0", "F1", "F2", "F3", "F4", "F5"};
    EXPECT_EQ(Sequence(pass, 5, 1, yard), yardSeq);
    for (const camreplay::SAlarm& a : AlarmsOf(pass, 5)) {
        EXPECT_LT(a.input, 3);
        // An alarm carries the time stamp of the frame that raised it.
        EXPECT_GE(a.time, static_cast<long long>(firstTs));
        EXPECT_LE(a.time, static_cast<long long>(firstTs) + 1);
    }

    // Opening named the inputs after their streams and reported them before the first frame.
    size_t reportAt = 0, firstFrameAt = 0;
    for (size_t i = 0; i < pass.size(); ++i) {
        if (pass[i].eventType == CONFIG && pass[i].Text().find("005-001-Yard") != std::string::npos && !reportAt)
            reportAt = i + 1;
        if (pass[i].IsFrame() && !firstFrameAt)
            firstFrameAt = i + 1;
    }
    EXPECT_GT(reportAt, 0u);
    EXPECT_LT(reportAt, firstFrameAt);
    EXPECT_EQ(CountLogs(pass, "Opened lobby.ps."), 1u);

    // At Close every video input is reported with its last motion state, then
    // as disconnected, stamped with the wall-clock time.
    std::vector<Event> atClose;
    for (const Event& e : all)
        if (e.arrivalNs >= closeStart)
            atClose.push_back(e);
    std::vector<camreplay::SAlarm> alarms = AlarmsOf(atClose, 5);
    ASSERT_EQ(alarms.size(), 6u);
    for (int inp = 0; inp < 3; ++inp) {
        const camreplay::SAlarm& m = alarms[2 * inp];
        const camreplay::SAlarm& c = alarms[2 * inp + 1];
        EXPECT_EQ(camreplay::SAlarm::MOTION, m.kind);
        EXPECT_EQ(m.input, inp);
        EXPECT_FALSE(m.on);
        EXPECT_EQ(camreplay::SAlarm::CONNECTION, c.kind);
        EXPECT_EQ(c.input, inp);
        EXPECT_FALSE(c.on);
        EXPECT_GE(c.time, static_cast<long long>(after));
        EXPECT_LE(c.time, static_cast<long long>(closed));
        EXPECT_GE(c.milliseconds, 0);
        EXPECT_LE(c.milliseconds, 999);
    }
    EXPECT_EQ(CountLogs(atClose, "Closed lobby.ps."), 1u);
}

TEST_F(PlaybackFrames, DataTypeFollowsTheStreamStandardAndOtherStandardsPostNothing)
{
    const struct {
        uint8_t standard;
        unsigned long dataType;  // 0: nothing posted
    } cases[] = {{0, 0x1000008}, {4, 0x1000020}, {5, 0x1000040}, {6, 0x1000040}, {1, 0}, {3, 0}, {7, 0}};
    const int n = sizeof(cases) / sizeof(cases[0]);
    fixtures::RecordingBuilder b;
    for (int c = 0; c < n; ++c)
        b.Video(static_cast<unsigned>(c), 64, 64, "", cases[c].standard);
    for (unsigned i = 0; i < 2; ++i)
        for (int c = 0; c < n; ++c) {
            fixtures::PacketDef p = fixtures::VideoFrame(static_cast<unsigned>(c), T0 + 100 * i, 1, 64);
            p.flags = 0x80;
            b.Packet(p);
        }
    // Last in recorded time, so that every other packet has had its turn when it arrives.
    fixtures::PacketDef last = fixtures::VideoFrame(0, T0 + 300, 1, 64);
    last.flags = 0x80;
    b.Packet(last);
    Write(b, "types.ps");

    Start({{1, "types.ps#1." + std::to_string(n) + ".0"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 3}}, seconds(10)));
    std::vector<Event> events = host.Events();
    for (int c = 0; c < n; ++c) {
        SCOPED_TRACE(static_cast<int>(cases[c].standard));
        std::vector<Event> frames = FramesOf(events, VideoId(1, c));
        size_t alarms = 0;
        for (const camreplay::SAlarm& a : AlarmsOf(events, 1))
            alarms += a.input == c ? 1 : 0;
        if (cases[c].dataType == 0) {
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(alarms, 0u);
            continue;
        }
        ASSERT_GE(frames.size(), 2u);
        for (const Event& f : frames)
            EXPECT_EQ(f.dataType, cases[c].dataType);
        EXPECT_EQ(alarms, 2u);  // connected, motion
    }
}

TEST_F(PlaybackFrames, SixteenthVideoChannelReplaysAsVideo)
{
    fixtures::RecordingBuilder b;
    for (unsigned c = 0; c < 16; ++c)
        b.Video(c, 64, 64, "", 0);
    std::vector<fixtures::PacketDef> last;
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned c = 0; c < 16; ++c) {
            b.Packet(fixtures::VideoFrame(c, T0 + 100 * i + c, 1, 64 + c));
            if (c == 15)
                last.push_back(b.packets().back());
        }
    Write(b, "sixteen.ps");

    Start({{1, "sixteen.ps#1.16.1"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 15), 3}}, seconds(10)));
    const std::vector<Event> events = host.Events();
    const std::vector<Event> frames = FramesOf(events, VideoId(1, 15));
    for (size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(VIDEO_FRAME, frames[f].eventType);
        ExpectFrameOfPacket(frames[f], last[f], 0x1000008);
    }
    size_t connected = 0;
    for (const camreplay::SAlarm& a : AlarmsOf(events, 1))
        connected += a.input == 15 && a.kind == camreplay::SAlarm::CONNECTION && a.on ? 1 : 0;
    EXPECT_EQ(1u, connected);
    for (const Event& e : events)
        EXPECT_NE(AUDIO_FRAME, e.eventType) << "provider " << std::hex << e.providerID;
}

TEST_F(PlaybackFrames, PacesByRecordedTimeAndLoopsWithTimeStampsThatNeverRunBackwards)
{
    // Offsets that cross second boundaries of the recorded time.
    const uint32_t offsets[] = {0, 100, 250, 600, 1000, 1400};
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cam", 0);
    for (uint32_t off : offsets)
        b.Packet(fixtures::VideoFrame(0, T0 + off, 1, 100));
    Write(b, "loop.ps");

    Start({{1, "loop.ps"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 12}}, seconds(15)));
    std::vector<Event> frames = FramesOf(host.Events(), VideoId(1, 0));
    ASSERT_GE(frames.size(), 12u);

    double reference[2];
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        std::vector<int64_t> arrivals;
        std::vector<double> due;
        for (int i = 0; i < 6; ++i) {
            const Event& f = frames[6 * pass + i];
            EXPECT_EQ(f.commonInfo.milliSeconds, (T0 + offsets[i]) % 1000);
            arrivals.push_back(f.arrivalNs);
            due.push_back(offsets[i]);
        }
        // Each frame is due at its recorded offset from the pass's start.
        const std::vector<double> late = LatenessMs(arrivals, due);
        for (int i = 0; i < 6; ++i)
            EXPECT_LE(late[i], 150.0) << i;
        reference[pass] = PacingReferenceMs(arrivals, due);
    }
    // A pause of about a second between passes: the second starts a second after the first ended.
    const double pauseMs = reference[1] - reference[0] - offsets[5];
    EXPECT_GE(pauseMs, 990.0);
    EXPECT_LE(pauseMs, 2500.0);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i].commonInfo.timeStamp, frames[i - 1].commonInfo.timeStamp) << i;
    // Each pass is stamped from the wall clock at its own start.
    EXPECT_EQ(frames[11].commonInfo.timeStamp - frames[6].commonInfo.timeStamp, 2u);
    EXPECT_GT(frames[6].commonInfo.timeStamp, frames[0].commonInfo.timeStamp + 1);
}

// A test's predicate that takes its time holds up no posting thread: frames go on arriving
// while it runs.
TEST_F(PlaybackFrames, WaitForLooksWithoutHoldingUpThePlugIn)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cam", 0);
    for (uint32_t i = 0; i < 125; ++i)
        b.Packet(fixtures::VideoFrame(0, T0 + 40 * i, i % 25 == 0 ? 1 : 2, 100));
    Write(b, "steady.ps");
    Start({{1, "steady.ps"}});
    int64_t slowFrom = 0, slowTo = 0;
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<Event>& events) {
            if (CountFrames(events, VideoId(1, 0)) == 0)
                return false;
            if (slowFrom == 0) {
                slowFrom = camhost::SteadyNowNs();
                std::this_thread::sleep_for(milliseconds(600));
                slowTo = camhost::SteadyNowNs();
                return false;
            }
            return true;
        },
        seconds(10)));
    size_t during = 0;
    for (const Event& f : FramesOf(host.Events(), VideoId(1, 0)))
        during += f.arrivalNs > slowFrom && f.arrivalNs < slowTo ? 1 : 0;
    EXPECT_GE(during, 3u) << "25 frames a second for 0.6 s";
}

TEST_F(PlaybackFrames, ClonesGetTheSameFramesAndDisabledDevicesAndChannelsGetNothing)
{
    fixtures::RecordingBuilder lobby;
    lobby.Video(0, 64, 64, "Door", 0).Video(1, 64, 64, "Yard", 0);
    std::vector<fixtures::PacketDef> door;
    for (unsigned i = 0; i < 4; ++i) {
        lobby.Packet(fixtures::VideoFrame(1, T0 + 100 * i, 1, 80));
        door.push_back(fixtures::VideoFrame(0, T0 + 100 * i + 10, 1, 90));
        lobby.Packet(door.back());
    }
    Write(lobby, "lobby.ps");
    fixtures::RecordingBuilder other;
    other.Video(0, 64, 64, "Other", 0).Packet(fixtures::VideoFrame(0, T0, 1, 50));
    Write(other, "other.ps");

    // Device 1 with two clones; its video channel 1 (copied to the clones) is disabled.
    fixtures::DeviceConfig lead{1, "lobby.ps#3.2.0"};
    lead.disabledVideo = {1};
    fixtures::DeviceConfig off{9, "other.ps"};
    off.enabled = 0;
    Start({lead, off});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 4}, {VideoId(2, 0), 4}, {VideoId(3, 0), 4}}, seconds(10)));
    // other.ps plays too (its one packet comes at once) but reaches nobody.
    std::this_thread::sleep_for(milliseconds(300));
    std::vector<Event> events = host.Events();

    std::vector<Event> reference = FramesOf(events, VideoId(1, 0));
    for (int dev = 1; dev <= 3; ++dev) {
        SCOPED_TRACE(dev);
        std::vector<Event> frames = FramesOf(events, VideoId(dev, 0));
        ASSERT_GE(frames.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            ExpectFrameOfPacket(frames[i], door[i], 0x1000008);
            EXPECT_EQ(frames[i].commonInfo.timeStamp, reference[i].commonInfo.timeStamp);
        }
        EXPECT_EQ(CountFrames(events, VideoId(dev, 1)), 0u);
        for (const camreplay::SAlarm& a : AlarmsOf(events, dev))
            EXPECT_EQ(a.input, 0);
    }
    EXPECT_EQ(CountFrames(events, VideoId(9, 0)), 0u);
    EXPECT_TRUE(AlarmsOf(events, 9).empty());
    EXPECT_EQ(CountLogs(events, "Opened other.ps."), 1u);
}

}  // namespace
}  // namespace playback_e2e
