// The recording reader on recordings built byte by byte: opening (index, recovery, scan,
// embedded, descriptors), packet reads in each form, descriptions, and corrupt input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "psfile.h"
#include "psfile_blocks.h"
#include "psfile_window.h"
#include "raw_recording.h"
#include "tempdir.h"

using namespace fixtures;
using namespace psformat;

namespace {

const uint16_t DATE = 0x226E;  // 2017-03-14

// Channels 1 (video), 17 (audio) and 4 interleaved, 30 packets, with motion on some.
RawRecording Interleaved()
{
    RawRecording r;
    r.name = "lobby";
    r.Channel(1).mb_width = 22;
    r.Channel(1).mb_height = 18;
    r.Channel(1).name = "Door";
    r.Channel(17).samplerate = 16000;
    r.Channel(17).stereo = true;
    r.Channel(17).buffersize = 640;
    for (unsigned i = 0; i < 30; ++i) {
        RawPacket p;
        p.channel = i % 3 == 0 ? 1 : i % 3 == 1 ? 17 : 4;
        p.type = i % 6 == 0 ? 1 : 2;
        p.date = DATE;
        p.time = 1000 + 40 * i;
        p.flags = MotionFlag(i >= 15);
        p.payload.assign(1 + 53 * i % 300, static_cast<uint8_t>(i));
        if (i % 5 == 0)
            p.motion = {static_cast<uint8_t>(i), 0x22, 0x30, 0x44, 0x55, 0x66};
        r.Add(p);
    }
    return r;
}

PSFILE_PACKET Request(uint16_t channel, uint32_t num, void* buffer = nullptr, uint32_t capacity = 0)
{
    PSFILE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.channel = channel;
    p.num = num;
    p.buffer = buffer;
    p.length = capacity;
    return p;
}

// Reads packet num of channel through f and checks it against entry n of r.
void ExpectPacket(CPSFile& f, const RawRecording& r, uint16_t channel, uint32_t num, size_t n)
{
    Bytes buf(0x3FFFFF);
    PSFILE_PACKET p = Request(channel, num, buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_EQ(0, f.Read(p)) << "channel " << channel << " num " << num;
    const Bytes want = r.PacketRead(n);
    ASSERT_EQ(want.size(), p.length);
    EXPECT_EQ(0, memcmp(want.data(), buf.data(), want.size())) << "entry " << n;
    EXPECT_EQ(r.Entry(n).channel, p.channel);
    EXPECT_EQ(r.Entry(n).time, p.time);
}

class ReaderTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("lobby.ps");
    RawRecording rec = Interleaved();
};

TEST_F(ReaderTest, IndexedRecordingServesEveryPacketAndDescription)
{
    rec.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(PSINDEX_READ, f.IndexMode());
    EXPECT_TRUE(f.IsOpen());
    EXPECT_FALSE(f.IsOpenWrite());
    EXPECT_EQ(30u, f.Count(PSFILE_ALL_CHANNELS));
    EXPECT_EQ(10u, f.Count(1));
    EXPECT_EQ(10u, f.Count(17));
    EXPECT_EQ(0u, f.Count(2));
    EXPECT_EQ(0u, f.Count(40));
    for (uint32_t n = 0; n < 30; ++n)
        ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, n, n);

    // Description only: the stored length, trailing zeros included.
    PSFILE_PACKET d = Request(PSFILE_ALL_CHANNELS, 4);
    ASSERT_EQ(0, f.Read(d));
    EXPECT_EQ(rec.Packet(4).size(), d.length);
    EXPECT_EQ(17, d.channel);
    EXPECT_EQ(2, d.type);
    EXPECT_EQ(2017, d.year);
    EXPECT_EQ(3, d.month);
    EXPECT_EQ(14, d.day);
    EXPECT_EQ(1160u, d.time);
    EXPECT_EQ(1u, d.second);
    EXPECT_EQ(160u, d.milliseconds);
    EXPECT_EQ(1, d.input);
    EXPECT_EQ(DATE, d.date);
    EXPECT_EQ(2, d.gopsize);

    // A buffer one byte short: -1 and the size needed.
    Bytes buf(rec.Packet(4).size());
    PSFILE_PACKET s = Request(PSFILE_ALL_CHANNELS, 4, buf.data(), static_cast<uint32_t>(buf.size() - 1));
    EXPECT_EQ(-1, f.Read(s));
    EXPECT_EQ(rec.Packet(4).size(), s.length);
    s = Request(PSFILE_ALL_CHANNELS, 4, buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_EQ(0, f.Read(s));
    EXPECT_EQ(rec.PacketRead(4).size(), s.length);

    PSFILE_PACKET bad = Request(PSFILE_ALL_CHANNELS, 30);
    EXPECT_EQ(-1, f.Read(bad));
    bad = Request(32, 0);
    EXPECT_EQ(-1, f.Read(bad));
    bad = Request(2, 0);
    EXPECT_EQ(-1, f.Read(bad));

    PSFILE_PACKET first, last;
    ASSERT_EQ(0, f.PacketTimes(17, first, last));
    EXPECT_EQ(1040u, first.time);
    EXPECT_EQ(1000u + 40 * 28, last.time);
    ASSERT_EQ(0, f.PacketTimes(PSFILE_ALL_CHANNELS, first, last));
    EXPECT_EQ(1000u, first.time);
    EXPECT_EQ(1000u + 40 * 29, last.time);
    EXPECT_EQ(-1, f.PacketTimes(2, first, last));
    EXPECT_EQ(-1, f.PacketTimes(32, first, last));

    EXPECT_EQ(static_cast<long long>(rec.Media().size() + rec.Index().size()), f.Size());
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(0u, f.Count(PSFILE_ALL_CHANNELS));
}

TEST_F(ReaderTest, ClipsFromIndexRecords)
{
    // Channel 4's flags change at packet 15: two clips; channels 1 and 17 likewise.
    rec.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    const std::vector<index_clip> want = rec.Clips();
    ASSERT_EQ(6u, want.size());
    ASSERT_EQ(6u, f.Clips());
    EXPECT_TRUE(f.IsClipFile());
    for (size_t i = 0; i < want.size(); ++i) {
        PSClip c;
        ASSERT_EQ(0, f.Clip(static_cast<unsigned long>(i), c));
        EXPECT_EQ(want[i].channel, c.channel);
        EXPECT_EQ(want[i].flags, c.flags);
        EXPECT_EQ(117, c.first.tm_year);
        EXPECT_EQ(2, c.first.tm_mon);
        EXPECT_EQ(14, c.first.tm_mday);
        EXPECT_EQ(static_cast<int>(want[i].first_time / 1000 % 60), c.first.tm_sec);
        EXPECT_EQ(-1, c.first.tm_wday);
        EXPECT_EQ(-1, c.last.tm_yday);
    }
    PSClip c;
    EXPECT_EQ(-1, f.Clip(6, c));
}

TEST_F(ReaderTest, ChannelWalkMatchesGlobalOrder)
{
    rec.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    // Channel 1 holds entries 0, 3, 6, ...: 5, 3, 4 walks back two and forward one.
    const uint32_t nums[] = {5, 3, 4, 0, 9, 9, 1};
    for (uint32_t n : nums)
        ExpectPacket(f, rec, 1, n, 3 * n);
    PSFILE_PACKET bad = Request(1, 10);
    EXPECT_EQ(-1, f.Read(bad));
}

// Descriptions are served from blocks of entries: any order of reads, across block
// edges, gives each packet's own description.
TEST_F(ReaderTest, DescriptionsInAnyOrderAcrossBlocks)
{
    RawRecording big;
    big.AddRun(1, 200, DATE, 1000);
    big.AddRun(17, 130, DATE, 90000);
    big.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    const uint32_t total = static_cast<uint32_t>(f.Count(PSFILE_ALL_CHANNELS));
    ASSERT_EQ(330u, total);
    struct Order {
        const char* name;
        std::vector<uint32_t> nums;
    };
    std::vector<Order> orders = {{"forward", {}}, {"backward", {}}, {"strided", {}}, {"edges", {}}};
    for (uint32_t n = 0; n < total; ++n) {
        orders[0].nums.push_back(n);
        orders[1].nums.push_back(total - 1 - n);
        orders[2].nums.push_back(n * 127 % total);
    }
    orders[3].nums = {127, 128, 0, 255, 256, 129, 329, 1, 128, 127};
    for (const Order& o : orders) {
        for (uint32_t n : o.nums) {
            PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, n);
            ASSERT_EQ(0, f.Read(p)) << o.name << " " << n;
            EXPECT_EQ(big.Entry(n).channel, p.channel) << o.name << " " << n;
            EXPECT_EQ(big.Entry(n).time, p.time) << o.name << " " << n;
        }
        // A packet with its bytes and a channel walk between descriptions leave them right.
        ExpectPacket(f, big, 17, 129, 329);
        ExpectPacket(f, big, 1, 3, 3);
    }
    PSFILE_PACKET past = Request(PSFILE_ALL_CHANNELS, total);
    EXPECT_EQ(-1, f.Read(past));
}

