// camreplay host --record and camreplay compare as a user runs them: a sample
// replayed by two clones through the real plug-in, recorded, then compared as it
// is, after damage done through the writer, packed, and after a killed host.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "psfile.h"
#include "psformat.h"
#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

namespace {

using nlohmann::json;

using fixtures::ToolRun;

// The tool in cwd; sent the signal after signalAfterMs when that is not negative.
ToolRun Tool(const std::vector<std::string>& args, const std::string& cwd, int signalAfterMs = -1,
             int signal = SIGKILL)
{
    return fixtures::RunTool(cwd, args, signalAfterMs, signal);
}

// Gives a packet's stamp in the form compare prints under "at", so a test can match the two as
// strings. The time is milliseconds since midnight, cut up by division: 36061234 gives 10 hours,
// 601 % 60 = 1 minute, 36061 % 60 = 1 second and 234 ms, so T10:01:01.234Z.
std::string IsoTime(const fixtures::ReadPacket& p)
{
    unsigned y, mo, d;
    psformat::UnpackDate(p.date, y, mo, d);
    // The text is 24 characters long with a four-digit year, so 40 bytes hold it and its
    // terminator.
    char buf[40];
    snprintf(buf, sizeof(buf), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", y, mo, d, p.time / 3600000, p.time / 60000 % 60,
             p.time / 1000 % 60, p.time % 1000);
    return buf;
}

// Finds the first entry with this channel number whose recording path contains the given text, so
// part of a file name is enough. The pointer leads into result: it is valid until result is
// assigned again or destroyed. It is null when nothing matches, which callers assert on before
// they read through it.
const json* ChannelOf(const json& result, const std::string& recording, unsigned channel)
{
    for (const json& c : result["channels"])
        if (c["channel"] == channel && c["recording"].get<std::string>().find(recording) != std::string::npos)
            return &c;
    return nullptr;
}

// Writes packets (in the order given) through the writer as a recording with the
// channel descriptions of like; alter may change a packet's bytes first.
void WriteLike(const std::string& like, const std::string& path, const std::vector<fixtures::ReadPacket>& packets,
               const std::vector<size_t>& order,
               const std::function<void(size_t, std::vector<uint8_t>&)>& alter = nullptr)
{
    // The assertions here return from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise the test would go on with a recording that was half
    // written or not written at all.
    CPSFile in;
    ASSERT_EQ(0, in.Open(like.c_str()));
    PSFILE_HEADER hdr;
    // The file header handed to the writer stays all zero; what is carried over from like is the
    // 32 channel descriptions.
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[32];
    // All 32 descriptions must be readable, including those of channels without packets, because
    // Open below is given the full array.
    for (unsigned short c = 0; c < 32; ++c)
        ASSERT_EQ(0, in.ChannelInfo(c, info[c]));
    in.Close();
    CPSFile out;
    ASSERT_EQ(0, out.Open(path.c_str(), hdr, 32, info, 0));
    for (size_t i : order) {
        // A fresh copy for each place in the order keeps the caller's packets unchanged and lets a
        // place listed twice be written twice from the same bytes. The copy must live until Write
        // returns, as the packet points into it.
        std::vector<uint8_t> bytes = packets[i].bytes;
        if (alter)
            alter(i, bytes);
        PSFILE_PACKET p;
        // Channel, buffer and length are all that is filled in. The other fields, any time among
        // them, stay zero, so the stamps compare later reports come from the packet's bytes.
        memset(&p, 0, sizeof(p));
        p.channel = static_cast<uint16_t>(packets[i].channel);
        p.buffer = bytes.data();
        p.length = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(0, out.Write(p));
    }
    out.Close();
}

// The place of the first video frame atMs or more after the recording's first packet,
// and order: every other place, for WriteLike.
size_t VideoFrameAt(const std::vector<fixtures::ReadPacket>& packets, uint32_t atMs, std::vector<size_t>& order)
{
    // The size of packets stands for "not found", and it also ends the loop at the first match.
    // With a first packet at 36000000 and atMs 1800, the match is the first packet of channel 0
    // stamped 36001800 or later. An empty vector skips the loop, so packets[0] is not read.
    size_t cut = packets.size();
    for (size_t i = 0; i < packets.size() && cut == packets.size(); ++i)
        if (packets[i].channel == 0 && packets[i].time >= packets[0].time + atMs)
            cut = i;
    order.clear();
    // When nothing was found, no place equals cut and the order keeps them all. Callers must
    // therefore check the returned place before they count on a frame being gone.
    for (size_t i = 0; i < packets.size(); ++i)
        if (i != cut)
            order.push_back(i);
    return cut;
}

// One sample for the suite (each test runs in a process of its own), recorded by the
// tests that need it: 1 s of video and audio, two clones, about two passes.
class RecordCompareTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the process. The outcome of making the sample is kept
    // and not asserted here; tests check it through s_made.exit or through the exit of the host
    // run that replays the sample.
    static void SetUpTestSuite()
    {
        s_dir = new fixtures::TempDir;
        s_made = Tool({"make-sample", "sample.ps", "--seconds", "1", "--audio", "--motion", "0.2/0.5"}, s_dir->path());
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    // The function's static makes the first call run the host for 3.5 s and later calls return the
    // same result, so a test that does not need the shared recording does not wait for it. The
    // files land in rec under the shared directory, as dev-001.ps and dev-002.ps.
    static const ToolRun& Recorded()
    {
        static const ToolRun host =
            Tool({"host", "sample.ps#2.1.1", "--seconds", "3.5", "--record", "rec"}, s_dir->path());
        return host;
    }
    static std::string Shared(const std::string& name) { return s_dir->file(name); }
    // Compares recordings with the shared sample, so it fits recordings made from that sample and
    // no others. The tool runs in the test's own directory, which is why callers pass full paths.
    // A wrong exit code is noted without ending the test, so the report can still be examined.
    json CompareJson(const std::vector<std::string>& recorded, int expectExit)
    {
        std::vector<std::string> args = {"compare", Shared("sample.ps")};
        args.insert(args.end(), recorded.begin(), recorded.end());
        args.push_back("--json");
        const ToolRun r = Tool(args, dir.path());
        EXPECT_EQ(expectExit, r.exit) << r.out << r.err;
        // The parser throws on empty text, so a run that printed nothing is read as an empty
        // object.
        return json::parse(r.out.empty() ? "{}" : r.out);
    }

    static fixtures::TempDir* s_dir;
    static ToolRun s_made;
    // googletest builds a new fixture object for each test, so this directory belongs to one test.
    // Altered copies are written here, which leaves the shared sample and recording as they were
    // for the next test.
    fixtures::TempDir dir;
};
fixtures::TempDir* RecordCompareTest::s_dir = nullptr;
ToolRun RecordCompareTest::s_made;

// The host runs 3.5 s over a sample of 1 s, so each clone goes through the sample more than once
// and the report has a seam between passes to measure.
TEST_F(RecordCompareTest, ClonesRecordedForSomePassesCompareWhole)
{
    ASSERT_EQ(0, s_made.exit) << s_made.err;
    const ToolRun& host = Recorded();
    ASSERT_EQ(0, host.exit) << host.out << host.err;
    EXPECT_NE(std::string::npos, host.out.find("dev-001.ps")) << host.out;
    EXPECT_NE(std::string::npos, host.out.find("dev-002.ps")) << host.out;
    EXPECT_NE(std::string::npos, host.out.find("dev-001.alarms.jsonl")) << host.out;

    json result = CompareJson({Shared("rec/dev-001.ps"), Shared("rec/dev-002.ps")}, 0);
    EXPECT_EQ(true, result["ok"]);
    // Two recordings with a video and an audio channel each make four entries.
    ASSERT_EQ(4u, result["channels"].size());
    for (const json& c : result["channels"]) {
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(c["channel"], c["source_channel"]);
        EXPECT_GE(c["passes"].size(), 2u);
        // At one frame every 40 ms a pass of 1 s has 25 frames, so 26 cannot be reached without
        // frames from a second pass.
        EXPECT_GE(c["delivered"].get<int>(), 25 + 1);
        // Frames expected and frames delivered must agree over all passes, which goes with the
        // missing count of 0 below.
        EXPECT_EQ(c["frames"], c["delivered"]);
        EXPECT_EQ(0, c["missing"]);
        EXPECT_EQ(0, c["time"]["steps_off"]);
        EXPECT_EQ(0, c["time"]["backwards"]);
        // Passes are stamped whole seconds apart: with a 1 s sample the seam may be one frame step.
        EXPECT_GE(c["time"]["seams"][0]["length_ms"].get<int>(), 40);
        // The motion results are read for video entries alone; the audio entries go through the
        // checks above and no more.
        if (c["kind"] == "video") {
            EXPECT_EQ(0, c["motion"]["flags_differ"]);
            EXPECT_EQ(0, c["motion"]["missed_spans"]);
            EXPECT_EQ(0, c["motion"]["max_delay_ms"]);
        }
    }
    // The same comparison without --json covers the text report, whose verdict starts with "ok: ".
    const ToolRun text = Tool({"compare", Shared("sample.ps"), Shared("rec/dev-001.ps")}, dir.path());
    EXPECT_EQ(0, text.exit) << text.out << text.err;
    EXPECT_NE(std::string::npos, text.out.find("ok: ")) << text.out;
}

TEST_F(RecordCompareTest, DamagedRecordingReportsExactlyTheDamagedFramesByTime)
{
    ASSERT_EQ(0, Recorded().exit) << Recorded().err;
    // The recorded video frames 5 removed, 8 duplicated, 12 and 13 swapped, 16 altered.
    const std::vector<fixtures::ReadPacket> packets = fixtures::ReadPackets(Shared("rec/dev-001.ps"));
    // Holds places in packets, not frames: video[5] is the place of the sixth packet of channel 0.
    // The audio packets between them keep their places through all the damage below.
    std::vector<size_t> video;
    for (size_t i = 0; i < packets.size(); ++i)
        if (packets[i].channel == 0)
            video.push_back(i);
    // The damage reaches up to video[16], so more than 20 video frames keep those indexes valid
    // and leave intact frames after the last damaged one.
    ASSERT_GT(video.size(), 20u);
    std::vector<size_t> order;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i == video[5])
            continue;
        // The swap trades places: where frame 12 stood, 13 is written, and where 13 stood, 12.
        // Audio packets lying between the two are not moved.
        order.push_back(i == video[12] ? video[13] : i == video[13] ? video[12] : i);
        // Pushed a second time directly after the first, so the duplicate follows its original at
        // once and is not also a frame out of order.
        if (i == video[8])
            order.push_back(i);
    }
    ASSERT_NO_FATAL_FAILURE(WriteLike(Shared("rec/dev-001.ps"), dir.file("damaged.ps"), packets, order,
                                      [&](size_t i, std::vector<uint8_t>& bytes) {
                                          // The index given to alter is the place in packets,
                                          // whatever the position in the order. XOR with a value
                                          // other than zero is sure to change the byte, and the
                                          // packet keeps its length.
                                          if (i == video[16])
                                              bytes[bytes.size() - 1] ^= 0x5A;
                                      }));

    json result = CompareJson({dir.file("damaged.ps")}, 1);
    EXPECT_EQ(false, result["ok"]);
    const json* v = ChannelOf(result, "damaged.ps", 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(1, (*v)["missing"]);
    EXPECT_EQ(1, (*v)["duplicated"]);
    EXPECT_EQ(1, (*v)["reordered"]);
    EXPECT_EQ(1, (*v)["corrupted"]);
    const json& d = (*v)["details"];
    ASSERT_EQ(1u, d["gaps"].size());
    EXPECT_EQ(IsoTime(packets[video[5]]), d["gaps"][0]["at"]);
    // The recording begins at source frame 0 and frame 5 lies in its first pass, so the index in
    // the recording is the index in the source too.
    EXPECT_EQ(5, d["gaps"][0]["source_frame"]);
    ASSERT_EQ(1u, d["duplicated"].size());
    EXPECT_EQ(IsoTime(packets[video[8]]), d["duplicated"][0]["at"]);
    ASSERT_EQ(1u, d["reordered"].size());
    const std::string swapped = d["reordered"][0]["at"];
    // Frame 12 coming late and frame 13 coming early describe the same swap, so the report may
    // name either one.
    EXPECT_TRUE(swapped == IsoTime(packets[video[12]]) || swapped == IsoTime(packets[video[13]])) << swapped;
    ASSERT_EQ(1u, d["corrupted"].size());
    EXPECT_EQ(IsoTime(packets[video[16]]), d["corrupted"][0]["at"]);
    // Channel 16 lost and changed nothing, so it must still be ok although the recording as a
    // whole is not.
    const json* a = ChannelOf(result, "damaged.ps", 16);
    ASSERT_TRUE(a);
    EXPECT_EQ(true, (*a)["ok"]);

    const ToolRun text = Tool({"compare", Shared("sample.ps"), dir.file("damaged.ps")}, dir.path());
    EXPECT_EQ(1, text.exit);
    // The text verdict has to carry the same four counts as the JSON above.
    EXPECT_NE(std::string::npos, text.out.find("not ok: 1 missing, 1 duplicated, 1 reordered, 1 corrupted"))
        << text.out;
}

