// The playback thread's input mapping (Fill), the attachment of device inputs
// (SyncHelper) and the recorded-time clock, where the end-to-end path cannot
// show them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "psthread.h"
#include "util.h"

namespace ox {

// Static forwarders through which the tests call Fill and SyncHelper directly. The flag table and
// stream list go through by reference, so each test owns them and can inspect them after the call.
struct PSThreadTestAccess {
    typedef CPSThread::INPFLAGS INPFLAGS;
    static void Fill(CPSThread& t, INPFLAGS& flags, STREAMS& streams, std::set<int> devnums, size_t numinps)
    {
        t.Fill(flags, streams, devnums, numinps);
    }
    static void SyncHelper(CPSThread& t, INPFLAGS& flags, STREAMS& streams, int devnum, bool devenabled, int inpnum,
                           CDevice::SXmlInfo& xml, SStream& stream)
    {
        t.SyncHelper(flags, streams, devnum, devenabled, inpnum, xml, stream);
    }
};

namespace {

typedef CPSThread::SInputFlags SInputFlags;
typedef CPSThread::INPFLAGS INPFLAGS;

// The fixed 352 by 288 size gives a copied stream a recognisable width, since a default SStream is
// what SyncHelper starts from in the tests below.
SStream Stream(int input, const std::string& name = "")
{
    SStream s;
    s.PSInputNumber = input;
    s.Name = name;
    s.Width = 352;
    s.Height = 288;
    return s;
}

struct Expected {
    int Dev;
    int Inp;
    int PsInp;
};

struct FillCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold only characters gtest accepts there.
    const char* name;
    std::vector<int> streamInputs;  // PSInputNumber of each recording stream
    // A std::set, so devices come out in ascending order however a case lists them: {9, 2} is
    // expected as 2, then 9.
    std::set<int> devnums;
    size_t numinps;
    std::vector<Expected> expected;  // the whole table, in order
};

class FillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTest, MapsInputsOntoStreamsInOrderAndWraps)
{
    const FillCase& c = GetParam();
    std::unique_ptr<CPSThread> thread(new CPSThread(CCfgPath("x.ps")));
    STREAMS streams;
    for (int input : c.streamInputs)
        streams.push_back(Stream(input));
    INPFLAGS flags;
    // The table starts empty, so every entry is a new one and must carry the initial state checked
    // below: connection and motion at -1, enabled.
    PSThreadTestAccess::Fill(*thread, flags, streams, c.devnums, c.numinps);
    ASSERT_EQ(flags.size(), c.expected.size());
    for (size_t i = 0; i < flags.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(flags[i].Dev, c.expected[i].Dev);
        EXPECT_EQ(flags[i].Inp, c.expected[i].Inp);
        EXPECT_EQ(flags[i].PsInp, c.expected[i].PsInp);
        EXPECT_EQ(flags[i].Connected, -1);
        EXPECT_EQ(flags[i].Motion, -1);
        EXPECT_TRUE(flags[i].Enabled);
    }
}

