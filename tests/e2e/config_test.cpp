// Configuration through the real plug-in: a document in, the report out and on
// disk; and the saved report bringing the same devices back at the next start.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "hoststandin.h"
#include "tempdir.h"

namespace {

// Upper limit for a wait that is expected to succeed.
const std::chrono::seconds kWait(10);

// Device 1 asks for two devices with one video and one audio input each, so a clone must appear as
// device 2. Device 7 is disabled and asks for two video inputs and no audio. Delta is 1 here,
// while the reports carry 0.
const char* const kConfig =
    "<?xml version=\"1.0\" ?>"
    "<Quol Delta=\"1\"><Devices ID=\"4718592\">"
    "<Device Number=\"1\" ipAddress=\"lobby.ps#2.1.1\">"
    "<Video><Input Number=\"0\" Name=\"Lobby door\"><Private DefaultName=\"Front\"/>"
    "<OSD Text=\"Lobby\"/><DigPTZ><Presets MaxPresets=\"8\"/></DigPTZ></Input></Video>"
    "<Audio><Input Number=\"0\"><Private DefaultName=\"Mic\"/><Schedule Days=\"127\"/></Input></Audio>"
    "<Codec Encoders=\"1\"><Encoder Number=\"0\"><AudioChannel Number=\"0\" Enabled=\"0\"/></Encoder></Codec>"
    "</Device>"
    "<Device Number=\"7\" ipAddress=\"yard.ps#1.2.0\" Enabled=\"0\"/>"
    "</Devices></Quol>";

// kConfig sends no motion window, so this is the one each video channel is expected to be given.
std::string Motion()
{
    return "<Motion Left=\"1\" Right=\"2\" Top=\"1\" Bottom=\"2\" Exclude=\"0\" Sensitivity=\"1\" Percentage=\"1\" />";
}

// n counts within the encoder, while id is the channel's number across all devices. Apart from
// these and Enabled, the values are those expected when the document gives no Channel.
std::string VideoChannel(int n, int id, int enabled)
{
    return "<Channel Number=\"" + std::to_string(n) +
           "\" Height=\"0\" Width=\"0\" Standard=\"0\" Quality=\"-1\" Framerate=\"30\" ID=\"" + std::to_string(id) +
           "\" Enabled=\"" + std::to_string(enabled) + "\" MotionWindows=\"1\">" + Motion() + "</Channel>";
}

// The same fragments are expected for the original and its clone. The number changes the IDs and
// the made-up names. Element order counts in the comparison: OSD stands last here although kConfig
// puts it before DigPTZ.
std::string LobbyDevice(int number)
{
    const std::string num = std::to_string(number);
    // Numbers are padded to three digits, so 2 becomes "002". The number must have at most three
    // digits, or the unsigned subtraction wraps.
    const std::string padded = std::string(3 - num.size(), '0') + num;
    // The base is 4718592, the ID of the Devices element, and each device takes a block of 256.
    // Device 2 starts at 4718592 + 512 = 4719104, and its audio channel follows 16 later at
    // 4719120.
    const int id = 0x480000 + (number << 8);
    return "<Device Number=\"" + num + "\" Enabled=\"1\" ipAddress=\"lobby.ps#2.1.1\" Name=\"lobby.ps#2.1.1\">"
           "<Video><Input Number=\"0\" Name=\"" + (number == 1 ? "Lobby door" : padded + "-000-Front") +
           "\"><Private DefaultName=\"Front\" /><DigPTZ><Presets MaxPresets=\"8\" /></DigPTZ>"
           "<OSD Text=\"Lobby\" /></Input></Video>"
           "<Codec Encoders=\"1\"><Encoder Number=\"0\">" + VideoChannel(0, id, 1) +
           "<AudioChannel Number=\"0\" Standard=\"0\" SampleRate=\"0\" BufSizeSamples=\"0\" ID=\"" +
           std::to_string(id + 16) + "\" Enabled=\"0\" /></Encoder></Codec>"
           "<Audio><Input Number=\"0\" Name=\"" + padded + "-000-Mic\"><Private DefaultName=\"Mic\" />"
           "<Schedule Days=\"127\" /></Input></Audio></Device>";
}

// The report for kConfig: device 1, its clone 2, and device 7 with two default inputs.
std::string ExpectedReport()
{
    // What a video input gets when the document says nothing about it: an empty default name,
    // which leaves "007-000-" as the full name, and 16 presets instead of the 8 sent for the
    // lobby.
    const std::string ptz = "<Private DefaultName=\"\" /><DigPTZ><Presets MaxPresets=\"16\" /></DigPTZ>";
    return "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\" Description=\"CamReplay\">" + LobbyDevice(1) +
           LobbyDevice(2) +
           "<Device Number=\"7\" Enabled=\"0\" ipAddress=\"yard.ps#1.2.0\" Name=\"yard.ps#1.2.0\"><Video>"
           "<Input Number=\"0\" Name=\"007-000-\">" + ptz + "</Input>"
           "<Input Number=\"1\" Name=\"007-001-\">" + ptz + "</Input></Video>"
           "<Codec Encoders=\"1\"><Encoder Number=\"0\">" + VideoChannel(0, 0x480700, 1) +
           VideoChannel(1, 0x480701, 1) + "</Encoder></Codec></Device></Devices></Quol>";
}

bool IsReport(const camhost::Event& e)
{
    // The Description tells reports from other configuration events. kConfig has none, so the
    // document sent in cannot pass for an answer.
    return e.eventType == EVENT_CONFIG && e.Text().find("Description=\"CamReplay\"") != std::string::npos;
}

std::vector<std::string> Reports(const camhost::Host& host)
{
    std::vector<std::string> reports;
    for (const camhost::Event& e : host.Events())
        if (IsReport(e))
            reports.push_back(e.Text());
    return reports;
}

// Waits for a report holding the text; returns that report.
std::string WaitForReport(camhost::Host& host, const std::string& part)
{
    // The result is not needed: after a timeout the search below finds nothing and the empty
    // string tells the caller.
    host.WaitFor(
        [&](const std::vector<camhost::Event>& events) {
            for (const camhost::Event& e : events)
                if (IsReport(e) && e.Text().find(part) != std::string::npos)
                    return true;
            return false;
        },
        kWait);
    for (const std::string& report : Reports(host))
        if (report.find(part) != std::string::npos)
            return report;
    return std::string();
}

// Parsing and printing again removes differences in layout, so the indented or one-line form of a
// document compares equal.
std::string Compact(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    std::string text;
    text << doc;
    return text;
}

std::string Describe(const TiXmlNode* node)
{
    if (!node)
        return "nothing";
    std::string text;
    text << *node;
    // Long subtrees are cut to 120 characters to keep failure messages readable.
    return text.size() > 120 ? text.substr(0, 120) + "..." : text;
}

// Node by node, attributes in order; the first difference is reported with its path.
void ExpectSameTree(const TiXmlNode* expected, const TiXmlNode* actual, const std::string& path)
{
    // Also catches a node present on one side only, since the caller passes null for the missing
    // one. Once the types agree, both ToElement results below are null or neither is.
    if (!expected || !actual || expected->Type() != actual->Type() || expected->ValueStr() != actual->ValueStr()) {
        ADD_FAILURE() << "at " << path << ": expected " << Describe(expected) << ", got " << Describe(actual);
        return;
    }
    const TiXmlElement* e = expected->ToElement();
    const TiXmlElement* a = actual->ToElement();
    if (e) {
        const TiXmlAttribute* ea = e->FirstAttribute();
        const TiXmlAttribute* aa = a->FirstAttribute();
        // Runs until both lists end, so a surplus attribute on either side is a difference too.
        for (; ea || aa; ea = ea ? ea->Next() : nullptr, aa = aa ? aa->Next() : nullptr) {
            if (!ea || !aa || ea->NameTStr() != aa->NameTStr() || ea->ValueStr() != aa->ValueStr()) {
                ADD_FAILURE() << "at " << path << ": attributes differ: expected " << Describe(expected) << ", got "
                              << Describe(actual);
                return;
            }
        }
    }
    const TiXmlNode* ec = expected->FirstChild();
    const TiXmlNode* ac = actual->FirstChild();
    // The index counts all siblings, not just those of the same name. With the declaration as
    // child 0, the second device is at /Quol[1]/Devices[0]/Device[1]. A "?" marks a node that was
    // not expected.
    for (int i = 0; ec || ac; ++i, ec = ec ? ec->NextSibling() : nullptr, ac = ac ? ac->NextSibling() : nullptr)
        ExpectSameTree(ec, ac, path + "/" + (ec ? ec->ValueStr() : std::string("?")) + "[" + std::to_string(i) + "]");
}

// The trace names the compared expression in failures, and the do-while makes the macro one
// statement and ends the trace with it.
#define EXPECT_SAME_DOCUMENT(e, a) do { SCOPED_TRACE(#a); ExpectSameDocument(e, a); } while (0)
void ExpectSameDocument(const std::string& expected, const std::string& actual)
{
    TiXmlDocument e, a;
    e.Parse(expected.c_str());
    a.Parse(actual.c_str());
    // A failed parse leaves a partial tree, so the function returns here instead of listing
    // differences that follow from it.
    ASSERT_FALSE(e.Error()) << e.ErrorDesc();
    ASSERT_FALSE(a.Error()) << a.ErrorDesc() << "\n" << actual;
    ExpectSameTree(&e, &a, "");
}

// Each test gets its own fixture object, and hosts started within one test share its directory.
// That is how a second host finds the file the first one saved.
class ConfigE2E : public ::testing::Test {
protected:
    fixtures::TempDir m_dir;
    // Must be declared after m_dir: members are built in order and destroyed in reverse, so the
    // directory exists while this one is in use.
    fixtures::ScopedCwd m_cwd{m_dir.path()};

