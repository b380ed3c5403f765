// Replaying recordings that are missing, damaged or changed under a playing
// device, end to end through the real plug-in.
#include <cstdio>
#include <unistd.h>

#include "playback_e2e.h"

namespace playback_e2e {
namespace {

typedef PlaybackTest PlaybackFaults;

TEST_F(PlaybackFaults, AMissingFileIsRetriedAboutOnceASecondAndPlaysOnceItExists)
{
    Start({{2, "missing.ps#1.2.0"}});
    const std::string failed = "Failed to open missing.ps (error -2).";
    ASSERT_TRUE(host.WaitFor([&](const std::vector<Event>& ev) { return CountLogs(ev, failed) >= 3; }, seconds(10)));
    std::vector<Event> events = host.Events();

    std::vector<int64_t> attempts;
    size_t secondAttempt = 0, reports = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].eventType == LOG && events[i].Text() == failed) {
            attempts.push_back(events[i].arrivalNs);
            if (attempts.size() == 2)
                secondAttempt = i;
        }
        reports += events[i].eventType == CONFIG && events[i].fromWorker ? 1 : 0;
    }
    for (size_t i = 1; i < attempts.size(); ++i) {
        const double gapMs = (attempts[i] - attempts[i - 1]) / 1e6;
        EXPECT_GE(gapMs, 950.0) << i;
        EXPECT_LE(gapMs, 2500.0) << i;
    }
    // The first failure reports both video inputs gone; later ones report nothing.
    std::vector<camreplay::SAlarm> alarms = AlarmsOf(events, 2);
    ASSERT_EQ(alarms.size(), 4u);
    for (int inp = 0; inp < 2; ++inp) {
        EXPECT_EQ(camreplay::SAlarm::MOTION, alarms[2 * inp].kind);
        EXPECT_TRUE(alarms[2 * inp].on);  // nothing was ever reported: it reads as motion
        EXPECT_EQ(alarms[2 * inp].input, inp);
        EXPECT_EQ(camreplay::SAlarm::CONNECTION, alarms[2 * inp + 1].kind);
        EXPECT_FALSE(alarms[2 * inp + 1].on);
    }
    EXPECT_EQ(AlarmsOf(std::vector<Event>(events.begin() + secondAttempt, events.end()), 2).size(), 0u);
    EXPECT_EQ(reports, 1u);  // the startup report only

    // Written under other names and moved into place, index first.
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Late", 0).Packet(fixtures::VideoFrame(0, T0, 1, 40));
    Write(b, "staged.ps");
    ASSERT_EQ(rename(dir.file("staged.psi").c_str(), dir.file("missing.psi").c_str()), 0);
    ASSERT_EQ(rename(dir.file("staged.ps").c_str(), dir.file("missing.ps").c_str()), 0);
    EXPECT_TRUE(WaitForFrames({{VideoId(2, 0), 1}, {VideoId(2, 1), 1}}, seconds(5)));
}

TEST_F(PlaybackFaults, BadPacketsAreLeftOutAndAStopDuringALongWaitIsPrompt)
{
    // A packet whose PES header length byte puts its payload past its end:
    // taken from a good recording and changed.
    fixtures::RecordingBuilder scratch;
    scratch.Video(0, 64, 64).Packet(fixtures::VideoFrame(0, T0 + 200, 1, 64));
    Write(scratch, "scratch.ps");
    std::vector<fixtures::ReadPacket> read = fixtures::ReadPackets(dir.file("scratch.ps"));
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].bytes.size() % 32, 0u);
    fixtures::PacketDef overlong;
    overlong.channel = 0;
    overlong.raw = read[0].bytes;
    overlong.raw[8] = 0xFF;

    fixtures::PacketDef badDate = fixtures::VideoFrame(0, T0, 1, 30);
    badDate.month = 13;
    fixtures::PacketDef first = fixtures::VideoFrame(0, T0 + 100, 1, 31);
    fixtures::PacketDef again = fixtures::VideoFrame(0, T0 + 100, 1, 32);  // same time, same channel
    fixtures::PacketDef beside = fixtures::VideoFrame(1, T0 + 100, 1, 33);  // same time, other channel
    fixtures::PacketDef later = fixtures::VideoFrame(0, T0 + 300, 1, 34);
    fixtures::PacketDef hourLater = fixtures::VideoFrame(0, T0 + 3600000, 1, 35);
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "A", 0).Video(1, 64, 64, "B", 0);
    b.Packet(badDate).Packet(beside).Packet(first).Packet(again).Packet(overlong).Packet(later).Packet(hourLater);
    Write(b, "bad.ps");

    ::testing::internal::CaptureStdout();
    Start({{1, "bad.ps#1.2.0"}});
    const bool played = WaitForFrames({{VideoId(1, 0), 2}, {VideoId(1, 1), 1}}, seconds(10));
    std::this_thread::sleep_for(milliseconds(200));
    const milliseconds closeTook = host.Close();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(played);

    std::vector<Event> events = host.Events();
    std::vector<Event> a = FramesOf(events, VideoId(1, 0));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].payloadHash, HashOf(first));
    EXPECT_EQ(a[1].payloadHash, HashOf(later));
    std::vector<Event> b1 = FramesOf(events, VideoId(1, 1));
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_EQ(b1[0].payloadHash, HashOf(beside));
    // The same time on another channel is no duplicate; the lower channel goes first.
    size_t firstAt = events.size(), besideAt = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        if (IsFrameOf(events[i], VideoId(1, 0)) && events[i].payloadHash == HashOf(first))
            firstAt = i;
        if (IsFrameOf(events[i], VideoId(1, 1)) && events[i].payloadHash == HashOf(beside))
            besideAt = i;
    }
    EXPECT_LT(firstAt, besideAt);
    // The packet with the bad date set no reference: the rest played at once, 200 ms apart.
    const std::vector<double> late = LatenessMs({a[0].arrivalNs, b1[0].arrivalNs, a[1].arrivalNs}, {100, 100, 300});
    for (size_t i = 0; i < late.size(); ++i)
        EXPECT_LE(late[i], 150.0) << i;
    EXPECT_EQ(out, "DUPLICATE!!!!\n");
    // The packet an hour ahead was being waited for; Close did not wait with it.
    EXPECT_LT(closeTook.count(), 3000);
}

