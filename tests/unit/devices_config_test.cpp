/*
 * Checks how a device manager turns configuration XML into devices, brings devices and inputs to
 * the counts in their addresses, and reports the result. Tests apply a document or add devices by
 * hand, then call CloneAndPruneDevices or ClonePruneInputs, which also create the streams that the
 * reader leaves out, and compare the outcome as one string. An address such as cam.ps#3.1.2 asks
 * for three devices with one video and two audio inputs each. BuildReport writes the state back as
 * XML, PostConfig hands that to a callback and saves it, and the last test feeds a report in again
 * as at startup. The posting tests share the global callback pointer and g_posted, which their
 * fixture resets.
 */
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "devicemgr.h"
#include "posting.h"
#include "psthread.h"
#include "tempdir.h"

namespace {

using ox::CCfgPath;
using ox::CDevice;
using ox::CDeviceMgr;

// Wraps device elements in the frame the reader accepts. rootAttrs is pasted right after the tag
// name, so it needs its own leading space; passing an empty string gives a root without Delta.
std::string Doc(const std::string& devices, const char* rootAttrs = " Delta='1'")
{
    return std::string("<Quol") + rootAttrs + "><Devices ID='4718592'>" + devices + "</Devices></Quol>";
}

// Returns what FromXml says, which is whether the document had an effect. The parse check makes a
// typing mistake in a test's XML show up as such and not as a refusal by the reader.
bool Apply(CDeviceMgr& mgr, const std::string& text, bool startup)
{
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.Error()) << doc.ErrorDesc() << " in " << text;
    return mgr.FromXml(doc, startup);
}

// Bypasses the reader and its rules, so tests can set up numbers such as 0 or 1000 and several
// devices with different counts for one recording.
void AddDevice(CDeviceMgr& mgr, int number, const char* address)
{
    mgr.Devices().push_back(boost::shared_ptr<CDevice>(new CDevice(number, CCfgPath(address))));
}

// "1:cam.ps 2:cam.ps:off", in list order.
std::string Summary(const CDeviceMgr& mgr)
{
    std::string text;
    for (const boost::shared_ptr<CDevice>& d : mgr.Devices()) {
        text += (text.empty() ? "" : " ") + std::to_string(d->GetDeviceNumber()) + ":" +
                d->GetCfgPath().GetUserPsPath() + (d->GetIsEnabled() ? "" : ":off");
    }
    return text;
}

// Throws when the number is missing, so the test fails with a message instead of using a null
// device. The manager's list keeps owning the device, so the reference must not outlive its entry
// there.
CDevice& DeviceAt(CDeviceMgr& mgr, int number)
{
    for (const boost::shared_ptr<CDevice>& d : mgr.Devices())
        if (d->GetDeviceNumber() == number)
            return *d;
    throw std::runtime_error("no device " + std::to_string(number));
}

// TinyXML's stream operator prints without indentation or line breaks, which lets expected XML be
// written as one string. A null node gives an empty string, so a missing fragment fails a
// comparison and does not crash.
std::string Compact(const TiXmlNode* node)
{
    std::string text;
    if (node)
        text << *node;
    return text;
}

// ---------------------------------------------------------------------------
// The reader's decision table

const char* const kBase = "1:cam.ps 2:cam.ps 3:cam.ps#1.1.1 4:other.ps";

// A document applied on top of the four devices of kBase, with the return value and the device
// list expected afterwards. In kBase devices 1 and 2 share one address, 3 has the same recording
// with counts and 4 another recording, so the table can tell equal addresses from equal
// recordings.
struct ReaderCase {
    const char* name;
    std::string text;
    bool startup;
    bool result;
    const char* devices;
};

// googletest finds this overload through the argument's namespace and names the case in failures
// instead of dumping its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Compares the whole list after the document, not just the device it names, because one element
// can change several devices.
TEST_P(ReaderTest, AppliesTheDocumentAsTheTableSays)
{
    const ReaderCase& c = GetParam();
    CDeviceMgr mgr;
    // The starting devices go through the reader as well. Were that to fail, the comparison with
    // kBase below would stop the test before the case itself is judged.
    ASSERT_TRUE(Apply(mgr,
                      Doc("<Device Number='1' ipAddress='cam.ps'/><Device Number='2' ipAddress='cam.ps'/>"
                          "<Device Number='3' ipAddress='cam.ps#1.1.1'/><Device Number='4' ipAddress='other.ps'/>"),
                      false));
    ASSERT_EQ(Summary(mgr), kBase);
    // The lambda returns a reference to its document, so the document is static and outlives the
    // call. It is shared by the cases for that reason and cleared before each parse.
    EXPECT_EQ(mgr.FromXml([&] {
        static TiXmlDocument doc;
        doc.Clear();
        doc.Parse(c.text.c_str());
        return std::cref(doc);
    }(), c.startup),
              c.result);
    EXPECT_EQ(Summary(mgr), c.devices);
}

// A device that kBase does not have: 9:new.ps in the list afterwards shows that the block around
// it was accepted.
const std::string kNew = "<Device Number='9' ipAddress='new.ps'/>";

