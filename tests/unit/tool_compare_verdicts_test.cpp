// Verdicts of camreplay compare that matching by payload alone, or counting a scenario's
// windows from the wrong moment, gets wrong: repeated payloads lost, a source packet that
// does not read, clock shifts, pauses in the source, and damaged recorded files.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "compare.h"
#include "recording_builder.h"
#include "replay_model.h"
#include "scenario.h"
#include "tempdir.h"

using namespace camreplay;
using namespace fixtures;

namespace {

// Returns a reference into r, so the result has to outlive its use. A channel with no row adds a
// test failure and yields an empty comparison, which lets the remaining checks still run.
const SChannelComparison& Row(const SCompareResult& r, unsigned channel)
{
    for (const SCompareRow& row : r.rows)
        if (row.channel.channel == channel)
            return row.channel;
    // Static because the function returns a reference; a plain local would be gone by the time the
    // caller reads it.
    static const SChannelComparison none;
    ADD_FAILURE() << "no row for channel " << channel;
    return none;
}

// Removes the frames of a channel and pass with playing time in [fromMs, toMs) or frame in [first, last].
void Remove(std::vector<SentFrame>& sent, const std::function<bool(const SentFrame&)>& gone)
{
    // The predicate alone decides what goes. The frames that stay keep their relative order, so a
    // simulated loss cannot also look like a reordering.
    sent.erase(std::remove_if(sent.begin(), sent.end(), gone), sent.end());
}

// Every test compares source.ps with dev-001.ps in a directory of its own, since a fixture object
// is built anew for each test. Within one test the two names are reused, so each round of a loop
// has to rewrite what the round before changed.
class CompareVerdictTest : public ::testing::Test {
protected:
    // Writes both recordings and compares them. The write checks are EXPECT and not ASSERT,
    // because ASSERT can only be used in a function that returns void.
    SCompareResult Compare(const SourceShape& shape, const std::vector<SentFrame>& sent, const char* faults = nullptr,
                           const std::vector<PacketDef>* source = nullptr)
    {
        const std::vector<PacketDef> packets = source ? *source : ModelSource(shape);
        EXPECT_EQ(0, WriteModelRecording(dir.file("source.ps"), packets));
        EXPECT_EQ(0, WriteSent(dir.file("dev-001.ps"), ModelSource(shape), sent));
        return CompareWritten(faults);
    }
    // Compares the two files as they lie on disk, so a test can damage them between writing and
    // comparing. Without faults no scenario is handed over, and no loss can be put down to one.
    SCompareResult CompareWritten(const char* faults = nullptr)
    {
        SCompareScenario scenario;
        std::string reason;
        if (faults) {
            // faults is a JSON array spliced into a scenario object: [{"fault": "stall", ...}]
            // becomes {"recording": "source.ps", "faults": [{"fault": "stall", ...}]}.
            EXPECT_TRUE(ox::ParseScenario(std::string(R"({"recording": "source.ps", "faults": )") + faults + "}",
                                          dir.path(), scenario.scenario, reason))
                << reason;
        }
        SCompareResult result;
        SCompareFailure failure;
        EXPECT_TRUE(CompareFiles(dir.file("source.ps"), {dir.file("dev-001.ps")}, result, &failure, false,
                                 faults ? &scenario : nullptr))
            << failure.message;
        return result;
    }
    TempDir dir;
};

// The loss to simulate: frames first to first + count - 1 of one channel in one pass. Passes count
// from 1 and frames from 0.
struct RepeatCase {
    const char* name;
    SourceShape shape;
    unsigned channel, pass, first, count;
};

// Audio payloads repeat after audioPeriod frames, so 1 makes them all alike. With stillFrom and
// stillTo both left at 0 the shape asks for no still scene. Other fields keep their defaults
// unless a test sets them.
SourceShape Shape(unsigned frames, unsigned audioPeriod, unsigned stillFrom = 0, unsigned stillTo = 0)
{
    SourceShape s;
    s.frames = frames;
    s.audioPeriod = audioPeriod;
    s.stillFrom = stillFrom;
    s.stillTo = stillTo;
    return s;
}

TEST_F(CompareVerdictTest, ALostRunOfRepeatedPayloadsIsMissingWhereItWasDue)
{
    // A loss of whole periods is the hard case: 48 frames are 6 periods of 8, so the payload of
    // frame 68, the first one after the gap, equals that of the lost frame 20. By payload alone
    // the frames would seem to run on and the loss to fall at the end. 50 frames are 6 periods and
    // 2 frames, so there the tone jumps.
    const RepeatCase cases[] = {
        {"a tone of 8 payloads, 6 periods", Shape(100, 8), 16, 1, 20, 48},
        {"2 s of a tone with a period of a second", Shape(100, 25), 16, 1, 20, 50},
        {"2 s of a tone, not whole periods", Shape(100, 8), 16, 1, 20, 50},
        {"silence", Shape(50, 1), 16, 2, 10, 15},
        {"silence at the start of the second pass", Shape(50, 1), 16, 2, 1, 5},
        {"inside a still scene", Shape(50, 8, 5, 45), 0, 1, 20, 10},
        {"at the end of a still scene", Shape(50, 8, 5, 45), 0, 1, 35, 10},
    };
    for (const RepeatCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SentFrame> sent = Replay(c.shape, 2, false);
        Remove(sent, [&](const SentFrame& f) {
            return f.channel == c.channel && f.pass == c.pass && f.frame >= c.first && f.frame < c.first + c.count;
        });
        const SCompareResult result = Compare(c.shape, sent);
        EXPECT_FALSE(result.Ok());
        const SChannelComparison& ch = Row(result, c.channel);
        EXPECT_EQ(c.count, ch.missing);
        // The counters are unsigned, so a sum of zero means each of them is zero: the loss must
        // not be explained as a mix of other errors.
        EXPECT_EQ(0u, ch.duplicated + ch.reordered + ch.corrupted);
        // Stops here if the count is wrong, since the next lines index the first issue. One issue
        // has to carry the whole run, with the frame and pass where it was due.
        ASSERT_EQ(1u, ch.issues.size());
        EXPECT_EQ(ISSUE_MISSING, ch.issues[0].kind);
        EXPECT_EQ(c.first, ch.issues[0].sourceFrame);
        EXPECT_EQ(c.count, ch.issues[0].count);
        EXPECT_EQ(c.pass, ch.issues[0].pass);
        EXPECT_EQ(2u, ch.passes.size());
        // The other channel lost nothing, so the gap must not spill over to it.
        EXPECT_TRUE(Row(result, c.channel == 0 ? 16 : 0).Ok());
    }
}

// When a source packet cannot be read, every pass is expected to end just before it. Frames after
// it are then not missing, and frames sent from there on are wrong.
TEST_F(CompareVerdictTest, ASourcePacketThatDoesNotReadEndsEveryPassThere)
{
    const SourceShape shape = Shape(50, 8);
    ASSERT_EQ(0, WriteModelRecording(dir.file("source.ps"), ModelSource(shape)));
    // Packet 30 (video frame 15): its header names another stream than its index entry.
    int64_t begin = 0, end = 0;
    ASSERT_TRUE(PacketBytes(dir.file("source.ps"), 30, begin, end));
    std::vector<uint8_t> media = ReadFileBytes(dir.file("source.ps"));
    // A single byte is overwritten and the size stays the same, so all later packets still begin
    // where they did.
    media[static_cast<size_t>(begin) + 3] = 0xE5;
    WriteFileBytes(dir.file("source.ps"), media);
    // What the plug-in sends: packets 0-29 of every pass.
    std::vector<SentFrame> sent = Replay(shape, 2, false);
    Remove(sent, [](const SentFrame& f) { return f.frame >= 15; });
    ASSERT_EQ(0, WriteSent(dir.file("dev-001.ps"), ModelSource(shape), sent));
    const SCompareResult result = CompareWritten();
    EXPECT_TRUE(result.Ok());
    EXPECT_TRUE(result.source.evidence.playStops);
    EXPECT_EQ(30u, result.source.evidence.playStopsAt);
    // Each channel delivers 15 frames in each of 2 passes, which makes 30. That this equals
    // playStopsAt is a coincidence: there 30 is the position of a packet, and each frame time has
    // two packets, one per channel.
    for (unsigned channel : {0u, 16u}) {
        EXPECT_EQ(0u, Row(result, channel).missing) << channel;
        EXPECT_EQ(30u, Row(result, channel).delivered) << channel;
    }
    // A replay that went on past it is not what the plug-in sends.
    ASSERT_EQ(0, WriteSent(dir.file("dev-001.ps"), ModelSource(shape), Replay(shape, 2, false)));
    // Only the recorded file was rewritten; the source still has its changed packet.
    const SCompareResult more = CompareWritten();
    EXPECT_FALSE(more.Ok());
    // Frames 15-49 of each pass are no frames the plug-in posts.
    EXPECT_EQ(70u, Row(more, 0).corrupted);
}

// The millisecond fields repeat the windows of the faults text and must be kept in step with it:
// "at": 0.2, "for": 0.4 is 200 to 600, and a shift of -3600 s is -3600000. Each window includes
// its start and excludes its end.
struct ClockCase {
    const char* name;
    const char* faults;
    int64_t clockFromMs, clockToMs, shiftMs;  // stamps moved in this playing time
    int64_t stallFromMs, stallToMs;            // frames lost in this playing time
};

// Windows are counted in playing time, not by the stamps, so a shifted clock must leave the stall
// window where it was.
TEST_F(CompareVerdictTest, ClockShiftsMoveNoWindowAndTheirStepsDoNotCount)
{
    // In the first case the very first stamp is already an hour off, so a window measured from it
    // would be misplaced once the clock returns. In the last one the shift has no "for" and still
    // holds during the stall, hence INT64_MAX as its end.
    const ClockCase cases[] = {
        {"an hour back from the first frame",
         R"([{"fault": "clock", "at": 0, "for": 0.4, "shift": -3600}, {"fault": "stall", "at": 1.2, "for": 0.4}])", 0,
         400, -3600000, 1200, 1600},
        {"an hour back after the first frame",
         R"([{"fault": "clock", "at": 0.2, "for": 0.4, "shift": -3600}, {"fault": "stall", "at": 1.2, "for": 0.4}])",
         200, 600, -3600000, 1200, 1600},
        {"a minute ahead in the second pass",
         R"([{"fault": "clock", "at": 4.4, "for": 0.4, "shift": 60}, {"fault": "stall", "at": 1.2, "for": 0.4}])",
         4400, 4800, 60000, 1200, 1600},
        {"back for the rest of the run",
         R"([{"fault": "clock", "at": 0.6, "shift": -60}, {"fault": "stall", "at": 1.2, "for": 0.4}])", 600,
         INT64_MAX, -60000, 1200, 1600},
    };
    const SourceShape shape = Shape(50, 8);
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SentFrame> sent = Replay(shape, 2, false);
        Remove(sent, [&](const SentFrame& f) { return f.playMs >= c.stallFromMs && f.playMs < c.stallToMs; });
        // Only the stamps move; playMs and the order of the frames stay. The sum is made in 64
        // bits and then cut to 32, so a stamp smaller than a backward shift wraps round to a large
        // value.
        for (SentFrame& f : sent)
            if (f.playMs >= c.clockFromMs && f.playMs < c.clockToMs)
                f.stampMs = static_cast<uint32_t>(f.stampMs + c.shiftMs);
        const SCompareResult result = Compare(shape, sent, c.faults);
        EXPECT_TRUE(result.Ok());
        if (!result.Ok()) {
            std::ostringstream text;
            PrintCompareText(result, text);
            ADD_FAILURE() << text.str();
        }
        for (unsigned channel : {0u, 16u}) {
            const SChannelComparison& ch = Row(result, channel);
            EXPECT_EQ(0u, ch.missing + ch.duplicated + ch.reordered + ch.corrupted) << channel;
            // The stall lasts 400 ms and frames are 40 ms apart, so each channel loses 10, all of
            // them explained by the scenario.
            EXPECT_EQ(10u, ch.explained) << channel;
            // At least one step of the clock has to be recorded, in either list, while the two
            // counters that follow stay at zero: the steps are seen but not held against the
            // replay.
            EXPECT_FALSE(ch.offSteps.empty() && ch.backSteps.empty()) << channel;
            EXPECT_EQ(0u, ch.stepsOff) << channel;
            EXPECT_EQ(0u, ch.backwards) << channel;
        }
    }
}