// With streams, input i takes stream i modulo the stream count. For five inputs over {3, 7}, input
// 4 gives 4 % 2 = 0 and so PsInp 3. Without streams the entries still exist, one per device and
// input, with PsInp -1. The count restarts at input 0 for each device.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillTest,
    ::testing::Values(
        FillCase{"TwoStreamsFiveInputsWrap", {3, 7}, {4}, 5, {{4, 0, 3}, {4, 1, 7}, {4, 2, 3}, {4, 3, 7}, {4, 4, 3}}},
        FillCase{"NoStreamsMapsNothing", {}, {1, 2}, 2, {{1, 0, -1}, {1, 1, -1}, {2, 0, -1}, {2, 1, -1}}},
        FillCase{"EveryDeviceSeesTheSameMapping", {5}, {9, 2}, 2, {{2, 0, 5}, {2, 1, 5}, {9, 0, 5}, {9, 1, 5}}},
        FillCase{"NoInputs", {1}, {1}, 0, {}},
        FillCase{"NoDevices", {1}, {}, 3, {}}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

TEST(FillPruneTest, PrunesOtherDevicesAndSurplusInputsAndKeepsTheStateOfTheRest)
{
    std::unique_ptr<CPSThread> thread(new CPSThread(CCfgPath("x.ps")));
    STREAMS streams = {Stream(0), Stream(1)};
    INPFLAGS flags;
    PSThreadTestAccess::Fill(*thread, flags, streams, {1, 2}, 3);
    ASSERT_EQ(flags.size(), 6u);
    // Give every entry values that differ from a new one's, so that an entry rebuilt instead of
    // kept shows up after the second Fill. Input 1 is the disabled one.
    for (SInputFlags& f : flags) {
        f.Connected = 1;
        f.Motion = 0;
        f.Enabled = f.Inp != 1;
    }

    // Device 1 leaves, device 3 arrives, and the inputs shrink to two over one stream.
    streams = {Stream(6)};
    // Of the six entries only device 2 with inputs 0 and 1 survives; its input 2 goes, and both
    // inputs of device 3 are new.
    PSThreadTestAccess::Fill(*thread, flags, streams, {2, 3}, 2);
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_EQ(flags[0].Dev, 2);
    EXPECT_EQ(flags[0].Inp, 0);
    EXPECT_EQ(flags[1].Dev, 2);
    EXPECT_EQ(flags[1].Inp, 1);
    for (int i = 0; i < 2; ++i) {
        // The mapping is worked out again even for kept entries: these had PsInp 0 and 1 and now
        // share the only stream, 6. Connection, motion and enabled state must stay as they were.
        EXPECT_EQ(flags[i].PsInp, 6);
        EXPECT_EQ(flags[i].Connected, 1);
        EXPECT_EQ(flags[i].Motion, 0);
        EXPECT_EQ(flags[i].Enabled, flags[i].Inp != 1);
    }
    for (int i = 2; i < 4; ++i) {
        EXPECT_EQ(flags[i].Dev, 3);
        EXPECT_EQ(flags[i].Inp, i - 2);
        EXPECT_EQ(flags[i].PsInp, 6);
        EXPECT_EQ(flags[i].Connected, -1);
        EXPECT_TRUE(flags[i].Enabled);
    }
}

TEST(OpenTest, IsSpacedOneSecondAndBoundsTheInputCounts)
{
    std::unique_ptr<CPSThread> thread(new CPSThread(CCfgPath("x.ps")));
    // A new object refuses for its first second, silently and without change.
    EXPECT_FALSE(thread->Open(CCfgPath("missing.ps#2.300.-1"), {1, 2}));
    EXPECT_TRUE(thread->VideoFlags().empty());
    EXPECT_EQ(thread->GetCfgPath().GetUserPsPath(), "x.ps");

    // Waits 50 ms beyond the one-second spacing, which runs from the construction of the object
    // for the first attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // A real attempt on a missing file: tables built with nothing mapped, the
    // counts bounded (300 to 255, a negative count to none).
    EXPECT_FALSE(thread->Open(CCfgPath("missing.ps#2.300.-1"), {1, 2}));
    // The new path is taken over even though the open fails, which is how this attempt differs
    // from a refused one.
    EXPECT_EQ(thread->GetCfgPath().GetUserPsPath(), "missing.ps#2.300.-1");
    // Two devices with 255 inputs each. The second number after the # bounds the video table and
    // the third, -1, leaves the audio table empty.
    ASSERT_EQ(thread->VideoFlags().size(), 2u * 255u);
    EXPECT_TRUE(thread->AudioFlags().empty());
    for (const SInputFlags& f : thread->VideoFlags()) {
        EXPECT_EQ(f.PsInp, -1);
        EXPECT_EQ(f.Connected, 0);  // the failed open reported them disconnected
    }

    // The next attempt within the second is refused and changes nothing.
    EXPECT_FALSE(thread->Open(CCfgPath("other.ps#1.1.1"), {5}));
    // Had this attempt gone through, the path would differ and device 5 with one input would have
    // replaced the 510 entries.
    EXPECT_EQ(thread->GetCfgPath().GetUserPsPath(), "missing.ps#2.300.-1");
    EXPECT_EQ(thread->VideoFlags().size(), 2u * 255u);
}

// One device, 7, with 13 inputs over two streams. With a single device the index into flags equals
// the input number, which the tests rely on when they read flags[12] or flags[0].
struct SyncFixture : ::testing::Test {
    SyncFixture() : thread(new CPSThread(CCfgPath("x.ps")))
    {
        streams = {Stream(2, "Lobby"), Stream(3, "Door")};
        PSThreadTestAccess::Fill(*thread, flags, streams, {7}, 13);
    }
    // Works on the fixture's own xml and stream, so what one call writes is still there for the
    // next call in the same test.
    void Sync(int dev, bool devEnabled, int inp)
    {
        PSThreadTestAccess::SyncHelper(*thread, flags, streams, dev, devEnabled, inp, xml, stream);
    }
    std::unique_ptr<CPSThread> thread;
    STREAMS streams;
    INPFLAGS flags;
    CDevice::SXmlInfo xml;
    SStream stream;
};

TEST_F(SyncFixture, NamesAnUnnamedInputAfterItsStreamAndCopiesTheStream)
{
    Sync(7, true, 12);  // input 12 wraps onto stream 0
    EXPECT_EQ(xml.DefaultName, "Lobby");
    // Device and input number, each padded to three digits, then the stream name.
    EXPECT_EQ(xml.CustomName, "007-012-Lobby");
    EXPECT_EQ(stream.Name, "Lobby");
    EXPECT_EQ(stream.PSInputNumber, 2);
    EXPECT_EQ(stream.Width, 352);
    EXPECT_TRUE(flags[12].Enabled);
}

TEST_F(SyncFixture, KeepsNamesThatAreSetButStillEnablesAndCopies)
{
    xml.DefaultName = "Front";
    xml.CustomName = "My camera";
    Sync(7, true, 1);
    EXPECT_EQ(xml.DefaultName, "Front");
    EXPECT_EQ(xml.CustomName, "My camera");
    // Input 1 falls on the second stream, so the copy brings "Door" although neither name in xml
    // was touched.
    EXPECT_EQ(stream.Name, "Door");
}

TEST_F(SyncFixture, EnablesOnlyWhenDeviceAndChannelAreBothEnabled)
{
    const struct {
        bool dev, channel, expected;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
    for (const auto& c : cases) {
        // The channel's half of the condition comes from xml, the device's half from the argument.
        // The same entry is reused, so the second case has to clear the flag that the first one
        // left set.
        xml.Enabled = c.channel;
        Sync(7, c.dev, 0);
        EXPECT_EQ(flags[0].Enabled, c.expected) << c.dev << c.channel;
    }
}

TEST_F(SyncFixture, AnInputItDoesNotKnowIsLeftAlone)
{
    // A device not in the table, the number just past the last input (12), and a negative number.
    const int unknown[][2] = {{8, 0}, {7, 13}, {7, -1}};
    for (const auto& u : unknown) {
        // The device is passed as disabled on purpose: Fill left every entry enabled, so a wrong
        // match would show as a cleared flag.
        Sync(u[0], false, u[1]);
        EXPECT_TRUE(xml.DefaultName.empty());
        EXPECT_TRUE(stream.Name.empty());
    }
    for (const SInputFlags& f : flags)
        EXPECT_TRUE(f.Enabled);

    // An entry whose stream is gone (nothing mapped) is left alone too.
    STREAMS none;
    // Refilling without streams keeps input 0 of device 7 but sets its PsInp to -1, so the entry
    // is found and yet has no stream to copy.
    PSThreadTestAccess::Fill(*thread, flags, none, {7}, 1);
    Sync(7, false, 0);
    EXPECT_TRUE(flags[0].Enabled);
    EXPECT_TRUE(xml.CustomName.empty());
}

TEST(RecordedClockTest, AgreesWithMkgmtimeAcrossDayChangesAndInvalidDates)
{
    struct Date {
        int y, mo, d, h, mi, s;
    };
    // The order matters, because one clock reads them all: same day, next day, then back to the
    // earlier day. 2100 is not a leap year, so its 29 February does not exist. A valid time on 31
    // January 2017 follows three out-of-range ones on that day. The year 2127 lies beyond the
    // reach of 32-bit second counts, signed or unsigned.
    const Date dates[] = {
        {2016, 1, 1, 0, 0, 0},    {2016, 1, 1, 23, 59, 59}, {2016, 1, 2, 0, 0, 1}, {2016, 1, 1, 12, 0, 0},
        {2000, 2, 29, 12, 0, 0},  {2100, 2, 29, 0, 0, 0},   {2017, 13, 1, 0, 0, 0}, {2017, 1, 0, 0, 0, 0},
        {2017, 1, 31, 24, 0, 0},  {2017, 1, 31, 0, 60, 0},  {2017, 1, 31, 0, 0, 60}, {2017, 1, 31, 5, 6, 7},
        {2127, 12, 31, 23, 59, 59}};
    CRecordedClock clock;
    for (const Date& d : dates) {
        PSFILE_PACKET p = {};
        p.year = static_cast<uint16_t>(d.y);
        p.month = static_cast<uint16_t>(d.mo);
        p.day = static_cast<uint16_t>(d.d);
        p.hour = static_cast<uint32_t>(d.h);
        p.minute = static_cast<uint32_t>(d.mi);
        p.second = static_cast<uint32_t>(d.s);
        EXPECT_EQ(clock.Seconds(p), mkgmtime(d.y, d.mo, d.d, d.h, d.mi, d.s))
            << d.y << "-" << d.mo << "-" << d.d << " " << d.h << ":" << d.mi << ":" << d.s;
    }
    PSFILE_PACKET zero = {};
    // Uses a new clock, so the all-zero date must give -1 even when no other date has been read
    // before it.
    EXPECT_EQ(CRecordedClock().Seconds(zero), -1);
}

TEST(FrameDescriptorTest, OrdersByTimeThenMillisecondsThenChannel)
{
    // Listed in ascending order, so each neighbouring pair tests one step. {-1, 999, 31} before
    // {0, 0, 0} shows that time outranks the other two fields, and {0, 0, 1} before {0, 1, 0} that
    // milliseconds outrank the channel.
    const SFrameDescriptor ordered[] = {
        {-1, 999, 31}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 999, 31}, {1, 0, 0}, {1, 0, 16}};
    for (size_t i = 0; i + 1 < sizeof(ordered) / sizeof(ordered[0]); ++i) {
        EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
        // Checking the reverse as well keeps the ordering strict, which sorted containers and
        // std::sort depend on.
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
        EXPECT_FALSE(ordered[i] == ordered[i + 1]) << i;
    }
    EXPECT_TRUE(SFrameDescriptor(5, 6, 7) == SFrameDescriptor(5, 6, 7));
}

}  // namespace
}  // namespace ox
