// Fleets of devices through the real plug-in: passes without a pause, devices that
// start at their own point of one recording, and their motion alarms at their own spans.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "playback_e2e.h"

namespace {

using namespace playback_e2e;

typedef PlaybackTest ScenarioFleet;

// Video at 25 frames a second and audio at 50 packets a second for the given ms; video
// frames in [motionFrom, motionTo) carry motion; every keyEvery-th frame is a key frame.
fixtures::RecordingBuilder Camera(unsigned ms, bool audio, unsigned keyEvery, unsigned motionFrom = 0,
                                  unsigned motionTo = 0)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "Cam", 0);
    if (audio)
        b.Audio(16, 8000, false, 640, "Mic", 0);
    for (unsigned t = 0; t < ms; t += 20) {
        if (t % 40 == 0) {
            fixtures::PacketDef v = fixtures::VideoFrame(0, T0 + t, (t / 40) % keyEvery == 0 ? 1 : 2, 60);
            if (t >= motionFrom && t < motionTo)
                v.flags = MotionFlag(true);
            b.Packet(v);
        }
        if (audio)
            b.Packet(fixtures::AudioFrame(16, T0 + t, 20));
    }
    return b;
}

long long StampMs(const Event& e)
{
    return static_cast<long long>(e.commonInfo.timeStamp) * 1000 + e.commonInfo.milliSeconds;
}

// The packet of the recording a frame carries; -1 for none.
int PacketIndex(const fixtures::RecordingBuilder& b, const Event& frame)
{
    const std::vector<fixtures::PacketDef>& packets = b.packets();
    for (size_t i = 0; i < packets.size(); ++i)
        if (HashOf(packets[i]) == frame.payloadHash)
            return static_cast<int>(i);
    return -1;
}

// n video frames of each of devices 1 .. devices.
std::vector<std::pair<unsigned long, size_t>> VideoOfEach(int devices, size_t n)
{
    std::vector<std::pair<unsigned long, size_t>> want;
    for (int d = 1; d <= devices; ++d)
        want.push_back({VideoId(d, 0), n});
    return want;
}

std::vector<int> VideoPackets(const fixtures::RecordingBuilder& b)
{
    std::vector<int> out;
    for (size_t i = 0; i < b.packets().size(); ++i)
        if (IsVideoChannel(b.packets()[i].channel))
            out.push_back(static_cast<int>(i));
    return out;
}

TEST_F(ScenarioFleet, ASeamlessLoopPlaysEveryFrameOfThreePassesWithStampsRunningOnVideoAndAudio)
{
    const fixtures::RecordingBuilder rec = Camera(1000, true, 2);
    Write(rec, "r.ps");
    fixtures::WriteFileText(dir.file("s.json"), R"({"recording": "r.ps", "faults": [], "loop": "seamless"})");
    Start({{1, "s.json#1.1.1"}});
    const unsigned long video = VideoId(1, 0), audio = AudioId(1, 0);
    ASSERT_TRUE(WaitForFrames({{video, 76}, {audio, 151}}, seconds(20)));
    const std::vector<Event> events = host.Events();

    struct Channel {
        unsigned long provider;
        bool isVideo;
        long long stepMs;
        size_t perPass;
    };
    for (const Channel& ch : {Channel{video, true, 40, 25}, Channel{audio, false, 20, 50}}) {
        SCOPED_TRACE(ch.isVideo ? "video" : "audio");
        std::vector<Event> frames = FramesOf(events, ch.provider);
        frames.resize(3 * ch.perPass + 1);
        std::vector<int> order;
        for (const fixtures::PacketDef& p : rec.packets())
            if (IsVideoChannel(p.channel) == ch.isVideo)
                order.push_back(static_cast<int>(&p - &rec.packets()[0]));
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(PacketIndex(rec, frames[i]), order[i % ch.perPass]) << "frame " << i;
            if (i > 0) {
                EXPECT_NEAR(StampMs(frames[i]) - StampMs(frames[i - 1]), ch.stepMs, 1) << "frame " << i;
                // No pass pause: a seam arrives about one step after the frame before it.
                EXPECT_LT((frames[i].arrivalNs - frames[i - 1].arrivalNs) / 1e6, 500) << "frame " << i;
            }
        }
    }
}

