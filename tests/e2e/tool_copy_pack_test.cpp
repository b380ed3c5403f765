// camreplay copy and camreplay pack as a user runs them.
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "psexecreator.h"
#include "psfile.h"
#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// Runs copy and pack through a shell on a small generated recording, then checks exit codes,
// messages and the files left on disk. MakeLobby gives the tests that need three channels the same
// known content, so that packet counts and times can be worked out by hand. Results are read back
// with ReadPackets or compared as raw bytes, which shows what was written independently of what
// the tool says about it.
typedef ToolRun Result;

// The tool with a command line as a user types it.
Result Tool(const TempDir& dir, const std::string& args)
{
    // The shell splits the arguments and removes quotes, which the case with a date and a time in
    // one quoted value relies on.
    return RunProgram(dir.path(), {"/bin/sh", "-c", std::string(CAMREPLAY_TOOL_PATH) + " " + args});
}

// Two video channels and one audio channel, 10 s from 10:00:00 at 25 packets per second each.
void MakeLobby(const TempDir& dir)
{
    RecordingBuilder b;
    b.Name("lobby").Video(0, 352, 288, "Door").Video(1, 352, 288, "Hall").Audio(16, 8000, false, 320, "Mic");
    for (uint32_t i = 0; i < 250; ++i) {
        // 36000000 is 10:00:00 in milliseconds since midnight, and steps of 40 put the last of the
        // 250 ticks at 36009960. The trim cases are worked out from these figures.
        const uint32_t t = 36000000 + 40 * i;
        // A frame of type 1, the key frame, comes at every 25th tick, so video can start on whole
        // seconds. The growing size makes the packets of channel 0 differ in length.
        PacketDef v = VideoFrame(0, t, i % 25 == 0 ? 1 : 2, 300 + i);
        v.flags = i < 125 ? 0x80 : 0;
        // Three packets share each time, so a span of n ticks over the three channels holds 3n
        // packets.
        b.Packet(v).Packet(VideoFrame(1, t, i % 25 == 0 ? 1 : 2, 200)).Packet(AudioFrame(16, t, 320));
    }
    ASSERT_EQ(0, b.Write(dir.file("lobby.ps")));
}

}  // namespace

TEST(ToolCopy, IntactRecordingCopiesByteForByte)
{
    TempDir dir;
    MakeLobby(dir);
    const Result r = Tool(dir, "copy lobby.ps same.ps");
    ASSERT_EQ(0, r.exit) << r.err;
    EXPECT_EQ(ReadFileBytes(dir.file("lobby.ps")), ReadFileBytes(dir.file("same.ps")));
    EXPECT_EQ(ReadFileBytes(dir.file("lobby.psi")), ReadFileBytes(dir.file("same.psi")));
    // No temporary output may stay behind once the copy has succeeded.
    EXPECT_FALSE(std::ifstream(dir.file("same.ps.partial")).good());
}

TEST(ToolCopy, TrimsByTimeAndChannels)
{
    TempDir dir;
    MakeLobby(dir);
    // --to is exclusive and +N counts from the start, so +2 to +4 covers ticks 50 to 99: 3 x 50 =
    // 150 packets. From 10:00:08.5 both video channels go back to tick 200 and give 2 x 50, while
    // audio starts at tick 213 and gives 37, together 137. With --exact the three channels start
    // at tick 213: 3 x 37 = 111.
    struct Case {
        const char* args;
        size_t packets;
        uint32_t firstTime, lastTime;
    } cases[] = {
        {"--from +2 --to +4", 150, 36002000, 36003960},
        // Video starts at its key frame at or before --from (one a second here), audio at --from.
        {"--from 10:00:08.5", 137, 36008000, 36009960},
        {"--from 10:00:08.5 --exact", 111, 36008520, 36009960},
        {"--to '2017-03-14 10:00:01'", 75, 36000000, 36000960},
        {"--channels 1,16 --from +9", 50, 36009000, 36009960},
        {"--channels 0-1 --to +0.04", 2, 36000000, 36000000},
    };
    // The cases write the same cut.ps in turn, so each run also has to replace the result of the
    // one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Tool(dir, std::string("copy lobby.ps cut.ps --json ") + c.args);
        ASSERT_EQ(0, r.exit) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("\"packets\":" + std::to_string(c.packets))) << r.out;
        const std::vector<ReadPacket> got = ReadPackets(dir.file("cut.ps"));
        ASSERT_EQ(c.packets, got.size());
        EXPECT_EQ(c.firstTime, got.front().time);
        EXPECT_EQ(c.lastTime, got.back().time);
    }
    // cut.ps still holds the result of the last case, --channels 0-1, so that case has to stay
    // last for this check.
    const std::vector<ReadPacket> hall = ReadPackets(dir.file("cut.ps"));
    for (const ReadPacket& p : hall)
        EXPECT_LE(p.channel, 1u);
    // The summary says where each channel starts.
    const Result r = Tool(dir, "copy lobby.ps cut.ps --from +8.5 --channels 0,16");
    ASSERT_EQ(0, r.exit) << r.err;
    // 08.5 lies half a second after the key frame at 08.000, and the first audio packet at or
    // after it is at 08.520.
    EXPECT_NE(std::string::npos, r.out.find("channel  0 starts at 2017-03-14 10:00:08.000, its key frame 0.500 s "
                                            "before --from")) << r.out;
    // The newline in the expected text shows that nothing about a key frame follows for audio.
    EXPECT_NE(std::string::npos, r.out.find("channel 16 starts at 2017-03-14 10:00:08.520\n")) << r.out;
}