// Outside startup the root needs a nonzero numeric Delta; at startup it may be missing. The ID has
// to be the decimal 4718592, and 0x480000 is refused although it is the same number. Addresses are
// compared as whole values: giving device 2 the address new.ps#2.1.1 also moves device 1, which
// had the same cam.ps, but not device 3 with cam.ps#1.1.1. An empty address removes devices by the
// same rule. Elements take effect in order, so a number removed earlier in a document can be
// created again further on.
INSTANTIATE_TEST_SUITE_P(
    Decisions, ReaderTest,
    ::testing::Values(
        ReaderCase{"RootNotQuol", "<Other Delta='1'><Devices ID='4718592'>" + kNew + "</Devices></Other>", true,
                   false, kBase},
        ReaderCase{"QuolAfterAnotherElement", "<Other/>" + Doc(kNew), false, true,
                   "1:cam.ps 2:cam.ps 3:cam.ps#1.1.1 4:other.ps 9:new.ps"},
        ReaderCase{"NoDevicesBlock", "<Quol Delta='1'><Device Number='9' ipAddress='new.ps'/></Quol>", true, false,
                   kBase},
        ReaderCase{"NoDeltaOutsideStartup", Doc(kNew, ""), false, false, kBase},
        ReaderCase{"DeltaZeroOutsideStartup", Doc(kNew, " Delta='0'"), false, false, kBase},
        ReaderCase{"DeltaNotANumber", Doc(kNew, " Delta='yes'"), false, false, kBase},
        ReaderCase{"NoDeltaAtStartup", Doc(kNew, ""), true, true,
                   "1:cam.ps 2:cam.ps 3:cam.ps#1.1.1 4:other.ps 9:new.ps"},
        ReaderCase{"IdInHex", "<Quol Delta='1'><Devices ID='0x480000'>" + kNew + "</Devices></Quol>", true, false,
                   kBase},
        ReaderCase{"IdMissing", "<Quol Delta='1'><Devices>" + kNew + "</Devices></Quol>", true, false, kBase},
        ReaderCase{"TwoBlocksInOrderWrongIdSkipped",
                   "<Quol Delta='1'><Devices ID='1'><Device Number='8' ipAddress='skip.ps'/></Devices>"
                   "<Devices ID='4718592'><Device Number='9' ipAddress='a.ps'/></Devices><Other/>"
                   "<Devices ID='4718592'><Device Number='7' ipAddress='b.ps'/></Devices></Quol>",
                   false, true, "1:cam.ps 2:cam.ps 3:cam.ps#1.1.1 4:other.ps 9:a.ps 7:b.ps"},
        ReaderCase{"NewNumberWithAddress", Doc(kNew), false, true,
                   "1:cam.ps 2:cam.ps 3:cam.ps#1.1.1 4:other.ps 9:new.ps"},
        ReaderCase{"NewNumberEmptyAddress", Doc("<Device Number='9' ipAddress='' Enabled='0'/>"), false, false,
                   kBase},
        ReaderCase{"NewNumberNoAddress", Doc("<Device Number='9' Enabled='0'/>"), false, false, kBase},
        ReaderCase{"NoNumber", Doc("<Device ipAddress='new.ps'/><Device Number='x' ipAddress='new.ps'/>"), false,
                   false, kBase},
        ReaderCase{"NumberWithTrailingText", Doc("<Device Number='12abc' ipAddress='new.ps'/>"), false, true,
                   "1:cam.ps 2:cam.ps 3:cam.ps#1.1.1 4:other.ps 12:new.ps"},
        ReaderCase{"SameAddressAgain", Doc("<Device Number='3' ipAddress='cam.ps#1.1.1'/>"), false, false, kBase},
        ReaderCase{"NewAddressMovesEveryDeviceWithTheOldValue",
                   Doc("<Device Number='2' ipAddress='new.ps#2.1.1'/>"), false, true,
                   "1:new.ps#2.1.1 2:new.ps#2.1.1 3:cam.ps#1.1.1 4:other.ps"},
        ReaderCase{"SameRecordingOtherCountsIsANewAddress", Doc("<Device Number='1' ipAddress='cam.ps#1.1.1'/>"),
                   false, true, "1:cam.ps#1.1.1 2:cam.ps#1.1.1 3:cam.ps#1.1.1 4:other.ps"},
        ReaderCase{"EmptyAddressRemovesEveryDeviceWithTheValue",
                   Doc("<Device Number='2' ipAddress=''/><Device Number='1' Enabled='0'/>"), false, true,
                   "3:cam.ps#1.1.1 4:other.ps"},
        ReaderCase{"RemovedThenCreatedAgainInOneDocument",
                   Doc("<Device Number='1' ipAddress=''/><Device Number='1' ipAddress='z.ps'/>"), false, true,
                   "3:cam.ps#1.1.1 4:other.ps 1:z.ps"},
        ReaderCase{"MovedDevicesAreRemovedWithTheirNewValue",
                   Doc("<Device Number='3' ipAddress='cam.ps'/><Device Number='1' ipAddress=''/>"), false, true,
                   "4:other.ps"},
        ReaderCase{"MovedTwiceInOneDocument",
                   Doc("<Device Number='1' ipAddress='x.ps'/><Device Number='2' ipAddress='y.ps'/>"
                       "<Device Number='4' ipAddress='y.ps'/>"),
                   false, true, "1:y.ps 2:y.ps 3:cam.ps#1.1.1 4:y.ps"},
        ReaderCase{"EnabledChange", Doc("<Device Number='2' Enabled='0'/><Device Number='4' Enabled='0'/>"), false,
                   true, "1:cam.ps 2:cam.ps:off 3:cam.ps#1.1.1 4:other.ps:off"},
        ReaderCase{"EnabledUnchanged", Doc("<Device Number='2' Enabled='7'/>"), false, false, kBase},
        ReaderCase{"EnabledNotANumber", Doc("<Device Number='2' Enabled='no'/>"), false, false, kBase},
        ReaderCase{"NewDeviceThenEnabled", Doc("<Device Number='9' ipAddress='new.ps' Enabled='0'/>"), false, true,
                   "1:cam.ps 2:cam.ps 3:cam.ps#1.1.1 4:other.ps 9:new.ps:off"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// One device holds the odd shapes at once: repeated children, an input without a number, a second
// Video block, an input without settings and channels with and without Enabled.
TEST(Reader, InputSettingsFragmentsAndChannels)
{
    CDeviceMgr mgr;
    const std::string device =
        "<Device Number='1' ipAddress='cam.ps#1.2.1'>"
        "<Video><Input Number='0' Name='Lobby'><Private DefaultName='Front'/><Private DefaultName='ignored'/>"
        "<OSD n='1'/><OSD n='2'/><DigPTZ p='1'/><Schedule s='1'/></Input>"
        "<Input Name='no number'/></Video>"
        "<Video><Input Number='4'><Private/></Input></Video>"
        "<Audio><Input Number='0' Name=''><Private DefaultName='Mic'/><OSD n='a'/><Schedule s='a'/></Input></Audio>"
        "<Codec><Encoder><Channel Number='0' Enabled='0'/><Channel Number='1'/><Channel Number='2' Enabled='1'/>"
        "<AudioChannel Number='0' Enabled='0'/></Encoder></Codec>"
        "</Device>";
    ASSERT_TRUE(Apply(mgr, Doc(device), false));
    CDevice& dev = DeviceAt(mgr, 1);

    // Settings are kept by input number, video and audio apart. The size is checked before the
    // lookups below, because operator[] would add a missing input and change it.
    CDevice::XMLINFOS& video = dev.GetXmlInfos(true);
    ASSERT_EQ(video.size(), 3u);  // 0, 2 (from a channel), 4 (a bare input)
    EXPECT_EQ(video[0].CustomName, "Lobby");
    // Of two Private elements the first gives the default name.
    EXPECT_EQ(video[0].DefaultName, "Front");
    // Enabled comes from the channel with the same number under Codec, not from the Input element.
    EXPECT_FALSE(video[0].Enabled);
    EXPECT_EQ(Compact(video[0].Fragments["OSD"]), "<OSD n=\"1\" />") << "only the first OSD child";
    EXPECT_EQ(Compact(video[0].Fragments["DigPTZ"]), "<DigPTZ p=\"1\" />");
    EXPECT_EQ(Compact(video[0].Fragments["Schedule"]), "<Schedule s=\"1\" />");
    // Input 2 has no Input element; its channel with Enabled='1' alone created the entry.
    EXPECT_TRUE(video[2].Enabled);
    EXPECT_EQ(video.count(1), 0u) << "a channel without Enabled is ignored";
    EXPECT_EQ(video[4].DefaultName, "");
    // The bare Private of input 4 creates the entry but neither a name nor a fragment.
    EXPECT_TRUE(video[4].Fragments.empty());

    CDevice::XMLINFOS& audio = dev.GetXmlInfos(false);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].CustomName, "");
    EXPECT_EQ(audio[0].DefaultName, "Mic");
    // AudioChannel switches audio inputs as Channel does video inputs; both use number 0 here
    // without affecting each other.
    EXPECT_FALSE(audio[0].Enabled);
    ASSERT_EQ(audio[0].Fragments.size(), 1u) << "audio inputs keep only their schedule";
    EXPECT_EQ(Compact(audio[0].Fragments["Schedule"]), "<Schedule s=\"a\" />");
    EXPECT_TRUE(dev.GetInputs(true).empty() && dev.GetInputs(false).empty()) << "the reader makes no streams";
}

// FromXml returns true as soon as a setting is present, even one equal to what is stored. A caller
// can therefore not take true as proof of a difference.
TEST(Reader, ResultReportsSettingsWithoutComparingThem)
{
    // An element has to carry something to count. A bare Private gives false, but DefaultName=''
    // gives true since the attribute is there. A channel needs both Number and Enabled, and an
    // audio input's OSD is ignored while its Schedule counts.
    const struct {
        const char* inner;
        bool result;
    } cases[] = {
        {"<Video><Input Number='0'/></Video>", false},
        {"<Video><Input Number='0'><Private/></Input></Video>", false},
        {"<Video><Input Number='0' Name='Same'/></Video>", true},  // repeats the stored name
        {"<Video><Input Number='0'><Private DefaultName=''/></Input></Video>", true},
        {"<Video><Input Number='0'><OSD/></Input></Video>", true},
        {"<Audio><Input Number='0'><OSD/></Input></Audio>", false},
        {"<Audio><Input Number='0'><Schedule/></Input></Audio>", true},
        {"<Codec><Encoder><Channel Number='0'/></Encoder></Codec>", false},
        {"<Codec><Encoder><AudioChannel Enabled='1'/></Encoder></Codec>", false},
        {"<Codec><Encoder><Channel Number='0' Enabled='1'/></Encoder></Codec>", true},
        {"<Codec><Encoder><AudioChannel Number='3' Enabled='1'/></Encoder></Codec>", true},
    };
    // Each case gets a fresh manager whose device 1 already has the name Same, so earlier cases
    // cannot influence the result.
    for (const auto& c : cases) {
        CDeviceMgr mgr;
        ASSERT_TRUE(Apply(mgr, Doc("<Device Number='1' ipAddress='cam.ps'><Video><Input Number='0' Name='Same'/>"
                                   "</Video></Device>"),
                          false));
        EXPECT_EQ(Apply(mgr, Doc("<Device Number='1'>" + std::string(c.inner) + "</Device>"), false), c.result)
            << c.inner;
    }
}

TEST(Reader, RemovalDropsTheFirstThreadOfTheRecordingOthersOnlyStop)
{
    CDeviceMgr mgr;
    ASSERT_TRUE(Apply(mgr, Doc("<Device Number='1' ipAddress='cam.ps'/><Device Number='2' ipAddress='b.ps'/>"
                               "<Device Number='3' ipAddress='c.ps'/>"),
                      false));
    // Two threads belong to cam.ps, one of them with counts, and neither stands first in the list.
    // That separates removal by recording from removal by position.
    const char* threadPaths[] = {"b.ps", "cam.ps", "cam.ps#2.1.1", "c.ps"};
    for (const char* path : threadPaths)
        mgr.Threads().push_back(boost::shared_ptr<ox::CPSThread>(new ox::CPSThread(CCfgPath(path))));
    // The addresses of the threads in list order, as Summary gives them for devices.
    auto threadValues = [&] {
        std::string text;
        for (const auto& t : mgr.Threads())
            text += (text.empty() ? "" : " ") + t->GetCfgPath().GetUserPsPath();
        return text;
    };

    // Re-addressing and enabling stop threads but keep them.
    EXPECT_TRUE(Apply(mgr, Doc("<Device Number='2' ipAddress='b.ps#1.1.1'/><Device Number='3' Enabled='0'/>"),
                      false));
    EXPECT_EQ(threadValues(), "b.ps cam.ps cam.ps#2.1.1 c.ps");

    // Device 1 has the address cam.ps. The first thread of that recording goes and cam.ps#2.1.1
    // stays, although its recording is the same.
    EXPECT_TRUE(Apply(mgr, Doc("<Device Number='1' ipAddress=''/>"), false));
    EXPECT_EQ(threadValues(), "b.ps cam.ps#2.1.1 c.ps") << "only the first thread of the recording goes";
    EXPECT_EQ(Summary(mgr), "2:b.ps#1.1.1 3:c.ps:off");
}

// ---------------------------------------------------------------------------
// Cloning and pruning devices

struct CloneCase {
    // The devices to start with, as number and address in list order, and the Summary expected
    // after one call.
    const char* name;
    std::vector<std::pair<int, const char*> > devices;
    const char* after;
};

void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.name; }