TEST_F(ReaderTest, MergedReadsInFileOrder)
{
    rec.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    std::vector<size_t> order;  // entries of channels 1 and 17
    for (size_t n = 0; n < rec.Packets(); ++n)
        if (rec.Entry(n).channel == 1 || rec.Entry(n).channel == 17)
            order.push_back(n);

    unsigned short pair[] = {1, 17};
    unsigned short messy[] = {1, 1, 17, 40};
    EXPECT_EQ(20u, f.Count(2, pair));
    EXPECT_EQ(20u, f.Count(4, messy));
    unsigned short all[32];
    for (unsigned i = 0; i < 32; ++i)
        all[i] = static_cast<unsigned short>(i);
    EXPECT_EQ(0u, f.Count(32, all));
    EXPECT_EQ(0u, f.Count(0, pair));

    Bytes buf(0x3FFFFF);
    auto merged = [&](unsigned short* list, unsigned long count, uint32_t num, PSFILE_PACKET& p) {
        p = Request(0, num, buf.data(), static_cast<uint32_t>(buf.size()));
        return f.Read(p, count, list);
    };
    // Forward, backward, and with a repeated/out-of-range list: the same packets.
    const uint32_t seq[] = {0, 1, 2, 3, 19, 7, 6, 0, 12};
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t num : seq) {
            PSFILE_PACKET p;
            ASSERT_EQ(0, pass ? merged(messy, 4, num, p) : merged(pair, 2, num, p)) << num;
            const size_t n = order[num];
            EXPECT_EQ(rec.Entry(n).channel, p.channel);
            EXPECT_EQ(n / 3, p.num);  // number within its channel
            ASSERT_EQ(rec.PacketRead(n).size(), p.length);
            EXPECT_EQ(0, memcmp(rec.PacketRead(n).data(), buf.data(), p.length));
        }
    }
    PSFILE_PACKET p;
    EXPECT_EQ(-1, merged(pair, 2, 20, p));
    EXPECT_EQ(-1, merged(all, 32, 0, p));

    // {0}: no packets; {4} then {1} then {4} with an earlier number.
    unsigned short none[] = {0}, four[] = {4}, one[] = {1};
    EXPECT_EQ(-1, merged(none, 1, 0, p));
    ASSERT_EQ(0, merged(four, 1, 8, p));
    EXPECT_EQ(1000u + 40 * 26, p.time);  // entry 26
    ASSERT_EQ(0, merged(one, 1, 2, p));
    EXPECT_EQ(1000u + 40 * 6, p.time);
    ASSERT_EQ(0, merged(four, 1, 1, p));
    EXPECT_EQ(1000u + 40 * 5, p.time);
    EXPECT_EQ(1u, p.num);
}

// A pass in order reads ever longer blocks of the index; every description it gives must be
// the one a reader going backwards (one short block at a time) gives, field by field, with
// the date moving on mid-block, and a corrupt record deep inside a long block must fail
// there and only there.
TEST_F(ReaderTest, LongPassesInOrderDescribeAsSingleReadsDo)
{
    RawRecording big;
    big.AddRun(1, 2500, DATE, 86400000 - 50000);   // runs past midnight: dates change mid-block
    big.AddRun(17, 3000, DATE + 1, 1000);
    big.AddRun(2, 700, DATE + 2, 5000);
    const uint32_t total = static_cast<uint32_t>(big.Packets());
    struct Case {
        const char* what;
        uint32_t corrupt;   // entry whose record is spoilt; total for none
        uint8_t channel;    // written into its channel byte, or 0 to clear its links
    };
    const Case cases[] = {{"intact", total, 0},
                          {"channel out of range deep in a long block", 4000, 40},
                          {"no links on a block's first entry", 128 + 256 + 512, 0},
                          {"no links on the last entry", total - 1, 0}};
    for (const Case& c : cases) {
        Bytes index = big.Index();
        if (c.corrupt < total) {
            uint8_t* rec = &index[1088 + 32 * size_t(c.corrupt)];
            if (c.channel)
                rec[0] = c.channel;
            else
                memset(rec + 16, 0, 8);
        }
        WriteFileBytes(path, big.Media());
        WriteFileBytes(path + "i", index);
        CPSFile forward, backward;
        ASSERT_EQ(0, forward.Open(path.c_str())) << c.what;
        ASSERT_EQ(0, backward.Open(path.c_str())) << c.what;
        std::vector<PSFILE_PACKET> back(total);
        std::vector<long> backRc(total);
        for (uint32_t n = total; n-- > 0;) {
            back[n] = Request(PSFILE_ALL_CHANNELS, n);
            backRc[n] = backward.Read(back[n]);
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t n = 0; n < total; ++n) {
                PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, n);
                const long rc = forward.Read(p);
                ASSERT_EQ(n == c.corrupt ? -1 : 0, rc) << c.what << " entry " << n;
                ASSERT_EQ(backRc[n], rc) << c.what << " entry " << n;
                if (rc != 0)
                    continue;
                ASSERT_EQ(0, memcmp(&back[n], &p, sizeof(p))) << c.what << " entry " << n;
                ASSERT_EQ(big.Entry(n).channel, p.channel) << c.what << " entry " << n;
            }
            // A packet read with its bytes in the middle leaves the next pass right.
            if (c.corrupt == total)
                ExpectPacket(forward, big, 17, 2999, 5499);
        }
        if (c.corrupt == total) {
            PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, 2499);
            ASSERT_EQ(0, forward.Read(p));
            EXPECT_EQ(DATE + 1, p.date);   // 86350000 + 40 * 2499 ms is past midnight
        }
    }
}

TEST_F(ReaderTest, AWindowReadsWhatTheRecordingReadsInAnyOrderAndFollowsACutFile)
{
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "with its index" : "scanned");
        rec.Save(path, true, indexed);
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str()));
        CPSWindow w;
        EXPECT_LE(w.Bytes(), 1u << 20);
        Bytes buf(0x3FFFFF);
        // Forward, back, a jump, the last packet, then the start again.
        const uint32_t seq[] = {0, 1, 2, 3, 2, 17, 18, 29, 5, 0};
        for (uint32_t num : seq) {
            PSFILE_PACKET d = Request(PSFILE_ALL_CHANNELS, num);
            ASSERT_EQ(0, w.Read(f, d)) << num;
            EXPECT_EQ(rec.Entry(num).time, d.time);
            EXPECT_EQ(num, d.num);
            // The described packet's bytes, in the window.
            PSFILE_PACKET a = d;
            ASSERT_EQ(0, w.Attach(f, a)) << num;
            ASSERT_NE(nullptr, a.buffer) << num;
            ASSERT_EQ(rec.PacketRead(num).size(), a.length) << num;
            EXPECT_EQ(0, memcmp(rec.PacketRead(num).data(), a.buffer, a.length)) << num;
            for (bool inPlace : {false, true}) {
                PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, num, buf.data(), static_cast<uint32_t>(buf.size()));
                ASSERT_EQ(0, inPlace ? w.ReadInPlace(f, p) : w.Read(f, p)) << num;
                const Bytes want = rec.PacketRead(num);
                ASSERT_EQ(want.size(), p.length) << num;
                EXPECT_EQ(0, memcmp(want.data(), p.buffer, want.size())) << num;
                EXPECT_EQ(inPlace, p.buffer != buf.data()) << num;
                EXPECT_EQ(rec.Entry(num).channel, p.channel);
                EXPECT_EQ(num, p.num);
            }
        }
        PSFILE_PACKET past = Request(PSFILE_ALL_CHANNELS, 30, buf.data(), static_cast<uint32_t>(buf.size()));
        EXPECT_NE(0, w.Read(f, past));

        // The media cut inside the last packet: what was read ahead is dropped, and the
        // last packet is a read error where its bytes are missing.
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        ASSERT_EQ(0, truncate(path.c_str(), st.st_size - 1));
        w.Forget();
        PSFILE_PACKET last = Request(PSFILE_ALL_CHANNELS, 29, buf.data(), static_cast<uint32_t>(buf.size()));
        EXPECT_EQ(PSFILE_EREAD, w.Read(f, last));
        PSFILE_PACKET first = Request(PSFILE_ALL_CHANNELS, 0, buf.data(), static_cast<uint32_t>(buf.size()));
        EXPECT_EQ(0, w.Read(f, first));
    }
}

