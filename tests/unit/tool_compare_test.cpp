// camreplay compare's judgement of recorded channels: a source written through the
// writer, "recorded" copies of it replayed for two passes at other times, and one
// fault put into each copy at a known frame.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "compare.h"
#include "scenario.h"
#include "recording_builder.h"
#include "replay_model.h"
#include "tempdir.h"

using namespace camreplay;
using namespace fixtures;

namespace {

const uint32_t SOURCE_START = 36000000;  // 10:00:00.000
const uint32_t FRAME_MS = 40;
const unsigned FRAMES = 50;               // per channel and pass
const uint32_t PASS_START[] = {43200000, 43205000};  // 12:00:00 and 12:00:05
const unsigned AUDIO_PERIOD = 10;         // audio payloads repeat, as a looped tone does

// Video on channel 0 with motion in frames 10-19 and 35-39; audio on channel 16.
std::vector<PacketDef> SourcePackets()
{
    std::vector<PacketDef> packets;
    for (unsigned i = 0; i < FRAMES; ++i) {
        const uint32_t t = SOURCE_START + FRAME_MS * i;
        PacketDef v = VideoFrame(0, t, i % 25 == 0 ? 1 : 2, 200 + i);
        v.flags = MotionFlag((i >= 10 && i < 20) || (i >= 35 && i < 40));
        PacketDef a = AudioFrame(16, t, 64);
        a.payload = Payload(64, i % AUDIO_PERIOD);
        packets.push_back(v);
        packets.push_back(a);
    }
    return packets;
}

struct Recorded {
    std::vector<PacketDef> packets;
    // The recorded packet of a channel's n-th frame in a pass.
    size_t At(unsigned channel, unsigned pass, unsigned n) const
    {
        unsigned seen = 0;
        for (size_t i = 0; i < packets.size(); ++i)
            if (packets[i].channel == channel && packets[i].time == PASS_START[pass] + FRAME_MS * n && seen++ == 0)
                return i;
        ADD_FAILURE() << "no frame " << n << " of pass " << pass << " on channel " << channel;
        return 0;
    }
};

// The source replayed twice, video onto recorded channel videoChannel.
Recorded Replay(unsigned videoChannel = 0, unsigned from = 0)
{
    Recorded r;
    for (unsigned pass = 0; pass < 2; ++pass)
        for (const PacketDef& s : SourcePackets()) {
            const unsigned n = (s.time - SOURCE_START) / FRAME_MS;
            if (pass == 0 && n < from)
                continue;
            PacketDef p = s;
            p.time = PASS_START[pass] + FRAME_MS * n;
            p.year = 2026;
            if (p.channel == 0)
                p.channel = videoChannel;
            r.packets.push_back(p);
        }
    return r;
}

long Write(const std::string& path, const std::vector<PacketDef>& packets)
{
    return WriteModelRecording(path, packets);
}

uint32_t RecordedTime(unsigned pass, unsigned n) { return PASS_START[pass] + FRAME_MS * n; }

// ms since midnight of a compared time (all on one day).
int64_t DayMs(int64_t utcMs) { return utcMs % 86400000; }

const SCompareRow* RowOf(const SCompareResult& r, unsigned channel)
{
    for (const SCompareRow& row : r.rows)
        if (row.channel.channel == channel)
            return &row;
    return nullptr;
}

struct Case {
    const char* name;
    std::function<void(Recorded&)> damage;
    uint64_t missing, duplicated, reordered, corrupted;
    EIssueKind kind;        // the one issue's kind, when there is one
    int64_t sourceFrame;    // its first source frame (-1 corrupted)
    unsigned pass;          // 1-based
    uint32_t atMs;          // its time, ms since midnight
};

class CompareTest : public ::testing::Test {
protected:
    SCompareResult Compare(const Recorded& rec)
    {
        EXPECT_EQ(0, Write(dir.file("source.ps"), SourcePackets()));
        EXPECT_EQ(0, Write(dir.file("recorded.ps"), rec.packets));
        SCompareResult result;
        SCompareFailure failure;
        EXPECT_TRUE(CompareFiles(dir.file("source.ps"), {dir.file("recorded.ps")}, result, &failure))
            << failure.message;
        return result;
    }
    // source.ps against the recorded file through a scenario of these faults.
    void CompareThrough(const std::string& recorded, const std::string& faults, int device, SCompareResult& result)
    {
        SCompareScenario scenario;
        scenario.device = device;
        std::string reason;
        ASSERT_TRUE(ox::ParseScenario(R"({"recording": "source.ps", "faults": )" + faults + "}", dir.path(),
                                      scenario.scenario, reason))
            << reason;
        SCompareFailure failure;
        ASSERT_TRUE(CompareFiles(dir.file("source.ps"), {dir.file(recorded)}, result, &failure, false, &scenario))
            << failure.message;
    }
    TempDir dir;
};

TEST_F(CompareTest, ReportsEachFaultByFrameAndTime)
{
    const Case cases[] = {
        {"removed", [](Recorded& r) { r.packets.erase(r.packets.begin() + r.At(0, 0, 7)); }, 1, 0, 0, 0,
         ISSUE_MISSING, 7, 1, RecordedTime(0, 7)},
        {"end of a pass lost",
         [](Recorded& r) {
             for (unsigned n = 49; n >= 47; --n)
                 r.packets.erase(r.packets.begin() + r.At(0, 0, n));
         },
         3, 0, 0, 0, ISSUE_MISSING, 47, 1, RecordedTime(0, 47)},
        {"duplicated", [](Recorded& r) { r.packets.insert(r.packets.begin() + r.At(0, 1, 12) + 1, r.packets[r.At(0, 1, 12)]); },
         0, 1, 0, 0, ISSUE_DUPLICATED, 12, 2, RecordedTime(1, 12)},
        {"altered", [](Recorded& r) { r.packets[r.At(0, 0, 30)].payload[5] ^= 0x40; }, 0, 0, 0, 1, ISSUE_CORRUPTED, -1,
         1, RecordedTime(0, 30)},
        {"audio frame removed among repeating payloads",
         [](Recorded& r) { r.packets.erase(r.packets.begin() + r.At(16, 1, 13)); }, 1, 0, 0, 0, ISSUE_MISSING, 13, 2,
         RecordedTime(1, 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec = Replay();
        c.damage(rec);
        const SCompareResult result = Compare(rec);
        ASSERT_EQ(2u, result.rows.size());
        EXPECT_FALSE(result.Ok());
        const unsigned damaged = std::string(c.name).find("audio") != std::string::npos ? 16 : 0;
        for (const SCompareRow& row : result.rows) {
            const SChannelComparison& ch = row.channel;
            EXPECT_EQ(static_cast<int>(ch.channel), ch.sourceChannel);
            EXPECT_EQ(2u, ch.passes.size());
            if (ch.channel != damaged) {
                EXPECT_TRUE(ch.Ok());
                EXPECT_EQ(2 * FRAMES, ch.delivered);
                continue;
            }
            EXPECT_EQ(c.missing, ch.missing);
            EXPECT_EQ(c.duplicated, ch.duplicated);
            EXPECT_EQ(c.reordered, ch.reordered);
            EXPECT_EQ(c.corrupted, ch.corrupted);
            ASSERT_EQ(1u, ch.issues.size());
            EXPECT_EQ(c.kind, ch.issues[0].kind);
            EXPECT_EQ(c.sourceFrame, ch.issues[0].sourceFrame);
            EXPECT_EQ(c.pass, ch.issues[0].pass);
            EXPECT_EQ(c.atMs, DayMs(ch.issues[0].timeMs));
        }
    }
}

TEST_F(CompareTest, SwappedFramesAreOneReorderedFrame)
{
    Recorded rec = Replay();
    std::swap(rec.packets[rec.At(0, 0, 20)], rec.packets[rec.At(0, 0, 21)]);
    const SCompareResult result = Compare(rec);
    const SChannelComparison& ch = RowOf(result, 0)->channel;
    EXPECT_EQ(0u, ch.missing);
    EXPECT_EQ(0u, ch.duplicated);
    EXPECT_EQ(1u, ch.reordered);
    ASSERT_EQ(1u, ch.issues.size());
    EXPECT_TRUE(ch.issues[0].sourceFrame == 20 || ch.issues[0].sourceFrame == 21);
    EXPECT_EQ(2 * FRAMES, ch.delivered);
    // The recorded times go back where the frames are swapped.
    EXPECT_EQ(1u, ch.backwards);
}

TEST_F(CompareTest, FindsTheSourceChannelAndTheSpanRecorded)
{
    // Video stored on channel 3, the recording begun at source frame 10 of the first pass.
    const SCompareResult result = Compare(Replay(3, 10));
    EXPECT_TRUE(result.Ok());
    const SChannelComparison& ch = RowOf(result, 3)->channel;
    EXPECT_EQ(0, ch.sourceChannel);
    EXPECT_EQ(2 * FRAMES - 10, ch.delivered);
    ASSERT_EQ(2u, ch.passes.size());
    EXPECT_EQ(10u, ch.passes[0].firstSourceFrame);
    EXPECT_EQ(FRAMES - 1, ch.passes[0].lastSourceFrame);
    ASSERT_EQ(1u, ch.seams.size());
    EXPECT_EQ(2u, ch.seams[0].pass);
    EXPECT_EQ(static_cast<int64_t>(PASS_START[1] - RecordedTime(0, FRAMES - 1)), ch.seams[0].lengthMs);
    EXPECT_EQ(0u, ch.stepsOff);
    // Two motion spans a pass, each where the source has it.
    EXPECT_EQ(4u, ch.sourceSpans);
    EXPECT_EQ(0u, ch.missedSpans);
    EXPECT_EQ(0u, ch.flagsDiffer);
    for (const SMotionSpan& s : ch.spans)
        EXPECT_EQ(0, s.delayMs);
}

TEST_F(CompareTest, TimeStepsAndMotionDelaysAreMeasured)
{
    Recorded rec = Replay();
    rec.packets[rec.At(0, 0, 5)].time += 7;
    // The first motion span of the second pass begins one frame late.
    rec.packets[rec.At(0, 1, 10)].flags = 0;
    const SCompareResult result = Compare(rec);
    EXPECT_TRUE(result.Ok());  // times and motion are reported, not failed
    const SChannelComparison& ch = RowOf(result, 0)->channel;
    ASSERT_EQ(2u, ch.stepsOff);
    EXPECT_EQ(47, ch.offSteps[0].recordedStepMs);
    EXPECT_EQ(40, ch.offSteps[0].sourceStepMs);
    EXPECT_EQ(33, ch.offSteps[1].recordedStepMs);
    EXPECT_EQ(1u, ch.flagsDiffer);
    EXPECT_EQ(0u, ch.missedSpans);
    int64_t maxDelay = 0;
    for (const SMotionSpan& s : ch.spans)
        maxDelay = std::max(maxDelay, s.delayMs);
    EXPECT_EQ(static_cast<int64_t>(FRAME_MS), maxDelay);
}

TEST_F(CompareTest, AGapMarkedExplainedIsNoFault)
{
    Recorded rec = Replay();
    for (unsigned n = 30; n < 33; ++n)
        rec.packets.erase(rec.packets.begin() + rec.At(0, 1, n));
    const SCompareResult result = Compare(rec);
    SChannelComparison ch = RowOf(result, 0)->channel;
    ASSERT_EQ(1u, ch.issues.size());
    EXPECT_EQ(3u, ch.issues[0].count);
    EXPECT_EQ(RecordedTime(1, 30), DayMs(ch.issues[0].timeMs));
    ch.issues[0].explained = true;
    ch.Recount();
    EXPECT_EQ(0u, ch.missing);
    EXPECT_EQ(3u, ch.explained);
    EXPECT_TRUE(ch.Ok());
}

// Frames taken out of the first recorded pass (or, past FRAMES, the second), and
// whether a scenario explains them: its windows count from the recording's first frame.
struct ExplainCase {
    const char* name;
    const char* faults;     // the scenario's "faults" array
    int device;             // the recording's device
    std::vector<unsigned> video, audio;  // frames removed, n + FRAMES for the second pass
    bool explained;
    const char* fault;      // the explaining fault's name
};

TEST_F(CompareTest, AScenarioExplainsTheGapsInsideItsWindowsOnly)
{
    std::vector<unsigned> disconnected;  // 0.4 s to the key frame at 1 s
    for (unsigned n = 10; n < 25; ++n)
        disconnected.push_back(n);
    const std::vector<ExplainCase> cases = {
        {"disconnect up to the next key frame", R"([{"fault": "disconnect", "at": 0.4, "for": 0.4}])", 1,
         disconnected, disconnected, true, "disconnect"},
        {"a disconnect of another device", R"([{"fault": "disconnect", "at": 0.4, "for": 0.4, "devices": [2]}])", 1,
         disconnected, {}, false, nullptr},
        {"a disconnect of another input", R"([{"fault": "disconnect", "at": 0.4, "for": 0.4, "inputs": [1]}])", 1,
         disconnected, {}, false, nullptr},
        {"a stall long after", R"([{"fault": "stall", "at": 4, "for": 0.2}])", 1, disconnected, {}, false, nullptr},
        {"a stall ends where frames resume", R"([{"fault": "stall", "at": 0.4, "for": 0.6}])", 1, disconnected, {},
         true, "stall"},
        {"drop", R"([{"fault": "drop", "fraction": 0.05}])", 1, {30, FRAMES + 7}, {3}, true, "drop"},
        {"drop sparing key frames", R"([{"fault": "drop", "fraction": 0.05, "key_frames": false}])", 1, {25}, {},
         false, nullptr},
        {"key frames in the window", R"([{"fault": "drop_key_frames", "at": 4.5, "for": 2}])", 1,
         {FRAMES, FRAMES + 25}, {}, true, "drop_key_frames"},
        {"other frames in the window", R"([{"fault": "drop_key_frames", "at": 4.5, "for": 2}])", 1, {FRAMES + 30},
         {}, false, nullptr},
        {"a clock explains no gap", R"([{"fault": "clock", "at": 0, "shift": 60}])", 1, {30}, {}, false, nullptr},
    };
    ASSERT_EQ(0, Write(dir.file("source.ps"), SourcePackets()));
    for (const ExplainCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec = Replay();
        std::vector<size_t> gone;
        for (unsigned n : c.video)
            gone.push_back(rec.At(0, n / FRAMES, n % FRAMES));
        for (unsigned n : c.audio)
            gone.push_back(rec.At(16, n / FRAMES, n % FRAMES));
        std::sort(gone.rbegin(), gone.rend());
        for (size_t i : gone)
            rec.packets.erase(rec.packets.begin() + static_cast<long>(i));
        ASSERT_EQ(0, Write(dir.file("recorded.ps"), rec.packets));
        SCompareResult result;
        ASSERT_NO_FATAL_FAILURE(CompareThrough("recorded.ps", c.faults, c.device, result));
        EXPECT_EQ(c.explained, result.Ok());
        for (unsigned channel : {0u, 16u}) {
            const SChannelComparison& ch = RowOf(result, channel)->channel;
            const size_t removed = channel == 0 ? c.video.size() : c.audio.size();
            EXPECT_EQ(c.explained ? removed : 0, ch.explained) << channel;
            EXPECT_EQ(c.explained ? 0 : removed, ch.missing) << channel;
            for (const SIssue& i : ch.issues) {
                EXPECT_EQ(c.explained, i.explained);
                if (c.explained) {
                    EXPECT_EQ(c.fault, i.why.fault);
                }
            }
        }
    }
}

TEST_F(CompareTest, AClockWindowExplainsTheStepsAtItsEdgesAndNoDuplicate)
{
    Recorded rec = Replay();
    // The clock runs 60 s ahead from 0.8 s to 1.2 s of the first pass.
    for (unsigned n = 20; n < 30; ++n)
        rec.packets[rec.At(0, 0, n)].time += 60000;
    rec.packets.insert(rec.packets.begin() + static_cast<long>(rec.At(0, 1, 40)), rec.packets[rec.At(0, 1, 40)]);
    ASSERT_EQ(0, Write(dir.file("source.ps"), SourcePackets()));
    ASSERT_EQ(0, Write(dir.file("dev-003.ps"), rec.packets));
    SCompareResult result;
    ASSERT_NO_FATAL_FAILURE(CompareThrough(
        "dev-003.ps", R"([{"fault": "clock", "at": 0.8, "for": 0.4, "shift": 60, "devices": [3]}])", -1, result));
    const SChannelComparison& ch = RowOf(result, 0)->channel;
    ASSERT_FALSE(ch.offSteps.empty());
    for (const STimeStep& s : ch.offSteps) {
        EXPECT_TRUE(s.explained) << s.atMs;
        EXPECT_EQ("clock", s.why.fault);
    }
    // Explained steps do not count.
    EXPECT_EQ(0u, ch.stepsOff);
    EXPECT_EQ(0u, ch.backwards);
    EXPECT_EQ(1u, ch.duplicated);
    EXPECT_FALSE(result.Ok());
}

TEST(CompareScenarioTest, TheDeviceComesFromTheRecordingsName)
{
    EXPECT_EQ(2, RecordedDevice("rec/dev-002.ps"));
    EXPECT_EQ(17, RecordedDevice("dev-17.ps"));
    EXPECT_EQ(-1, RecordedDevice("rec/lobby.ps"));
    EXPECT_EQ(-1, RecordedDevice("dev-.ps"));
    EXPECT_EQ(-1, RecordedDevice("dev-2x.ps"));
    EXPECT_EQ(-1, RecordedDevice("dev-002/lobby.ps"));
}

TEST_F(CompareTest, MediaCutShortUnderAClosedIndexIsDamagedEvidence)
{
    ASSERT_EQ(0, Write(dir.file("source.ps"), SourcePackets()));
    ASSERT_EQ(0, Write(dir.file("recorded.ps"), Replay().packets));
    std::vector<uint8_t> media = ReadFileBytes(dir.file("recorded.ps"));
    media.resize(media.size() - 40);  // into the last packet, an audio frame
    WriteFileBytes(dir.file("recorded.ps"), media);
    SCompareResult result;
    SCompareFailure failure;
    ASSERT_TRUE(CompareFiles(dir.file("source.ps"), {dir.file("recorded.ps")}, result, &failure)) << failure.message;
    EXPECT_TRUE(RowOf(result, 0)->channel.Ok());
    const SChannelComparison& audio = RowOf(result, 16)->channel;
    // The media ends inside the last packet: the file was cut, no frame of it altered.
    EXPECT_EQ(0u, audio.corrupted);
    EXPECT_EQ(2 * FRAMES - 1, audio.delivered);
    // The index was closed: a cut packet is damage, not the unwritten end of a dead writer.
    EXPECT_EQ(0u, audio.cutOff);
    const SEvidence& e = result.recorded[0].evidence;
    EXPECT_EQ(1u, e.cutPackets);
    EXPECT_EQ(4 * FRAMES - 1, e.mediaEndsAt);
    EXPECT_FALSE(result.Ok());
}

TEST_F(CompareTest, PayloadsFromNoSourceChannelAreAllCorrupted)
{
    Recorded rec = Replay();
    for (PacketDef& p : rec.packets)
        if (p.channel == 0)
            p.payload.push_back(1);
    const SCompareResult result = Compare(rec);
    const SChannelComparison& ch = RowOf(result, 0)->channel;
    EXPECT_EQ(-1, ch.sourceChannel);
    EXPECT_EQ(2 * FRAMES, ch.corrupted);
    EXPECT_FALSE(result.Ok());
}

TEST_F(CompareTest, RefusesWhatIsNoRecording)
{
    WriteFileText(dir.file("notes.txt"), "not a recording at all\n");
    ASSERT_EQ(0, Write(dir.file("source.ps"), SourcePackets()));
    SCompareResult result;
    SCompareFailure failure;
    EXPECT_FALSE(CompareFiles(dir.file("source.ps"), {dir.file("notes.txt")}, result, &failure));
    EXPECT_NE(std::string::npos, failure.message.find("notes.txt")) << failure.message;
    EXPECT_FALSE(CompareFiles(dir.file("missing.ps"), {dir.file("source.ps")}, result, &failure));
    EXPECT_EQ(-2, failure.code);
}

}  // namespace

// Among source channels with the same payloads, a recorded channel is matched to its own
// number; otherwise to the lowest of them.
TEST(CompareSourceIndex, EqualSourceChannelsTieOnTheRecordedChannel)
{
    SCompareRecording source;
    for (unsigned c : {0u, 1u, 4u}) {
        SCompareChannel ch;
        ch.channel = c;
        for (uint64_t h = 1; h <= 5; ++h) {
            SCompareFrame f;
            f.hash = h + (c == 4 ? 100 : 0);  // channel 4 carries other payloads
            ch.frames.push_back(f);
        }
        source.channels.push_back(ch);
    }
    const CSourceIndex index(source);
    struct Case {
        unsigned recordedChannel;
        uint64_t hashBase;
        int matched;
    } cases[] = {{1, 0, 1}, {0, 0, 0}, {3, 0, 0}, {4, 0, 0}, {1, 100, 4}, {2, 200, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recordedChannel);
        SCompareChannel recorded;
        recorded.channel = c.recordedChannel;
        for (uint64_t h = 1; h <= 5; ++h) {
            SCompareFrame f;
            f.hash = c.hashBase + h;
            recorded.frames.push_back(f);
        }
        EXPECT_EQ(c.matched, index.MatchChannel(recorded));
    }
}

// The source as it plays: a time repeated on one channel plays once (the packet read first);
// the same time on another channel is no repeat. A recorded file keeps every packet as stored.
TEST(CompareFrames, ARepeatedTimeOnAChannelPlaysOnce)
{
    TempDir dir;
    const std::vector<PacketDef> packets = {
        VideoFrame(0, SOURCE_START, 1, 100),
        VideoFrame(0, SOURCE_START, 2, 101),  // the same time again
        VideoFrame(3, SOURCE_START, 1, 102),
        VideoFrame(0, SOURCE_START + 40, 2, 103),
    };
    ASSERT_EQ(0, Write(dir.file("rep.ps"), packets));
    struct Case {
        ECompareOrder order;
        size_t channel0, channel3;
    } cases[] = {{COMPARE_PLAYBACK_ORDER, 2, 1}, {COMPARE_FILE_ORDER, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        CPSFile f;
        ASSERT_EQ(0, f.Open(dir.file("rep.ps").c_str()));
        SCompareRecording rec;
        ASSERT_EQ(0, ReadCompareFrames(f, c.order, rec));
        ASSERT_NE(nullptr, rec.Channel(0));
        ASSERT_NE(nullptr, rec.Channel(3));
        const std::vector<SCompareFrame>& frames = rec.Channel(0)->frames;
        ASSERT_EQ(c.channel0, frames.size());
        EXPECT_EQ(c.channel3, rec.Channel(3)->frames.size());
        EXPECT_EQ(PayloadHash(packets[0].payload.data(), packets[0].payload.size()), frames[0].hash);
        EXPECT_EQ(PayloadHash(packets[3].payload.data(), packets[3].payload.size()), frames.back().hash);
    }
}