class CloneTest : public ::testing::TestWithParam<CloneCase> {};

TEST_P(CloneTest, BringsEachRecordingToItsDeviceCount)
{
    CDeviceMgr mgr;
    // Added by hand, because the reader would give devices with the same address new values
    // together and could not build some of these lists.
    for (const auto& d : GetParam().devices)
        AddDevice(mgr, d.first, d.second);
    mgr.CloneAndPruneDevices();
    EXPECT_EQ(Summary(mgr), GetParam().after);
}

std::string Numbered(int from, int to, const char* address)
{
    std::string text;
    for (int n = from; n <= to; ++n)
        text += (text.empty() ? "" : " ") + std::to_string(n) + ":" + address;
    return text;
}

// Devices 1 to count with a recording of their own each, r1.ps, r2.ps and so on. The result points
// into the static names, so the next call makes it invalid.
std::vector<std::pair<int, const char*> > OwnRecordings(int count)
{
    static std::vector<std::string> names;
    names.clear();
    for (int n = 1; n <= count; ++n)
        names.push_back("r" + std::to_string(n) + ".ps");
    // The pointers are taken in a second loop, after names has its final size. Growing the vector
    // moves the strings, and pointers taken earlier could dangle.
    std::vector<std::pair<int, const char*> > devices;
    for (int n = 1; n <= count; ++n)
        devices.emplace_back(n, names[n - 1].c_str());
    return devices;
}

