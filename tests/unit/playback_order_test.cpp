// A pass's order read straight from the index against the frame map, on the
// same files: in order, out of order, with repeats and invalid dates, and the
// verdict kept for files as they stand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "index_order.h"
#include "recording_builder.h"
#include "tempdir.h"

namespace ox {
namespace {

using fixtures::PacketDef;

// Milliseconds since midnight: 10:00:00.700, far enough from both ends of the day that the small
// steps added to it stay on one date.
const uint32_t T0 = 36000700;

// What a pass plays: the packet numbers in order, their bytes' sizes, and what it wrote to standard output.
struct SPass {
    // Two passes are equal only if the printed text agrees as well, so a message missing from one
    // way of reading shows up like a missing packet.
    std::vector<unsigned long> nums;
    std::vector<uint32_t> lengths;
    std::string out;
    bool operator==(const SPass& rhs) const { return nums == rhs.nums && lengths == rhs.lengths && out == rhs.out; }
};

std::vector<char>& Buffer()
{
    // One buffer of 4194303 bytes for all the passes, made on first use. Each read overwrites it,
    // so a pass keeps the packets' lengths and not their bytes.
    static std::vector<char> buffer(0x3FFFFF);
    return buffer;
}

// The reference the index order is held against: builds the whole map first and then reads each
// entry by its number. The capture spans both steps, so what the building prints belongs to the
// pass. A failed read ends the pass there, keeping what was played before it.
SPass FrameMapPass(CPSFile& ps)
{
    std::atomic<bool> stop(false);
    FRAMEMAP frames;
    SPass pass;
    ::testing::internal::CaptureStdout();
    const EFrameMapResult built = BuildFrameMap(ps, stop, frames);
    for (const SFrameEntry& e : frames) {
        PSFILE_PACKET p = {};
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(e.Num);
        // On the way in, length is the room in the buffer; after the read it is the size of the
        // packet, which is what the pass records.
        p.length = static_cast<uint32_t>(Buffer().size());
        p.buffer = Buffer().data();
        if (ps.Read(p) != 0)
            break;
        pass.nums.push_back(e.Num);
        pass.lengths.push_back(p.length);
    }
    pass.out = ::testing::internal::GetCapturedStdout();
    // Checked only once the capture is over, so that a failure's own message is not taken for
    // output of the pass.
    EXPECT_EQ(built, FRAMEMAP_DONE);
    return pass;
}

// Plays one pass in the order the class expects: Begin, then Next until it gives no packet, then
// End. The caller owns order and hands in the same one for several passes, which is how a verdict
// from an earlier pass gets used. streaming may be null when the caller does not care how the pass
// was made.
SPass OrderPass(CIndexOrder& order, CPSFile& ps, bool* streaming = nullptr)
{
    std::atomic<bool> stop(false);
    SPass pass;
    ::testing::internal::CaptureStdout();
    const EFrameMapResult begun = order.Begin(ps, stop);
    if (streaming)
        *streaming = order.Streaming();
    for (;;) {
        // Filled in anew each time round, because length comes back as the size of the packet and
        // would otherwise shrink the room for the next one.
        PSFILE_PACKET p = {};
        p.channel = PSFILE_ALL_CHANNELS;
        p.length = static_cast<uint32_t>(Buffer().size());
        p.buffer = Buffer().data();
        // The end of the recording and a read error both stop the loop here; a caller that must
        // tell them apart has to call Next itself.
        if (order.Next(ps, p) != NEXT_PACKET)
            break;
        pass.nums.push_back(p.num);
        pass.lengths.push_back(p.length);
    }
    order.End();
    pass.out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(begun, FRAMEMAP_DONE);
    return pass;
}

// Callers give the packets of a case different sizes, so the recorded lengths show which of two
// packets with the same time was played.
PacketDef At(unsigned channel, uint32_t time, size_t bytes)
{
    return IsVideoChannel(channel) ? fixtures::VideoFrame(channel, time, 1, bytes) : fixtures::AudioFrame(channel, time, bytes);
}

// Works on its own copy and puts in month and day unchecked, so a case can ask for month 13, day 0
// or 30 February.
PacketDef Dated(PacketDef p, uint16_t month, uint16_t day)
{
    p.month = month;
    p.day = day;
    return p;
}

// inOrder is the verdict expected, that is, whether the pass streams from the index. index says
// what becomes of the index file before the recording is opened.
struct OrderCase {
    const char* name;
    std::vector<PacketDef> packets;
    bool inOrder;
    enum { WITH_INDEX, WITHOUT_INDEX, UNFINISHED } index;
};

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

// Holds for both verdicts: whether a pass streams or falls back, it has to play and print what the
// frame map does.
TEST_P(OrderTest, PlaysWhatTheFrameMapPlaysOnEveryPass)
{
    const OrderCase& c = GetParam();
    fixtures::TempDir dir;
    fixtures::RecordingBuilder b;
    // Declares the three channels the cases use; a case with a packet on another channel needs it
    // added here.
    b.Video(0, 64, 64).Video(1, 64, 64).Audio(16, 8000, false, 320);
    for (const PacketDef& p : c.packets)
        b.Packet(p);
    if (c.index == OrderCase::UNFINISHED)
        b.Unfinished();
    ASSERT_EQ(b.Write(dir.file("r.ps")), 0);
    // The index lies beside the recording under the same name with an "i" added. It is removed
    // after writing and before opening, so Open finds the recording alone.
    if (c.index == OrderCase::WITHOUT_INDEX) {
        ASSERT_EQ(unlink(dir.file("r.psi").c_str()), 0);
    }

    CPSFile ps;
    ASSERT_EQ(ps.Open(dir.file("r.ps").c_str()), 0);
    const SPass expected = FrameMapPass(ps);
    CIndexOrder order;
    // The first pass has no verdict to go by, the later ones may use the one kept, and all three
    // have to come out alike.
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        bool streaming = false;
        const SPass got = OrderPass(order, ps, &streaming);
        EXPECT_EQ(streaming, c.inOrder);
        EXPECT_EQ(got.nums, expected.nums);
        EXPECT_EQ(got.lengths, expected.lengths);
        EXPECT_EQ(got.out, expected.out);
    }
}

// In order means that no packet sorts before the one ahead of it, by time and then by channel.
// Channel 0 after channel 1 at one time is therefore out of order, and so is a repeat with another
// time in between, while a repeat right beside its first is not. Times past midnight count into
// the next day: 86400010 stands 10 ms into it, so 20 ms on 15 March may follow. A time of
// 172805000 sorts as 5 s past midnight, ahead of 86406000 at 6 s.
INSTANTIATE_TEST_SUITE_P(
    Files, OrderTest,
    ::testing::Values(
        OrderCase{"empty", {}, true, OrderCase::WITH_INDEX},
        OrderCase{"interleaved_channels",
                  {At(0, T0, 40), At(16, T0 + 10, 20), At(1, T0 + 20, 30), At(0, T0 + 40, 41), At(16, T0 + 50, 21)},
                  true, OrderCase::WITH_INDEX},
        OrderCase{"one_time_on_three_channels_lowest_first",
                  {At(0, T0, 40), At(1, T0, 30), At(16, T0, 20), At(0, T0 + 1, 41)}, true, OrderCase::WITH_INDEX},
        OrderCase{"repeats_beside_their_first",
                  {At(0, T0, 40), At(0, T0, 41), At(1, T0 + 5, 30), At(1, T0 + 5, 31), At(1, T0 + 5, 32),
                   At(0, T0 + 9, 42)},
                  true, OrderCase::WITH_INDEX},
        OrderCase{"invalid_dates_first_between_and_last",
                  {Dated(At(0, T0, 10), 13, 1), At(0, T0 + 10, 40), Dated(At(1, T0, 11), 2, 30), At(0, T0 + 10, 41),
                   Dated(At(0, T0 + 5, 12), 1, 0), At(1, T0 + 20, 30), Dated(At(16, T0, 13), 0, 5)},
                  true, OrderCase::WITH_INDEX},
        OrderCase{"across_midnight",
                  {At(0, 86399990, 40), At(0, 86400000, 41), At(0, 86400010, 42), Dated(At(0, 20, 43), 3, 15)}, true,
                  OrderCase::WITH_INDEX},
        OrderCase{"times_past_the_next_midnight_wrap_as_read",
                  {At(0, 2 * 86400000 + 5000, 40), At(0, 86400000 + 6000, 41), At(1, 86400000 + 6000, 30)}, true,
                  OrderCase::WITH_INDEX},
        OrderCase{"times_past_the_next_midnight_out_of_order",
                  {At(0, 86400000 + 6000, 41), At(0, 2 * 86400000 + 5000, 40)}, false, OrderCase::WITH_INDEX},
        OrderCase{"a_lower_channel_after_a_higher_one_at_one_time",
                  {At(1, T0, 30), At(0, T0, 40), At(0, T0 + 10, 41)}, false, OrderCase::WITH_INDEX},
        OrderCase{"a_late_packet", {At(0, T0, 40), At(0, T0 + 20, 41), At(16, T0 + 10, 20), At(0, T0 + 30, 42)},
                  false, OrderCase::WITH_INDEX},
        OrderCase{"a_repeat_away_from_its_first",
                  {At(0, T0, 40), At(0, T0 + 10, 41), At(0, T0, 42), At(0, T0 + 20, 43)}, false,
                  OrderCase::WITH_INDEX},
        OrderCase{"a_day_earlier_later_in_the_file", {At(0, T0, 40), Dated(At(0, T0 + 10, 41), 3, 13)}, false,
                  OrderCase::WITH_INDEX},
        OrderCase{"scanned_without_index",
                  {At(0, T0, 40), At(0, T0, 41), Dated(At(1, T0, 11), 13, 1), At(1, T0 + 10, 30)}, true,
                  OrderCase::WITHOUT_INDEX},
        OrderCase{"scanned_out_of_order", {At(0, T0 + 10, 40), At(0, T0, 41)}, false, OrderCase::WITHOUT_INDEX},
        OrderCase{"recovered_unfinished_index", {At(0, T0, 40), At(0, T0, 41), At(16, T0 + 10, 20)}, true,
                  OrderCase::UNFINISHED}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// An in-order recording of n packets with a pause after packet 150, or one with packets
// 10 and 11 swapped in time instead: the same packet sizes and two clips each, so files
// of the same sizes.
void WriteLong(const std::string& path, bool swapped, unsigned n = 300)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64);
    for (unsigned i = 0; i < n; ++i) {
        // The slot sets a packet's time and i its place in the file: with swapped, packet 10 gets
        // the time of slot 11 and packet 11 that of slot 10, so time runs backwards once.
        const unsigned slot = swapped && i == 10 ? 11 : swapped && i == 11 ? 10 : i;
        // Packet 150 is at T0 + 1500 and packet 151 at T0 + 1510 + 2000, a gap of 2010 ms. With n
        // at 150 or less there is no pause.
        PacketDef p = At(0, T0 + 10 * slot + (!swapped && i > 150 ? 2000 : 0), 40);
        // The bytes depend on i alone, so packet i carries the same payload in both kinds of file.
        p.payload = fixtures::Payload(40, i);
        b.Packet(p);
    }
    ASSERT_EQ(b.Write(path), 0);
}

// Puts src's bytes into dst in place (the open descriptors see them); keeps dst's
// modification time when asked.
void Overwrite(const std::string& dst, const std::string& src, bool keepTime)
{
    // Taken before the write, which moves the modification time that may have to be put back.
    struct stat before;
    ASSERT_EQ(stat(dst.c_str(), &before), 0);
    fixtures::WriteFileBytes(dst, fixtures::ReadFileBytes(src));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Whole seconds, so the new time differs even where a file system keeps times coarsely.
    if (!keepTime)
        times[1].tv_sec += 7;
    // This call can set the access and modification times but not the change time, which the
    // system moves to now. That leaves the change time as the one trace of a rewrite that keeps
    // its modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, dst.c_str(), times, 0), 0);
}

TEST(OrderVerdictTest, HoldsForTheFilesAsTheyStandAndIsMadeAgainWhenTheyChange)
{
    fixtures::TempDir dir;
    const std::string rec = dir.file("r.ps");
    WriteLong(rec, false);
    WriteLong(dir.file("ordered.ps"), false);
    WriteLong(dir.file("swapped.ps"), true);
    // Opened once and kept open through all the rewrites, as is the order below, so whatever
    // either holds on to from earlier contents is put to the test.
    CPSFile ps;
    ASSERT_EQ(ps.Open(rec.c_str()), 0);
    CIndexOrder order;

    bool streaming = false;
    EXPECT_EQ(OrderPass(order, ps, &streaming), FrameMapPass(ps));
    EXPECT_TRUE(streaming);

    // Other contents of the same size behind the same modification time: the change
    // time tells, so the pass is checked again and plays whole from the frame map.
    for (const char* ext : {"", "i"})
        Overwrite(rec + ext, dir.file("swapped.ps") + ext, true);
    EXPECT_EQ(OrderPass(order, ps, &streaming), FrameMapPass(ps));
    EXPECT_FALSE(streaming);
    // Once more with nothing changed, so this pass can go by the verdict the last one made.
    EXPECT_EQ(OrderPass(order, ps, &streaming), FrameMapPass(ps));
    EXPECT_FALSE(streaming);

    // Changed files are checked again, whichever way they changed.
    for (const char* ext : {"", "i"})
        Overwrite(rec + ext, dir.file("ordered.ps") + ext, false);
    EXPECT_EQ(OrderPass(order, ps, &streaming), FrameMapPass(ps));
    EXPECT_TRUE(streaming);
    // The two files change in different ways here: the index gets a new modification time, while
    // the recording keeps its old one and differs only in its change time.
    Overwrite(rec + "i", dir.file("swapped.psi"), false);
    Overwrite(rec, dir.file("swapped.ps"), true);
    EXPECT_EQ(OrderPass(order, ps, &streaming), FrameMapPass(ps));
    EXPECT_FALSE(streaming);
    // Out of order and unchanged: the frame map at once, pass after pass.
    EXPECT_EQ(OrderPass(order, ps, &streaming), FrameMapPass(ps));
    EXPECT_FALSE(streaming);
}

TEST(OrderVerdictTest, FilesRewrittenInPlaceArePlayedAsTheyStandNotAsReadAhead)
{
    // Small enough that one read-ahead holds the whole index; the same sizes before
    // and after, with the modification time kept or moved.
    for (bool keepTime : {true, false}) {
        SCOPED_TRACE(keepTime ? "same modification time" : "new modification time");
        fixtures::TempDir dir;
        const std::string rec = dir.file("r.ps");
        WriteLong(rec, false, 60);
        WriteLong(dir.file("swapped.ps"), true, 60);
        CPSFile ps;
        ASSERT_EQ(ps.Open(rec.c_str()), 0);
        CIndexOrder order;
        bool streaming = false;
        // This pass is what fills the read-ahead with the old index, so it has to come before the
        // rewrite.
        EXPECT_EQ(OrderPass(order, ps, &streaming).nums.size(), 60u);
        EXPECT_TRUE(streaming);
        for (const char* ext : {"", "i"})
            Overwrite(rec + ext, dir.file("swapped.ps") + ext, keepTime);
        // The reference comes from a second reader opened after the rewrite, since ps may still
        // hold something of the old contents.
        CPSFile fresh;
        ASSERT_EQ(fresh.Open(rec.c_str()), 0);
        const SPass asItStands = FrameMapPass(fresh);
        // Guards the reference itself: a map cut short would otherwise be accepted as the right
        // answer by the comparison below.
        ASSERT_EQ(asItStands.nums.size(), 60u);
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(OrderPass(order, ps, &streaming), asItStands) << "pass " << pass;
            EXPECT_FALSE(streaming);
        }
    }
}

