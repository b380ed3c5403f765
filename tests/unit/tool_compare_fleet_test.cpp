// camreplay compare of devices played as a fleet: recordings built as the plug-in
// plays a seamless loop, a device that starts into the recording and a drifting clock,
// each compared with and without the scenario that says so, and each with a real loss
// that must still be reported.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compare.h"
#include "recording_builder.h"
#include "replay_model.h"
#include "scenario.h"
#include "tempdir.h"

using namespace camreplay;
using namespace fixtures;

namespace {

const uint32_t SOURCE_START = 36000000;  // 10:00:00.000
const uint32_t RECORDED_START = 43200000;  // 12:00:00.000
const unsigned AUDIO_PERIOD = 10;          // audio payloads repeat, as a looped tone does

// A source: video on channel 0 (a key frame every keyEvery frames, motion in frames
// 10-19), audio on channel 16 at the same times.
struct SSource {
    unsigned frames;
    uint32_t stepMs;
    unsigned keyEvery;
    uint32_t PassMs() const { return frames * stepMs; }
};
const SSource SHORT_STEPS = {50, 40, 25};   // a pass of 2 s
const SSource LONG_STEPS = {12, 1000, 6};   // a pass of 12 s: a drift shows in each step

std::vector<PacketDef> SourcePackets(const SSource& s)
{
    std::vector<PacketDef> packets;
    for (unsigned i = 0; i < s.frames; ++i) {
        const uint32_t t = SOURCE_START + s.stepMs * i;
        PacketDef v = VideoFrame(0, t, i % s.keyEvery == 0 ? 1 : 2, 200 + i);
        v.flags = MotionFlag(i >= 10 && i < 20);
        PacketDef a = AudioFrame(16, t, 64);
        a.payload = Payload(64, i % AUDIO_PERIOD);
        packets.push_back(v);
        packets.push_back(a);
    }
    return packets;
}

// How the device played: each pass from frame `from` through the end and on to where
// it began; seamless passes one step apart, else each at a whole second after a pause;
// stamps stretched by stretchPpm as a drifting clock stamps them.
struct SPlay {
    bool seamless = false;
    unsigned from = 0;
    double stretchPpm = 0;
    unsigned passes = 3;
};

// A lost frame: channel and frame n of pass (0-based).
struct SLost {
    unsigned channel, pass, n;
};

std::vector<PacketDef> Played(const SSource& s, const SPlay& play, const std::vector<SLost>& lost)
{
    const std::vector<PacketDef> source = SourcePackets(s);
    const double rate = 1.0 + play.stretchPpm * 1e-6;
    std::vector<PacketDef> out;
    for (unsigned pass = 0; pass < play.passes; ++pass) {
        // A pause of a second or more, to the next whole second.
        const int64_t passBase = play.seamless ? int64_t(pass) * s.PassMs()
                                               : int64_t(pass) * ((s.PassMs() / 1000 + 2) * 1000);
        for (unsigned k = 0; k < s.frames; ++k) {
            const unsigned n = (play.from + k) % s.frames;
            const int64_t playMs = passBase + int64_t(k) * s.stepMs;
            for (unsigned c = 0; c < 2; ++c) {
                PacketDef p = source[2 * n + c];
                bool gone = false;
                for (const SLost& l : lost)
                    gone = gone || (l.channel == p.channel && l.pass == pass && l.n == n);
                if (gone)
                    continue;
                // A seamless loop's stamps run on; a paused one's start again from the base.
                const int64_t stretched = play.seamless
                                              ? std::llround(static_cast<double>(playMs) * rate)
                                              : passBase + std::llround(static_cast<double>(k * s.stepMs) * rate);
                p.time = static_cast<uint32_t>(RECORDED_START + stretched);
                p.year = 2026;
                out.push_back(p);
            }
        }
    }
    return out;
}

const SCompareRow* RowOf(const SCompareResult& r, size_t recording, unsigned channel)
{
    for (const SCompareRow& row : r.rows)
        if (row.recording == recording && row.channel.channel == channel)
            return &row;
    return nullptr;
}

class CompareFleetTest : public ::testing::Test {
protected:
    // Compares the recordings (file names in dir) with source.ps, through a scenario with
    // these fleet settings when fleet is not null.
    SCompareResult Compare(const std::vector<std::string>& recorded, const char* fleet)
    {
        std::vector<std::string> paths;
        for (const std::string& r : recorded)
            paths.push_back(dir.file(r));
        SCompareScenario scenario;
        if (fleet) {
            std::string reason;
            EXPECT_TRUE(ox::ParseScenario(std::string(R"({"recording": "source.ps", "seed": 3, "faults": [], )") +
                                              fleet + "}",
                                          dir.path(), scenario.scenario, reason))
                << reason;
        }
        SCompareResult result;
        SCompareFailure failure;
        EXPECT_TRUE(CompareFiles(dir.file("source.ps"), paths, result, &failure, false, fleet ? &scenario : nullptr))
            << failure.message;
        return result;
    }
    TempDir dir;
};

struct SFleetCase {
    const char* name;
    const SSource* source;
    SPlay play;
    std::vector<SLost> lost;
    const char* fleet;           // the scenario's fleet settings; null: no scenario
    bool ok;
    uint64_t missing;            // on each channel that lost frames
    bool stepsOff;               // any step judged wrong
    int64_t seamMs;              // each seam's length; 0: not checked
};

}  // namespace