// Packets of a few KiB, so that many cross the shared cache's block boundaries, and
// one too big for a window; seed changes every payload's size and bytes.
RawRecording Blocky(unsigned seed)
{
    RawRecording r;
    r.Channel(1).mb_width = 22;
    r.Channel(1).mb_height = 18;
    r.Channel(17).samplerate = 8000;
    for (unsigned i = 0; i < 60; ++i) {
        RawPacket p;
        p.channel = i % 2 == 0 ? 1 : 17;
        p.type = i % 10 == 0 ? 1 : 2;
        p.date = DATE;
        p.time = 1000 + 20 * i;
        const size_t size = i == 31 ? CPSWindow::MEDIA_BYTES + 5000 : 700 + (997 * (i + seed)) % 6000;
        p.payload.assign(size, static_cast<uint8_t>(i * 7 + seed));
        r.Add(p);
    }
    return r;
}

TEST_F(ReaderTest, WindowsSharingBlocksReadWhatTheRecordingReadsAndFollowAFileRewritten)
{
    const RawRecording before = Blocky(0), after = Blocky(3);
    Bytes buf(0x3FFFFF);
    // Two windows at two places of the file. Three slots, so that blocks are given up and read
    // again; or more slots than the file has blocks, so that every block read before the file
    // is rewritten is still held, unforgotten, when the windows come back to it.
    for (const size_t slots : {size_t(3), size_t(64)}) {
    SCOPED_TRACE(std::to_string(slots) + " slots");
    before.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    CPSBlockCache blocks(slots);
    CPSWindow near(&blocks), far(&blocks);
    auto expectSame = [&](CPSWindow& w, const RawRecording& r, uint32_t num) {
        PSFILE_PACKET d = Request(PSFILE_ALL_CHANNELS, num);
        ASSERT_EQ(0, w.Read(f, d)) << num;
        PSFILE_PACKET a = d;
        ASSERT_EQ(0, w.Attach(f, a)) << num;
        const Bytes want = r.PacketRead(num);
        if (want.size() > CPSWindow::MEDIA_BYTES) {
            EXPECT_EQ(nullptr, a.buffer) << num;
        } else {
            ASSERT_NE(nullptr, a.buffer) << num;
            ASSERT_EQ(want.size(), a.length) << num;
            EXPECT_EQ(0, memcmp(want.data(), a.buffer, a.length)) << num;
        }
        PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, num, buf.data(), static_cast<uint32_t>(buf.size()));
        ASSERT_EQ(0, w.Read(f, p)) << num;
        ASSERT_EQ(want.size(), p.length) << num;
        EXPECT_EQ(0, memcmp(want.data(), buf.data(), want.size())) << num;
    };
    // Packets that cross a block's end: within the bytes of the next block read with it, and beyond them.
    size_t crossing[2] = {0, 0};
    for (uint32_t n = 0; n < 60; ++n) {
        const size_t end = before.PacketOffset(n) % CPSBlockCache::BLOCK_BYTES + before.PacketRead(n).size();
        if (end > CPSBlockCache::BLOCK_BYTES && before.PacketRead(n).size() <= CPSWindow::MEDIA_BYTES)
            ++crossing[end > CPSBlockCache::SLOT_BYTES ? 1 : 0];
    }
    EXPECT_GT(crossing[0], 0u);
    EXPECT_GT(crossing[1], 0u);
    for (uint32_t k = 0; k < 60; ++k) {
        expectSame(near, before, k);
        expectSame(far, before, (k + 29) % 60);
    }
    // A packet attached stays readable while the other window reads all over the file.
    PSFILE_PACKET held = Request(PSFILE_ALL_CHANNELS, 12);
    ASSERT_EQ(0, near.Read(f, held));
    ASSERT_EQ(0, near.Attach(f, held));
    for (uint32_t k = 0; k < 60; ++k)
        expectSame(far, before, (k * 7) % 60);
    const Bytes want = before.PacketRead(12);
    ASSERT_EQ(want.size(), held.length);
    EXPECT_EQ(0, memcmp(want.data(), held.buffer, want.size()));

    // The file rewritten in place with other packets: blocks read before it no longer agree
    // with the index and are read again.
    after.Save(path);
    f.DropReadBuffers();
    near.Forget();
    far.Forget();
    // Where every block is still held, the entries are read afresh (as when their block was
    // given up) beside every media block read before the change: each disagrees with them.
    if (slots > 3)
        blocks.DropEntries(0);
    for (uint32_t k = 0; k < 60; ++k)
        expectSame(k % 2 ? near : far, after, k);
    if (slots != 3)
        continue;
    // With no slot free, a window's read fails rather than overwriting what another holds.
    std::vector<uint32_t> apart;   // packets within one block each, each in a block of its own
    std::set<size_t> used;
    for (uint32_t n = 0; n < 60 && apart.size() < 3; ++n) {
        const size_t first = after.PacketOffset(n) / CPSBlockCache::BLOCK_BYTES;
        const size_t last = (after.PacketOffset(n) + after.PacketRead(n).size() - 1) / CPSBlockCache::BLOCK_BYTES;
        if (first == last && used.insert(first).second)
            apart.push_back(n);
    }
    ASSERT_EQ(3u, apart.size());
    CPSBlockCache two(2);
    CPSWindow w[3] = {CPSWindow(&two), CPSWindow(&two), CPSWindow(&two)};
    for (int i = 0; i < 3; ++i) {
        PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, apart[i]);
        ASSERT_EQ(0, w[i].Read(f, p));
        EXPECT_EQ(i < 2 ? 0 : PSFILE_EINVAL, w[i].Attach(f, p)) << i;
    }
    // Once one lets go, the third reads.
    w[0].Forget();
    PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, apart[2]);
    ASSERT_EQ(0, w[2].Read(f, p));
    ASSERT_EQ(0, w[2].Attach(f, p));
    EXPECT_EQ(0, memcmp(after.PacketRead(apart[2]).data(), p.buffer, p.length));
    }
}

TEST_F(ReaderTest, SharedBlocksAmongManySlotsAreFoundGivenUpAndDroppedByNumber)
{
    // 120 packets of 9000 bytes: about 34 blocks of media, 1 of entries.
    RawRecording r;
    r.Channel(1).mb_width = 22;
    r.Channel(1).mb_height = 18;
    for (unsigned i = 0; i < 120; ++i) {
        RawPacket p;
        p.channel = 1;
        p.type = i % 10 == 0 ? 1 : 2;
        p.date = DATE;
        p.time = 1000 + 40 * i;
        p.payload.assign(9000, static_cast<uint8_t>(i * 13));
        r.Add(p);
    }
    r.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    Bytes media(static_cast<size_t>(st.st_size));
    ASSERT_EQ(static_cast<ssize_t>(media.size()), pread(fd, media.data(), media.size(), 0));
    close(fd);
    const int64_t blocks = static_cast<int64_t>(media.size() / CPSBlockCache::BLOCK_BYTES) + 1;
    ASSERT_GT(blocks, 30);
    // Fewer slots than blocks, about as many, and more: blocks found by number among the
    // slots held, given up least recently used first, dropped and read again, in an order
    // that mixes all three, and each one's bytes those of the file there.
    for (const size_t slots : {size_t(7), size_t(33), size_t(200)}) {
        SCOPED_TRACE(std::to_string(slots) + " slots");
        CPSBlockCache cache(slots);
        std::vector<int> held;
        uint64_t state = 12345;
        for (int step = 0; step < 3000; ++step) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const int64_t block = static_cast<int64_t>((state >> 33) % static_cast<uint64_t>(blocks));
            if ((state >> 20) % 7 == 0) {
                cache.Drop(block);
                continue;
            }
            const uint8_t* bytes = nullptr;
            uint32_t length = 0;
            long rc = 0;
            const int slot = cache.Hold(f, block, bytes, length, rc);
            ASSERT_GE(slot, 0) << "step " << step;
            ASSERT_EQ(0, rc);
            const size_t at = static_cast<size_t>(block) * CPSBlockCache::BLOCK_BYTES;
            const size_t want = std::min<size_t>(CPSBlockCache::SLOT_BYTES, media.size() - at);
            ASSERT_EQ(want, length) << "block " << block;
            ASSERT_EQ(0, memcmp(media.data() + at, bytes, length)) << "block " << block << ", step " << step;
            // Found again where it was rather than read into another slot.
            const uint8_t* again = nullptr;
            ASSERT_EQ(slot, cache.Hold(f, block, again, length, rc)) << "block " << block << ", step " << step;
            EXPECT_EQ(bytes, again);
            cache.Release(slot);
            // A few blocks stay held a while, as readers' blocks do.
            held.push_back(slot);
            if (held.size() > 3) {
                cache.Release(held.front());
                held.erase(held.begin());
            }
        }
        for (int slot : held)
            cache.Release(slot);
        // Forgotten, every block is read again, whatever the slots held.
        cache.Forget();
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        long rc = 0;
        const int slot = cache.Hold(f, 1, bytes, length, rc);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(0, memcmp(media.data() + CPSBlockCache::BLOCK_BYTES, bytes, length));
        cache.Release(slot);
    }
}