// The Summary that OwnRecordings(count) gives as long as nothing was cloned or pruned.
std::string OwnRecordingsSummary(int count)
{
    std::string text;
    for (int n = 1; n <= count; ++n)
        text += (text.empty() ? "" : " ") + std::to_string(n) + ":r" + std::to_string(n) + ".ps";
    return text;
}

// The last device of a recording gives the count, but the first is kept and copied. With
// 5:cam.ps#2.1.1 and 7:cam.ps#1.1.1 the count is 1, so 7 goes and 5 stays with its own address.
// With 1:b.ps#1.1.1 and 2:b.ps#3.1.1 one clone is missing; it becomes 3 and carries b.ps#1.1.1. In
// the last two cases a.ps comes before b.ps: the clone of a.ps gets 4 while b.ps still holds 2,
// whereas a surplus 2 of a.ps is free by the time b.ps needs it.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, CloneTest,
    ::testing::Values(
        CloneCase{"ClonesAppended", {{1, "cam.ps#3.1.1"}}, "1:cam.ps#3.1.1 2:cam.ps#3.1.1 3:cam.ps#3.1.1"},
        CloneCase{"SurplusRemoved",
                  {{1, "cam.ps#1.1.1"}, {2, "cam.ps#1.1.1"}, {3, "cam.ps#1.1.1"}},
                  "1:cam.ps#1.1.1"},
        CloneCase{"LastDeviceOfARecordingGivesTheCount",
                  {{5, "cam.ps#2.1.1"}, {7, "cam.ps#1.1.1"}},
                  "5:cam.ps#2.1.1"},
        CloneCase{"ZeroDevicesRemovesAll", {{1, "cam.ps#0.1.1"}, {2, "other.ps"}}, "2:other.ps"},
        CloneCase{"ClonesTakeTheLowestFreeNumbers",
                  {{1, "a.ps"}, {3, "b.ps#3.1.1"}, {1000, "c.ps"}},
                  "1:a.ps 3:b.ps#3.1.1 1000:c.ps 2:b.ps#3.1.1 4:b.ps#3.1.1"},
        CloneCase{"ClonesCopyTheFirstDeviceOfTheRecording",
                  {{1, "b.ps#1.1.1"}, {2, "b.ps#3.1.1"}},
                  "1:b.ps#1.1.1 2:b.ps#3.1.1 3:b.ps#1.1.1"},
        // Recordings go in path order; clones take what is free at that moment.
        CloneCase{"LaterRecordingsSurplusStillHoldsItsNumber",
                  {{1, "b.ps#1.1.1"}, {2, "b.ps#1.1.1"}, {3, "a.ps#2.1.1"}},
                  "1:b.ps#1.1.1 3:a.ps#2.1.1 4:a.ps#2.1.1"},
        CloneCase{"EarlierRecordingsSurplusFreesItsNumber",
                  {{1, "a.ps#1.1.1"}, {2, "a.ps#1.1.1"}, {3, "b.ps#2.1.1"}},
                  "1:a.ps#1.1.1 3:b.ps#2.1.1 2:b.ps#2.1.1"}),
    [](const ::testing::TestParamInfo<CloneCase>& info) { return std::string(info.param.name); });

// Clones get numbers from 1 to 255, so a huge count ends at 255 devices without an error.
TEST(Clone, CountsBeyondTheFreeNumbersStopSilently)
{
    // A negative count behaves like a huge one here: it fills the numbers and removes no device.
    for (const char* address : {"cam.ps#-1.1.1", "cam.ps#2147483647.0.0"}) {
        CDeviceMgr mgr;
        AddDevice(mgr, 1, address);
        mgr.CloneAndPruneDevices();
        EXPECT_EQ(Summary(mgr), Numbered(1, 255, address));
        // A second pass finds the numbers used up and must leave the list as it is.
        mgr.CloneAndPruneDevices();
        EXPECT_EQ(mgr.Devices().size(), 255u) << "negative count removes none";
    }
    CDeviceMgr full;
    // The numbers 1 to 255 belong to other recordings. The device that wants a clone sits on 0,
    // outside that range, so it takes none of them and the search for a free number comes back
    // with -1.
    for (const auto& d : OwnRecordings(255))
        AddDevice(full, d.first, d.second);
    AddDevice(full, 0, "cam.ps#2.0.0");
    full.CloneAndPruneDevices();
    EXPECT_EQ(Summary(full), OwnRecordingsSummary(255) + " 0:cam.ps#2.0.0") << "all 255 numbers taken";
    EXPECT_EQ(ox::GetNewDeviceNumber(full.Devices()), -1);
}