TEST_F(RecordCompareTest, ACopyRemuxedByFfmpegComparesByItsPictures)
{
    // ffmpeg splits and frames MPEG-2 video its own way (and with dump_extra repeats the sequence
    // header before every frame): no frame's bytes are the plug-in's, every picture is.
    const ToolRun made = Tool({"make-sample", "s.ps", "--seconds", "3", "--size", "176x144"}, dir.path());
    ASSERT_EQ(0, made.exit) << made.err;
    // Two rounds: a plain copy without any filter, then one that goes through dump_extra.
    const std::vector<std::vector<std::string>> filters = {{}, {"-bsf:v", "dump_extra=freq=all"}};
    for (const std::vector<std::string>& filter : filters) {
        SCOPED_TRACE(filter.empty() ? "remuxed" : filter.back());
        // "-c copy" passes the coded pictures on without encoding them again, which is what lets
        // them match at all. "+genpts" fills in missing time stamps, and "-y" lets the second
        // round overwrite the copy.mkv left by the first.
        std::vector<std::string> ffmpeg = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-fflags", "+genpts", "-i",
                                           "s.ps", "-map", "0:v", "-c", "copy"};
        // ffmpeg applies options to the file named after them, so the filter has to stand after
        // the input and before copy.mkv.
        ffmpeg.insert(ffmpeg.end(), filter.begin(), filter.end());
        ffmpeg.push_back("copy.mkv");
        const ToolRun remuxed = fixtures::RunProgram(dir.path(), ffmpeg);
        ASSERT_EQ(0, remuxed.exit) << remuxed.err;
        const ToolRun imported = Tool({"import", "copy.mkv", "copy.ps"}, dir.path());
        ASSERT_EQ(0, imported.exit) << imported.err;
        const ToolRun compared = Tool({"compare", "s.ps", "copy.ps", "--json"}, dir.path());
        EXPECT_EQ(0, compared.exit) << compared.out << compared.err;
        const json j = json::parse(compared.out);
        ASSERT_EQ(1u, j["channels"].size()) << compared.out;
        const json& c = j["channels"][0];
        // No --match is given here: compare has to settle on matching by picture by itself.
        EXPECT_EQ("picture", c["matching"]) << c.dump();
        EXPECT_EQ(0, c["corrupted"]) << c.dump();
        EXPECT_EQ(0, c["missing"]) << c.dump();
        EXPECT_EQ(c["frames"], c["delivered"]) << c.dump();
        // Equal counts would also hold for zero frames, so a floor is needed; 3 s at 40 ms a frame
        // is about 75.
        EXPECT_GE(c["delivered"].get<int>(), 50) << c.dump();
        EXPECT_EQ(0, c["pictures"]["undecoded"]) << c.dump();
        // Without decoding, as compare was before, the same copy is all corrupted.
        const ToolRun bytes = Tool({"compare", "s.ps", "copy.ps", "--match", "content"}, dir.path());
        EXPECT_EQ(1, bytes.exit) << bytes.out;
        // Both files the import made are removed, so the second round imports into a clean place
        // and cannot be judged by the first round's copy.
        std::remove(dir.file("copy.ps").c_str());
        std::remove(dir.file("copy.psi").c_str());
    }
}