TEST(BlockCacheSize, SlotsGrowWithTheReadersAndTheRecordingWithinTheBudget)
{
    const uint64_t MiB = 1 << 20;
    const uint64_t entryBlock = CPSBlockCache::BLOCK_ENTRIES * sizeof(index_entry);
    struct Case {
        size_t readers;
        uint64_t budget, mediaBytes, packets;
        size_t media, entries;   // 0: within the budget, at least SlotsFor(readers)
    } cases[] = {
        // A recording the budget holds: all its blocks and one per reader over them, and no
        // fewer than two per reader.
        {65, 65 * (MiB - 32 * 1024), 6400000, 3000, 6400000 / CPSBlockCache::BLOCK_BYTES + 1 + 67,
         CPSBlockCache::SlotsFor(65)},
        {65, 65 * (MiB - 32 * 1024), 6400000, 60000, 6400000 / CPSBlockCache::BLOCK_BYTES + 1 + 67, 60000 / 256 + 1 + 67},
        {1, MiB - 32 * 1024, 100000, 100, 4 + 3, 1 + 3},
        // None at all: the least that readers need.
        {10, 0, 0, 0, CPSBlockCache::SlotsFor(10), CPSBlockCache::SlotsFor(10)},
        {10, 0, 500 * MiB, 10000000, CPSBlockCache::SlotsFor(10), CPSBlockCache::SlotsFor(10)},
        // More than the budget: as much of each as it allows.
        {65, 65 * (MiB - 32 * 1024), 500 * MiB, 10000000, 0, 0},
        // The entries' share below the least the readers need: the media's slots make room.
        {65, 65 * (MiB - 32 * 1024), 1024 * MiB, 500000, 0, 0},
        {3, 3 * (MiB - 32 * 1024), 40 * MiB, 200000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.readers) + " readers, " + std::to_string(c.mediaBytes) + " bytes");
        const size_t media = CPSBlockCache::MediaSlotsFor(c.readers, c.budget, c.mediaBytes, c.packets);
        const size_t entries = CPSBlockCache::EntrySlotsFor(c.readers, c.budget, c.mediaBytes, c.packets);
        if (c.media) {
            EXPECT_EQ(c.media, media);
            EXPECT_EQ(c.entries, entries);
        } else {
            EXPECT_LE(media * CPSBlockCache::SLOT_BYTES + entries * entryBlock, c.budget);
            EXPECT_GE(media * CPSBlockCache::SLOT_BYTES + entries * entryBlock, c.budget * 9 / 10);
            EXPECT_GE(media, CPSBlockCache::SlotsFor(c.readers));
            EXPECT_GE(entries, CPSBlockCache::SlotsFor(c.readers));
        }
        CPSBlockCache cache(media, entries);
        EXPECT_EQ(media, cache.Slots());
        EXPECT_EQ(media * CPSBlockCache::SLOT_BYTES + entries * entryBlock, cache.Bytes());
    }
}

TEST_F(ReaderTest, MissingIndexIsScanned)
{
    rec.Save(path, true, false);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(PSINDEX_SCANNED, f.IndexMode());
    EXPECT_EQ(30u, f.Count(PSFILE_ALL_CHANNELS));
    EXPECT_EQ(10u, f.Count(4));
    PSClip c;
    EXPECT_EQ(-1, f.Clip(0, c));
    EXPECT_EQ(0u, f.Clips());
    for (uint32_t n = 0; n < 30; ++n) {
        PSFILE_PACKET d = Request(PSFILE_ALL_CHANNELS, n);
        ASSERT_EQ(0, f.Read(d));
        const index_entry& e = rec.Entry(n);
        EXPECT_EQ(e.channel, d.channel);
        EXPECT_EQ(e.time, d.time);
        EXPECT_EQ(e.date, d.date);
        EXPECT_EQ(e.gopsize, d.gopsize);
        EXPECT_EQ(e.byte27 & 0xE0, d.flags);
        EXPECT_EQ(rec.Packet(n).size(), d.length);
    }
    ExpectPacket(f, rec, 17, 9, 28);
    ExpectPacket(f, rec, 4, 2, 8);
    unsigned short pair[] = {4, 17};
    Bytes buf(0x3FFFFF);
    PSFILE_PACKET p = Request(0, 5, buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_EQ(0, f.Read(p, 2, pair));
    EXPECT_EQ(1000u + 40 * 8, p.time);  // entries 1, 2, 4, 5, 7, 8
    PSFILE_PACKET first, last;
    ASSERT_EQ(0, f.PacketTimes(4, first, last));
    EXPECT_EQ(1080u, first.time);
    EXPECT_EQ(1000u + 40 * 29, last.time);
    EXPECT_EQ(static_cast<long long>(rec.Media().size()), f.Size());
    // Input, encoder and flags of a channel come from its packets, as the index would give them.
    PSFILE_CHANNEL ci;
    memset(&ci, 0, sizeof(ci));
    ASSERT_EQ(0, f.ChannelInfo(17, ci));
    EXPECT_EQ(1, ci.input);
    EXPECT_EQ(0x80, ci.flags);
    ASSERT_EQ(0, f.ChannelInfo(2, ci));
    EXPECT_EQ(0, ci.flags);
}

// The scan's date forms: bytes 28-31 all 0xFF (seconds from the file's change time),
// top bit of byte 28 clear (seconds since 1970), otherwise the packed date.
TEST_F(ReaderTest, ScanDateForms)
{
    Bytes media = rec.Media();
    uint8_t* p0 = &media[rec.PacketOffset(0)];
    memset(p0 + 28, 0xFF, 4);
    uint8_t* p1 = &media[rec.PacketOffset(1)];
    PutLE32(p1 + 28, 1489449600 + 3 * 3600 + 3 * 60 + 27);  // 2017-03-14 03:03:27 UTC, byte 28 0x7F
    WriteFileBytes(path, media);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    PSFILE_PACKET d = Request(PSFILE_ALL_CHANNELS, 0);
    ASSERT_EQ(0, f.Read(d));
    EXPECT_NE(0, d.date);
    EXPECT_EQ(0u, d.milliseconds);  // DTS 1000 ms: whole seconds
    d = Request(PSFILE_ALL_CHANNELS, 1);
    ASSERT_EQ(0, f.Read(d));
    EXPECT_EQ(DATE, d.date);
    EXPECT_EQ((3u * 3600 + 3 * 60 + 27) * 1000 + 40, d.time);
    d = Request(PSFILE_ALL_CHANNELS, 2);
    ASSERT_EQ(0, f.Read(d));
    EXPECT_EQ(1080u, d.time);
}

// A scan of media long enough for many read windows (packets straddling their edges) gives
// what the index gives; packets dated in seconds since 1970 get the calendar date of each
// second, across midnights and before 2000, however many share a day.
TEST_F(ReaderTest, ScanOfLongMediaAgreesWithTheIndex)
{
    RawRecording big;
    big.AddRun(1, 1500, DATE, 1000);
    big.AddRun(17, 1500, DATE, 2000);
    big.AddRun(3, 100, DATE, 3000);
    const uint32_t total = static_cast<uint32_t>(big.Packets());
    ASSERT_GT(big.Media().size(), size_t(4) << 16);
    struct Dated {
        uint32_t n;
        uint32_t seconds;   // since 1970, written into bytes 28-31
    };
    // Each with the top bit of byte 28 (its lowest byte) clear, as this form needs.
    const Dated dated[] = {{2000, 1489449600 - 0x101}, {2001, 1489449600 - 1}, {2002, 1489449600 + 0x80},
                           {2003, 1489449600 + 86399 - 0x80}, {2004, 86399}, {2005, 946684800 + 0x80},
                           {2006, 1489449600 + 0x180}};
    Bytes media = big.Media();
    for (const Dated& d : dated)
        PutLE32(&media[big.PacketOffset(d.n) + 28], d.seconds);
    WriteFileBytes(path, media);
    CPSFile scanned;
    ASSERT_EQ(0, scanned.Open(path.c_str()));
    ASSERT_EQ(PSINDEX_SCANNED, scanned.IndexMode());
    ASSERT_EQ(total, scanned.Count(PSFILE_ALL_CHANNELS));
    big.Save(dir.file("indexed.ps"));
    CPSFile indexed;
    ASSERT_EQ(0, indexed.Open(dir.file("indexed.ps").c_str()));
    for (uint32_t n = 0; n < total; ++n) {
        PSFILE_PACKET s = Request(PSFILE_ALL_CHANNELS, n), i = Request(PSFILE_ALL_CHANNELS, n);
        ASSERT_EQ(0, scanned.Read(s)) << n;
        ASSERT_EQ(0, indexed.Read(i)) << n;
        const Dated* d = nullptr;
        for (const Dated& x : dated)
            if (x.n == n)
                d = &x;
        if (d) {
            ASSERT_EQ(0, d->seconds & 0x80);
            const time_t t = d->seconds;
            struct tm tm;
            ASSERT_TRUE(gmtime_r(&t, &tm));
            const bool packs = tm.tm_year >= 100;
            EXPECT_EQ(packs ? PackDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) : 0, s.date) << n;
            EXPECT_EQ(packs ? (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000u + i.time % 1000 : 0u, s.time)
                << n;
            continue;
        }
        EXPECT_EQ(i.date, s.date) << n;
        EXPECT_EQ(i.time, s.time) << n;
        EXPECT_EQ(i.channel, s.channel) << n;
        EXPECT_EQ(i.length, s.length) << n;
        EXPECT_EQ(i.gopsize, s.gopsize) << n;
        EXPECT_EQ(i.flags, s.flags) << n;
    }
    ExpectPacket(scanned, big, 3, 99, total - 1);
}

// The scan ends at a length that cannot be a packet's, and at a truncated header.
TEST_F(ReaderTest, ScanStopsAtImpossibleLengths)
{
    struct Case {
        const char* what;
        uint32_t length;  // written into packet 10's header; 0xFFFFFFFF: truncate inside it
        unsigned expect;
    };
    const Case cases[] = {{"zero", 0, 10}, {"below 32", 16, 10}, {"not a multiple of 32", 100, 10},
                          {"truncated header", 0xFFFFFFFF, 10}, {"intact", 1, 30}};
    for (const Case& c : cases) {
        Bytes media = rec.Media();
        if (c.length == 0xFFFFFFFF)
            media.resize(rec.PacketOffset(10) + 20);
        else if (c.length != 1)
            EncodeLength22(c.length, &media[rec.PacketOffset(10) + 24]);
        WriteFileBytes(path, media);
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str())) << c.what;
        EXPECT_EQ(c.expect, f.Count(PSFILE_ALL_CHANNELS)) << c.what;
    }
}

