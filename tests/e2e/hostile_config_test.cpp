// Hostile configuration texts through the real plug-in: each changes nothing it
// should not, and the host process stays alive and served afterwards.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hoststandin.h"
#include "tempdir.h"

namespace {

using namespace std::chrono;

size_t CountReports(const std::vector<camhost::Event>& events)
{
    size_t n = 0;
    for (const camhost::Event& e : events)
        if (e.fromWorker && e.eventType == EVENT_CONFIG)
            ++n;
    return n;
}

std::string LastReport(const camhost::Host& host)
{
    std::vector<camhost::Event> events = host.Events();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->fromWorker && it->eventType == EVENT_CONFIG)
            return it->Text();
    return std::string();
}

std::string DeviceDoc(int number, const std::string& address)
{
    return "<Quol Delta=\"1\"><Devices ID=\"4718592\"><Device Number=\"" + std::to_string(number) +
           "\" ipAddress=\"" + address + "\"/></Devices></Quol>";
}

std::string Nested(size_t depth)
{
    std::string s = "<Quol Delta=\"1\"><Devices ID=\"4718592\"><Device Number=\"9\" ipAddress=\"deep.ps\">";
    s.reserve(depth * 7 + 200);
    for (size_t i = 0; i < depth; ++i)
        s += "<Video>";
    return s;
}

class HostileConfigTest : public ::testing::Test {
protected:
    HostileConfigTest() : cwd(dir.path()) {}
    void SetUp() override
    {
        ASSERT_TRUE(host.Load());
        ASSERT_TRUE(host.StartWorker());
    }
    // Sends text, lets a few passes run, and reports whether a new report came.
    bool SendAndSeeReport(const std::string& text)
    {
        size_t before = CountReports(host.Events());
        EXPECT_EQ(host.SendConfig(text), 0);
        std::this_thread::sleep_for(milliseconds(400));
        return CountReports(host.Events()) > before;
    }
    // The plug-in still applies a good document, once what was queued before it is done
    // (a 64 MiB text takes a while under a sanitizer on a loaded machine).
    void ExpectResponsive(int number)
    {
        size_t before = CountReports(host.Events());
        host.SendConfig(DeviceDoc(number, "alive.ps"));
        bool ok = host.WaitFor([&](const std::vector<camhost::Event>& ev) { return CountReports(ev) > before; },
                               seconds(30));
        ASSERT_TRUE(ok);
        EXPECT_NE(LastReport(host).find("Number=\"" + std::to_string(number) + "\""), std::string::npos);
    }
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd;
    camhost::Host host;
};

TEST_F(HostileConfigTest, TextsThatMustChangeNothing)
{
    std::string withNul = DeviceDoc(3, "nul.ps");
    withNul.insert(5, std::string(1, '\0'));
    std::string huge(64u * 1024u * 1024u, ' ');
    huge.replace(0, 6, "<Quol>");
    for (size_t i = 6; i + 4 < huge.size(); i += 4)
        huge.replace(i, 4, "<a/>");
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"not XML", "this is { not xml ]]>"},
        {"binary garbage", std::string("\x01\xff\xfe<\x00<<>>\x80", 10)},
        {"unclosed", "<Quol Delta=\"1\"><Devices ID=\"4718592\"><Device Number=\"3\" ipAddress=\"x.ps\">"},
        {"nested 100 deep", Nested(100) + "<x/>"},
        {"nested 10 million deep", Nested(10u * 1000u * 1000u)},
        {"64 MiB long", huge},
        {"NUL byte inside the root tag", withNul},
        {"wrong ID", "<Quol Delta=\"1\"><Devices ID=\"0x480000\"><Device Number=\"3\" ipAddress=\"x.ps\"/></Devices></Quol>"},
        {"no Delta", "<Quol><Devices ID=\"4718592\"><Device Number=\"3\" ipAddress=\"x.ps\"/></Devices></Quol>"},
    };
    for (const Case& c : cases) {
        auto start = steady_clock::now();
        EXPECT_FALSE(SendAndSeeReport(c.text)) << c.name;
        EXPECT_LT(duration_cast<seconds>(steady_clock::now() - start).count(), 5) << c.name;
        EXPECT_EQ(LastReport(host).find("Number=\"3\""), std::string::npos) << c.name;
    }
    ExpectResponsive(4);
}

// Closing tags with nothing open must not lower the depth that deeper nesting reaches.
TEST_F(HostileConfigTest, StrayClosingTagsBeforeDeepNestingAreRefused)
{
    // k + 100 nested elements are the fewest that a depth lowered by the k strays would let through.
    for (size_t k : {size_t(5), size_t(200000)}) {
        for (size_t nested : {k + 100, k + 101}) {
            SCOPED_TRACE(std::to_string(k) + " strays, " + std::to_string(nested) + " nested");
            std::string text;
            text.reserve(k * 11 + 200);
            for (size_t i = 0; i < k; ++i)
                text += "</a>";
            // Quol, Devices and Device are 3 of the nested elements; device 3 appears if accepted.
            text += Nested(nested - 3).replace(Nested(0).find("Number=\"9\""), 10, "Number=\"3\"");
            EXPECT_FALSE(SendAndSeeReport(text));
            EXPECT_EQ(LastReport(host).find("Number=\"3\""), std::string::npos);
        }
    }
    ExpectResponsive(5);
}

TEST_F(HostileConfigTest, AbsurdCountsAreBounded)
{
    // Two billion inputs would exhaust the host: inputs are capped at 255.
    ASSERT_TRUE(SendAndSeeReport(DeviceDoc(1, "many.ps#1.2147483647.2147483647")));
    std::string report = LastReport(host);
    EXPECT_NE(report.find("<Input Number=\"254\""), std::string::npos);
    EXPECT_EQ(report.find("<Input Number=\"255\""), std::string::npos);
    // A negative device count clones until every number is taken; negative inputs make none.
    ASSERT_TRUE(SendAndSeeReport(DeviceDoc(2, "clones.ps#-1.-1.-1")));
    report = LastReport(host);
    EXPECT_NE(report.find("Number=\"255\""), std::string::npos);
    ExpectResponsive(7);
    milliseconds took = host.Close();
    EXPECT_LT(took.count(), 3000);
}

}  // namespace