TEST(ToolCopy, ClosesAnUnfinishedOrMissingIndexInPlace)
{
    // Both rounds start from an unfinished recording; the second also deletes its index file.
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "missing index" : "unfinished index");
        TempDir dir;
        RecordingBuilder b;
        b.Video(0, 352, 288).Unfinished();
        for (uint32_t i = 0; i < 30; ++i)
            b.Packet(VideoFrame(0, 1000 + 40 * i, i % 10 == 0 ? 1 : 2, 500));
        ASSERT_EQ(0, b.Write(dir.file("rec.ps")));
        if (missing) {
            ASSERT_EQ(0, remove(dir.file("rec.psi").c_str()));
        }
        // Read before the copy, because the copy replaces rec.ps and there is no other original to
        // compare with.
        const std::vector<ReadPacket> before = ReadPackets(dir.file("rec.ps"));
        ASSERT_EQ(30u, before.size());
        const Result r = Tool(dir, "copy rec.ps rec.ps");
        ASSERT_EQ(0, r.exit) << r.err;
        CPSFile f;
        ASSERT_EQ(0, f.Open(dir.file("rec.ps").c_str()));
        // PSINDEX_READ shows that the index was taken from its file, so the copy left a finished
        // one.
        EXPECT_EQ(PSINDEX_READ, f.IndexMode());
        f.Close();
        const std::vector<ReadPacket> after = ReadPackets(dir.file("rec.ps"));
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(before[i].bytes, after[i].bytes) << i;
    }
}

TEST(ToolPack, PackedFileReadsAsTheRecordingAndRunsAsTheExecutable)
{
    TempDir dir;
    MakeLobby(dir);
    const Result r = Tool(dir, "pack /bin/true lobby.ps lobby-true");
    ASSERT_EQ(0, r.exit) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("lobby-true").c_str(), &st));
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // /bin/true exits with 0, so a zero here means the packed file still runs as that program with
    // the recording inside it.
    EXPECT_EQ(0, system(dir.file("lobby-true").c_str()));
    PSSingleBinEx rec;
    ASSERT_TRUE(FindSingleBinEx(dir.file("lobby-true").c_str(), rec));
    // The positions found in the packed file let ReadPackets read the recording from inside it,
    // without the tool's help.
    const std::vector<ReadPacket> a = ReadPackets(dir.file("lobby.ps")),
                                  b = ReadPackets(dir.file("lobby-true"), rec.psIndex, rec.psiIndex);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i].bytes, b[i].bytes) << i;

    const Result back = Tool(dir, "copy lobby-true unpacked.ps");
    ASSERT_EQ(0, back.exit) << back.err;
    // Unpacking with copy gives back media and index byte for byte, so packing loses nothing.
    EXPECT_EQ(ReadFileBytes(dir.file("lobby.ps")), ReadFileBytes(dir.file("unpacked.ps")));
    EXPECT_EQ(ReadFileBytes(dir.file("lobby.psi")), ReadFileBytes(dir.file("unpacked.psi")));
}

TEST(ToolCopyPack, ErrorsAndUsage)
{
    TempDir dir;
    MakeLobby(dir);
    // Media without its index: copy can rebuild one, but pack needs the index file and names it as
    // missing.
    WriteFileBytes(dir.file("bare.ps"), ReadFileBytes(dir.file("lobby.ps")));
    // Exit code 1 stands for a file that cannot be used and 2 for a wrong command line, such as a
    // missing OUT or an hour of 25.
    struct Case {
        const char* args;
        int exit;
        const char* err;
    } cases[] = {
        {"copy nope.ps out.ps", 1, "cannot open nope.ps: no such file (code -2)"},
        {"copy lobby.ps out.ps --channels 32", 2, "--channels"},
        {"copy lobby.ps out.ps --from 25:00:00", 2, "--from"},
        {"copy lobby.ps", 2, "OUT"},
        {"pack /no/such/exe lobby.ps out", 1, "cannot open /no/such/exe: no such file (code -2)"},
        {"pack /bin/true nope.ps out", 1, "cannot open nope.ps: no such file (code -2)"},
        {"pack /bin/true bare.ps out", 1, "cannot open bare.psi: no such file (code -2)"},
        {"pack /bin/true lobby.ps", 2, "OUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Tool(dir, c.args);
        EXPECT_EQ(c.exit, r.exit);
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // The failed commands name out or out.ps as output, and neither may exist afterwards.
    EXPECT_FALSE(std::ifstream(dir.file("out")).good());
    EXPECT_FALSE(std::ifstream(dir.file("out.ps")).good());
    for (const char* help : {"copy --help", "pack --help"}) {
        const Result r = Tool(dir, help);
        EXPECT_EQ(0, r.exit);
        EXPECT_NE(std::string::npos, r.out.find("Example")) << help;
    }
}