// Descriptions in a row share the clock fields of a second: whatever order the times come
// in, each description's fields are those a read of the packet with its bytes gives.
TEST_F(ReaderTest, DescriptionsKeepTheirClockFieldsAcrossSecondsDaysAndBackwardSteps)
{
    const uint32_t DAY = 86400000;
    const uint32_t times[] = {0,       999,      1000,        1999,        1998,    59999,   60000,
                              3599999, 3600000,  3600500,     3599500,     DAY - 1, DAY,     DAY + 999,
                              DAY + 1000, 2 * DAY + 5, 2 * DAY + 6, 500, 500, 1500, 0xFFFFFFF0u, 7};
    RawRecording r;
    for (uint32_t t : times) {
        RawPacket p;
        p.channel = 1;
        p.type = 2;
        p.date = DATE;
        p.time = t;
        p.payload.assign(40, 0x22);
        r.Add(p);
    }
    r.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    ASSERT_EQ(PSINDEX_READ, f.IndexMode());
    Bytes buf(4096);
    // Forward, then backward, so that the second at hand is left in both directions.
    std::vector<uint32_t> order;
    for (uint32_t n = 0; n < r.Packets(); ++n)
        order.push_back(n);
    for (uint32_t n = static_cast<uint32_t>(r.Packets()); n-- > 0;)
        order.push_back(n);
    for (uint32_t n : order) {
        PSFILE_PACKET d = Request(PSFILE_ALL_CHANNELS, n);
        PSFILE_PACKET b = Request(PSFILE_ALL_CHANNELS, n, buf.data(), static_cast<uint32_t>(buf.size()));
        ASSERT_EQ(0, f.Read(d)) << n;
        ASSERT_EQ(0, f.Read(b)) << n;
        EXPECT_EQ(b.time, d.time) << n;
        EXPECT_EQ(b.date, d.date) << n;
        EXPECT_EQ(b.year, d.year) << n;
        EXPECT_EQ(b.month, d.month) << n;
        EXPECT_EQ(b.day, d.day) << n;
        EXPECT_EQ(b.hour, d.hour) << n;
        EXPECT_EQ(b.minute, d.minute) << n;
        EXPECT_EQ(b.second, d.second) << n;
        EXPECT_EQ(b.milliseconds, d.milliseconds) << n;
    }
}

// The scan keeps less per packet than an index entry holds and derives the rest (a packet's
// length from where the next one starts): every entry, the last one most of all, must read
// as the index has it, wherever the scan stops and however large the packets.
TEST_F(ReaderTest, ScannedEntriesReadAsTheIndexHasThemWhereverTheScanStops)
{
    RawRecording r;
    r.AddRun(1, 40, DATE, 1000);
    RawPacket big;
    big.channel = 2;
    big.type = 1;
    big.date = DATE;
    big.time = 5000;
    big.payload.assign(size_t(2300000), 0x11);   // over 2 MiB: the length's 22nd bit
    const uint32_t firstBig = r.Add(big);
    r.AddRun(17, 20, DATE, 6000);
    big.time = 9000;
    big.type = 2;
    const uint32_t lastBig = r.Add(big);
    const uint32_t total = static_cast<uint32_t>(r.Packets());
    r.Save(dir.file("indexed.ps"));
    CPSFile indexed;
    ASSERT_EQ(0, indexed.Open(dir.file("indexed.ps").c_str()));
    std::vector<index_entry> want(total);
    ASSERT_EQ(0, indexed.Entries(0, total, want.data()));
    ASSERT_EQ(1, want[firstBig].len22);

    struct Case {
        const char* what;
        uint32_t broken;   // the packet whose length is made impossible; total: none
        uint32_t length;   // written there; 0xFFFFFFFF: the file ends inside its header
    };
    const Case cases[] = {{"every packet, a large one last", total, 0},
                          {"stops after the first large packet", firstBig + 1, 100},
                          {"stops at the large last packet", lastBig, 0},
                          {"ends inside the large last packet's header", lastBig, 0xFFFFFFFF},
                          {"stops after one packet", 1, 16}};
    for (const Case& c : cases) {
        Bytes media = r.Media();
        if (c.broken < total && c.length == 0xFFFFFFFF)
            media.resize(r.PacketOffset(c.broken) + 20);
        else if (c.broken < total)
            EncodeLength22(c.length, &media[r.PacketOffset(c.broken) + 24]);
        WriteFileBytes(path, media);
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str())) << c.what;
        ASSERT_EQ(PSINDEX_SCANNED, f.IndexMode()) << c.what;
        const uint32_t count = std::min(c.broken, total);
        ASSERT_EQ(count, f.Count(PSFILE_ALL_CHANNELS)) << c.what;
        std::vector<index_entry> got(count);
        ASSERT_EQ(0, f.Entries(0, count, got.data())) << c.what;
        for (uint32_t n = 0; n < count; ++n) {
            const index_entry& g = got[n];
            const index_entry& w = want[n];
            EXPECT_EQ(w.channel, g.channel) << c.what << " " << n;
            EXPECT_EQ(w.byte27, g.byte27) << c.what << " " << n;
            EXPECT_EQ(w.byte28, g.byte28) << c.what << " " << n;
            EXPECT_EQ(w.len32, g.len32) << c.what << " " << n;
            EXPECT_EQ(w.len22, g.len22) << c.what << " " << n;
            EXPECT_EQ(w.date, g.date) << c.what << " " << n;
            EXPECT_EQ(w.time, g.time) << c.what << " " << n;
            EXPECT_EQ(w.off32, g.off32) << c.what << " " << n;
            EXPECT_EQ(w.gopsize, g.gopsize) << c.what << " " << n;
        }
        // The last packet scanned reads whole through its derived length, by number and
        // through its channel.
        Bytes buf(size_t(4) << 20);
        PSFILE_PACKET last = Request(PSFILE_ALL_CHANNELS, count - 1, buf.data(), static_cast<uint32_t>(buf.size()));
        if (c.length == 0xFFFFFFFF || c.broken == total) {
            ASSERT_EQ(0, f.Read(last)) << c.what;
            EXPECT_EQ(r.PacketRead(count - 1), Bytes(buf.begin(), buf.begin() + last.length)) << c.what;
        }
        PSFILE_PACKET first, final;
        ASSERT_EQ(0, f.PacketTimes(PSFILE_ALL_CHANNELS, first, final)) << c.what;
        EXPECT_EQ(want[count - 1].time, final.time) << c.what;
        // By channel: counts, first and last, and every packet by its number in its channel.
        for (unsigned channel : {1u, 2u, 17u, 5u}) {
            std::vector<uint32_t> numbers;
            for (uint32_t n = 0; n < count; ++n)
                if (want[n].channel == channel)
                    numbers.push_back(n);
            ASSERT_EQ(numbers.size(), f.Count(static_cast<unsigned short>(channel))) << c.what << " " << channel;
            if (numbers.empty()) {
                EXPECT_EQ(PSFILE_EINVAL, f.PacketTimes(static_cast<unsigned short>(channel), first, final));
                continue;
            }
            ASSERT_EQ(0, f.PacketTimes(static_cast<unsigned short>(channel), first, final)) << c.what;
            EXPECT_EQ(want[numbers.front()].time, first.time) << c.what << " " << channel;
            EXPECT_EQ(want[numbers.back()].time, final.time) << c.what << " " << channel;
            for (uint32_t k = 0; k < numbers.size(); ++k) {
                PSFILE_PACKET p = Request(static_cast<uint16_t>(channel), k);
                ASSERT_EQ(0, f.Read(p)) << c.what << " " << channel << " " << k;
                EXPECT_EQ(want[numbers[k]].time, p.time) << c.what << " " << channel << " " << k;
                EXPECT_EQ(uint32_t(want[numbers[k]].len32) << 5 | uint32_t(want[numbers[k]].len22 & 1) << 21, p.length)
                    << c.what << " " << channel << " " << k;
            }
            PSFILE_PACKET beyond = Request(static_cast<uint16_t>(channel), static_cast<uint32_t>(numbers.size()));
            EXPECT_EQ(PSFILE_EINVAL, f.Read(beyond)) << c.what << " " << channel;
        }
    }
}