TEST_F(PlaybackFaults, AReadErrorEndsTheRunAndTheRecordingPlaysAgain)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cut", 0);
    for (unsigned i = 0; i < 5; ++i)
        b.Packet(fixtures::VideoFrame(0, T0 + 100 * i, 1, 1000));
    Write(b, "cut.ps");
    // Cut the media inside the fourth packet: its index entry stays.
    std::vector<fixtures::ReadPacket> read = fixtures::ReadPackets(dir.file("cut.ps"));
    ASSERT_EQ(read.size(), 5u);
    std::vector<uint8_t> media = fixtures::ReadFileBytes(dir.file("cut.ps"));
    size_t cut = media.size();
    for (int k = 0; k < 2; ++k)
        cut -= (read[4 - k].bytes.size() + 31) / 32 * 32;
    ASSERT_EQ(truncate(dir.file("cut.ps").c_str(), static_cast<off_t>(cut + 10)), 0);

    Start({{1, "cut.ps"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 6}}, seconds(10)));
    std::vector<Event> events = host.Events();
    std::vector<Event> frames = FramesOf(events, VideoId(1, 0));
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(frames[i].payloadHash, camhost::Fnv1a(b.packets()[i % 3].payload.data(), 1000)) << i;
    EXPECT_GE(CountLogs(events, "Opened cut.ps."), 2u);
    EXPECT_GE(CountLogs(events, "Closed cut.ps."), 1u);
    // The run that failed reported the input gone; the next one connected it again.
    std::vector<camreplay::SAlarm> alarms = AlarmsOf(events, 1);
    ASSERT_GE(alarms.size(), 5u);
    const int expected[][2] = {{0, 1}, {1, 0}, {1, 0}, {0, 0}, {0, 1}};  // {motion, on}
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(alarms[i].kind == camreplay::SAlarm::MOTION, expected[i][0] == 1) << i;
        EXPECT_EQ(alarms[i].on, expected[i][1] == 1) << i;
    }
}

TEST_F(PlaybackFaults, ReaddressingAPlayingDeviceMovesItToTheNewRecording)
{
    fixtures::RecordingBuilder a;
    a.Video(0, 64, 64, "A", 0);
    for (unsigned i = 0; i < 40; ++i)
        a.Packet(fixtures::VideoFrame(0, T0 + 100 * i, 1, 64));
    Write(a, "a.ps");
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "B", 4);
    std::vector<fixtures::PacketDef> bPackets;
    for (unsigned i = 0; i < 3; ++i) {
        bPackets.push_back(fixtures::VideoFrame(0, T0 + 100 * i, 1, 65));
        b.Packet(bPackets.back());
    }
    Write(b, "b.ps");

    Start({{1, "a.ps"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 2}}, seconds(10)));
    const size_t mark = host.EventCount();
    ASSERT_EQ(host.SendConfig(fixtures::ConfigText({{1, "b.ps"}})), 0);
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<Event>& ev) {
            for (size_t i = mark; i < ev.size(); ++i)
                if (IsFrameOf(ev[i], VideoId(1, 0)) && ev[i].payloadHash == HashOf(bPackets[2]))
                    return true;
            return false;
        },
        seconds(10)));
    std::vector<Event> events = host.Events();
    std::vector<Event> after(events.begin() + static_cast<long>(mark), events.end());

    // a.ps stopped (input reported gone), b.ps opened and connected it again.
    std::vector<camreplay::SAlarm> alarms = AlarmsOf(after, 1);
    ASSERT_GE(alarms.size(), 3u);
    EXPECT_EQ(camreplay::SAlarm::MOTION, alarms[0].kind);
    EXPECT_EQ(camreplay::SAlarm::CONNECTION, alarms[1].kind);
    EXPECT_FALSE(alarms[1].on);
    EXPECT_EQ(camreplay::SAlarm::CONNECTION, alarms[2].kind);
    EXPECT_TRUE(alarms[2].on);
    EXPECT_EQ(CountLogs(after, "Closed a.ps."), 1u);
    EXPECT_EQ(CountLogs(after, "Opened b.ps."), 1u);

    std::vector<Event> frames = FramesOf(after, VideoId(1, 0));
    size_t firstB = 0;
    while (firstB < frames.size() && frames[firstB].payloadHash != HashOf(bPackets[0]))
        ++firstB;
    ASSERT_LE(firstB + 3, frames.size());
    for (size_t i = 0; i < 3; ++i)
        ExpectFrameOfPacket(frames[firstB + i], bPackets[i], 0x1000020);
    // Nothing of a.ps after b.ps began.
    for (size_t i = firstB; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].payloadHash, HashOf(bPackets[(i - firstB) % 3])) << i;
}

}  // namespace
}  // namespace playback_e2e