// A clone takes over the settings and the default name but not the name set by the host. Copying
// that would give several tiles the same name, so it gets a generated one from its own number.
TEST(Clone, ClonesCopySettingsAndGetTheirOwnNames)
{
    CDeviceMgr mgr;
    ASSERT_TRUE(Apply(mgr, Doc("<Device Number='1' ipAddress='cam.ps#3.1.1' Enabled='0'><Video>"
                               "<Input Number='0' Name='Host name'><Private DefaultName='Front'/><OSD/></Input>"
                               "</Video><Codec><Encoder><Channel Number='0' Enabled='0'/></Encoder></Codec></Device>"),
                      false));
    // One call does both steps: it makes devices 2 and 3 and fills in the inputs and streams of
    // all three.
    mgr.CloneAndPruneDevices();
    ASSERT_EQ(Summary(mgr), "1:cam.ps#3.1.1:off 2:cam.ps#3.1.1:off 3:cam.ps#3.1.1:off");
    const char* names[] = {"Host name", "002-000-Front", "003-000-Front"};
    for (int n = 1; n <= 3; ++n) {
        CDevice& dev = DeviceAt(mgr, n);
        CDevice::SXmlInfo& v0 = dev.GetXmlInfos(true)[0];
        EXPECT_EQ(v0.CustomName, names[n - 1]);
        EXPECT_EQ(v0.DefaultName, "Front");
        EXPECT_FALSE(v0.Enabled);
        EXPECT_EQ(v0.Fragments.count("OSD"), 1u);
        // The document names no audio input, but the address asks for one. It is created without a
        // default name, so its name ends after the second dash, as in 001-000-.
        EXPECT_EQ(dev.GetXmlInfos(false)[0].CustomName, std::string("00") + char('0' + n) + "-000-");
        EXPECT_EQ(dev.GetInputs(true).size(), 1u);
        EXPECT_EQ(dev.GetInputs(false).size(), 1u);
    }
}

// ---------------------------------------------------------------------------
// Cloning and pruning inputs

std::string Keys(const CDevice::XMLINFOS& infos)
{
    // Input numbers in ascending order, as the map keeps them, for example "0,1,2".
    std::string text;
    for (const auto& e : infos)
        text += (text.empty() ? "" : ",") + std::to_string(e.first);
    return text;
}

// Pruning looks at how many inputs there are, creation at which numbers below the count are
// missing. With a count of 2 and the inputs 1 and 2 nothing is surplus, but 0 is missing, so three
// remain. With 0 to 3 the two highest numbers go. Counts above 255 are cut to 255.
TEST(Inputs, CountsRemoveFromTheTopAndCreateUpToTheCount)
{
    const struct {
        const char* address;
        std::vector<int> before;
        size_t expectedCount;
        const char* keys;  // null: 0 .. expectedCount-1
    } cases[] = {
        {"cam.ps#1.0.0", {0, 1}, 0, ""},
        {"cam.ps#1.2.0", {0, 1, 2, 3}, 2, "0,1"},
        {"cam.ps#1.2.0", {1, 2}, 3, "0,1,2"},  // two entries are not more than two
        {"cam.ps#1.3.0", {0, 1}, 3, "0,1,2"},
        {"cam.ps#1.-1.0", {3, 7}, 2, "3,7"},  // a negative count removes none and creates none
        {"cam.ps#1.300.0", {}, 255, nullptr},
        {"cam.ps#1.2147483647.0", {}, 255, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " with " + std::to_string(c.before.size()) + " inputs");
        CDevice dev(1, CCfgPath(c.address));
        // Gives every starting input both settings and a stream, so that pruning has to deal with
        // the two maps.
        for (int key : c.before) {
            dev.GetXmlInfos(true)[key].DefaultName = "in" + std::to_string(key);
            dev.GetInputs(true)[key].Width = 100 + key;
        }
        dev.ClonePruneInputs();
        EXPECT_EQ(dev.GetXmlInfos(true).size(), c.expectedCount);
        if (c.keys) {
            EXPECT_EQ(Keys(dev.GetXmlInfos(true)), c.keys);
        }
        // Streams must not outnumber the settings, or a removed input would live on in the report
        // through its stream.
        EXPECT_LE(dev.GetInputs(true).size(), c.expectedCount);
        EXPECT_TRUE(dev.GetXmlInfos(false).empty());
    }
    // The parsed counts stay as given; only their use is bounded.
    EXPECT_EQ(CDevice(1, CCfgPath("cam.ps#1.2147483647.0")).GetCfgPath().GetNumVids(), 2147483647u);
}