TEST_F(CompareVerdictTest, AWindowsEdgesAreAsLooseAsTheSourceStepsThere)
{
    // A minute's pause at the end of the source widens no window elsewhere.
    SourceShape shape = Shape(80, 8);
    // If the longest step of the source set the tolerance for every window, this pause would
    // stretch the stall's edges by a minute and excuse the video frames lost at 60 to 62, about
    // 2.4 s in.
    shape.pauseAfter = 78;
    shape.pauseMs = 60000;
    std::vector<SentFrame> sent = Replay(shape, 1, false);
    // The first condition takes frames 5 to 9 from both channels, inside the stall of 200 to 400
    // ms. The second takes three video frames well outside it.
    Remove(sent, [](const SentFrame& f) {
        return (f.playMs >= 200 && f.playMs < 400) || (f.channel == 0 && f.frame >= 60 && f.frame < 63);
    });
    const SCompareResult result = Compare(shape, sent, R"([{"fault": "stall", "at": 0.2, "for": 0.2}])");
    EXPECT_FALSE(result.Ok());
    const SChannelComparison& video = Row(result, 0);
    // The five frames in the window are explained and the three others stay missing. Audio lost
    // frames only in the window, so its row passes.
    EXPECT_EQ(5u, video.explained);
    EXPECT_EQ(3u, video.missing);
    EXPECT_TRUE(Row(result, 16).Ok());
}

