// `camreplay host` says why an input receives nothing, as soon as it knows and in the
// summary, and says how the plug-in will read the address values it is given.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// Runs `camreplay host` on recordings that are good, unreadable, of an unsupported kind or wrongly
// addressed, and checks the exit code together with the wording of what the tool prints. The
// fixture writes a fresh set of small files before a test starts, and the tests add files of their
// own where a case needs them. Run lengths are part of the cases: a run must outlast the plug-in's
// first open, about a second in, for an input to receive frames, and some runs are kept shorter on
// purpose. Checks that a text is absent matter as much as those that it is present, since a
// healthy input must not be given a reason.
std::string Joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += a + " ";
    return s;
}

// Writes 20 video frames, 40 time units apart, on input 0, with an audio frame of the same time on
// input 16. Frames 0 and 10 are of type 1 and the rest of type 2. The videoStandard given here is
// what makes a recording replayable or not; the packets are the same either way.
void MakeRecording(const TempDir& dir, const std::string& name, uint8_t videoStandard)
{
    RecordingBuilder b;
    b.Name("cam").Video(0, 64, 48, "Cam", videoStandard).Audio(16, 8000, false, 320, "Mic", 0);
    for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t t = 36000000 + 40 * i;
        b.Packet(VideoFrame(0, t, i % 10 == 0 ? 1 : 2, 200)).Packet(AudioFrame(16, t, 320));
    }
    ASSERT_EQ(0, b.Write(dir.file(name)));
}

// The directory belongs to the fixture object, and googletest makes a new one for every test, so a
// test may add or change files without touching the others. A fatal failure in SetUp keeps the
// test body from running.
class HostReasons : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeRecording(dir, "ok.ps", 0);
        MakeRecording(dir, "mjpeg.ps", 7);
        WriteFileText(dir.file("junk.ps"), "a text, not a recording\n");
        // Packing reads ok.ps, so that recording has to be written first.
        ASSERT_EQ(0, RunTool(dir.path(), {"pack", "/bin/true", "ok.ps", "packed.ps"}).exit);
    }
    TempDir dir;
};

// The good ok.ps beside the bad address shows that one bad address is enough to refuse the whole
// run. No summary may appear, although 20 seconds were asked for.
TEST_F(HostReasons, WhatIsNoRecordingIsRefusedBeforeThePluginStarts)
{
    const struct {
        const char* address;
        const char* text;
    } cases[] = {
        {"missing.ps", "camreplay host: cannot open missing.ps: no such file (code -2)"},
        {"junk.ps#1.1.0", "camreplay host: cannot open junk.ps: not a recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const ToolRun r = RunTool(dir.path(), {"host", c.address, "ok.ps", "--seconds", "20"});
        EXPECT_EQ(1, r.exit) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.text)) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("summary after")) << "the plug-in was not started";
    }
}

TEST_F(HostReasons, EachInputThatReceivesNothingIsToldWhyAtOnceAndInTheSummary)
{
    // A packed file plays as the recording it carries.
    const ToolRun r =
        RunTool(dir.path(), {"host", "mjpeg.ps#1.1.0", "packed.ps#1.1.0", "ok.ps", "--seconds", "10"}, 2000);
    // The run is interrupted after 2000 ms of its ten seconds. 130 is 128 + 2, the usual exit code
    // for an end by SIGINT.
    EXPECT_EQ(130, r.exit) << r.out << r.err;
    const char* const reasons[] = {
        "mjpeg.ps: its video is Motion JPEG (standard 7), which the plug-in does not replay",
    };
    // The index also gives the device number: reasons[0] belongs to device 1 because mjpeg.ps is
    // the first address. A new reason needs its recording at the same place among the addresses,
    // and a higher loop bound.
    for (size_t i = 0; i < 1; ++i) {
        SCOPED_TRACE(reasons[i]);
        // At once, as a warning before the plug-in starts ...
        EXPECT_NE(std::string::npos, r.err.find(std::string("camreplay host: warning: ") + reasons[i] +
                                                "; its inputs will receive nothing"))
            << r.err;
        // ... and in the summary, for the input.
        EXPECT_NE(std::string::npos, r.err.find("camreplay host: device " + std::to_string(i + 1) +
                                                " input v0 received nothing: " + reasons[i]))
            << r.err;
    }
    // Devices 2 and 3 are packed.ps and ok.ps, which do play. They may not be given a reason,
    // neither by device number nor by file name.
    EXPECT_EQ(std::string::npos, r.err.find("device 2 input v0 received nothing")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("device 3 input v0 received nothing")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("packed.ps:")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("ok.ps:")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("summary after")) << "Ctrl-C still gives the summary";
}