TEST_F(ScenarioFleet, SpreadDevicesPostDifferentFramesEachGetsEveryFrameAndMotionAtItsOwnSpans)
{
    // 2 s of video, a key frame every 5th frame (200 ms), motion from 0.4 s to 0.8 s.
    const fixtures::RecordingBuilder rec = Camera(2000, false, 5, 400, 800);
    Write(rec, "r.ps");
    fixtures::WriteFileText(dir.file("f.json"), R"({"recording": "r.ps", "faults": [], "offsets": "spread"})");
    const int devices = 16;
    Start({{1, "f.json#16.1.1"}});
    ASSERT_TRUE(WaitForFrames(VideoOfEach(devices, 50), seconds(20)));
    const std::vector<Event> events = host.Events();
    const std::vector<int> order = VideoPackets(rec);

    std::set<int> firsts, expectedFirsts;
    for (int d = 1; d <= devices; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        const std::vector<Event> frames = FramesOf(events, VideoId(d, 0));
        // Device d starts at the key frame at or before (d - 1) / 16 of the recording's 2 s.
        const int first = PacketIndex(rec, frames[0]);
        const size_t start = std::find(order.begin(), order.end(), first) - order.begin();
        const unsigned offsetMs = (d - 1) * 2000 / devices;
        EXPECT_EQ(start, offsetMs / 40 / 5 * 5);
        firsts.insert(first);
        expectedFirsts.insert(order[offsetMs / 40 / 5 * 5]);
        // A whole pass from there, round the end of the recording and back to its start.
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(PacketIndex(rec, frames[i]), order[(start + i) % order.size()]) << "frame " << i;
    }
    // Offsets 125 ms apart, key frames 200 ms apart: some devices share a start, most do not.
    EXPECT_EQ(firsts, expectedFirsts);
    EXPECT_EQ(firsts.size(), 10u);

    // Each device's motion alarms come with its own frames: every frame posted while
    // its last motion alarm says motion carries motion, and no other does.
    for (int d = 1; d <= devices; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        int motion = -1, changes = 0;
        camreplay::SAlarm a;
        for (const Event& e : events) {
            if (e.eventType == ALARM && camreplay::ParseAlarm(e.Text(), a) && a.device == d && a.kind == camreplay::SAlarm::MOTION) {
                motion = a.on ? 1 : 0;
                ++changes;
            } else if (IsFrameOf(e, VideoId(d, 0))) {
                const int index = PacketIndex(rec, e);
                ASSERT_GE(index, 0);
                EXPECT_EQ(motion, HasMotionFlag(rec.packets()[index].flags) ? 1 : 0);
            }
        }
        EXPECT_GE(changes, 2);
    }
}