TEST_F(CompareVerdictTest, DamagedFilesSayWhatWasRecoveredAndWhatIsAbsent)
{
    const SourceShape shape = Shape(50, 8);
    const std::vector<SentFrame> sent = Replay(shape, 2, false);
    // 50 frames on 2 channels in 2 passes give 200 packets.
    const unsigned long total = sent.size();
    struct Damage {
        const char* name;
        std::function<void(const std::string&)> apply;
        bool indexCut;
        unsigned long indexed, scannedPast, cutPackets, mediaEndsAt;
        uint64_t delivered;  // per channel
    };
    // With the index cut to 100 entries, the other 100 packets are found by scanning the media, so
    // each channel still delivers 100. With the media cut inside packet 100, the index still lists
    // 200, but 100 of them are cut off and each channel delivers 50.
    const Damage cases[] = {
        {"index cut to half", [&](const std::string& p) { CutIndex(p, total / 2); }, true, total / 2,
         total - total / 2, 0, 0, 100},
        {"media cut short",
         [&](const std::string& p) {
             int64_t begin = 0, end = 0;
             // A failed ASSERT in here leaves only the lambda; the test itself goes on.
             ASSERT_TRUE(PacketBytes(p, total / 2, begin, end));
             std::vector<uint8_t> media = ReadFileBytes(p);
             // Ten bytes of packet 100 remain, so packet 99 is the last whole one.
             media.resize(static_cast<size_t>(begin) + 10);
             WriteFileBytes(p, media);
         },
         false, total, 0, total - total / 2, total / 2, 50},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, WriteModelRecording(dir.file("source.ps"), ModelSource(shape)));
        ASSERT_EQ(0, WriteSent(dir.file("dev-001.ps"), ModelSource(shape), sent));
        c.apply(dir.file("dev-001.ps"));
        const SCompareResult result = CompareWritten();
        // The verdict fails on the damage alone: below, each channel's own row passes, even where
        // only 50 frames could be read, because packets lost with the file are not charged to the
        // replay.
        EXPECT_FALSE(result.Ok());
        const SEvidence& e = result.recorded[0].evidence;
        EXPECT_TRUE(e.Damaged());
        EXPECT_EQ(c.indexCut, e.IndexCut());
        EXPECT_EQ(c.indexed, e.indexed);
        EXPECT_EQ(c.scannedPast, e.scannedPast);
        EXPECT_EQ(c.cutPackets, e.cutPackets);
        EXPECT_EQ(c.mediaEndsAt, e.mediaEndsAt);
        for (unsigned channel : {0u, 16u}) {
            const SChannelComparison& ch = Row(result, channel);
            EXPECT_TRUE(ch.Ok()) << channel;
            EXPECT_EQ(c.delivered, ch.delivered) << channel;
        }
        std::ostringstream text;
        PrintCompareText(result, text);
        EXPECT_NE(std::string::npos, text.str().find("damaged evidence")) << text.str();
        const nlohmann::json j = CompareJson(result);
        EXPECT_EQ(true, j["recorded"][0]["evidence"]["damaged"]);
        EXPECT_EQ(c.scannedPast, j["recorded"][0]["evidence"]["scanned_past_index"]);
    }
}

