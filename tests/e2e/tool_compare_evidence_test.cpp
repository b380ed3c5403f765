// camreplay compare, copy and info on recordings that are damaged evidence, and compare on
// a source the real plug-in stops playing at a packet that does not read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "replay_model.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;
using nlohmann::json;

namespace {

// Damages one file of a source and recording pair, runs the real tool on it and checks exit code,
// text and JSON against counts worked out from the frames sent. The fixture writes a fresh, whole
// pair for each test, so damage done in one test does not reach the next. A test must damage its
// file before it starts the tool, which reads it from disk. Texts are matched by substring through
// Has, so the wording around them is free to change.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CompareEvidenceTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test goes on with half a pair.
    void SetUp() override
    {
        shape.frames = 50;
        // The 50 frames, replayed with the 2 given here, make the 100 deliveries per channel that
        // the cut index test expects.
        sent = Replay(shape, 2, false);
        ASSERT_EQ(0, WriteModelRecording(dir.file("source.ps"), ModelSource(shape)));
        ASSERT_EQ(0, WriteSent(dir.file("dev-001.ps"), ModelSource(shape), sent));
    }
    SourceShape shape;
    std::vector<SentFrame> sent;
    TempDir dir;
};

TEST_F(CompareEvidenceTest, ACutIndexIsSaidAndCopyTakesWhatTheMediaHoldsPastIt)
{
    const unsigned long total = sent.size();
    // The index keeps its first total / 2 entries and the media stays whole. Of 201 packets it
    // would keep 100 and leave 101 to the scan, so the checks subtract rather than halve again.
    CutIndex(dir.file("dev-001.ps"), total / 2);

    const ToolRun text = RunTool(dir.path(), {"compare", "source.ps", "dev-001.ps"});
    // Exit code 1 although no packet is lost: the damage to the index is enough to fail the
    // comparison.
    EXPECT_EQ(1, text.exit) << text.out << text.err;
    EXPECT_TRUE(Has(text.out, "dev-001.ps: damaged evidence")) << text.out;
    EXPECT_TRUE(Has(text.out, "index cut short: recovered from the " + std::to_string(total / 2) + " entries"))
        << text.out;
    EXPECT_TRUE(Has(text.out, std::to_string(total - total / 2) + " packets past the index's last entry found by a scan"))
        << text.out;

    const ToolRun j = RunTool(dir.path(), {"compare", "source.ps", "dev-001.ps", "--json"});
    EXPECT_EQ(1, j.exit) << j.err;
    const json result = json::parse(j.out);
    EXPECT_EQ(false, result["ok"]);
    EXPECT_EQ(true, result["recorded"][0]["evidence"]["index_cut"]);
    EXPECT_EQ(total - total / 2, result["recorded"][0]["evidence"]["scanned_past_index"]);
    // Packets found by the scan count as delivered, so the half without index entries must not
    // turn up as missing.
    for (const json& c : result["channels"]) {
        EXPECT_EQ(0, c["missing"]) << c.dump();
        EXPECT_EQ(100, c["delivered"]) << c.dump();
    }

    const ToolRun copy = RunTool(dir.path(), {"copy", "dev-001.ps", "fixed.ps"});
    EXPECT_EQ(0, copy.exit) << copy.err;
    EXPECT_TRUE(Has(copy.out, "copied " + std::to_string(total) + " of " + std::to_string(total) + " packets"))
        << copy.out;
    EXPECT_TRUE(Has(copy.out, "a scan of the media added " + std::to_string(total - total / 2) + " packets"))
        << copy.out;
    // The copy has a complete index again, so the same comparison that gave 1 for dev-001.ps gives
    // 0 here.
    const ToolRun fixed = RunTool(dir.path(), {"compare", "source.ps", "fixed.ps"});
    EXPECT_EQ(0, fixed.exit) << fixed.out << fixed.err;
}

