// What the tool is given, as a user gives it: files that are not recordings are refused with
// the reason, no command writes over one of its inputs, and host runs keep to their directory.
#include <chrono>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "psfile.h"
#include "raw_recording.h"
#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// Gives the tool wrong, damaged or clashing files and checks that it refuses them with the reason
// and leaves the disk as it was. Snapshot is taken once the inputs are written and again after the
// commands, so a changed, deleted or newly made file shows up as a difference. Other tests show
// the opposite: unusual but valid recordings are accepted, and a trim in place works. The last one
// runs two hosts at once in a shared directory, where the first must go on undisturbed.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Three seconds of one video channel, 25 packets a second from 10:00:00.
void MakeRecording(const TempDir& dir, const std::string& name, size_t payload = 300)
{
    // Frame i has payload + i bytes, so recordings made with different payloads have their packets
    // at different positions and the index of one does not fit the media of the other.
    RecordingBuilder b;
    b.Video(0, 64, 64, "Door", 0);
    for (uint32_t i = 0; i < 75; ++i)
        b.Packet(VideoFrame(0, 36000000 + 40 * i, i % 25 == 0 ? 1 : 2, payload + i));
    ASSERT_EQ(0, b.Write(dir.file(name)));
}

std::vector<uint8_t> Mp4Bytes()
{
    // An ftyp box header and then filler: enough to be recognised as MP4, with no movie inside.
    std::vector<uint8_t> b = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};
    b.resize(4096, 0x11);
    return b;
}

std::vector<uint8_t> RandomBytes()
{
    std::vector<uint8_t> b(8192);
    // A fixed start value gives the same bytes in every run. It must not be 0, because the shifts
    // and XORs below would then yield nothing but zeros.
    uint32_t x = 2463534242u;
    for (uint8_t& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}

// Every file of the directory with its bytes, the tool's own output files left out.
std::map<std::string, std::vector<uint8_t>> Snapshot(const TempDir& dir, const std::vector<std::string>& names)
{
    // Looks at the given names alone, so a file that should be watched has to be in the list.
    std::map<std::string, std::vector<uint8_t>> files;
    // A missing file is stored as the single byte 0xEE, so a file that is deleted or appears
    // between two snapshots makes them differ.
    for (const std::string& n : names)
        files[n] = Exists(dir.file(n)) ? ReadFileBytes(dir.file(n)) : std::vector<uint8_t>{0xEE};
    return files;
}

// Used for the trace text, which tells the failing command from the others in a loop.
std::string Joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += a + " ";
    return s;
}

TEST(ToolInputs, WhatIsNoRecordingIsRefusedByEveryCommandWithTheReason)
{
    TempDir dir;
    WriteFileBytes(dir.file("movie.mp4"), Mp4Bytes());
    WriteFileBytes(dir.file("random.bin"), RandomBytes());
    WriteFileBytes(dir.file("empty.ps"), {});
    MakeRecording(dir, "lobby.ps");
    MakeRecording(dir, "other.ps", 900);
    // lobby.ps with the index of other.ps beside it.
    WriteFileBytes(dir.file("mixed.ps"), ReadFileBytes(dir.file("lobby.ps")));
    // Both files are well formed by themselves; the fault lies in the pairing, as the packets of
    // other.ps are 600 bytes longer.
    WriteFileBytes(dir.file("mixed.psi"), ReadFileBytes(dir.file("other.psi")));
    struct Case {
        const char* file;
        const char* reason;
        const char* hint;
    } cases[] = {
        {"movie.mp4", "not a recording: starts with an MP4 header, not a program stream (code -1)",
         "to replay a video file, make a recording of it first: camreplay import movie.mp4 movie.ps"},
        {"random.bin", "not a recording: no packet header found in the first 32 bytes (code -1)", nullptr},
        {"empty.ps", "not a recording: the file is empty (code -1)", nullptr},
        {"mixed.ps", "not a recording: the index file belongs to another recording (code -1)", "move mixed.psi away"},
    };
    const std::vector<std::string> names = {"movie.mp4", "random.bin", "empty.ps", "mixed.ps", "mixed.psi"};
    // Taken after the last input is written and before the first command, so that later
    // differences come from the tool.
    const auto before = Snapshot(dir, names);
    for (const Case& c : cases) {
        // Four files with five commands make 20 runs. The reason must read the same whichever
        // command opens the file.
        const std::vector<std::vector<std::string>> commands = {
            {"info", c.file},        {"dump", c.file},
            {"copy", c.file, "out.ps"}, {"pack", "/bin/true", c.file, "out.bin"},
            {"host", std::string(c.file) + "#1.1.0", "--seconds", "5", "--workdir", "wd"},
        };
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(Joined(args));
            const ToolRun r = RunTool(dir.path(), args);
            EXPECT_EQ(1, r.exit) << r.out << r.err;
            EXPECT_NE(std::string::npos, r.err.find("cannot open " + std::string(c.file) + ": " + c.reason)) << r.err;
            // A null hint means that this file has no advice to check.
            if (c.hint) {
                EXPECT_NE(std::string::npos, r.err.find(c.hint)) << r.err;
            }
        }
    }
    EXPECT_EQ(before, Snapshot(dir, names)) << "no input changed";
    EXPECT_FALSE(Exists(dir.file("out.ps")));
    EXPECT_FALSE(Exists(dir.file("out.bin")));
    // The host writes this file when its plug-in starts, so its absence shows that the refusal
    // came earlier.
    EXPECT_FALSE(Exists(dir.file("wd/camreplayer.xml"))) << "the plug-in never started";
}