TEST_F(CompareVerdictTest, AnUnfinishedIndexIsReadOnPastItsLastEntryToTheLastWholePacket)
{
    // A recorder that died: its index lags the media by three packets, the last of them half written.
    const SourceShape shape = Shape(50, 8);
    const std::vector<SentFrame> sent = Replay(shape, 2, false);
    ASSERT_EQ(0, WriteModelRecording(dir.file("source.ps"), ModelSource(shape)));
    // Built by hand because the recording has to be marked unfinished. Channels 0 and 16 must
    // match those of the sent frames.
    RecordingBuilder b;
    b.Video(0, 352, 288, "Cam", 0).Audio(16, 8000, false, 64, "Mic", 0).Unfinished();
    for (const PacketDef& p : RecordedPackets(ModelSource(shape), sent))
        b.Packet(p);
    const std::string rec = dir.file("dev-001.ps");
    ASSERT_EQ(0, b.Write(rec));
    const unsigned long total = sent.size();
    int64_t begin = 0, end = 0;
    ASSERT_TRUE(PacketBytes(rec, total - 1, begin, end));
    std::vector<uint8_t> media = ReadFileBytes(rec);
    media.resize(static_cast<size_t>(begin) + 40);
    WriteFileBytes(rec, media);
    // The index now ends after packet 196. Packets 197 and 198 are whole but not listed, and
    // packet 199 has only its first 40 bytes, so the scan adds two.
    CutIndex(rec, total - 3);
    const SCompareResult result = CompareWritten();
    const SEvidence& e = result.recorded[0].evidence;
    EXPECT_EQ(PSINDEX_RECOVERED, e.indexMode);
    EXPECT_EQ(total - 3, e.indexed);
    EXPECT_EQ(2u, e.scannedPast);
    EXPECT_EQ(0u, e.cutPackets);
    // An index that lags is normal for an unfinished recording, so unlike the cut index of the
    // test above this is no damage and the comparison can pass.
    EXPECT_FALSE(e.Damaged());
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(100u, Row(result, 0).delivered);
    // The half-written packet is the last audio frame. It is not delivered, yet it does not count
    // as missing either.
    EXPECT_EQ(99u, Row(result, 16).delivered);
}

}  // namespace
