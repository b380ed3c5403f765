// The host boundary through the real shared library.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "hoststandin.h"
#include "tempdir.h"

namespace {

using namespace std::chrono;

// Runs nm on the library and collects the third column of its output. The -D and --defined-only
// options limit the list to dynamic symbols the library itself defines, so what it imports is left
// out. If the pipe can't be opened or nm prints nothing, the set comes back empty and a comparison
// with the expected names fails.
std::set<std::string> ExportedSymbols(const std::string& path)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[1024];
    while (fgets(line, sizeof(line), p)) {
        // Each width in the sscanf format is one less than its buffer, leaving room for the
        // terminating zero. A line such as "0000000000001139 T Load" yields "Load"; a line with
        // fewer than three fields is skipped.
        char addr[64], type[8], name[512];
        if (sscanf(line, "%63s %7s %511s", addr, type, name) == 3)
            names.insert(name);
    }
    pclose(p);
    return names;
}

class PluginTest : public ::testing::Test {
protected:
    PluginTest() : cwd(dir.path()) {}
    // Declaration order matters: cwd is built from dir's path, so dir must come first. Destruction
    // runs in reverse, so host goes before the working directory is restored and the directory
    // object ends.
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd;
    camhost::Host host;
};

TEST_F(PluginTest, ExportsExactlyTheEntryPointsAndTheTwoHelpers)
{
    // Compared as whole sets, so an extra export fails as surely as a missing one. nm prints names
    // undemangled here, so an entry point that lost its C linkage would fail too.
    std::set<std::string> expected = {"Load", "Unload", "Open",       "Close",      "Read",
                                      "Write", "Seek",  "IOCTL", "strtoint32", "StrToUint32"};
    EXPECT_EQ(ExportedSymbols(camhost::DefaultPluginPath()), expected);
}

TEST_F(PluginTest, LoadReportsServicesAndLeavesTheRestAlone)
{
    ASSERT_TRUE(host.Load());
    host.Close();
    // Load again by hand with sentinels in the fields it must not touch.
    LOADPARMSIN in = {};
    in.pfnEventCallBack = nullptr;
    LOADPARMSOUT out;
    // The fill also gives the zero checks below their worth: PTZServices can only read 0 if Load
    // wrote it, while parsingServices must still hold eight 0xAB bytes.
    memset(&out, 0xAB, sizeof(out));
    out.length = 777;
    out.version = 9;
    host.Entries().Load(&in, &out);
    EXPECT_EQ(out.length, 777);
    EXPECT_EQ(out.version, 9);
    EXPECT_EQ(out.systemID, 0x480000u);
    EXPECT_EQ(out.videoServices, 0x1000068u);
    EXPECT_EQ(out.audioServices, 0x1000004u);
    EXPECT_EQ(out.alarmServices, 0x3000010u);
    EXPECT_EQ(out.PTZServices, 0u);
    EXPECT_EQ(out.serialServices, 0u);
    EXPECT_EQ(out.watchdogServices, 0u);
    EXPECT_EQ(out.logServices, 0x1000010u);
    EXPECT_EQ(out.miscServices, 0u);
    EXPECT_EQ(out.parsingServices, 0xABABABABABABABABu);
    EXPECT_EQ(out.unusedServices, 0xABABABABABABABABu);
    EXPECT_TRUE(out.needWorkerThread);
    EXPECT_FALSE(out.syncReadOK);
    EXPECT_FALSE(out.asyncReadOK);
    EXPECT_TRUE(out.syncWriteOK);
    EXPECT_FALSE(out.asyncWriteOK);
    EXPECT_FALSE(out.seekOK);
    EXPECT_EQ(out.errorcode, 0);
    // A null callback: Open posts nothing and nothing crashes.
    OPENPARMSOUT oout = {};
    host.Entries().Open(nullptr, &oout);
    EXPECT_EQ(oout.errorcode, 0);
    CLOSEPARMSOUT cout = {};
    host.Entries().Close(nullptr, &cout);
    EXPECT_EQ(cout.errorcode, 0);
}

TEST_F(PluginTest, EachOpenPostsTheVersionDocumentOnce)
{
    ASSERT_TRUE(host.Load());
    for (int i = 0; i < 3; ++i) {
        OPENPARMSIN in = {};
        OPENPARMSOUT out;
        // Preset to a value that is neither success nor an error code used here, so the zeros
        // below prove that Open wrote both fields.
        out.descriptor = 55;
        out.errorcode = 55;
        host.Entries().Open(&in, &out);
        EXPECT_EQ(out.descriptor, 0);
        EXPECT_EQ(out.errorcode, 0);
    }
    std::vector<camhost::Event> events = host.Events();
    // Three opens give three events, so host.Load must post none of its own. No worker is started,
    // which keeps configuration reports out of the count.
    ASSERT_EQ(events.size(), 3u);
    for (const camhost::Event& e : events) {
        EXPECT_EQ(e.eventType, 256u);
        // 110 is the length of the text below without a terminating zero. The ID in it, 4718592,
        // is 0x480000, the systemID that Load reports.
        EXPECT_EQ(e.datalength, 110);
        EXPECT_EQ(e.Text(), "<?xml ?><Quol Delta=\"0\"><Modules><Module Name=\"camreplayer\" ID=\"4718592\" "
                            "Version=\"9.7.0.0\" /></Modules></Quol>");
    }
}

// One request and the code it must return. The length is passed separately from the buffer, so a
// row can pair a null buffer with length 10 or a real one with -5. The name only labels a failure.
struct IoctlCase {
    const char* name;
    int type;
    const char* buffer;
    int length;
    int errorcode;
};