// Video covers an original without a custom name, one with a custom name and a missing input;
// audio covers a missing input below the one that exists.
TEST(Inputs, MissingInputsCopyTheFirstInputAndAreNamed)
{
    TiXmlDocument doc;
    doc.Parse("<OSD t='0'/>");
    CDevice dev(2, CCfgPath("cam.ps#1.3.2"));
    // Adding input 1 further down does not invalidate this reference, since the map does not move
    // its entries.
    CDevice::SXmlInfo& v0 = dev.GetXmlInfos(true)[0];
    v0.DefaultName = "Camera A";
    v0.Enabled = false;
    v0.UpdateFragment(doc.RootElement());
    CDevice::SXmlInfo& v1 = dev.GetXmlInfos(true)[1];
    v1.DefaultName = "Side";
    v1.CustomName = "Set by host";
    dev.GetInputs(true)[0].Height = 576;
    dev.GetInputs(true)[0].Name = "chan0";
    // Leaves audio input 0 missing although the count asks for 0 and 1.
    dev.GetXmlInfos(false)[1].DefaultName = "Mic";  // no audio input 0

    dev.ClonePruneInputs();
    CDevice::XMLINFOS& video = dev.GetXmlInfos(true);
    ASSERT_EQ(Keys(video), "0,1,2");
    EXPECT_EQ(video[0].CustomName, "002-000-Camera A");
    EXPECT_EQ(video[1].CustomName, "Set by host");
    // Generated from device 2, input 2 and the copied default name. Input 1 keeps its name because
    // a custom name is not replaced.
    EXPECT_EQ(video[2].CustomName, "002-002-Camera A");
    EXPECT_EQ(video[2].DefaultName, "Camera A");
    EXPECT_FALSE(video[2].Enabled);
    EXPECT_EQ(Compact(video[2].Fragments["OSD"]), "<OSD t=\"0\" />");
    // Same text but another node: each input has its own copy, so changing or deleting one input's
    // fragment leaves the other's intact.
    EXPECT_NE(video[2].Fragments["OSD"], video[0].Fragments["OSD"]);
    ASSERT_EQ(dev.GetInputs(true).size(), 3u);
    EXPECT_EQ(dev.GetInputs(true)[2].Height, 576);
    // The stream is copied whole, including its name, which still is that of input 0.
    EXPECT_EQ(dev.GetInputs(true)[2].Name, "chan0");

    CDevice::XMLINFOS& audio = dev.GetXmlInfos(false);
    ASSERT_EQ(Keys(audio), "0,1");
    EXPECT_EQ(audio[0].DefaultName, "") << "lower than every key: keeps its defaults";
    EXPECT_TRUE(audio[0].Enabled);
    EXPECT_EQ(audio[0].CustomName, "002-000-");
    EXPECT_EQ(audio[1].CustomName, "002-001-Mic");
    EXPECT_EQ(dev.GetInputs(false).size(), 2u);
    EXPECT_EQ(dev.GetInputs(false)[0].Samplerate, 0);
}

// Three digits are a minimum, not a limit: 1 becomes 001 and 1234 stays whole.
TEST(Inputs, GeneratedNamesPadTheNumbers)
{
    const struct {
        int devnum;
        const char* name;
    } cases[] = {{1, "001-000-"}, {42, "042-000-"}, {255, "255-000-"}, {1234, "1234-000-"}, {0, "000-000-"}};
    for (const auto& c : cases) {
        CDevice dev(c.devnum, CCfgPath("cam.ps#1.1.0"));
        dev.ClonePruneInputs();
        EXPECT_EQ(dev.GetXmlInfos(true)[0].CustomName, c.name);
    }
}

// ---------------------------------------------------------------------------
// Report shapes

std::string Report(const std::string& devices)
{
    // The frame around the device elements in compact form. Delta is 0, which the reader refuses
    // outside startup, so a report sent back to the running system changes nothing.
    return "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\" Description=\"CamReplay\">" + devices +
           "</Devices></Quol>";
}

// The fixed motion window found in the channels of the expected reports, whatever is stored for
// the input.
const std::string kMotion =
    "<Motion Left=\"1\" Right=\"2\" Top=\"1\" Bottom=\"2\" Exclude=\"0\" Sensitivity=\"1\" Percentage=\"1\" />";
// Reported for a video input that has settings but no DigPTZ of its own. An input known from its
// stream alone gets none.
const std::string kDefaultPtz = "<DigPTZ><Presets MaxPresets=\"16\" /></DigPTZ>";

// The parsed document dies on return, so the report tests also depend on UpdateFragment keeping
// its own copy.
void StoreFragment(CDevice::SXmlInfo& info, const char* text)
{
    TiXmlDocument doc;
    doc.Parse(text);
    ASSERT_FALSE(doc.Error());
    info.UpdateFragment(doc.RootElement());
}