TEST_F(RecordCompareTest, PackedExportComparesAsItsRecording)
{
    ASSERT_EQ(0, Recorded().exit) << Recorded().err;
    // Pack needs a program to go with the recording, and /bin/true is one found on the system; it
    // is not run here. The result, one file named packed, is given to compare directly.
    const ToolRun pack = Tool({"pack", "/bin/true", Shared("rec/dev-002.ps"), "packed"}, dir.path());
    ASSERT_EQ(0, pack.exit) << pack.err;
    json plain = CompareJson({Shared("rec/dev-002.ps")}, 0);
    json packed = CompareJson({dir.file("packed")}, 0);
    // The loop below pairs the channels by position, so the counts have to agree first.
    ASSERT_EQ(plain["channels"].size(), packed["channels"].size());
    EXPECT_EQ(true, packed["recorded"][0]["packed"]);
    for (size_t i = 0; i < plain["channels"].size(); ++i) {
        // The recording's path differs between the two reports by nature. With it erased,
        // everything else about a channel must be equal, down to the times and details.
        plain["channels"][i].erase("recording");
        packed["channels"][i].erase("recording");
        EXPECT_EQ(plain["channels"][i], packed["channels"][i]);
    }
}

TEST_F(RecordCompareTest, KilledHostLeavesRecordingsThatCompareUpToTheirEnd)
{
    ASSERT_EQ(0, s_made.exit) << s_made.err;
    const ToolRun killed =
        Tool({"host", Shared("sample.ps") + "#1.1.1", "--seconds", "30", "--record", "rec"}, dir.path(), 2500);
    // A program ended by a signal is reported the way a shell does it, as 128 plus the signal's
    // number: 137 for SIGKILL.
    EXPECT_EQ(128 + SIGKILL, killed.exit);
    const ToolRun info = Tool({"info", "rec/dev-001.ps"}, dir.path());
    EXPECT_EQ(0, info.exit) << info.err;
    json result = CompareJson({dir.file("rec/dev-001.ps")}, 0);
    EXPECT_EQ(true, result["ok"]);
    // The killed host had no chance to finish its files, so the index is reported as recovered,
    // where a clean stop gives "read".
    EXPECT_EQ("recovered", result["recorded"][0]["index"]);
    for (const json& c : result["channels"]) {
        // How much was on disk after 2.5 s depends on timing, so the test asks for a modest floor:
        // enough to show that the recording was not empty.
        EXPECT_GT(c["delivered"].get<int>(), 10);
        EXPECT_EQ(0, c["missing"]);
    }
}

