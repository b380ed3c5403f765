// The startup file through the real plug-in: one an editor saved with a byte-order mark still
// brings its devices back, and one that is refused is set aside instead of being overwritten.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hoststandin.h"
#include "tempdir.h"

namespace {

// Starts the plug-in with a new temporary directory as the working directory, so that the bare
// name camreplayer.xml means the test's own file. Each test puts that file there or leaves it out
// before Start(), since the saved devices must show in the worker's first configuration report.
// The outcome is judged from the host's events and, after Close(), from the files left on disk.
const char* const kSaved = "<?xml ?>\n<Quol Delta=\"0\">\n    <Devices ID=\"4718592\" Description=\"CamReplay\">\n"
                           "        <Device Number=\"5\" Enabled=\"1\" ipAddress=\"yard.ps#1.1.0\" "
                           "Name=\"yard.ps#1.1.0\" />\n    </Devices>\n</Quol>\n";

// Events are searched in the order the host holds them; an empty string means the worker sent no
// report.
std::string FirstReport(const camhost::Host& host)
{
    for (const camhost::Event& e : host.Events())
        if (e.fromWorker && e.eventType == EVENT_CONFIG)
            return e.Text();
    return std::string();
}

bool Logged(const camhost::Host& host, const std::string& text)
{
    for (const camhost::Event& e : host.Events())
        if (e.Text().find(text) != std::string::npos)
            return true;
    return false;
}

class StartupFileE2E : public ::testing::Test {
protected:
    void Start()
    {
        // A failed ASSERT ends Start() alone, and the test that called it goes on.
        std::string error;
        ASSERT_TRUE(host.Load(&error)) << error;
        ASSERT_TRUE(host.StartWorker(std::chrono::seconds(10)));
    }
    // The order matters: cwd needs dir's path, and destruction in reverse ends the host while its
    // directory still stands.
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd{dir.path()};
    camhost::Host host;
};

TEST_F(StartupFileE2E, ByteOrderMarkKeepsTheDevices)
{
    fixtures::WriteFileText(dir.file("camreplayer.xml"), std::string("\xEF\xBB\xBF") + kSaved);
    Start();
    EXPECT_NE(std::string::npos, FirstReport(host).find("<Device Number=\"5\"")) << FirstReport(host);
    host.Close();
    EXPECT_NE(std::string::npos, fixtures::ReadFileText(dir.file("camreplayer.xml")).find("yard.ps#1.1.0"));
    EXPECT_TRUE(fixtures::ReadFileText(dir.file("camreplayer.xml.rejected")).empty());
}

TEST_F(StartupFileE2E, RefusedFileIsKeptAsRejectedWithALogLine)
{
    // An earlier rejected file is replaced; the refused one is kept byte for byte.
    fixtures::WriteFileText(dir.file("camreplayer.xml.rejected"), "older");
    // 120 characters end inside the Device tag, just after "ipAd", so no element is closed.
    const std::string cut = std::string(kSaved).substr(0, 120);
    fixtures::WriteFileText(dir.file("camreplayer.xml"), cut);
    Start();
    // The space after "<Device" keeps the enclosing "<Devices" element from matching.
    EXPECT_EQ(std::string::npos, FirstReport(host).find("<Device ")) << FirstReport(host);
    host.Close();
    EXPECT_EQ(cut, fixtures::ReadFileText(dir.file("camreplayer.xml.rejected")));
    EXPECT_TRUE(Logged(host, "The startup file camreplayer.xml was refused"));
    EXPECT_TRUE(Logged(host, "it is kept as camreplayer.xml.rejected."));
    EXPECT_NE(std::string::npos, fixtures::ReadFileText(dir.file("camreplayer.xml")).find("CamReplay"))
        << "the new report was saved in its place";
}

TEST_F(StartupFileE2E, NoStartupFileLeavesNothingRejected)
{
    Start();
    host.Close();
    EXPECT_TRUE(fixtures::ReadFileBytes(dir.file("camreplayer.xml.rejected")).empty());
    EXPECT_FALSE(Logged(host, "refused"));
}

}  // namespace