TEST(OrderVerdictTest, AStopEndsTheCheckAndAPacketThatCannotBeReadEndsThePass)
{
    fixtures::TempDir dir;
    WriteLong(dir.file("r.ps"), false, 20);
    CPSFile ps;
    ASSERT_EQ(ps.Open(dir.file("r.ps").c_str()), 0);
    CIndexOrder order;
    // Set before Begin is called, so the check has to notice it by itself; End is called after a
    // stopped Begin too.
    std::atomic<bool> stop(true);
    EXPECT_EQ(order.Begin(ps, stop), FRAMEMAP_STOPPED);
    order.End();

    // The last packet's bytes are cut off: the pass plays up to it and fails there, as the frame map's does.
    struct stat st;
    ASSERT_EQ(stat(dir.file("r.ps").c_str(), &st), 0);
    // The payloads are 40 bytes long, so this takes the last packet's bytes away and leaves the
    // index as it was.
    ASSERT_EQ(truncate(dir.file("r.ps").c_str(), st.st_size - 40), 0);
    stop = false;
    ASSERT_EQ(order.Begin(ps, stop), FRAMEMAP_DONE);
    // The order is judged from the index, so the cut does not stop the pass from streaming. It
    // shows only when the last packet is read.
    EXPECT_TRUE(order.Streaming());
    std::vector<char> buffer(0x3FFFFF);
    int played = 0;
    // Declared outside the loop because the result that ended it is what the test is about: a read
    // error and not a normal end.
    ENextPacket next;
    for (;;) {
        PSFILE_PACKET p = {};
        p.channel = PSFILE_ALL_CHANNELS;
        p.length = static_cast<uint32_t>(buffer.size());
        p.buffer = buffer.data();
        next = order.Next(ps, p);
        if (next != NEXT_PACKET)
            break;
        ++played;
    }
    EXPECT_EQ(next, NEXT_READ_ERROR);
    EXPECT_EQ(played, 19);
}