TEST(ToolInputs, EveryFormOfRecordingIsTakenForOne)
{
    TempDir dir;
    MakeRecording(dir, "lobby.ps");
    RawRecording raw;
    raw.AddRun(1, 5, 0x226E, 1000);
    WriteFileBytes(dir.file("bare.ps"), raw.Media(false));  // no pack header, no index
    WriteFileBytes(dir.file("nomap.ps"), ReadFileBytes(dir.file("lobby.ps")));
    WriteFileBytes(dir.file("nomap.psi"), {});  // an empty index counts as none
    // packed.bin has to be made before the loop, which reads it as one of the four forms.
    ASSERT_EQ(0, RunTool(dir.path(), {"pack", "/bin/true", "lobby.ps", "packed.bin"}).exit);
    for (const char* file : {"lobby.ps", "bare.ps", "nomap.ps", "packed.bin"}) {
        SCOPED_TRACE(file);
        const ToolRun r = RunTool(dir.path(), {"info", file});
        EXPECT_EQ(0, r.exit) << r.err;
    }
    // The empty index file is reported as absent rather than as damaged or foreign.
    EXPECT_NE(std::string::npos, RunTool(dir.path(), {"info", "nomap.ps"}).out.find("absent: the media was scanned"));
    // The plug-in learns to open packed files directly; the host passes them on.
    const ToolRun host = RunTool(dir.path(), {"host", "packed.bin#1.1.0", "--seconds", "1", "--workdir", "wd"});
    // The exit code is left out here: the test asks just that the host does not refuse the packed
    // file and reaches its summary.
    EXPECT_EQ(std::string::npos, host.err.find("not a recording")) << host.err;
    EXPECT_NE(std::string::npos, host.out.find("summary after")) << host.out << host.err;
}

TEST(ToolInputs, IndexCutShortIsRecoveredAndSaysSo)
{
    TempDir dir;
    MakeRecording(dir, "keep.ps");
    std::vector<uint8_t> index = ReadFileBytes(dir.file("keep.psi"));
    // Keeps the 1088 bytes before the entries, 40 entries of 32 bytes and 5 bytes of the next one,
    // 2373 bytes in all. The entry left in part must be dropped, so info reports 40 packets and
    // not 41.
    index.resize(1088 + 32 * 40 + 5);
    WriteFileBytes(dir.file("keep.psi"), index);
    const ToolRun info = RunTool(dir.path(), {"info", "keep.ps"});
    ASSERT_EQ(0, info.exit) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("recovered (the index is shorter than its header says)")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("packets    40")) << info.out;
}