TEST_F(RecordCompareTest, SigtermClosesTheRecordingsCleanly)
{
    ASSERT_EQ(0, s_made.exit) << s_made.err;
    const ToolRun stopped =
        Tool({"host", Shared("sample.ps") + "#1.1.1", "--seconds", "30", "--record", "rec"}, dir.path(), 2500, SIGTERM);
    // Unlike SIGKILL, this signal lets the host end by itself: exit 0, with the recordings listed
    // as after a full run.
    EXPECT_EQ(0, stopped.exit) << stopped.out << stopped.err;
    EXPECT_NE(std::string::npos, stopped.out.find("dev-001.ps")) << stopped.out;
    json result = CompareJson({dir.file("rec/dev-001.ps")}, 0);
    EXPECT_EQ("read", result["recorded"][0]["index"]);
    // Nothing may be left half written at the end of any channel when the host has closed its
    // files.
    for (const json& c : result["channels"])
        EXPECT_EQ(0, c["cut_off"]);
}

// A recording through a scenario that disconnects device 2 from 0.2 s to 0.4 s (frames
// resume at the key frame at 1 s): its gap is the scenario's, another one is not.
TEST_F(RecordCompareTest, AScenarioExplainsItsDisconnectAndNoOtherGap)
{
    ASSERT_EQ(0, Tool({"make-sample", "sample.ps", "--seconds", "3", "--audio"}, dir.path()).exit);
    fixtures::WriteFileText(dir.file("x.json"), R"({"recording": "sample.ps", "faults": [
        {"fault": "disconnect", "at": 0.2, "for": 0.2, "devices": [2]}]})");
    const ToolRun host = Tool({"host", "x.json#2.1.1", "--seconds", "3", "--record", "rec"}, dir.path());
    ASSERT_EQ(0, host.exit) << host.out << host.err;
    const std::vector<std::string> plain = {"compare", "sample.ps", "rec/dev-001.ps", "rec/dev-002.ps"};
    // The two runs differ in the scenario alone, so a change in the verdict can come from nothing
    // else.
    std::vector<std::string> through = plain;
    through.insert(through.end(), {"--scenario", "x.json"});

    const ToolRun without = Tool(plain, dir.path());
    EXPECT_EQ(1, without.exit) << without.out << without.err;
    EXPECT_NE(std::string::npos, without.out.find("rec/dev-002.ps channel 0")) << without.out;
    // The text report names channels that have something wrong, so the device without a fault must
    // not appear.
    EXPECT_EQ(std::string::npos, without.out.find("rec/dev-001.ps channel")) << without.out;

    const ToolRun with = Tool(through, dir.path());
    EXPECT_EQ(0, with.exit) << with.out << with.err;
    EXPECT_NE(std::string::npos, with.out.find("(explained by the scenario: disconnect 0.2-0.4 s)")) << with.out;
    through.push_back("--json");
    const ToolRun j = Tool(through, dir.path());
    EXPECT_EQ(0, j.exit) << j.err;
    json result = json::parse(j.out);
    EXPECT_EQ(true, result["ok"]);
    // The disconnect takes video and audio alike, so both channels must show frames that are
    // explained and none that are missing.
    for (unsigned channel : {0u, 16u}) {
        const json* c = ChannelOf(result, "dev-002", channel);
        ASSERT_TRUE(c);
        EXPECT_EQ(0, (*c)["missing"]);
        EXPECT_GT((*c)["explained"].get<int>(), 0) << c->dump();
        for (const json& gap : (*c)["details"]["gaps"]) {
            EXPECT_EQ(true, gap["explained"]);
            EXPECT_EQ("disconnect", gap["fault"]["fault"]);
            EXPECT_EQ(0.2, gap["fault"]["start"]);
        }
    }

    // One more video frame taken out, at 1.8 s: after the window, so a fault of the recorder.
    const std::vector<fixtures::ReadPacket> packets = fixtures::ReadPackets(dir.file("rec/dev-002.ps"));
    ASSERT_FALSE(packets.empty());
    std::vector<size_t> order;
    const size_t cut = VideoFrameAt(packets, 1800, order);
    // This rules out two cases: no frame found, where cut is the size, and a cut at the very last
    // packet, which would leave nothing behind the hole.
    ASSERT_LT(cut + 1, packets.size()) << "the recording ends before 1.8 s";
    ASSERT_NO_FATAL_FAILURE(WriteLike(dir.file("rec/dev-002.ps"), dir.file("cut.ps"), packets, order));
    // The name cut.ps does not tell which device was recorded, as dev-002.ps did in the runs
    // above, so compare asks for --device instead of guessing.
    const ToolRun unnamed = Tool({"compare", "sample.ps", "cut.ps", "--scenario", "x.json"}, dir.path());
    EXPECT_EQ(1, unnamed.exit);
    EXPECT_NE(std::string::npos, unnamed.err.find("--device N")) << unnamed.err;
    const ToolRun damaged =
        Tool({"compare", "sample.ps", "cut.ps", "--scenario", "x.json", "--device", "2", "--json"}, dir.path());
    EXPECT_EQ(1, damaged.exit) << damaged.err;
    result = json::parse(damaged.out.empty() ? "{}" : damaged.out);
    const json* v = ChannelOf(result, "cut.ps", 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(1, (*v)["missing"]);
    // The frames lost to the disconnect are still explained in the damaged copy. They run from 0.2
    // s to the key frame at 1 s, so there are well over 5.
    EXPECT_GT((*v)["explained"].get<int>(), 5);
    int unexplained = 0;
    // A gap the scenario accounts for has the key "explained"; for another gap the key is absent,
    // not false.
    for (const json& gap : (*v)["details"]["gaps"])
        if (!gap.contains("explained")) {
            ++unexplained;
            EXPECT_EQ(IsoTime(packets[cut]), gap["at"]);
        }
    EXPECT_EQ(1, unexplained);
}