TEST_F(ReaderTest, UnfinishedIndexIsRecovered)
{
    // Preallocated: 10 entries, then zero bytes.
    RawRecording ten;
    ten.AddRun(1, 4, DATE, 0);
    ten.AddRun(17, 3, DATE, 5000);
    ten.AddRun(1, 3, DATE, 160);
    Bytes index = ten.Index(false);
    index.resize(index.size() + 4096, 0);
    WriteFileBytes(path, ten.Media());
    WriteFileBytes(path + "i", index);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(PSINDEX_RECOVERED, f.IndexMode());
    EXPECT_EQ(10u, f.Count(PSFILE_ALL_CHANNELS));
    EXPECT_EQ(7u, f.Count(1));
    EXPECT_EQ(3u, f.Count(17));
    for (uint32_t n = 0; n < 7; ++n)
        ExpectPacket(f, ten, 1, n, n < 4 ? n : n + 3);
    PSFILE_PACKET first, last;
    ASSERT_EQ(0, f.PacketTimes(PSFILE_ALL_CHANNELS, first, last));
    EXPECT_EQ(0u, first.time);
    EXPECT_EQ(240u, last.time);
    PSFILE_CHANNEL ci;
    memset(&ci, 0, sizeof(ci));
    ASSERT_EQ(0, f.ChannelInfo(17, ci));
    EXPECT_EQ(1, ci.input);
    // Channel 1: 0-120 then 160-240 is one clip; channel 17 another.
    const std::vector<index_clip> want = ten.Clips();
    ASSERT_EQ(2u, want.size());
    ASSERT_EQ(2u, f.Clips());
    for (unsigned i = 0; i < 2; ++i) {
        PSClip c;
        ASSERT_EQ(0, f.Clip(i, c));
        EXPECT_EQ(want[i].channel, c.channel);
        EXPECT_EQ(static_cast<int>(want[i].last_time / 1000 % 60), c.last.tm_sec);
    }
}

// A writer killed between its index write and its media write leaves an entry whose
// packet is missing or cut short: recovery ends before it.
TEST_F(ReaderTest, RecoveryStopsAtEntryBeyondTheMedia)
{
    rec.Save(path, false);
    Bytes media = rec.Media();
    media.resize(rec.PacketOffset(20) + rec.Packet(20).size() - 32);
    WriteFileBytes(path, media);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(20u, f.Count(PSFILE_ALL_CHANNELS));
    ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, 19, 19);
    media.resize(rec.PacketOffset(20));
    WriteFileBytes(path, media);
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(20u, f.Count(PSFILE_ALL_CHANNELS));
}

// Each read through an index checks the packet header against the entry: start code, the stream
// id of the entry's channel, and the length.
TEST_F(ReaderTest, IndexOfOtherMediaIsAShortRead)
{
    RawRecording other;
    other.AddRun(4, 12, DATE, 0);
    WriteFileBytes(path, rec.Media());
    WriteFileBytes(path + "i", other.Index());
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    Bytes buf(0x3FFFFF);
    unsigned short four[] = {4};
    PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, 0, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(-4, f.Read(p));
    p = Request(4, 3, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(-4, f.Read(p));
    p = Request(0, 2, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(-4, f.Read(p, 1, four));
    p = Request(PSFILE_ALL_CHANNELS, 0);
    EXPECT_EQ(0, f.Read(p)) << "descriptions alone read no packet bytes";

    // One field wrong at a time: the rest of the recording still reads.
    struct Case {
        const char* what;
        size_t offset;  // into packet 3
        uint8_t value;
    } cases[] = {{"start code", 2, 0x00}, {"stream id of another channel", 3, 0xE2}, {"length code", 26, 0x00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes media = rec.Media();
        media[rec.PacketOffset(3) + c.offset] = c.value;
        rec.Save(path);
        WriteFileBytes(path, media);
        ASSERT_EQ(0, f.Open(path.c_str()));
        p = Request(PSFILE_ALL_CHANNELS, 3, buf.data(), static_cast<uint32_t>(buf.size()));
        EXPECT_EQ(-4, f.Read(p));
        ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, 4, 4);
        ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, 2, 2);
    }
}

TEST_F(ReaderTest, FinishedIndexCutShortIsRecovered)
{
    const Bytes whole = rec.Index();
    for (size_t keep : {size_t(0), size_t(1), size_t(12), size_t(29)}) {
        SCOPED_TRACE(keep);
        Bytes index = whole;
        index.resize(1088 + 32 * keep + 7);  // a part of the next entry as well
        WriteFileBytes(path, rec.Media());
        WriteFileBytes(path + "i", index);
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str()));
        EXPECT_EQ(PSINDEX_SHORTENED, f.IndexMode());
        ASSERT_EQ(keep, f.Count(PSFILE_ALL_CHANNELS));
        unsigned long perChannel = 0;
        for (unsigned short c : {1, 4, 17})
            perChannel += f.Count(c);
        EXPECT_EQ(keep, perChannel);
        for (uint32_t n = 0; n < keep; ++n)
            ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, n, n);
        if (keep > 0)
            ExpectPacket(f, rec, 1, 0, 0);
        PSFILE_CHANNEL ci;
        memset(&ci, 0, sizeof(ci));
        ASSERT_EQ(0, f.ChannelInfo(17, ci));
        EXPECT_EQ(rec.Channel(17).input, ci.input) << "the channel table's input is kept";
    }
}

TEST_F(ReaderTest, EmptyIndexFileIsScannedAsAbsent)
{
    WriteFileBytes(path, rec.Media());
    WriteFileBytes(path + "i", Bytes());
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(PSINDEX_SCANNED, f.IndexMode());
    EXPECT_EQ(rec.Packets(), f.Count(PSFILE_ALL_CHANNELS));
    ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, 7, 7);
}

// A host that starts processes of its own must not hand them the recordings: every
// descriptor of a recording open for reading, scanned, or being written is closed on exec.
TEST_F(ReaderTest, RecordingDescriptorsAreNotInheritedByTheHostsChildren)
{
    const auto descriptorsOf = [](const std::string& prefix) {
        std::vector<int> fds;
        for (int fd = 0; fd < 1024; ++fd) {
            char link[64], target[4096];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, target, sizeof(target) - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).compare(0, prefix.size(), prefix) == 0)
                fds.push_back(fd);
        }
        return fds;
    };
    rec.Save(path);
    const std::string scanned = dir.file("scanned.ps");
    rec.Save(scanned);
    ASSERT_EQ(0, unlink((scanned + "i").c_str()));
    CPSFile indexed, scan, written;
    ASSERT_EQ(0, indexed.Open(path.c_str()));
    ASSERT_EQ(0, scan.Open(scanned.c_str()));
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[32];
    memset(info, 0, sizeof(info));
    for (unsigned c = 0; c < 32; ++c)
        info[c].stream_id = StreamIdOfChannel(c);
    ASSERT_EQ(0, written.Open(dir.file("written.ps").c_str(), hdr, 32, info, 0));
    const std::vector<int> fds = descriptorsOf(dir.path());
    EXPECT_GE(fds.size(), 5u) << "media and index of two recordings read, and of one written";
    for (int fd : fds)
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    written.Close();
}