TEST(ToolInputs, NoCommandWritesOverItsInput)
{
    TempDir dir;
    MakeRecording(dir, "s.ps");
    // MakeRecording writes the index under the name plus "i", which makes pki itself look like the
    // index of an output named pk.
    MakeRecording(dir, "pki");  // its index is pkii; pk + "i" is the recording itself
    WriteFileBytes(dir.file("same.mp4"), Mp4Bytes());
    WriteFileBytes(dir.file("clipi"), Mp4Bytes());
    WriteFileBytes(dir.file("bare.ps"), ReadFileBytes(dir.file("s.ps")));
    MakeRecording(dir, "door.ps");
    // The link has another name but leads to s.psi, so comparing names would not reveal that the
    // output is an input.
    ASSERT_EQ(0, symlink("s.psi", dir.file("events.link").c_str()));
    // The first three cases select no packets: the start lies beyond the three seconds, the range
    // is reversed, or the channel is absent. Written in place, such a result would replace the
    // recording with an empty one. The others name an output that is, or whose index would be, an
    // input or the index of another recording. same.mp4 holds no movie, so its message also shows
    // that the output is checked before the content matters.
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"copy", "s.ps", "s.ps", "--from", "+100"}, "nothing to copy"},
        {{"copy", "s.ps", "s.ps", "--from", "+2", "--to", "+1"}, "nothing to copy"},
        {{"copy", "s.ps", "s.ps", "--channels", "5"}, "s.ps has no packets on channel 5"},
        {{"copy", "s.ps", "s.psi"}, "cannot write s.psi: it is an input"},
        {{"import", "same.mp4", "same.mp4"}, "cannot write same.mp4: it is an input"},
        {{"import", "clipi", "clip"}, "cannot write clipi: it is an input"},
        {{"pack", "/bin/true", "s.ps", "s.ps"}, "cannot write s.ps: it is an input"},
        {{"pack", "/bin/true", "s.ps", "s.psi"}, "cannot write s.psi: it is an input"},
        {{"pack", "/bin/true", "pki", "pk"}, "pki beside it is the input pki"},
        {{"host", "s.ps", "--events", "s.psi", "--seconds", "1"}, "cannot write s.psi: it is an input"},
        {{"host", "s.ps", "--events", "events.link", "--seconds", "1"}, "cannot write events.link: it is the input s.psi"},
        // Another recording's index is no input here, yet writing it leaves that recording unreadable.
        {{"make-sample", "door.psi", "--seconds", "1"}, "cannot write door.psi: it is the index of the recording door.ps"},
        {{"copy", "s.ps", "door.psi"}, "cannot write door.psi: it is the index of the recording door.ps"},
        {{"import", "same.mp4", "door.psi"}, "cannot write door.psi: it is the index of the recording door.ps"},
    };
    const std::vector<std::string> names = {"s.ps",  "s.psi",   "pki",     "pkii",    "same.mp4",
                                            "clipi", "bare.ps", "door.ps", "door.psi"};
    // Includes door.ps and door.psi, which belong to no command as input but must survive as well.
    const auto before = Snapshot(dir, names);
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ToolRun r = RunTool(dir.path(), c.args);
        EXPECT_EQ(1, r.exit) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    EXPECT_EQ(before, Snapshot(dir, names)) << "no input changed";
    // Refused commands must not leave new files either; door.psii would be the index of an output
    // named door.psi.
    EXPECT_FALSE(Exists(dir.file("pk")));
    EXPECT_FALSE(Exists(dir.file("clip")));
    EXPECT_FALSE(Exists(dir.file("door.psii")));

    // The command suggested for a recording without its index writes beside it, and then packs.
    const ToolRun pack = RunTool(dir.path(), {"pack", "/bin/true", "bare.ps", "out.bin"});
    // pack does not build the missing index itself but stops and names the command that does.
    EXPECT_EQ(1, pack.exit);
    const std::string suggested = "camreplay copy bare.ps bare-indexed.ps";
    ASSERT_NE(std::string::npos, pack.err.find(suggested)) << pack.err;
    // Runs the suggested command as it was printed, to prove that the advice works from start to
    // end.
    ASSERT_EQ(0, RunTool(dir.path(), {"copy", "bare.ps", "bare-indexed.ps"}).exit);
    EXPECT_EQ(0, RunTool(dir.path(), {"pack", "/bin/true", "bare-indexed.ps", "out.bin"}).exit);
    // bare.ps began as a copy of s.ps, so the old snapshot of s.ps still tells whether it changed.
    EXPECT_EQ(before.at("s.ps"), ReadFileBytes(dir.file("bare.ps")));

    // A trim in place is allowed once its result is a recording that holds packets.
    const ToolRun trim = RunTool(dir.path(), {"copy", "s.ps", "s.ps", "--from", "+2"});
    // From +2 the frames 50 to 74 remain, 25 packets. Frame 50 is a key frame, so the start does
    // not move back.
    ASSERT_EQ(0, trim.exit) << trim.err;
    CPSFile f;
    ASSERT_EQ(0, f.Open(dir.file("s.ps").c_str()));
    EXPECT_EQ(PSINDEX_READ, f.IndexMode());
    EXPECT_EQ(25u, f.Count(PSFILE_ALL_CHANNELS));
}