// Two devices through a fleet scenario (seamless loops, spread offsets, drifting
// clocks): compared through it, every frame of both arrives with seams of one step;
// a frame taken out of the offset device's recording is still a loss.
TEST_F(RecordCompareTest, AFleetScenarioComparesWholeAndALossStillCounts)
{
    // Key frames every second: device 2 starts at the one at 1 s.
    ASSERT_EQ(0, Tool({"make-sample", "sample.ps", "--seconds", "2", "--audio", "--motion", "0.2/0.5"}, dir.path())
                     .exit);
    fixtures::WriteFileText(dir.file("x.json"), R"({"recording": "sample.ps", "seed": 5, "faults": [],
        "loop": "seamless", "offsets": "spread", "drift_ppm": [-2000, 2000]})");
    // 4.5 s over passes of 2 s goes past the end of the sample at least once on both devices,
    // which gives the seams checked below.
    const ToolRun host = Tool({"host", "x.json#2.1.1", "--seconds", "4.5", "--record", "rec"}, dir.path());
    ASSERT_EQ(0, host.exit) << host.out << host.err;
    const ToolRun j = Tool({"compare", "sample.ps", "rec/dev-001.ps", "rec/dev-002.ps", "--scenario", "x.json",
                            "--json"},
                           dir.path());
    EXPECT_EQ(0, j.exit) << j.out << j.err;
    json result = json::parse(j.out.empty() ? "{}" : j.out);
    EXPECT_EQ(true, result["ok"]);
    for (const char* dev : {"dev-001", "dev-002"})
        for (unsigned channel : {0u, 16u}) {
            SCOPED_TRACE(std::string(dev) + " channel " + std::to_string(channel));
            const json* c = ChannelOf(result, dev, channel);
            ASSERT_TRUE(c);
            EXPECT_EQ(0, (*c)["missing"]);
            // The scenario has an empty list of faults, so there is nothing it could explain.
            EXPECT_EQ(0, (*c)["explained"]);
            EXPECT_EQ((*c)["frames"], (*c)["delivered"]);
            EXPECT_EQ(0, (*c)["time"]["backwards"]);
            EXPECT_GE((*c)["time"]["seams"].size(), 1u) << c->dump();
            // A seamless loop should continue with one frame step, 40 ms; up to 100 leaves some
            // room and still catches a pause between passes.
            for (const json& seam : (*c)["time"]["seams"])
                EXPECT_LE(seam["length_ms"].get<int>(), 100) << seam.dump();
            // Every pass begins where the device starts, and passing the end begins none.
            EXPECT_EQ((*c)["time"]["seams"].size() + 1, (*c)["passes"].size());
            for (const json& pass : (*c)["passes"])
                EXPECT_EQ((*c)["passes"][0]["first_source_frame"], pass["first_source_frame"]) << c->dump();
            // Two devices spread over a pass of 2 s start at 0 s and 1 s, so device 2 cannot begin
            // at source frame 0.
            if (std::string(dev) == "dev-002") {
                EXPECT_GT((*c)["passes"][0]["first_source_frame"].get<int>(), 0);
            }
        }

    // A video frame of device 2 taken out, 1.5 s into its recording.
    const std::vector<fixtures::ReadPacket> packets = fixtures::ReadPackets(dir.file("rec/dev-002.ps"));
    ASSERT_FALSE(packets.empty());
    std::vector<size_t> order;
    const size_t cut = VideoFrameAt(packets, 1500, order);
    ASSERT_LT(cut + 1, packets.size()) << "the recording ends before 1.5 s";
    // The damaged copy goes into a directory of its own so that it can keep the name dev-002.ps,
    // from which compare tells the device without --device.
    ASSERT_EQ(0, mkdir(dir.file("cut").c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(WriteLike(dir.file("rec/dev-002.ps"), dir.file("cut/dev-002.ps"), packets, order));
    const ToolRun damaged = Tool({"compare", "sample.ps", "rec/dev-001.ps", "cut/dev-002.ps", "--scenario", "x.json",
                                  "--json"},
                                 dir.path());
    EXPECT_EQ(1, damaged.exit) << damaged.out << damaged.err;
    result = json::parse(damaged.out.empty() ? "{}" : damaged.out);
    const json* v = ChannelOf(result, "cut/dev-002", 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(1, (*v)["missing"]);
    ASSERT_EQ(1u, (*v)["details"]["gaps"].size());
    EXPECT_EQ(IsoTime(packets[cut]), (*v)["details"]["gaps"][0]["at"]);
}

// A recording the disk had no room to finish is an error: no "recorded in" list, exit 1.
TEST_F(RecordCompareTest, ARecordingTheDiskCannotHoldIsNoSuccess)
{
    ASSERT_EQ(0, s_made.exit) << s_made.err;
    ASSERT_EQ(0, mkdir(dir.file("full").c_str(), 0755));
    // A file system of its own, 64 KiB small, in a mount namespace of the run's own.
    const std::string mount = "mount -t tmpfs -o size=64k none full";
    // A trial run of the mount alone, as containers and some kernels refuse it. The mount goes
    // away with its namespace when the shell ends, so the real run below starts with an empty file
    // system of its own.
    if (fixtures::RunProgram(dir.path(), {"unshare", "-rm", "sh", "-c", mount}).exit != 0)
        GTEST_SKIP() << "no mount namespace for a small file system here";
    // The tool's path becomes $0 and its arguments $@, so no path needs quoting inside the script.
    // With exec the tool replaces the shell, and the exit code checked below is the tool's own.
    const fixtures::ToolRun r = fixtures::RunProgram(
        dir.path(), {"unshare", "-rm", "sh", "-c", mount + " && exec \"$0\" \"$@\"", CAMREPLAY_TOOL_PATH, "host",
         Shared("sample.ps") + "#2.1.1", "--seconds", "2.5", "--record", "full/rec"});
    EXPECT_EQ(1, r.exit) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("camreplay host: cannot write")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("recorded in")) << r.out;
}

// Every write of a recording went through and only the last close of its media failed: still no success.
TEST_F(RecordCompareTest, ARecordingWhoseLastCloseFailsIsNoSuccess)
{
    ASSERT_EQ(0, s_made.exit) << s_made.err;
    const char* asan = getenv("ASAN_OPTIONS");
    // The failing close is preloaded ahead of a sanitizer's runtime.
    const std::vector<std::string> env = {
        "LD_PRELOAD=" FAIL_CLOSE_PRELOAD_PATH, "CAMREPLAY_FAIL_CLOSE=/rec/dev-002.ps",
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
    // Started through RunProgram because the extra environment goes in as the last argument; -1
    // means that no signal is sent.
    const ToolRun r = fixtures::RunProgram(
        dir.path(), {CAMREPLAY_TOOL_PATH, "host", Shared("sample.ps") + "#2.1.1", "--seconds", "2.5", "--record", "rec"},
        -1, 0, env);
    EXPECT_EQ(1, r.exit) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot finish ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("rec/dev-002.ps")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("recorded in")) << r.out;
    // The clone whose close went through was written whole.
    CPSFile other;
    // Opened with the reader itself and not with compare: a recording that opens and counts
    // packets is enough here.
    EXPECT_EQ(0, other.Open(dir.file("rec/dev-001.ps").c_str()));
    EXPECT_GT(other.Count(PSFILE_ALL_CHANNELS), 0u);
}

TEST_F(RecordCompareTest, ANegativeClockShiftFromTheStartMovesNoWindow)
{
    // The clock runs an hour behind from the first frame: the earliest stamps are an hour
    // early, and the stall's window still counts from the first frame the recorder received.
    ASSERT_EQ(0, Tool({"make-sample", "sample.ps", "--seconds", "3", "--audio"}, dir.path()).exit);
    // Were the windows counted from the earliest stamp, an hour too early, the stall at 1.2 s
    // would be looked for an hour from where it is and its gap would count as a loss.
    fixtures::WriteFileText(dir.file("x.json"), R"({"recording": "sample.ps", "faults": [
        {"fault": "clock", "at": 0, "for": 0.6, "shift": -3600}, {"fault": "stall", "at": 1.2, "for": 0.4}]})");
    const ToolRun host = Tool({"host", "x.json#1.1.1", "--seconds", "3", "--record", "rec"}, dir.path());
    ASSERT_EQ(0, host.exit) << host.out << host.err;
    const ToolRun j = Tool({"compare", "sample.ps", "rec/dev-001.ps", "--scenario", "x.json", "--json"}, dir.path());
    EXPECT_EQ(0, j.exit) << j.out << j.err;
    const json result = json::parse(j.out.empty() ? "{}" : j.out);
    for (unsigned channel : {0u, 16u}) {
        const json* c = ChannelOf(result, "dev-001", channel);
        ASSERT_TRUE(c);
        EXPECT_EQ(0, (*c)["missing"]) << c->dump();
        EXPECT_GT((*c)["explained"].get<int>(), 0) << c->dump();
        // The stamps jump by an hour when the shift ends at 0.6 s. The scenario accounts for that
        // jump, so it is neither a wrong step nor a step backwards.
        EXPECT_EQ(0, (*c)["time"]["steps_off"]) << c->dump();
        EXPECT_EQ(0, (*c)["time"]["backwards"]) << c->dump();
        bool stall = false;
        for (const json& gap : (*c)["details"]["gaps"])
            stall = stall || gap["fault"]["fault"] == "stall";
        EXPECT_TRUE(stall) << c->dump();
    }
}