// Each device of a spread fleet over a recording of four cameras, whose key frames fall at
// different places on each, starts every camera at that camera's own key frame at or
// before the device's offset, and each pass gives every camera every frame once.
class ScenarioFleetCameras : public PlaybackTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ScenarioFleetCameras, SpreadDevicesStartEveryCameraAtItsOwnKeyFrameAndEachPassHoldsEveryFrameOnce)
{
    const unsigned cameras = 4, frames = 50, keyEvery = 10;
    fixtures::RecordingBuilder rec;
    for (unsigned c = 0; c < cameras; ++c)
        rec.Video(c, 64, 64, "Cam" + std::to_string(c), 0);
    rec.Audio(16, 8000, false, 640, "Mic", 0);
    for (unsigned i = 0; i < frames; ++i) {
        // Camera c's key frames come c * 3 frames later than camera 0's.
        for (unsigned c = 0; c < cameras; ++c)
            rec.Packet(fixtures::VideoFrame(c, T0 + 40 * i, (i + keyEvery - 3 * c) % keyEvery == 0 ? 1 : 2,
                                            60 + c));
        rec.Packet(fixtures::AudioFrame(16, T0 + 40 * i, 20));
    }
    Write(rec, "r.ps");
    {
        const std::string loop = GetParam();
        fixtures::WriteFileText(dir.file("f.json"), R"({"recording": "r.ps", "faults": [], "offsets": "spread", )"
                                                    R"("loop": ")" + loop + R"("})");
        const int devices = 16;
        Start({{1, "f.json#16.4.1"}});
        std::vector<std::pair<unsigned long, size_t>> want;
        for (int d = 1; d <= devices; ++d)
            for (unsigned c = 0; c < cameras; ++c)
                want.push_back({VideoId(d, static_cast<int>(c)), frames + 5});
        ASSERT_TRUE(WaitForFrames(want, seconds(30)));
        const std::vector<Event> events = host.Events();
        for (int d = 1; d <= devices; ++d)
            for (unsigned c = 0; c < cameras; ++c) {
                SCOPED_TRACE("device " + std::to_string(d) + " camera " + std::to_string(c));
                const std::vector<Event> got = FramesOf(events, VideoId(d, static_cast<int>(c)));
                std::vector<int> order;
                for (size_t i = 0; i < rec.packets().size(); ++i)
                    if (rec.packets()[i].channel == c)
                        order.push_back(static_cast<int>(i));
                const int first = PacketIndex(rec, got[0]);
                ASSERT_GE(first, 0);
                // The key frame at or before the offset, (d - 1) / 16 of the 2 s pass, or the
                // camera's first when it has none before; device 1 starts as plain playback does.
                const unsigned offsetFrame = (d - 1) * frames / devices;
                const unsigned phase = 3 * c % keyEvery;
                const unsigned key = offsetFrame >= phase ? (offsetFrame - phase) / keyEvery * keyEvery + phase : phase;
                const size_t start = std::find(order.begin(), order.end(), first) - order.begin();
                if (d > 1) {
                    EXPECT_EQ(rec.packets()[first].type, 1) << "the first frame is not a key frame";
                    EXPECT_EQ(start, key);
                } else {
                    EXPECT_EQ(start, 0u);
                }
                // A whole pass from there and on into the next, each frame once in turn.
                for (size_t i = 0; i < got.size() && i < frames + 5; ++i)
                    ASSERT_EQ(PacketIndex(rec, got[i]), order[(start + i) % order.size()]) << "frame " << i;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, ScenarioFleetCameras, ::testing::Values("pause", "seamless"));

TEST_F(ScenarioFleet, SpreadDevicesPostEachFramesOwnBytesWhateverItsSizeAndPlaceInTheirReadAhead)
{
    // Frames of many sizes, so that across a cursor's read-ahead some straddle its end and
    // some are bigger than all of it; every frame a key frame, so each device starts at
    // its own offset. Each frame is checked by the hash of its bytes.
    const size_t sizes[] = {60, 9000, 23000, 70000, 5000, 300000, 17, 40000, 33000, 1200};
    fixtures::RecordingBuilder rec;
    rec.Video(0, 64, 64, "Cam", 0);
    for (unsigned i = 0; i < 25; ++i)
        rec.Packet(fixtures::VideoFrame(0, T0 + 40 * i, 1, sizes[i % (sizeof(sizes) / sizeof(sizes[0]))]));
    Write(rec, "r.ps");
    fixtures::WriteFileText(dir.file("f.json"), R"({"recording": "r.ps", "faults": [], "offsets": "spread"})");
    const int devices = 5;
    Start({{1, "f.json#5.1.1"}});
    ASSERT_TRUE(WaitForFrames(VideoOfEach(devices, 30), seconds(20)));
    const std::vector<Event> events = host.Events();
    for (int d = 1; d <= devices; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        const std::vector<Event> frames = FramesOf(events, VideoId(d, 0));
        // Device d starts at (d - 1) / 5 of the recording's 1 s: frame 5 * (d - 1).
        const int start = 5 * (d - 1);
        for (size_t i = 0; i < 30; ++i)
            ASSERT_EQ(PacketIndex(rec, frames[i]), static_cast<int>((start + i) % 25)) << "frame " << i;
    }
}

TEST_F(ScenarioFleet, SpreadDevicesOfARecordingCutUnderThemPostOnlyWholePacketsOfIt)
{
    // Frames of 3000 bytes: each device's read-ahead holds the next ten or so of them when
    // the media is cut to half. Whatever each device still posts is a whole packet of the
    // recording; none is made of the bytes that are gone, and nothing fails.
    fixtures::RecordingBuilder rec;
    rec.Video(0, 64, 64, "Cam", 0);
    for (unsigned i = 0; i < 50; ++i)
        rec.Packet(fixtures::VideoFrame(0, T0 + 40 * i, 1, 3000));
    Write(rec, "r.ps");
    fixtures::WriteFileText(dir.file("f.json"), R"({"recording": "r.ps", "faults": [], "offsets": "spread"})");
    const int devices = 4;
    Start({{1, "f.json#4.1.1"}});
    ASSERT_TRUE(WaitForFrames(VideoOfEach(devices, 3), seconds(20)));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("r.ps").c_str(), &st));
    ASSERT_EQ(0, truncate(dir.file("r.ps").c_str(), st.st_size / 2));
    std::this_thread::sleep_for(milliseconds(1500));
    size_t frames = 0;
    for (int d = 1; d <= devices; ++d)
        for (const Event& e : FramesOf(host.Events(), VideoId(d, 0))) {
            EXPECT_GE(PacketIndex(rec, e), 0) << "device " << d << ", frame " << frames;
            ++frames;
        }
    EXPECT_GE(frames, 12u);
}