TEST(OrderVerdictTest, APacketLeftOutNeedsNoBytesAsInTheFrameMap)
{
    // The last packet repeats the one before it, and its bytes are cut off.
    fixtures::TempDir dir;
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64);
    for (unsigned i = 0; i < 5; ++i)
        b.Packet(At(0, T0 + 10 * i, 40));
    // Same channel and time as the packet before, T0 + 40, but 41 bytes long. Cutting off 40 bytes
    // leaves it one, so it could not be read in full.
    b.Packet(At(0, T0 + 40, 41));
    ASSERT_EQ(b.Write(dir.file("r.ps")), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("r.ps").c_str(), &st), 0);
    ASSERT_EQ(truncate(dir.file("r.ps").c_str(), st.st_size - 40), 0);
    CPSFile ps;
    ASSERT_EQ(ps.Open(dir.file("r.ps").c_str()), 0);
    CIndexOrder order;
    bool streaming = false;
    const SPass got = OrderPass(order, ps, &streaming);
    EXPECT_TRUE(streaming);
    EXPECT_EQ(got, FrameMapPass(ps));
    EXPECT_EQ(got.nums.size(), 5u);
    // The repeat is named once in the output and never played, so the five packets before it make
    // up the whole pass.
    EXPECT_EQ(got.out, "DUPLICATE!!!!\n");
}

}  // namespace
}  // namespace ox