TEST_F(CompareEvidenceTest, MediaCutShortIsSaidByCompareAndInfo)
{
    // Packets count from 0, so a cut inside packet at loses that packet and those after it: of 200
    // packets, at is 107 and 200 - 107 = 93 are missing.
    const unsigned long total = sent.size(), at = total / 2 + 7;
    int64_t begin = 0, end = 0;
    ASSERT_TRUE(PacketBytes(dir.file("dev-001.ps"), at, begin, end));
    std::vector<uint8_t> media = ReadFileBytes(dir.file("dev-001.ps"));
    // Keeping 20 bytes of the packet makes the media end inside a packet instead of on a boundary.
    media.resize(static_cast<size_t>(begin) + 20);
    WriteFileBytes(dir.file("dev-001.ps"), media);
    const std::string said = "media ends at packet " + std::to_string(at) + "; " + std::to_string(total - at) +
                             " indexed packets are missing (file cut short)";

    const ToolRun text = RunTool(dir.path(), {"compare", "source.ps", "dev-001.ps"});
    EXPECT_EQ(1, text.exit) << text.out << text.err;
    EXPECT_TRUE(Has(text.out, said)) << text.out;
    // The packet left in part is already among the missing ones and must not be counted as
    // corrupted as well.
    EXPECT_TRUE(Has(text.out, "0 corrupted")) << text.out;
    const ToolRun j = RunTool(dir.path(), {"compare", "source.ps", "dev-001.ps", "--json"});
    const json result = json::parse(j.out);
    EXPECT_EQ(at, result["recorded"][0]["evidence"]["media_ends_at_packet"]);
    EXPECT_EQ(total - at, result["recorded"][0]["evidence"]["packets_cut"]);

    const ToolRun info = RunTool(dir.path(), {"info", "dev-001.ps"});
    // The same damage that fails compare is a warning on stderr for info, which still succeeds.
    EXPECT_EQ(0, info.exit) << info.err;
    EXPECT_TRUE(Has(info.err, "the " + said)) << info.err;
    const ToolRun infoJson = RunTool(dir.path(), {"info", "dev-001.ps", "--json"});
    EXPECT_EQ(at, json::parse(infoJson.out)["media_cut"]["ends_at_packet"]) << infoJson.out;
    // An intact recording gets no warning.
    const ToolRun whole = RunTool(dir.path(), {"info", "source.ps"});
    EXPECT_FALSE(Has(whole.err, "cut short")) << whole.err;
}

TEST_F(CompareEvidenceTest, AReplayThatStopsAtAnUnreadablePacketComparesOk)
{
    // Packet 30 of the source (video frame 15): its header names another stream than its
    // index entry, so the plug-in ends its pass there.
    int64_t begin = 0, end = 0;
    ASSERT_TRUE(PacketBytes(dir.file("source.ps"), 30, begin, end));
    std::vector<uint8_t> media = ReadFileBytes(dir.file("source.ps"));
    // Byte 3 of a program stream packet is the stream id, right after the start code prefix 00 00
    // 01. No other byte changes, so the index still points at the packet.
    media[static_cast<size_t>(begin) + 3] = 0xE5;
    WriteFileBytes(dir.file("source.ps"), media);
    const ToolRun host = RunTool(dir.path(), {"host", "source.ps#1.1.1", "--seconds", "3.5", "--record", "rec"});
    // This run records to rec/dev-001.ps; the dev-001.ps that SetUp wrote plays no part in this
    // test.
    ASSERT_EQ(0, host.exit) << host.out << host.err;
    const ToolRun j = RunTool(dir.path(), {"compare", "source.ps", "rec/dev-001.ps", "--json"});
    // Compare has to expect the same early end as the plug-in, or the packets from 30 on would
    // count as missing.
    EXPECT_EQ(0, j.exit) << j.out << j.err;
    const json result = json::parse(j.out);
    EXPECT_EQ(30, result["source"]["pass_ends_at_packet"]);
    for (const json& c : result["channels"]) {
        EXPECT_EQ(0, c["missing"]) << c.dump();
        // Packets 0 to 29 are frames 0 to 14 at two packets a frame, so one pass delivers 15 per
        // channel. Further passes may fit into the run, hence a lower bound.
        EXPECT_GE(c["delivered"].get<int>(), 15) << c.dump();
    }
    const ToolRun text = RunTool(dir.path(), {"compare", "source.ps", "rec/dev-001.ps"});
    EXPECT_TRUE(Has(text.out, "the plug-in ends every pass at packet 30")) << text.out;
}

}  // namespace