TEST_F(ReaderTest, OpenFailuresLeaveTheObjectClosed)
{
    struct Case {
        const char* what;
        size_t offset;  // into the index (or the media when media is set)
        uint32_t value;
        bool media;
        long expect;
    };
    const Case cases[] = {
        {"version 0", 0, 0, false, -1},
        {"header size", 4, 65, false, -1},
        {"channel size", 8, 16, false, -1},
        {"entry size", 12, 64, false, -1},
        {"33 channels", 16, 33, false, -1},
        {"total beyond the entries", 20, 0xFFFFFFFF, false, 0},
        {"map longer than its buffer", 16 + 4, 0x07A5, true, -1},
        {"map longer than the file", 16 + 4, 0x07A4, true, -4},
    };
    for (const Case& c : cases) {
        Bytes index = rec.Index();
        Bytes media = rec.Media();
        if (c.media) {
            PutBE16(&media[c.offset], static_cast<uint16_t>(c.value));
            if (c.expect == -4)
                media.resize(1000);
        } else {
            PutLE32(&index[c.offset], c.value);
        }
        WriteFileBytes(path, media);
        WriteFileBytes(path + "i", index);
        CPSFile f;
        EXPECT_EQ(c.expect, f.Open(path.c_str())) << c.what;
        EXPECT_EQ(c.expect == 0, f.IsOpen()) << c.what;
    }

    CPSFile f;
    EXPECT_EQ(-2, f.Open(dir.file("absent.ps").c_str()));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(-2, f.Open(-1, nullptr, 0, 0));

    // Short header, short channel table, short media.
    const size_t cuts[] = {63, 64 + 32 * 32 - 1};
    for (size_t cut : cuts) {
        Bytes index = rec.Index();
        index.resize(cut);
        WriteFileBytes(path, rec.Media());
        WriteFileBytes(path + "i", index);
        EXPECT_EQ(-4, f.Open(path.c_str())) << cut;
        EXPECT_FALSE(f.IsOpen());
    }
    WriteFileBytes(path + "i", rec.Index());
    Bytes media = rec.Media();
    media.resize(15);
    WriteFileBytes(path, media);
    EXPECT_EQ(-4, f.Open(path.c_str()));
    // Offsets that cannot be sought to.
    WriteFileBytes(path, rec.Media());
    WriteFileBytes(path + "i", rec.Index());
    EXPECT_EQ(-3, f.Open(path.c_str(), -5, 0));
    EXPECT_EQ(-3, f.Open(path.c_str(), 0, -1));
    EXPECT_FALSE(f.IsOpen());
    // A failing first entry: all zero.
    Bytes index = rec.Index();
    memset(&index[1088], 0, 32);
    WriteFileBytes(path, rec.Media());
    WriteFileBytes(path + "i", index);
    EXPECT_EQ(-1, f.Open(path.c_str()));
}

// A finished index over media cut short: descriptions still read, packet bytes do not.
TEST_F(ReaderTest, PacketBeyondTheMediaIsAShortRead)
{
    rec.Save(path);
    Bytes media = rec.Media();
    media.resize(rec.PacketOffset(29) + 40);
    WriteFileBytes(path, media);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    Bytes buf(0x3FFFFF);
    PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, 29, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(-4, f.Read(p));
    p = Request(PSFILE_ALL_CHANNELS, 29);
    EXPECT_EQ(0, f.Read(p));
    ExpectPacket(f, rec, 4, 8, 26);
}

TEST_F(ReaderTest, HugeCountsInATinyFileFailQuickly)
{
    Bytes index = rec.Index();
    index.resize(1088 + 32);  // only entry 0
    PutLE32(&index[20], 1);
    PutLE32(&index[64 + 32 * 1], 0xFFFFFFFF);  // channel 1 count
    WriteFileBytes(path, rec.Media());
    WriteFileBytes(path + "i", index);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(1u, f.Count(PSFILE_ALL_CHANNELS));
    PSFILE_PACKET p = Request(1, 0xFFFFFFFE);
    EXPECT_NE(0, f.Read(p));  // the walk ends where the entries end
    unsigned short one[] = {1};
    p = Request(0, 0xFFFFFFF0);
    EXPECT_NE(0, f.Read(p, 1, one));
    // The cursor kept its place: the first packet still reads.
    p = Request(0, 0);
    EXPECT_EQ(0, f.Read(p, 1, one));

    // A total beyond the file's entries is recovered from the entries it holds.
    PutLE32(&index[20], 0xFFFFFFFF);
    WriteFileBytes(path + "i", index);
    ASSERT_EQ(0, f.Open(path.c_str()));
    EXPECT_EQ(PSINDEX_SHORTENED, f.IndexMode());
    EXPECT_EQ(1u, f.Count(PSFILE_ALL_CHANNELS));
    EXPECT_EQ(1u, f.Count(1));
    p = Request(PSFILE_ALL_CHANNELS, 0xFFFFFFFE);
    EXPECT_EQ(-1, f.Read(p));
}

TEST_F(ReaderTest, CorruptChainsEndTheWalk)
{
    struct Case {
        const char* what;
        size_t entry;
        size_t field;  // 16 prev, 20 next
        uint32_t value;
        uint32_t num;  // channel 1 packet asked for
    };
    // Channel 1 entries: 0, 3, 6, ...
    const Case cases[] = {
        {"next to itself", 3, 20, 3, 5},     {"next backwards", 6, 20, 0, 5},
        {"next beyond total", 6, 20, 900, 5}, {"next into another channel", 6, 20, 7, 5},
        {"prev to itself", 12, 16, 12, 1},   {"prev forward", 12, 16, 15, 1},
    };
    for (const Case& c : cases) {
        Bytes index = rec.Index();
        PutLE32(&index[1088 + 32 * c.entry + c.field], c.value);
        WriteFileBytes(path, rec.Media());
        WriteFileBytes(path + "i", index);
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str())) << c.what;
        if (c.field == 16) {
            PSFILE_PACKET p = Request(1, 4);
            ASSERT_EQ(0, f.Read(p)) << c.what;
        }
        PSFILE_PACKET p = Request(1, c.num);
        EXPECT_EQ(-1, f.Read(p)) << c.what;
        // The cursor keeps the last entry it reached and still serves good steps.
        p = Request(1, c.field == 16 ? 4 : 0);
        EXPECT_EQ(0, f.Read(p)) << c.what;
    }
}

TEST_F(ReaderTest, RecordingAndChannelDescriptions)
{
    rec.name = std::string(32, 'N');
    rec.Channel(0).name = std::string(32, 'c');
    rec.Channel(18).samplerate = 0;  // bytes 6-7 00 00
    rec.Channel(20).samplerate = 0xFFF7;
    rec.Channel(20).stereo = true;  // bytes 6-7 FF FF
    rec.Channel(1).encoder = 2;
    rec.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    PSFILE_HEADER h;
    memset(&h, 0, sizeof(h));
    ASSERT_EQ(0, f.FileInfo(h));
    ASSERT_NE(nullptr, h.name);
    EXPECT_EQ(std::string(32, 'N'), h.name);
    EXPECT_EQ(0, h.key_len);

    PSFILE_CHANNEL c;
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(0, f.ChannelInfo(1, c));
    EXPECT_EQ(0xE1, c.stream_id);
    EXPECT_EQ(0x82, c.stream_type);
    EXPECT_EQ(22, c.mb_width);
    EXPECT_EQ(18, c.mb_height);
    EXPECT_EQ(std::string("Door"), c.name);
    EXPECT_EQ(2, c.encoder);
    EXPECT_EQ(1, c.input);
    ASSERT_EQ(0, f.ChannelInfo(0, c));
    EXPECT_EQ(std::string(32, 'c'), c.name);
    ASSERT_EQ(0, f.ChannelInfo(17, c));
    EXPECT_EQ(1, c.stereo);
    EXPECT_EQ(16000, c.samplerate);
    EXPECT_EQ(640, c.buffersize);
    EXPECT_EQ(std::string(""), c.name);
    for (unsigned short ch : {18, 20}) {
        c.stereo = 1;
        ASSERT_EQ(0, f.ChannelInfo(ch, c));
        EXPECT_EQ(0, c.stereo) << ch;
        EXPECT_EQ(8000, c.samplerate) << ch;
    }
    EXPECT_EQ(-1, f.ChannelInfo(32, c));
}