// setup fills an empty manager inside the test, so nothing is shared between cases; expected is
// the complete compact report.
struct ReportCase {
    const char* name;
    std::function<void(CDeviceMgr&)> setup;
    std::string expected;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

// Compares the complete text, so the order of elements and attributes is part of what is checked.
TEST_P(ReportTest, HasTheElementsAndAttributesInOrder)
{
    CDeviceMgr mgr;
    GetParam().setup(mgr);
    TiXmlDocument doc;
    // BuildReport has to replace what the document held before; this comment must not appear in
    // the result. The document takes ownership of the node.
    doc.LinkEndChild(new TiXmlComment("replaced"));
    mgr.BuildReport(doc);
    EXPECT_EQ(Compact(&doc), GetParam().expected);
}

// An ID is 4718592 plus 256 times the device number plus the input number, and 16 more for audio.
// Device 1 thus has 4718848 for video 0, 4718864 for audio 0 and 4718867 for audio 3, and device 2
// has 4719104 for video 0.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReportTest,
    ::testing::Values(
        ReportCase{"NoDevices", [](CDeviceMgr&) {},
                   "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\" Description=\"CamReplay\" /></Quol>"},
        ReportCase{"DeviceWithoutInputsInListOrder",
                   [](CDeviceMgr& m) {
                       // Added as 3 and then 1, to show that the report follows the list and does
                       // not sort by number.
                       AddDevice(m, 3, "b.ps#1.0.0");
                       AddDevice(m, 1, "a.ps");
                       DeviceAt(m, 1).SetIsEnabled(false);
                   },
                   Report("<Device Number=\"3\" Enabled=\"1\" ipAddress=\"b.ps#1.0.0\" Name=\"b.ps#1.0.0\" />"
                          "<Device Number=\"1\" Enabled=\"0\" ipAddress=\"a.ps\" Name=\"a.ps\" />")},
        ReportCase{"VideoAndAudioInput",
                   [](CDeviceMgr& m) {
                       AddDevice(m, 1, "cam.ps#1.1.1");
                       CDevice& d = DeviceAt(m, 1);
                       ox::SStream& v = d.GetInputs(true)[0];
                       v.Height = 480, v.Width = 704, v.Standard = 4, v.Name = "Front";
                       ox::SStream& a = d.GetInputs(false)[0];
                       a.Standard = 7, a.Samplerate = 8000, a.Bufsize = 1024, a.Name = "Mic";
                       CDevice::SXmlInfo& vi = d.GetXmlInfos(true)[0];
                       vi.DefaultName = "Front", vi.CustomName = "001-000-Front";
                       // Stored before the OSD but reported after it, because fragments come out
                       // in the order of their names. The default DigPTZ is appended behind them.
                       StoreFragment(vi, "<Schedule Day='1'/>");
                       StoreFragment(vi, "<OSD Text='x'/>");
                       CDevice::SXmlInfo& ai = d.GetXmlInfos(false)[0];
                       ai.DefaultName = "Mic", ai.CustomName = "001-000-Mic";
                   },
                   Report("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"cam.ps#1.1.1\" Name=\"cam.ps#1.1.1\">"
                          "<Video><Input Number=\"0\" Name=\"001-000-Front\"><Private DefaultName=\"Front\" />"
                          "<OSD Text=\"x\" /><Schedule Day=\"1\" />" +
                          kDefaultPtz +
                          "</Input></Video>"
                          "<Codec Encoders=\"1\"><Encoder Number=\"0\">"
                          "<Channel Number=\"0\" Height=\"480\" Width=\"704\" Standard=\"4\" Quality=\"-1\" "
                          "Framerate=\"30\" ID=\"4718848\" Enabled=\"1\" MotionWindows=\"1\">" +
                          kMotion +
                          "</Channel>"
                          "<AudioChannel Number=\"0\" Standard=\"7\" SampleRate=\"8000\" BufSizeSamples=\"1024\" "
                          "ID=\"4718864\" Enabled=\"1\" /></Encoder></Codec>"
                          "<Audio><Input Number=\"0\" Name=\"001-000-Mic\"><Private DefaultName=\"Mic\" /></Input>"
                          "</Audio></Device>")},
        ReportCase{"StreamOnlyAndSettingsOnlyInputs",
                   [](CDeviceMgr& m) {
                       AddDevice(m, 2, "cam.ps");
                       CDevice& d = DeviceAt(m, 2);
                       // Input 0 has a stream but no settings: its channel has sizes and an ID,
                       // while Private and Enabled are missing from the report.
                       d.GetInputs(true)[0].Width = 352;
                       // Input 1 is the reverse: Private and Enabled are there, but the channel
                       // has no sizes and no ID. Its stored DigPTZ takes the place of the default.
                       CDevice::SXmlInfo& v1 = d.GetXmlInfos(true)[1];
                       v1.Enabled = false;
                       StoreFragment(v1, "<OSD/>");
                       StoreFragment(v1, "<DigPTZ><Presets MaxPresets='4'/></DigPTZ>");
                   },
                   Report("<Device Number=\"2\" Enabled=\"1\" ipAddress=\"cam.ps\" Name=\"cam.ps\">"
                          "<Video><Input Number=\"0\" Name=\"\" /><Input Number=\"1\"><Private DefaultName=\"\" />"
                          "<DigPTZ><Presets MaxPresets=\"4\" /></DigPTZ><OSD /></Input></Video>"
                          "<Codec Encoders=\"1\"><Encoder Number=\"0\">"
                          "<Channel Number=\"0\" Height=\"0\" Width=\"352\" Standard=\"0\" Quality=\"-1\" "
                          "Framerate=\"30\" ID=\"4719104\" MotionWindows=\"1\">" +
                          kMotion +
                          "</Channel>"
                          "<Channel Number=\"1\" Enabled=\"0\" MotionWindows=\"1\">" + kMotion +
                          "</Channel></Encoder></Codec></Device>")},
        ReportCase{"AudioSettingsOnlyComeBeforeTheCodec",
                   [](CDeviceMgr& m) {
                       AddDevice(m, 1, "cam.ps");
                       // Without video the Audio element comes before Codec; in the case with both
                       // kinds of input it follows Codec.
                       CDevice::SXmlInfo& a = DeviceAt(m, 1).GetXmlInfos(false)[3];
                       a.DefaultName = "Mic", a.Enabled = false;
                       StoreFragment(a, "<Schedule/>");
                       // A custom name wins over the stream's name, so this text must not show up
                       // in the report.
                       DeviceAt(m, 1).GetInputs(false)[3].Name = "hidden by custom";
                       a.CustomName = "Custom";
                   },
                   Report("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"cam.ps\" Name=\"cam.ps\">"
                          "<Audio><Input Number=\"3\" Name=\"Custom\"><Private DefaultName=\"Mic\" /><Schedule />"
                          "</Input></Audio><Codec Encoders=\"1\"><Encoder Number=\"0\">"
                          "<AudioChannel Number=\"3\" Standard=\"0\" SampleRate=\"0\" BufSizeSamples=\"0\" "
                          "ID=\"4718867\" Enabled=\"0\" /></Encoder></Codec></Device>")}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Posting the report and saving the startup file

struct Posted {
    // The event as it was passed, with its payload copied out. Tests read payload, because the
    // buffer that in points to need not live longer than the callback.
    EVENTPARMSIN in;
    std::string payload;
};
// Global because the callback is a plain function pointer and the tests do not use its second
// argument.
std::vector<Posted> g_posted;

// Copies by the given length, so the payload needs no terminating zero. A null buffer or a length
// of 0 or less leaves payload empty.
int Capture(void* in, void*)
{
    Posted p;
    memcpy(&p.in, in, sizeof(p.in));
    if (p.in.databuffer && p.in.datalength > 0)
        p.payload.assign(p.in.databuffer, static_cast<size_t>(p.in.datalength));
    g_posted.push_back(p);
    return 0;
}

// Sorted, since readdir promises no order. Hidden files are listed as well, so a leftover
// temporary file shows up whatever its name. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> DirEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// PostConfig writes camreplayer.xml into the working directory, so each test runs inside its own
// temporary one. m_cwd is declared after m_dir because it needs its path; it is also destroyed
// first, before the directory goes.
class PostConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_posted.clear();
        m_pfnEventCallBack = &Capture;
        AddDevice(m_mgr, 1, "cam.ps#1.1.0");
        m_mgr.CloneAndPruneDevices();
    }
    // Removes the callback so that later tests do not post into Capture.
    void TearDown() override { m_pfnEventCallBack = nullptr; }

    fixtures::TempDir m_dir;
    fixtures::ScopedCwd m_cwd{m_dir.path()};
    CDeviceMgr m_mgr;
};