TEST_F(CompareFleetTest, FleetPlaybackIsJudgedAsTheDevicePlayedAndLossesStillCount)
{
    const char* seamless = R"("loop": "seamless")";
    const char* offset = R"("offsets": {"2": 1.1})";   // the key frame at 1 s
    const char* both = R"("loop": "seamless", "offsets": {"2": 1.1})";
    const char* drift = R"("drift_ppm": 2000)";
    const SPlay loop{true, 0, 0, 3};
    const SPlay from25{false, 25, 0, 3};
    const SPlay loopFrom25{true, 25, 0, 3};
    const SPlay drifting{false, 0, 2000, 2};
    const std::vector<SFleetCase> cases = {
        {"seamless, no scenario", &SHORT_STEPS, loop, {}, nullptr, true, 0, false, 40},
        {"seamless through its scenario", &SHORT_STEPS, loop, {}, seamless, true, 0, false, 40},
        {"seamless: the first frames of a pass lost at the seam", &SHORT_STEPS, loop, {{0, 1, 0}, {16, 1, 0}},
         seamless, false, 1, false, 0},
        {"seamless: the last frames of a pass lost at the seam", &SHORT_STEPS, loop, {{0, 0, 49}, {16, 0, 49}},
         seamless, false, 1, false, 0},
        {"seamless: a frame lost inside a pass, no scenario", &SHORT_STEPS, loop, {{0, 2, 30}}, nullptr, false, 1,
         false, 0},
        {"an offset device", &SHORT_STEPS, from25, {}, offset, true, 0, false, 0},
        {"an offset device: frames lost where it passes the end", &SHORT_STEPS, from25, {{0, 1, 0}, {16, 1, 49}},
         offset, false, 1, false, 0},
        {"an offset device: frames lost where its pass begins", &SHORT_STEPS, from25, {{0, 1, 25}, {16, 2, 25}},
         offset, false, 1, false, 0},
        {"an offset device: frames lost where its pass ends", &SHORT_STEPS, from25, {{0, 0, 24}, {16, 1, 24}},
         offset, false, 1, false, 0},
        {"an offset seamless device", &SHORT_STEPS, loopFrom25, {}, both, true, 0, false, 40},
        {"an offset seamless device: a frame lost at its seam", &SHORT_STEPS, loopFrom25, {{0, 1, 24}}, both, false,
         1, false, 0},
        {"a drifting clock, no scenario: steps off", &LONG_STEPS, drifting, {}, nullptr, true, 0, true, 0},
        {"a drifting clock through its scenario", &LONG_STEPS, drifting, {}, drift, true, 0, false, 0},
        {"a drifting clock: a frame lost", &LONG_STEPS, drifting, {{0, 1, 4}, {16, 0, 7}}, drift, false, 1, false,
         0},
    };
    for (const SFleetCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, WriteModelRecording(dir.file("source.ps"), SourcePackets(*c.source)));
        ASSERT_EQ(0, WriteModelRecording(dir.file("dev-002.ps"), Played(*c.source, c.play, c.lost)));
        const SCompareResult result = Compare({"dev-002.ps"}, c.fleet);
        EXPECT_EQ(c.ok, result.Ok());
        for (unsigned channel : {0u, 16u}) {
            SCOPED_TRACE(channel);
            const SCompareRow* row = RowOf(result, 0, channel);
            ASSERT_NE(nullptr, row);
            const SChannelComparison& ch = row->channel;
            bool lostHere = false;
            for (const SLost& l : c.lost)
                lostHere = lostHere || l.channel == channel;
            EXPECT_EQ(lostHere ? c.missing : 0, ch.missing);
            EXPECT_EQ(0u, ch.duplicated + ch.reordered + ch.corrupted + ch.explained);
            EXPECT_EQ(uint64_t(c.play.passes) * c.source->frames - (lostHere ? c.missing : 0), ch.delivered);
            EXPECT_EQ(c.stepsOff, ch.stepsOff > 0) << ch.stepsOff;
            EXPECT_EQ(0u, ch.backwards);
            if (c.seamMs > 0) {
                EXPECT_EQ(c.play.passes - 1, ch.seams.size());
                for (const SSeam& s : ch.seams)
                    EXPECT_EQ(c.seamMs, s.lengthMs);
            }
            // A loss is told as the source frame it was.
            for (const SIssue& i : ch.issues) {
                bool expected = false;
                for (const SLost& l : c.lost)
                    expected = expected || (l.channel == channel && int64_t(l.n) == i.sourceFrame &&
                                            i.kind == ISSUE_MISSING);
                EXPECT_TRUE(expected) << "issue at source frame " << i.sourceFrame;
            }
            // An offset device's passes begin and end at its start.
            if (c.play.from > 0 && c.lost.empty()) {
                for (const SPass& p : ch.passes)
                    EXPECT_EQ(c.play.from, p.firstSourceFrame) << "pass " << p.number;
            }
        }
    }
}