TEST_F(PluginTest, IoctlRequestsAndTheirCodes)
{
    ASSERT_TRUE(host.Load());
    const IoctlCase cases[] = {
        {"unknown type", 0, nullptr, 0, -1},
        {"IPC is not served", 3, "<x/>", 4, -1},
        {"large type", 1000, nullptr, 0, -1},
        {"empty config", 2, "<x/>", 0, 0},
        {"null config", 2, nullptr, 10, 0},
        {"negative length", 2, "<x/>", -5, -1},
        {"config", 2, "<x/>", 4, 0},
    };
    for (const IoctlCase& c : cases) {
        // Starts nonzero so that the check for 0 shows it is cleared on refused requests as well
        // as on accepted ones.
        int incdataref = 99;
        EXPECT_EQ(host.Ioctl(c.type, c.buffer, c.length, &incdataref), c.errorcode) << c.name;
        EXPECT_EQ(incdataref, 0) << c.name;
    }
    CLOSEPARMSOUT out = {};
    READPARMSOUT rout = {};
    host.Entries().Read(nullptr, &rout);
    EXPECT_EQ(rout.errorcode, -1);
    SEEKPARMSOUT sout = {};
    host.Entries().Seek(nullptr, &sout);
    EXPECT_EQ(sout.errorcode, -1);
    WRITEPARMSOUT wout;
    // Write must report success by clearing both fields, so they start nonzero; Read and Seek
    // above start from zero because they must set -1.
    wout.errorcode = 5;
    wout.incdataref = 5;
    host.Entries().Write(nullptr, &wout);
    EXPECT_EQ(wout.errorcode, 0);
    EXPECT_EQ(wout.incdataref, 0);
    UNLOADPARMSOUT uout;
    uout.errorcode = 5;
    host.Entries().Unload(nullptr, &uout);
    EXPECT_EQ(uout.errorcode, 0);
    (void)out;
}

TEST_F(PluginTest, WorkerLoopReportsAtOnceAndCloseWaitsForItsAcknowledgement)
{
    ASSERT_TRUE(host.Load());
    ASSERT_TRUE(host.StartWorker()) << "the first pass posts a configuration report";
    std::vector<camhost::Event> events = host.Events();
    ASSERT_FALSE(events.empty());
    // No configuration has been sent, so this last event is the worker's own report, not an answer
    // to a request.
    EXPECT_TRUE(events.back().fromWorker);
    EXPECT_NE(events.back().Text().find("<Devices ID=\"4718592\" Description=\"CamReplay\""), std::string::npos);

    milliseconds took = host.Close();
    // 95 rather than 100 leaves 5 ms of slack for rounding and for a sleep already under way when
    // timing begins.
    EXPECT_GE(took.count(), 95) << "at least one 100 ms sleep between the signal and the end";
    EXPECT_LE(took.count(), 600) << "Close returns within about two passes";
    // After Close: requests do nothing and report success; a second Close too.
    EXPECT_EQ(host.Ioctl(1, nullptr, 0), 0);
    EXPECT_EQ(host.Ioctl(2, "<x/>", 4), 0);
    CLOSEPARMSOUT out;
    out.errorcode = 5;
    host.Entries().Close(nullptr, &out);
    EXPECT_EQ(out.errorcode, 0);
}

TEST_F(PluginTest, CloseWithoutALentThreadDoesNotWait)
{
    ASSERT_TRUE(host.Load());
    // Sent while no worker runs, so Close meets a request that no lent thread has picked up and
    // must not wait for an acknowledgement that none can give.
    host.SendConfig("<Quol/>");
    auto start = steady_clock::now();
    host.Close();
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1000);
}

}  // namespace

namespace {

TEST(StartupFile, AddressesInAnyEncodingComeBackAfterARestart)
{
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd(dir.path());
    // Mixes encodings on purpose: c3 a9 is a valid UTF-8 sequence, while the lone e9 at the end is
    // valid Latin-1 but not UTF-8. The bytes must come back unchanged, so any conversion on the
    // way would break the match.
    const std::string address = "\xc3\xa9-caf\xe9";
    const std::string doc = "<Quol Delta=\"1\"><Devices ID=\"4718592\"><Device Number=\"4\" ipAddress=\"" + address +
                            "\"/></Devices></Quol>";
    // Accepts only a configuration report posted from the worker thread that holds the exact
    // address bytes. Both halves of the test use it, before and after the restart.
    auto hasDevice = [&](const std::vector<camhost::Event>& events) {
        for (const camhost::Event& e : events)
            if (e.fromWorker && e.eventType == EVENT_CONFIG && e.Text().find("ipAddress=\"" + address + "\"") != std::string::npos)
                return true;
        return false;
    };
    {
        // This host lives in its own block so that it is gone before the second one loads. Both
        // run in the same temporary working directory, which carries the state across.
        camhost::Host host;
        ASSERT_TRUE(host.Load());
        ASSERT_TRUE(host.StartWorker());
        host.SendConfig(doc);
        // Waits until the worker reports the device, so that Close does not come before the
        // configuration has been taken in.
        ASSERT_TRUE(host.WaitFor(hasDevice, seconds(5)));
        host.Close();
    }
    camhost::Host host;
    ASSERT_TRUE(host.Load());
    // Nothing is sent to this second host, so device 4 can only come from what the first one left
    // behind.
    ASSERT_TRUE(host.StartWorker());
    EXPECT_TRUE(host.WaitFor(hasDevice, seconds(5))) << "the startup pass brings device 4 back";
}

}  // namespace