TEST_F(ScenarioFleet, SpreadDevicesPlayARecordingRewrittenInPlaceAsItStandsOnceTheChangeIsSeen)
{
    // Two recordings of the same frames' times and sizes and other bytes, the second put
    // over the first in place while the devices play: the blocks they share were read from
    // the first and agree with the second's index. Once a pass end sees the change, every
    // device posts the second's frames only.
    auto camera = [](unsigned salt) {
        fixtures::RecordingBuilder b;
        b.Video(0, 64, 64, "Cam", 0);
        for (unsigned i = 0; i < 25; ++i) {
            fixtures::PacketDef v = fixtures::VideoFrame(0, T0 + 40 * i, i % 5 == 0 ? 1 : 2, 3000);
            v.payload = fixtures::Payload(3000, salt + i);
            b.Packet(v);
        }
        return b;
    };
    const fixtures::RecordingBuilder first = camera(0), second = camera(100);
    Write(first, "r.ps");
    Write(second, "other.ps");
    fixtures::WriteFileText(dir.file("f.json"), R"({"recording": "r.ps", "faults": [], "offsets": "spread"})");
    const int devices = 4;
    Start({{1, "f.json#4.1.1"}});
    ASSERT_TRUE(WaitForFrames(VideoOfEach(devices, 10), seconds(20)));
    for (const char* ext : {"", "i"})
        fixtures::WriteFileBytes(dir.file(std::string("r.ps") + ext),
                                 fixtures::ReadFileBytes(dir.file(std::string("other.ps") + ext)));
    // Up to a pass and its pause to see the change, then more than a pass of the second.
    ASSERT_TRUE(WaitForFrames(VideoOfEach(devices, 10 + 50), seconds(20)));
    for (int d = 1; d <= devices; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        const std::vector<Event> frames = FramesOf(host.Events(), VideoId(d, 0));
        size_t changed = frames.size();
        for (size_t i = 0; i < frames.size(); ++i) {
            const bool ofSecond = PacketIndex(second, frames[i]) >= 0;
            EXPECT_TRUE(ofSecond || PacketIndex(first, frames[i]) >= 0) << "frame " << i;
            if (ofSecond && changed == frames.size())
                changed = i;
            if (changed < i) {
                EXPECT_TRUE(ofSecond) << "frame " << i << " after the second's first at " << changed;
            }
        }
        EXPECT_LE(changed + 20, frames.size());
    }
}

TEST_F(ScenarioFleet, ADriftingDevicesFramesAndStampsRunFastBesideOneThatDoesNot)
{
    // +5 % on device 2 (far past a crystal, so that 3 s show it): its frames come 5 %
    // closer together and their stamps keep the recording's steps. Device 1 plays as before.
    Write(Camera(4000, false, 1), "r.ps");
    fixtures::WriteFileText(dir.file("d.json"), R"({"recording": "r.ps", "faults": [],
        "drift_ppm": 50000})");
    fixtures::WriteFileText(dir.file("p.json"), R"({"recording": "r.ps", "faults": []})");
    Start({{1, "p.json"}, {2, "d.json"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 76}, {VideoId(2, 0), 76}}, seconds(20)));
    const std::vector<Event> events = host.Events();
    for (int d : {1, 2}) {
        SCOPED_TRACE("device " + std::to_string(d));
        const std::vector<Event> frames = FramesOf(events, VideoId(d, 0));
        const double wallMs = (frames[75].arrivalNs - frames[0].arrivalNs) / 1e6;
        const long long stampMs = StampMs(frames[75]) - StampMs(frames[0]);
        EXPECT_EQ(stampMs, 75 * 40);
        // 3 s of recording in 3 s, or in 3 s / 1.05 = 2857 ms; generous on a loaded machine.
        EXPECT_NEAR(wallMs, d == 1 ? 3000 : 2857, 70);
    }
}

TEST_F(ScenarioFleet, TheSameSeedGivesTheSameRandomOffsetsAndDrifts)
{
    Write(Camera(2000, false, 1), "r.ps");
    fixtures::WriteFileText(dir.file("r.json"), R"({"recording": "r.ps", "faults": [], "seed": 11,
        "offsets": "random", "drift_ppm": [-100, 100]})");
    std::vector<std::vector<std::string>> runs;
    for (int run = 0; run < 2; ++run) {
        camhost::Host h;
        std::string error;
        ASSERT_TRUE(h.Load(&error)) << error;
        ASSERT_EQ(h.SendConfig(fixtures::ConfigText({{1, "r.json#4.1.1"}})), 0);
        ASSERT_TRUE(h.StartWorker());
        auto starts = [](const std::vector<Event>& ev) {
            std::vector<std::string> lines;
            for (const Event& e : ev)
                if (e.eventType == LOG && e.Text().find(" starts at ") != std::string::npos)
                    lines.push_back(e.Text());
            return lines;
        };
        ASSERT_TRUE(h.WaitFor([&](const std::vector<Event>& ev) { return starts(ev).size() == 4; }, seconds(10)));
        runs.push_back(starts(h.Events()));
    }
    EXPECT_EQ(runs[0], runs[1]);
    std::set<std::string> distinct(runs[0].begin(), runs[0].end());
    EXPECT_EQ(distinct.size(), 4u);
}

}  // namespace