TEST_F(RecordCompareTest, RefusesWhatIsNoRecordingAndAnEarlierRecordDirectory)
{
    fixtures::WriteFileText(dir.file("notes.txt"), "hello\n");
    const ToolRun notRec = Tool({"compare", Shared("sample.ps"), "notes.txt"}, dir.path());
    EXPECT_EQ(1, notRec.exit);
    // Position 0, not merely found: the message has to begin with the command's name.
    EXPECT_EQ(0u, notRec.err.find("camreplay compare: ")) << notRec.err;
    EXPECT_NE(std::string::npos, notRec.err.find("notes.txt")) << notRec.err;
    const ToolRun usage = Tool({"compare", Shared("sample.ps")}, dir.path());
    // Exit 2 is for a command line that cannot be used, here without a recording to compare; exit
    // 1 above is for a file that cannot be.
    EXPECT_EQ(2, usage.exit);
    ASSERT_EQ(0, mkdir(dir.file("earlier").c_str(), 0755));
    // An empty .psi file with a number the new run would not use is enough for a refusal, so
    // neither the content nor a clash of names decides it.
    fixtures::WriteFileText(dir.file("earlier/dev-004.psi"), "");
    const ToolRun again = Tool({"host", Shared("sample.ps"), "--seconds", "1", "--record", "earlier"}, dir.path());
    EXPECT_EQ(1, again.exit);
    EXPECT_NE(std::string::npos, again.err.find("already holds recordings")) << again.err;
}

}  // namespace