TEST_F(PostConfigTest, PostsTheReportAndReplacesTheStartupFile)
{
    fixtures::WriteFileText(m_dir.file("camreplayer.xml"), "previous");
    m_mgr.PostConfig();

    // Building the report again gives the same text as long as the manager has not changed since
    // the post, so it can serve as the reference.
    TiXmlDocument expected;
    m_mgr.BuildReport(expected);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].in.eventType, 256u);
    EXPECT_EQ(g_posted[0].in.providerID, SYSTEM_ID);
    EXPECT_EQ(g_posted[0].in.dataType, static_cast<unsigned long>(DATA_XML));
    EXPECT_EQ(g_posted[0].payload, Compact(&expected));

    // The payload is compact but the file has TinyXML's indented layout, so the reference is a
    // file that TinyXML itself writes.
    ASSERT_TRUE(expected.SaveFile(m_dir.file("reference.xml").c_str()));
    EXPECT_EQ(fixtures::ReadFileText(m_dir.file("camreplayer.xml")),
              fixtures::ReadFileText(m_dir.file("reference.xml")))
        << "written as SaveFile writes it";
    EXPECT_EQ(DirEntries(m_dir.path()), (std::vector<std::string>{"camreplayer.xml", "reference.xml"}))
        << "no temporary file is left";
}

// Posting must not depend on the save. The file inside the directory shows that nothing there was
// cleared away to make room.
TEST_F(PostConfigTest, FailedSaveStillPostsAndLeavesNothingBehind)
{
    // A directory in the file's place makes the final rename fail.
    ASSERT_EQ(mkdir(m_dir.file("camreplayer.xml").c_str(), 0755), 0);
    fixtures::WriteFileText(m_dir.file("camreplayer.xml/inside"), "kept");
    m_mgr.PostConfig();
    EXPECT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(DirEntries(m_dir.path()), std::vector<std::string>{"camreplayer.xml"});
    EXPECT_EQ(fixtures::ReadFileText(m_dir.file("camreplayer.xml/inside")), "kept");
}

// ---------------------------------------------------------------------------
// The report read back at startup

// Video inputs without a stored DigPTZ are reported with the default one.
std::string DeviceState(const CDeviceMgr& mgr)
{
    // Text of everything that has to survive a round trip: numbers, addresses, switches, names and
    // fragments. Streams are left out, since a report read back does not create them from its
    // contents.
    std::string text;
    for (const boost::shared_ptr<CDevice>& d : mgr.Devices()) {
        text += std::to_string(d->GetDeviceNumber()) + " " + d->GetCfgPath().GetUserPsPath() +
                (d->GetIsEnabled() ? " on\n" : " off\n");
        for (bool video : {true, false}) {
            for (const auto& e : d->GetXmlInfos(video)) {
                text += std::string(video ? "  v" : "  a") + std::to_string(e.first) + " '" + e.second.CustomName +
                        "' '" + e.second.DefaultName + "'" + (e.second.Enabled ? " on" : " off");
                // Marks where the report will add the default. DigPTZ sorts before OSD and
                // Schedule, so the mark goes ahead of the stored fragments and can simply be
                // replaced later.
                if (video && !e.second.Fragments.count("DigPTZ"))
                    text += " (default DigPTZ)";  // where a stored one would sort
                for (const auto& f : e.second.Fragments)
                    text += " " + Compact(f.second);
                text += "\n";
            }
        }
    }
    return text;
}

// Applies a document, completes the devices and sorts them. Clones are appended at the end of the
// list, so without the sort the order would differ from that of a manager that reads them from a
// report.
void Pass(CDeviceMgr& mgr, const std::string& text, bool startup)
{
    Apply(mgr, text, startup);
    mgr.CloneAndPruneDevices();
    std::sort(mgr.Devices().begin(), mgr.Devices().end(), ox::SortByDevNum);
}

std::string ReportText(const CDeviceMgr& mgr)
{
    TiXmlDocument doc;
    mgr.BuildReport(doc);
    return Compact(&doc);
}

TEST(RoundTrip, ReportAppliedAtStartupReproducesTheDevices)
{
    CDeviceMgr first;
    // Device 4 asks for two devices, and its clone takes the lowest free number, 1. After sorting
    // the list is 1, 2 and 4.
    Pass(first,
         Doc("<Device Number='4' ipAddress='lobby.ps#2.2.1' Enabled='0'><Video>"
             "<Input Number='0' Name='Door'><Private DefaultName='Front'/><OSD Text='a&amp;b'><Line n='1'/></OSD>"
             "</Input><Input Number='1'><Schedule Week='5'/></Input></Video>"
             "<Audio><Input Number='0'><Private DefaultName='Mic'/><Schedule/></Input></Audio>"
             "<Codec><Encoder><Channel Number='1' Enabled='0'/><AudioChannel Number='0' Enabled='0'/></Encoder>"
             "</Codec></Device><Device Number='2' ipAddress='yard.ps'/>"),
         false);
    // A stream's name belongs to the recording. Input 0 has the custom name Door, so this text
    // must not turn up as a setting after the round trip.
    DeviceAt(first, 4).GetInputs(true)[0].Name = "from the recording";
    const std::string state = DeviceState(first);
    ASSERT_NE(state.find("1 lobby.ps#2.2.1 off"), std::string::npos) << "the clone:\n" << state;
    ASSERT_NE(state.find("(default DigPTZ)"), std::string::npos);

    CDeviceMgr second;
    // The report carries Delta 0 and is accepted just because startup is true.
    Pass(second, ReportText(first), true);
    std::string expected = state;
    // The mark is 16 characters long. The replacement does not contain it, so the loop ends.
    for (std::string::size_type at; (at = expected.find("(default DigPTZ)")) != std::string::npos;)
        expected.replace(at, 16, "<DigPTZ><Presets MaxPresets=\"16\" /></DigPTZ>");
    EXPECT_EQ(DeviceState(second), expected) << "the default DigPTZ comes back as a stored fragment";

    // Outside startup the saved report (Delta 0) changes nothing; a further round is a fixed point.
    EXPECT_FALSE(Apply(second, ReportText(second), false));
    CDeviceMgr third;
    Pass(third, ReportText(second), true);
    // Reports are compared here, not states: once the default DigPTZ is stored, a further trip
    // must change nothing, not even the order.
    EXPECT_EQ(ReportText(third), ReportText(second));
}

}  // namespace