TEST_F(ReaderTest, MapLengthsOutsideTheMapAreRefused)
{
    struct Case {
        const char* what;
        size_t offset;
        uint16_t value;
        long file, chan0, chan31;
    };
    const Case cases[] = {
        {"written map", 0, 0, 0, 0, 0},
        {"description beyond the map", 8, 2000, -1, -1, -1},
        {"channels beyond the map", 108, 100, 0, 0, -1},  // esi_len of channel 0
        {"map body of 200 bytes", 4, 200, 0, 0, -1},
    };
    for (const Case& c : cases) {
        Bytes media = rec.Media();
        if (c.offset)
            PutBE16(&media[16 + c.offset], c.value);
        // A shorter map moves the packet area, whose offsets the index keeps.
        if (c.offset == 4)
            media.erase(media.begin() + 16 + 6 + c.value, media.begin() + 16 + 1962);
        WriteFileBytes(path, media);
        WriteFileBytes(path + "i", rec.Index());
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str())) << c.what;
        PSFILE_HEADER h;
        PSFILE_CHANNEL ch;
        memset(&ch, 0, sizeof(ch));
        EXPECT_EQ(c.file, f.FileInfo(h)) << c.what;
        EXPECT_EQ(c.chan0, f.ChannelInfo(0, ch)) << c.what;
        EXPECT_EQ(c.chan31, f.ChannelInfo(31, ch)) << c.what;
        ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, 29, 29);
    }
}

TEST_F(ReaderTest, MediaWithoutPackHeaderReadsFromItsStart)
{
    WriteFileBytes(path, rec.Media(false));
    for (bool withIndex : {true, false}) {
        if (withIndex)
            WriteFileBytes(path + "i", rec.Index());
        else
            unlink((path + "i").c_str());
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str()));
        PSFILE_HEADER h;
        PSFILE_CHANNEL c;
        EXPECT_EQ(-1, f.FileInfo(h));
        EXPECT_EQ(-1, f.ChannelInfo(1, c));
        EXPECT_EQ(30u, f.Count(PSFILE_ALL_CHANNELS));
        Bytes buf(0x3FFFFF);
        PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, 7, buf.data(), static_cast<uint32_t>(buf.size()));
        ASSERT_EQ(0, f.Read(p));
        EXPECT_EQ(0, memcmp(rec.PacketRead(7).data(), buf.data(), p.length));
    }
}

TEST_F(ReaderTest, TimeOfADayOrMoreIsTheNextDay)
{
    RawRecording r;
    RawPacket p;
    p.channel = 0;
    p.type = 1;
    p.date = PackDate(2017, 1, 31);
    p.time = 86400000;
    r.Add(p);
    p.date = PackDate(2017, 12, 31);
    p.time = 86400000 + 3723004;
    r.Add(p);
    for (bool withIndex : {true, false}) {
        r.Save(path, true, withIndex);
        if (!withIndex)
            unlink((path + "i").c_str());
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str()));
        PSFILE_PACKET d = Request(PSFILE_ALL_CHANNELS, 0);
        ASSERT_EQ(0, f.Read(d));
        EXPECT_EQ(2017, d.year);
        EXPECT_EQ(2, d.month);
        EXPECT_EQ(1, d.day);
        EXPECT_EQ(0u, d.hour + d.minute + d.second + d.milliseconds + d.time);
        d = Request(PSFILE_ALL_CHANNELS, 1);
        ASSERT_EQ(0, f.Read(d));
        EXPECT_EQ(2018, d.year);
        EXPECT_EQ(1, d.month);
        EXPECT_EQ(1, d.day);
        EXPECT_EQ(1u, d.hour);
        EXPECT_EQ(2u, d.minute);
        EXPECT_EQ(3u, d.second);
        EXPECT_EQ(4u, d.milliseconds);
        if (withIndex) {
            PSClip c;
            ASSERT_EQ(0, f.Clip(0, c));
            EXPECT_EQ(1, c.first.tm_mon);
            EXPECT_EQ(1, c.first.tm_mday);
        }
    }
}

TEST_F(ReaderTest, MotionRecords)
{
    rec.Save(path);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    Bytes buf(0x3FFFFF);
    struct Case {
        uint32_t capacity, expect;
    };
    const Case cases[] = {{0, 0}, {2, 0}, {3, 3}, {5, 3}, {6, 6}, {87, 6}};
    for (const Case& c : cases) {
        uint8_t motion[90] = {};
        PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, 10, buf.data(), static_cast<uint32_t>(buf.size()));
        p.motion = motion;
        p.motion_len = c.capacity;
        ASSERT_EQ(0, f.Read(p));
        EXPECT_EQ(c.expect, p.motion_len) << c.capacity;
        if (c.expect >= 6) {
            const uint8_t want[6] = {10, 0x22, 0x30, 0x44, 0x55, 0x64};
            EXPECT_EQ(0, memcmp(want, motion, 6));
        }
    }
    uint8_t motion[9];
    PSFILE_PACKET p = Request(PSFILE_ALL_CHANNELS, 11, buf.data(), static_cast<uint32_t>(buf.size()));
    p.motion = motion;
    p.motion_len = 9;
    ASSERT_EQ(0, f.Read(p));
    EXPECT_EQ(0u, p.motion_len);
}

// Embedded at offsets, and handed over as a descriptor and a stream.
TEST_F(ReaderTest, EmbeddedAndDescriptorOpens)
{
    const Bytes exe(1000, 0x7F);
    const Bytes index = rec.Index();
    Bytes packed = Concat(Concat(exe, index), rec.Media());
    const std::string packedPath = dir.file("packed.bin");
    WriteFileBytes(packedPath, packed);
    CPSFile f;
    ASSERT_EQ(0, f.Open(packedPath.c_str(), 1000 + index.size(), 1000));
    EXPECT_EQ(PSINDEX_READ, f.IndexMode());
    EXPECT_EQ(30u, f.Count(PSFILE_ALL_CHANNELS));
    ExpectPacket(f, rec, 17, 6, 19);
    ExpectPacket(f, rec, PSFILE_ALL_CHANNELS, 29, 29);
    PSFILE_HEADER h;
    ASSERT_EQ(0, f.FileInfo(h));
    EXPECT_EQ(std::string("lobby"), h.name);

    // Unfinished and embedded: recovery stops where the media begins.
    Bytes open = rec.Index(false);
    packed = Concat(Concat(exe, open), rec.Media());
    WriteFileBytes(packedPath, packed);
    ASSERT_EQ(0, f.Open(packedPath.c_str(), 1000 + open.size(), 1000));
    EXPECT_EQ(PSINDEX_RECOVERED, f.IndexMode());
    EXPECT_EQ(30u, f.Count(PSFILE_ALL_CHANNELS));

    rec.Save(path);
    const int fd = open64(path.c_str(), O_RDONLY);
    FILE* psi = fopen((path + "i").c_str(), "rb");
    ASSERT_GE(fd, 0);
    ASSERT_NE(nullptr, psi);
    ASSERT_EQ(0, f.Open(fd, psi, 0, 0));
    ExpectPacket(f, rec, 1, 9, 27);
    f.Close();
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // taken over and closed

    const int fd2 = open64(path.c_str(), O_RDONLY);
    ASSERT_EQ(0, f.Open(fd2, nullptr, 0, 0));
    EXPECT_EQ(PSINDEX_SCANNED, f.IndexMode());
    ExpectPacket(f, rec, 1, 9, 27);
}

TEST_F(ReaderTest, ReopenStartsFresh)
{
    rec.Save(path);
    RawRecording other;
    other.AddRun(1, 3, DATE, 50000);
    const std::string otherPath = dir.file("other.ps");
    other.Save(otherPath, true, false);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    ExpectPacket(f, rec, 1, 9, 27);
    unsigned short one[] = {1};
    PSFILE_PACKET p = Request(0, 8);
    ASSERT_EQ(0, f.Read(p, 1, one));
    ASSERT_EQ(0, f.Open(otherPath.c_str()));
    EXPECT_EQ(3u, f.Count(1));
    ExpectPacket(f, other, 1, 1, 1);
    p = Request(0, 2);
    ASSERT_EQ(0, f.Read(p, 1, one));
    EXPECT_EQ(50080u, p.time);
    ASSERT_EQ(0, f.Open(path.c_str()));
    ExpectPacket(f, rec, 1, 0, 0);
}

}  // namespace