// An output that cannot take the media's name (a directory there) leaves no index of the new
// recording behind, and any index the name had before stays as it was.
TEST(ToolInputs, AnOutputThatCannotBeNamedLeavesNothingBehind)
{
    TempDir dir;
    MakeRecording(dir, "s.ps");
    WriteFileBytes(dir.file("same.mp4"), Mp4Bytes());
    // Each case has its own output name, so nothing left by one run can affect the check of the
    // next.
    struct Case {
        std::vector<std::string> args;
        const char* out;
        bool indexBefore;  // a file under OUT + "i" before the run
    } cases[] = {
        {{"copy", "s.ps", "cd"}, "cd", false},
        {{"copy", "s.ps", "ce", "--from", "+1"}, "ce", true},
        {{"make-sample", "md", "--seconds", "1"}, "md", false},
        {{"make-sample", "me", "--seconds", "1"}, "me", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const std::string out = dir.file(c.out), index = out + "i";
        // A directory under the output's name makes the final rename fail, as a file cannot
        // replace a directory.
        ASSERT_EQ(0, mkdir(out.c_str(), 0755));
        // These bytes are no index, so finding them unchanged shows that the tool neither replaced
        // the file nor rebuilt it.
        const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};
        if (c.indexBefore)
            WriteFileBytes(index, kept);
        const ToolRun r = RunTool(dir.path(), c.args);
        EXPECT_EQ(1, r.exit) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.out)) << r.err;
        if (c.indexBefore)
            EXPECT_EQ(kept, ReadFileBytes(index));
        else
            EXPECT_FALSE(Exists(index));
        struct stat st;
        // The directory in the way must still be there; the tool may not clear it to make room.
        EXPECT_TRUE(stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
}

TEST(ToolInputs, PackRemovesAStaleIndexBesideItsOutput)
{
    TempDir dir;
    MakeRecording(dir, "s.ps");
    MakeRecording(dir, "old.ps", 900);
    // pk.bini is where an index for pk.bin would be looked for, and this one describes old.ps with
    // its larger packets.
    WriteFileBytes(dir.file("pk.bini"), ReadFileBytes(dir.file("old.psi")));
    const ToolRun r = RunTool(dir.path(), {"pack", "/bin/true", "s.ps", "pk.bin"});
    ASSERT_EQ(0, r.exit) << r.err;
    // The user is told of the removal, since the file was not made by this command.
    EXPECT_NE(std::string::npos, r.err.find("removed pk.bini")) << r.err;
    EXPECT_FALSE(Exists(dir.file("pk.bini")));
    const ToolRun packed = RunTool(dir.path(), {"dump", "pk.bin", "--json"});
    ASSERT_EQ(0, packed.exit) << packed.err;
    // Equal dumps of s.ps and pk.bin show that packet positions and contents come from the packed
    // recording, with no trace of old.ps.
    EXPECT_EQ(RunTool(dir.path(), {"dump", "s.ps", "--json"}).out, packed.out) << "the packed file's own index is read";
}

TEST(ToolInputs, SecondHostInOneDirectoryRefusesAtOnceNamingTheFirst)
{
    TempDir dir;
    MakeRecording(dir, "a.ps");
    MakeRecording(dir, "b.ps");
    // Started without waiting, so that it is still running when the second host tries the same
    // directory.
    ToolProcess first(dir.path(), {"host", "a.ps#1.1.0", "--seconds", "4", "--workdir", "wd"});
    // The startup file appears once the first run holds the directory and its plug-in runs.
    for (int i = 0; i < 200 && !Exists(dir.file("wd/camreplayer.xml")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above gives up after 200 x 20 ms = 4 s; without the startup file the rest would
    // prove nothing.
    ASSERT_TRUE(Exists(dir.file("wd/camreplayer.xml")));
    const auto started = std::chrono::steady_clock::now();
    const ToolRun second = RunTool(dir.path(), {"host", "b.ps#1.1.0", "--seconds", "4", "--workdir", "wd"});
    // A run that was accepted would last 4 s, and waiting for the first to end would also take
    // longer than a prompt refusal, so 2 s tells them apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "refused at once";
    EXPECT_EQ(1, second.exit) << second.out << second.err;
    // The process number must be that of the first host, so the user can find what holds the
    // directory.
    EXPECT_NE(std::string::npos, second.err.find("another camreplay host (process " + std::to_string(first.pid()) +
                                                 ") runs in " + dir.file("wd")))
        << second.err;
    // The first host has to finish its full run with 0, unharmed by the refused one.
    const ToolRun done = first.Wait();
    EXPECT_EQ(0, done.exit) << done.out << done.err;
    // Read after the first host has ended: the settings name a.ps alone, so the second wrote
    // nothing into them.
    const std::string saved = ReadFileText(dir.file("wd/camreplayer.xml"));
    EXPECT_NE(std::string::npos, saved.find("a.ps#1.1.0")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("b.ps")) << saved;
}

}  // namespace