// "spread" puts the second of two devices half a pass in: both recordings compare whole,
// and the plain one compared as if it were the offset one does not.
TEST_F(CompareFleetTest, SpreadOffsetsFollowTheDevicesCompared)
{
    ASSERT_EQ(0, WriteModelRecording(dir.file("source.ps"), SourcePackets(SHORT_STEPS)));
    ASSERT_EQ(0, WriteModelRecording(dir.file("dev-001.ps"), Played(SHORT_STEPS, SPlay{false, 0, 0, 3}, {})));
    ASSERT_EQ(0, WriteModelRecording(dir.file("dev-002.ps"), Played(SHORT_STEPS, SPlay{false, 25, 0, 3}, {})));
    const SCompareResult both = Compare({"dev-001.ps", "dev-002.ps"}, R"("offsets": "spread")");
    EXPECT_TRUE(both.Ok());
    for (size_t r = 0; r < 2; ++r)
        for (unsigned channel : {0u, 16u}) {
            const SCompareRow* row = RowOf(both, r, channel);
            ASSERT_NE(nullptr, row);
            EXPECT_EQ(3u * SHORT_STEPS.frames, row->channel.delivered) << r << " " << channel;
        }
    // Alone, device 2 is the whole fleet and starts at 0: its passes are not where it began.
    const SCompareResult alone = Compare({"dev-002.ps"}, R"("offsets": "spread")");
    EXPECT_FALSE(alone.Ok());
}

namespace {

// Two video channels with key frames at different frames and an audio channel, 40 ms a
// frame from 1000 ms: video channel c has key frames at the given frame numbers.
SCompareRecording TwoCameras(const std::vector<std::vector<unsigned>>& keys, unsigned frames)
{
    SCompareRecording r;
    for (unsigned c = 0; c < keys.size(); ++c) {
        SCompareChannel ch;
        ch.channel = c;
        for (unsigned i = 0; i < frames; ++i) {
            SCompareFrame f;
            f.timeMs = 1000 + 40 * i;
            f.num = i;
            f.type = std::find(keys[c].begin(), keys[c].end(), i) != keys[c].end() ? 1 : 2;
            ch.frames.push_back(f);
        }
        r.channels.push_back(ch);
    }
    SCompareChannel audio;
    audio.channel = 16;
    for (unsigned i = 0; i < frames; ++i) {
        SCompareFrame f;
        f.timeMs = 1000 + 40 * i;
        f.num = i;
        audio.frames.push_back(f);
    }
    r.channels.push_back(audio);
    return r;
}

}  // namespace

TEST(CompareFleetPass, EachVideoChannelStartsAtItsOwnKeyFrameAndAudioAtTheEarliest)
{
    struct Case {
        int64_t offsetMs;
        std::vector<std::vector<unsigned>> keys;
        std::vector<size_t> skips;   // video channels in turn, then audio
    };
    const Case cases[] = {
        // Keys before the offset on both: each at its own; audio at the earlier.
        {400, {{0, 5}, {0, 8}}, {5, 8, 5}},
        {400, {{0, 9}, {0, 3}}, {9, 3, 3}},
        // A channel with no key frame before the offset starts at its first after it.
        {200, {{0, 5}, {7}}, {5, 7, 5}},
        // No offset: the source as it stands.
        {0, {{0, 5}, {0, 8}}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offsetMs));
        const SCompareRecording source = TwoCameras(c.keys, 20);
        SComparePlan plan;
        plan.offsetMs = c.offsetMs;
        plan.passMs = 800;
        std::map<unsigned, size_t> start;
        const SCompareRecording turned = PassFromOffset(source, plan, start);
        ASSERT_EQ(turned.channels.size(), 3u);
        for (size_t k = 0; k < turned.channels.size(); ++k) {
            const SCompareChannel& ch = turned.channels[k];
            SCOPED_TRACE("channel " + std::to_string(ch.channel));
            ASSERT_EQ(ch.frames.size(), 20u);
            EXPECT_EQ(ch.frames[0].num, c.skips[k]);
            if (c.offsetMs > 0) {
                EXPECT_EQ(start[ch.channel], c.skips[k]);
            }
            // Every frame once, the skipped ones a pass later.
            for (size_t i = 0; i < 20; ++i)
                EXPECT_EQ(ch.frames[i].num, (c.skips[k] + i) % 20);
            if (IsVideoChannel(ch.channel) && c.offsetMs > 0) {
                EXPECT_TRUE(IsKeyFrameType(ch.frames[0].type));
            }
        }
    }
}