    // Returns void because fatal gtest assertions need it. Once it succeeds, the first pass has
    // reported, so tests can read that report without waiting.
    void Start(camhost::Host& host)
    {
        std::string error;
        ASSERT_TRUE(host.Load(&error)) << error;
        ASSERT_TRUE(host.StartWorker(kWait)) << "no report from the worker's first pass";
    }
    std::string StartupFile() const { return fixtures::ReadFileText(m_dir.file("camreplayer.xml")); }
    // The report is posted before it is saved: waits until the file holds it.
    std::string StartupFileHolding(const std::string& report) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        std::string text = StartupFile();
        // On a timeout the last text read is returned, and the caller's comparison then shows how
        // it differs.
        while (Compact(text) != Compact(report) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = StartupFile();
        }
        return text;
    }
};

TEST_F(ConfigE2E, DocumentInReportOutAndSaved)
{
    camhost::Host host;
    Start(host);
    // With no startup file there is still exactly one report, with an empty device list.
    ASSERT_EQ(Reports(host).size(), 1u);
    EXPECT_SAME_DOCUMENT("<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\" Description=\"CamReplay\" /></Quol>",
                       Reports(host)[0]);

    EXPECT_EQ(host.SendConfig(kConfig), 0);
    // In kConfig only the last device carries Number 7, so the empty first report cannot match.
    const std::string report = WaitForReport(host, "Number=\"7\"");
    ASSERT_FALSE(report.empty()) << "no report after the configuration";
    EXPECT_SAME_DOCUMENT(ExpectedReport(), report);
    EXPECT_SAME_DOCUMENT(report, StartupFileHolding(report));

    // A saved report sent back later carries Delta 0 and changes nothing.
    host.ClearEvents();
    EXPECT_EQ(host.SendConfig(report), 0);
    // Absence can only be shown by waiting a while, here 600 milliseconds. The events were cleared
    // before sending, or the earlier reports would match at once.
    EXPECT_FALSE(host.WaitFor([](const std::vector<camhost::Event>& events) {
        for (const camhost::Event& e : events)
            if (IsReport(e))
                return true;
        return false;
    }, std::chrono::milliseconds(600)));
    host.Close();
    // Read after Close, so a save made while shutting down would show up too.
    EXPECT_SAME_DOCUMENT(report, StartupFile());
}

// Two hosts run one after the other in the same directory, with the startup file as the only link
// between them: the second is sent no document.
TEST_F(ConfigE2E, SavedReportBringsTheDevicesBackAtTheNextStart)
{
    // Kept outside the block, which destroys the first host before the second is loaded.
    std::string first;
    {
        camhost::Host host;
        Start(host);
        EXPECT_EQ(host.SendConfig(kConfig), 0);
        first = WaitForReport(host, "Number=\"7\"");
        ASSERT_FALSE(first.empty());
        host.Close();
    }
    EXPECT_SAME_DOCUMENT(first, StartupFile());

    camhost::Host again;
    Start(again);
    const std::vector<std::string> reports = Reports(again);
    ASSERT_FALSE(reports.empty());
    // The startup pass alone reproduces every device, number, address value, enabled
    // state, name, channel state and fragment; the default DigPTZ comes back stored.
    EXPECT_SAME_DOCUMENT(first, reports.front());
    again.Close();
    // The restart must also leave the file with the same content, or the configuration would drift
    // from one start to the next.
    EXPECT_SAME_DOCUMENT(first, StartupFile());
}

}  // namespace