TEST_F(HostReasons, APackedFileBesideALeftoverIndexPlaysAndTheToolSaysTheIndexIsNotRead)
{
    // The index is given packed.ps's own base name, which is where the index of a plain recording
    // would lie.
    WriteFileBytes(dir.file("packed.psi"), ReadFileBytes(dir.file("ok.psi")));
    const ToolRun info = RunTool(dir.path(), {"info", "packed.ps", "--json"});
    EXPECT_EQ(0, info.exit) << info.out << info.err;
    EXPECT_NE(std::string::npos, info.out.find("\"packed\":true")) << info.out;

    // The address asks for one video and one audio input, so the check for "received nothing"
    // below covers both streams of the packed recording.
    const ToolRun r = RunTool(dir.path(), {"host", "packed.ps#1.1.1", "--seconds", "3"});
    EXPECT_EQ(0, r.exit) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("camreplay host: warning: packed.ps: a packed file, which carries its own "
                                            "index; the packed.psi beside it is not read"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("received nothing")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Failed to read headers")) << r.out;
}

TEST_F(HostReasons, ARunShorterThanTheFirstOpenSaysSo)
{
    const ToolRun r = RunTool(dir.path(), {"host", "ok.ps#1.1.0", "--seconds", "0.3"});
    EXPECT_EQ(1, r.exit);
    // The message is checked in two halves because the length of the run stands between them and
    // differs from run to run.
    EXPECT_NE(std::string::npos, r.err.find("device 1 input v0 received nothing: the run ("))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find(" s) ended before the plug-in's first open of ok.ps, about a second"))
        << r.err;
    // So short that the plug-in may not have said what inputs it has.
    const ToolRun tiny = RunTool(dir.path(), {"host", "ok.ps#1.1.0", "--seconds", "0.001"});
    EXPECT_EQ(1, tiny.exit);
    // After a millisecond the tool may or may not know its inputs, so either wording passes.
    // Claiming that the plug-in has no inputs does not, since the run was too short to tell.
    EXPECT_TRUE(tiny.err.find("was too short for any frame") != std::string::npos ||
                tiny.err.find(" s) ended before the plug-in's first open") != std::string::npos)
        << tiny.err;
    EXPECT_EQ(std::string::npos, tiny.err.find("reported no inputs")) << tiny.err;
}

// A configuration document is checked before the run; the paths it names are the plug-in's to resolve.
TEST_F(HostReasons, ConfigurationDocumentsAreCheckedAndTheirPathsExplained)
{
    // The start that the three documents share; cut.xml stops inside the Device tag, while the
    // others close all their elements.
    const std::string device = R"(<?xml version="1.0" ?><Quol Delta="1"><Devices ID="4718592">)";
    WriteFileText(dir.file("gone.xml"), device + R"(<Device Number="1" ipAddress="door.ps" /></Devices></Quol>)");
    WriteFileText(dir.file("cut.xml"), device + R"(<Device Number="1")");
    WriteFileText(dir.file("ok.xml"), device + R"(<Device Number="1" ipAddress="ok.ps#1.1.0" /></Devices></Quol>)");
    struct Case {
        const char* config;
        int exitCode;
        const char* text;
    } cases[] = {
        {"gone.xml", 1, "device 1 input v0 received nothing: door.ps: no such file (a relative path is taken from "
                        "the plug-in's working directory, "},
        {"cut.xml", 1, "camreplay host: cut.xml is not an XML document the plug-in can read: "},
        {"ok.xml", 0, "summary after"},
    };
    // At 2.5 seconds the run outlasts the first open, so ok.xml can end with 0. A failure in the
    // other two cases then comes from the document and not from a run that was too short.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const ToolRun r = RunTool(dir.path(), {"host", "--config", c.config, "--seconds", "2.5"});
        EXPECT_EQ(c.exitCode, r.exit) << r.out << r.err;
        // Both streams are searched together, since the summary goes to stdout and the reasons to
        // stderr.
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.text)) << r.out << r.err;
        // A path followed by a line break would be a reason with nothing in it.
        EXPECT_EQ(std::string::npos, r.err.find("door.ps: \n")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("reported no inputs")) << r.err;
    }
}

TEST_F(HostReasons, AddressValuesTheToolRefusesOrThePluginAdjusts)
{
    // The file exists under this name, so the refusal can come from the '#' alone and not from a
    // missing file.
    WriteFileBytes(dir.file("cam#2.ps"), ReadFileBytes(dir.file("ok.ps")));
    struct Case {
        std::vector<std::string> addresses;
        int exit;
        const char* text;
    } cases[] = {
        {{"cam#2.ps"}, 2, "camreplay host: cam#2.ps: a recording path cannot contain '#'"},
        {{"a#b#1.1.1"}, 2, "a#b#1.1.1: a recording path cannot contain '#'"},
        {{"ok.ps#300.1.0"}, 1, "warning: ok.ps#300.1.0: 300 devices; the plug-in makes at most 255"},
        {{"ok.ps#abc"}, 1, "warning: ok.ps#abc: \"#abc\" is not three numbers DEVICES.VIDEO.AUDIO; the plug-in reads "
                           "it as ok.ps#1.1.1"},
        {{"ok.ps#1.20.0"}, 1, "warning: ok.ps#1.20.0: 20 video inputs; using 16"},
    };
    // Exit code 2 stands for an address that is refused. The adjusted ones do start, and end with
    // 1 because 0.2 seconds is too short for a frame to arrive.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"host", "--seconds", "0.2"};
        args.insert(args.end(), c.addresses.begin(), c.addresses.end());
        SCOPED_TRACE(Joined(args));
        const ToolRun r = RunTool(dir.path(), args);
        EXPECT_EQ(c.exit, r.exit) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.text)) << r.err;
        // Said once.
        EXPECT_EQ(r.err.find(c.text), r.err.rfind(c.text)) << r.err;
    }
    // The cut to 16 video inputs reaches the plug-in.
    const ToolRun r = RunTool(dir.path(), {"host", "--seconds", "0.2", "--json", "ok.ps#1.20.0"});
    // Inputs are numbered from 0, so 16 of them end at 15: finding 15 shows that no more than
    // necessary was cut, and missing 16 shows that the cut was made. The address asks for no
    // audio, whose numbers start at 16.
    EXPECT_NE(std::string::npos, r.out.find("\"input\":15")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("\"input\":16")) << r.out;
}

}  // namespace
