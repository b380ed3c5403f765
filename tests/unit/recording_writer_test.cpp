// The recording writer: the bytes it lays down, the index it keeps, and round trips
// through the reader.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "psfile.h"
#include "psfile_alloc.h"
#include "recording_builder.h"
#include "tempdir.h"

using namespace fixtures;

namespace {

// A failed stat gives -1, a value no real file has, so a missing file cannot pass for an empty one
// in a size comparison.
long long FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The index file decoded, in the order it lies on disk: a 64-byte header, 32 channel records of 32
// bytes, then 32 bytes for each packet entry and 16 for each clip. The fixed part is 64 + 32 * 32
// = 1088 bytes.
struct Index {
    index_header header;
    index_channel channels[32];
    std::vector<index_entry> entries;
    std::vector<index_clip> clips;
};

// Decodes the index straight from its bytes, without CPSFile, so that the writer is not judged by
// the reader that belongs to it. A file shorter than the fixed part fails the test and gives a
// zeroed Index.
Index ReadIndex(const std::string& path)
{
    const std::vector<uint8_t> b = ReadFileBytes(path);
    Index ix{};
    EXPECT_GE(b.size(), 1088u);
    if (b.size() < 1088)
        return ix;
    psformat::DecodeIndexHeader(b.data(), ix.header);
    for (unsigned c = 0; c < 32; ++c)
        psformat::DecodeIndexChannel(b.data() + 64 + 32 * c, ix.channels[c]);
    size_t pos = 1088;
    // Both the header's count and the bytes present bound the loop. A header that promises more
    // than the file holds gives a shorter vector, so callers check the size before they index into
    // it.
    for (uint32_t i = 0; i < ix.header.total && pos + 32 <= b.size(); ++i, pos += 32) {
        index_entry e;
        psformat::DecodeIndexEntry(b.data() + pos, e);
        ix.entries.push_back(e);
    }
    // The clips have no offset of their own: they begin where the entries ended, so pos carries on
    // from the loop above.
    for (uint32_t i = 0; i < ix.header.clips && pos + 16 <= b.size(); ++i, pos += 16) {
        index_clip c;
        psformat::DecodeIndexClip(b.data() + pos, c);
        ix.clips.push_back(c);
    }
    return ix;
}

// The packet bytes in the media file for entry e.
std::vector<uint8_t> MediaPacket(const std::vector<uint8_t>& media, const index_entry& e)
{
    // Offsets count 32-byte units from the end of the file's headers, which take 1978 bytes: off32
    // = 3 means byte 1978 + 96 = 2074.
    const size_t off = 1978 + size_t(e.off32) * 32;
    // The length is split over two fields: len32 gives it in 32-byte units, and the lowest bit of
    // len22 adds bit 21. The longest packet, 0x3FFFE0 bytes, needs both: 0xFFFF << 5 is 0x1FFFE0,
    // and bit 21 adds 0x200000.
    const size_t len = (size_t(e.len32) << 5) | (size_t(e.len22 & 1) << 21);
    // An entry that points past the end gives an empty vector, which the callers' size assertions
    // catch before any byte is looked at.
    if (off + len > media.size())
        return {};
    return std::vector<uint8_t>(media.begin() + off, media.begin() + off + len);
}

// Prepares the least a writing Open is given here: everything zero but the stream id, which
// follows from the channel number. Tests then set only the fields they are about.
void ZeroDescriptions(PSFILE_HEADER& hdr, PSFILE_CHANNEL info[32])
{
    memset(&hdr, 0, sizeof(hdr));
    // info is a pointer here, in spite of the [32], so sizeof(info) would clear only the first few
    // bytes.
    memset(info, 0, 32 * sizeof(PSFILE_CHANNEL));
    for (unsigned c = 0; c < 32; ++c)
        info[c].stream_id = psformat::StreamIdOfChannel(c);
}

// Builds a packet from its parts, for the form of Write that lays out the header itself. The
// packet only points at the payload, so the vector has to live until Write returns. ms is the time
// of day: 3723004 becomes 01:02:03.004.
PSFILE_PACKET BuiltPacket(unsigned channel, uint32_t ms, const std::vector<uint8_t>& payload)
{
    PSFILE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.channel = static_cast<uint16_t>(channel);
    p.type = 1;
    p.year = 2017;
    p.month = 3;
    p.day = 14;
    p.hour = ms / 3600000;
    p.minute = (ms / 60000) % 60;
    p.second = (ms / 1000) % 60;
    p.milliseconds = ms % 1000;
    // An empty payload goes in as a null pointer with length 0, the pair Write accepts. Null with
    // a length above 0 is refused, as RefusesInvalidRequestsAndWritesNothing checks.
    p.packet = payload.empty() ? nullptr : const_cast<uint8_t*>(payload.data());
    p.packet_len = static_cast<uint32_t>(payload.size());
    return p;
}

}  // namespace

TEST(SplitAllocSpace, SharesBetweenIndexAndMedia)
{
    // From 20 MiB up the index gets 10 MiB, below that one block of 4096, and the media file gets
    // the rest in whole blocks. 20971519 rounds down to 20967424, less 4096 for the index. Neither
    // share falls below a block, so 5000 yields 8192 in all, more than was asked for.
    struct Case {
        long total, index, media;
    } cases[] = {
        {5000, 4096, 4096},
        {8191, 4096, 4096},
        {8192, 4096, 4096},
        {12288, 4096, 8192},
        {20971520, 10485760, 10485760},
        {20971519, 4096, 20967424 - 4096},
        {1L << 30, 10485760, (1L << 30) - 10485760},
    };
    for (const Case& c : cases) {
        const FileAllocationSplit s = split_alloc_space(c.total);
        EXPECT_EQ(c.index, s.Index) << c.total;
        EXPECT_EQ(c.media, s.Media) << c.total;
    }
}

// The parameter is the number of bytes to preallocate, passed on to Open; 0 asks for none.
class EmptyRecording : public ::testing::TestWithParam<long> {};

// Looks at the sizes on disk twice: while the file is open they equal the shares from
// split_alloc_space, and after Close only the headers are left, 1978 bytes of media and 1088 of
// index.
TEST_P(EmptyRecording, IsHeaderAndMapOnlyAndPreallocationIsCutBack)
{
    TempDir dir;
    const std::string path = dir.file("empty.ps");
    PSFILE_HEADER hdr;
    PSFILE_CHANNEL info[32];
    ZeroDescriptions(hdr, info);
    // Values other than zero on one channel show that its description reaches its own record, here
    // index channel 3, and not a neighbour's.
    info[3].input = 7;
    info[3].encoder = 2;
    {
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str(), hdr, 32, info, GetParam()));
        if (GetParam() != 0) {
            const FileAllocationSplit s = split_alloc_space(GetParam());
            EXPECT_EQ(s.Media, FileSize(path));
            EXPECT_EQ(s.Index, FileSize(path + "i"));
        }
        f.Close();
    }
    EXPECT_EQ(1978, FileSize(path));
    EXPECT_EQ(1088, FileSize(path + "i"));
    const Index ix = ReadIndex(path + "i");
    EXPECT_EQ(1u, ix.header.header_version);
    EXPECT_EQ(64u, ix.header.header_size);
    EXPECT_EQ(32u, ix.header.channel_size);
    EXPECT_EQ(32u, ix.header.entry_size);
    EXPECT_EQ(32u, ix.header.channels);
    EXPECT_EQ(16u, ix.header.clip_size);
    EXPECT_EQ(0u, ix.header.total);
    EXPECT_EQ(0u, ix.header.clips);
    EXPECT_EQ(7u, ix.channels[3].input);
    EXPECT_EQ(2u, ix.channels[3].encoder);
    EXPECT_EQ(0u, ix.channels[3].count);

    const std::vector<uint8_t> media = ReadFileBytes(path);
    const uint8_t pack[16] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xFA, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(pack, media.data(), 16));
    const uint8_t* map = media.data() + 16;
    // The length 0x07A4 is 1956 bytes after the first six, so the map takes 1962, and with the 16
    // bytes of the pack header that makes 1978. The 0x005E at its end is 94 bytes of descriptors,
    // which puts the next length at 10 + 94 = 104.
    const uint8_t mapHead[] = {0, 0, 1, 0xBC, 0x07, 0xA4, 0xE2, 0xFF, 0x00, 0x5E};
    EXPECT_EQ(0, memcmp(mapHead, map, sizeof(mapHead)));
    EXPECT_EQ(0x02, map[70]);
    // 0x0740 is 1856, that is 32 channels of 58 bytes each, starting at map[106]. The last check
    // here picks the stream id, the second byte of channel 3's record.
    EXPECT_EQ(0x07, map[104]);
    EXPECT_EQ(0x40, map[105]);
    EXPECT_EQ(0xE3, map[106 + 58 * 3 + 1]);
}

// No preallocation, a small one of three blocks, 1 MiB with a one-block index, and 21 MiB, which
// is past the point where the index share grows to 10 MiB.
INSTANTIATE_TEST_SUITE_P(Alloc, EmptyRecording, ::testing::Values(0L, 12288L, 1L << 20, 21L << 20));

TEST(RecordingWriter, PacketBytesFollowTheLayout)
{
    TempDir dir;
    const std::string path = dir.file("layout.ps");
    RecordingBuilder b;
    b.Video(0, 320, 240);
    PacketDef empty = VideoFrame(0, 45296789, 1, 0);  // 12:34:56.789
    empty.presentation = 40;
    // Payloads of 0, 1 and 33 bytes test the rounding up to 32: with the 32-byte header they make
    // 32, 33 and 65 bytes, stored as 32, 64 and 96.
    b.Packet(empty).Packet(VideoFrame(0, 45296829, 2, 1)).Packet(VideoFrame(0, 45296869, 2, 33));
    ASSERT_EQ(0, b.Write(path));

    const Index ix = ReadIndex(path + "i");
    ASSERT_EQ(3u, ix.entries.size());
    const std::vector<uint8_t> media = ReadFileBytes(path);
    ASSERT_EQ(1978u + 32 + 64 + 96, media.size());

    const std::vector<uint8_t> p0 = MediaPacket(media, ix.entries[0]);
    ASSERT_EQ(32u, p0.size());
    EXPECT_EQ(0xE0, p0[3]);
    // The length field counts what follows it, so a 32-byte packet says 32 - 6 = 26.
    EXPECT_EQ(26, p0[4] * 256 + p0[5]);
    EXPECT_EQ(0x80, p0[6]);
    EXPECT_EQ(0xC1, p0[7]);
    // 23 more header bytes follow the first nine, so the payload starts at byte 32 in a packet
    // without motion data.
    EXPECT_EQ(23, p0[8]);
    // The mask keeps the four prefix bits and the marker bit, and leaves out the timestamp bits
    // between them, which change with the time.
    EXPECT_EQ(0x31, p0[9] & 0xF1);
    EXPECT_EQ(0x11, p0[14] & 0xF1);
    // Timestamps run at 90 ticks per millisecond. The first is the presentation time, 40 ms later
    // here, and the second the packet's own time.
    EXPECT_EQ((45296789ull + 40) * 90, psformat::DecodeTimestamp(&p0[9]));
    EXPECT_EQ(45296789ull * 90, psformat::DecodeTimestamp(&p0[14]));
    EXPECT_EQ(0x0F, p0[19]);
    EXPECT_EQ(0x8B, p0[20]);
    // Bytes 21 to 23 give the length of the packet before, and all ones mean there is none. Bytes
    // 24 to 26 give this packet's own length in the same form; at these small sizes the last byte
    // is the length itself, 0x20 for 32.
    EXPECT_EQ(std::vector<uint8_t>({0xFF, 0xFF, 0xFF}), std::vector<uint8_t>(p0.begin() + 21, p0.begin() + 24));
    EXPECT_EQ(std::vector<uint8_t>({0x80, 0x08, 0x20}), std::vector<uint8_t>(p0.begin() + 24, p0.begin() + 27));
    EXPECT_EQ(0x1D, p0[27]);
    EXPECT_EQ(0xC0, p0[28]);
    EXPECT_EQ(0xC0, p0[29]);
    // The year counts from 2000: 17 << 9 | 3 << 5 | 14 = 0x2200 + 0x60 + 0x0E.
    EXPECT_EQ(0x6E, p0[30]);  // 2017-03-14 = 0x226E, little-endian
    EXPECT_EQ(0x22, p0[31]);

    const std::vector<uint8_t> p1 = MediaPacket(media, ix.entries[1]);
    ASSERT_EQ(64u, p1.size());
    // The low five bits tell how many fill bytes the rounding added: 64 - 33 = 31 = 0x1F, hence
    // 0xDF, against 0xC0 for the first packet, which needed none.
    EXPECT_EQ(0xDF, p1[29]);
    // The second packet names the first one's length (32), the third the second's (64).
    EXPECT_EQ(std::vector<uint8_t>({0x80, 0x08, 0x20}), std::vector<uint8_t>(p1.begin() + 21, p1.begin() + 24));
    const std::vector<uint8_t> p2 = MediaPacket(media, ix.entries[2]);
    EXPECT_EQ(std::vector<uint8_t>({0x80, 0x08, 0x40}), std::vector<uint8_t>(p2.begin() + 21, p2.begin() + 24));
    EXPECT_EQ(0xDF, p2[29]);

    EXPECT_EQ(0x1D, ix.entries[0].byte27);
    EXPECT_EQ(1u, ix.entries[0].len32);
    EXPECT_EQ(45296789u, ix.entries[0].time);
    EXPECT_EQ(0x226E, ix.entries[0].date);
    // The offsets add up the lengths before them in units of 32: 0, then 1, then 1 + 2 = 3.
    EXPECT_EQ(0u, ix.entries[0].off32);
    EXPECT_EQ(1u, ix.entries[1].off32);
    EXPECT_EQ(3u, ix.entries[2].off32);
}

TEST(RecordingWriter, RoundTripThroughTheReader)
{
    TempDir dir;
    const std::string path = dir.file("mixed.ps");
    // Eight characters more than a name keeps, so it comes back cut to 32. The channel name of
    // exactly 32 further down has to come back whole.
    const std::string longName(40, 'N');
    RecordingBuilder b;
    b.Name(longName).Video(0, 704, 576, "Door", 2).Video(5, 352, 288, std::string(32, 'V'));
    b.Audio(16, 16000, true, 640, "Mic", 3).Audio(17, 8000, false, 320);
    std::vector<PacketDef> expected;
    for (unsigned i = 0; i < 40; ++i) {
        PacketDef p = VideoFrame(i % 3 == 0 ? 5 : 0, 1000 + 40 * i, i % 12 == 0 ? 1 : 2, 100 + 997 * i);
        p.flags = (i / 7) % 2 ? 0x80 : 0x20;
        if (i % 4 == 0)
            p.motion = {uint8_t(i), 0xAB, 0xFC, 1, 2, 4};  // low two bits of the third byte are not kept
        // This replaces the whole packet, so motion data and flags set above are dropped too. It
        // has to come last, or an audio packet would carry them.
        if (i % 5 == 0)
            p = AudioFrame(16 + (i % 2), 1000 + 40 * i, 640);
        expected.push_back(p);
        b.Packet(p);
    }
    b.Packet(VideoFrame(0, 86400000 + 5, 1, 10));  // the next day, as the reader tells it
    ASSERT_EQ(0, b.Write(path));

    // Starts at a value other than 0, so that a call which leaves it untouched fails the check.
    long code = 1;
    std::vector<ReadPacket> got = ReadPackets(path, 0, 0, &code);
    ASSERT_EQ(0, code);
    ASSERT_EQ(expected.size() + 1, got.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].channel, got[i].channel);
        EXPECT_EQ(expected[i].time, got[i].time);
        EXPECT_EQ(expected[i].type, got[i].type);
        EXPECT_EQ(expected[i].flags, got[i].flags);
        EXPECT_EQ(expected[i].channel % 16, got[i].input);
        EXPECT_EQ(expected[i].payload, got[i].payload);
        EXPECT_EQ(expected[i].motion, got[i].motion);
        // Every three bytes of motion data take four in the file, so six add 8. The length
        // reported leaves out the fill bytes: a 640-byte audio frame gives 672.
        EXPECT_EQ(32 + 4 * expected[i].motion.size() / 3 + expected[i].payload.size(), got[i].length);
    }
    EXPECT_EQ(5u, got.back().time);
    EXPECT_EQ(psformat::PackDate(2017, 3, 15), got.back().date);

    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str()));
    PSFILE_HEADER h;
    memset(&h, 0, sizeof(h));
    ASSERT_EQ(0, f.FileInfo(h));
    EXPECT_EQ(std::string(32, 'N'), h.name);
    PSFILE_CHANNEL c;
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(0, f.ChannelInfo(0, c));
    EXPECT_EQ(0x82, c.stream_type);
    EXPECT_EQ(0xE0, c.stream_id);
    // Picture sizes are kept in blocks of 16 pixels: 704 / 16 = 44 and 576 / 16 = 36.
    EXPECT_EQ(44, c.mb_width);
    EXPECT_EQ(36, c.mb_height);
    EXPECT_STREQ("Door", c.name);
    ASSERT_EQ(0, f.ChannelInfo(5, c));
    EXPECT_EQ(std::string(32, 'V'), c.name);
    EXPECT_EQ(5u, c.input);
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(0, f.ChannelInfo(16, c));
    EXPECT_EQ(0x93, c.stream_type);
    EXPECT_EQ(16000, c.samplerate);
    EXPECT_NE(0, c.stereo);
    EXPECT_EQ(640, c.buffersize);
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(0, f.ChannelInfo(17, c));
    EXPECT_EQ(8000, c.samplerate);
    EXPECT_EQ(0, c.stereo);
}

TEST(RecordingWriter, ChannelsChainThroughPrevAndNext)
{
    TempDir dir;
    const std::string path = dir.file("chain.ps");
    RecordingBuilder b;
    b.Video(1, 320, 240).Audio(17, 8000, false, 320);
    // Both channels have runs and gaps, so a link to the neighbouring entry is sometimes right and
    // sometimes wrong. Channel 17 has to chain 1, 2, 5, 9.
    const unsigned pattern[] = {1, 17, 17, 1, 1, 17, 1, 1, 1, 17};
    uint32_t t = 0;
    for (unsigned ch : pattern)
        b.Packet(VideoFrame(ch, t += 40, 1, 50));
    ASSERT_EQ(0, b.Write(path));

    const Index ix = ReadIndex(path + "i");
    ASSERT_EQ(10u, ix.entries.size());
    for (unsigned ch : {1u, 17u}) {
        SCOPED_TRACE(ch);
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < 10; ++i)
            if (pattern[i] == ch)
                want.push_back(i);
        const index_channel& c = ix.channels[ch];
        EXPECT_EQ(want.size(), c.count);
        EXPECT_EQ(want.front(), c.first);
        EXPECT_EQ(want.back(), c.last);
        std::vector<uint32_t> forward, backward;
        // 0xFFFFFFFF ends a chain. The size limit stops the walk after 11 steps should the links
        // form a loop, so the comparison fails instead of the test hanging.
        for (uint32_t n = c.first; n != 0xFFFFFFFF && forward.size() <= 10; n = ix.entries[n].next)
            forward.push_back(n);
        for (uint32_t n = c.last; n != 0xFFFFFFFF && backward.size() <= 10; n = ix.entries[n].prev)
            backward.insert(backward.begin(), n);
        EXPECT_EQ(want, forward);
        EXPECT_EQ(want, backward);
        EXPECT_EQ(ix.entries[want.front()].time, c.first_time);
        EXPECT_EQ(ix.entries[want.back()].time, c.last_time);
    }
    EXPECT_EQ(40u, ix.header.first_time);
    EXPECT_EQ(400u, ix.header.last_time);
    EXPECT_EQ(10u, ix.header.total);
}

TEST(RecordingWriter, GopSizeCountsWithinGroups)
{
    TempDir dir;
    const std::string path = dir.file("gop.ps");
    RecordingBuilder b;
    b.Video(0, 320, 240).Video(1, 320, 240);
    const uint8_t types[] = {1, 2, 2, 3, 1, 2, 0, 3};
    uint32_t t = 0;
    for (uint8_t type : types) {
        b.Packet(VideoFrame(0, t += 40, type, 20));
        b.Packet(VideoFrame(1, t, 1, 20));  // a second channel keeps its own count
    }
    ASSERT_EQ(0, b.Write(path));
    // Type 1 starts again at 0 and the types after it count up. Type 0 reads 0 and restarts the
    // count as well: the 3 after it gets 1, not 2.
    const std::vector<uint16_t> want = {0, 1, 2, 3, 0, 1, 0, 1};
    std::vector<uint16_t> got;
    for (const ReadPacket& p : ReadPackets(path))
        if (p.channel == 0)
            got.push_back(p.gopsize);
        else
            EXPECT_EQ(0, p.gopsize);
    EXPECT_EQ(want, got);
}

TEST(RecordingWriter, ClipsEndAtGapsFlagChangesAndNewDates)
{
    struct Step {
        uint32_t time;
        uint8_t flags;
        uint16_t day;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::pair<uint32_t, uint32_t>> clips;  // first and last time of each clip
    };
    // A step of exactly 1000 ms stays in the clip, and 1001 ms, from 1000 to 2001, opens a new
    // one. A new date does so even when midnight is only 40 ms away, and so does any step
    // backwards.
    const Case cases[] = {
        {"gap over a second", {{0, 0, 14}, {1000, 0, 14}, {2001, 0, 14}}, {{0, 1000}, {2001, 2001}}},
        {"flag change", {{0, 0, 14}, {40, 0x80, 14}, {80, 0x80, 14}}, {{0, 0}, {40, 80}}},
        {"new date", {{86399960, 0, 14}, {0, 0, 15}}, {{86399960, 86399960}, {0, 0}}},
        {"step back in time", {{5000, 0, 14}, {4000, 0, 14}}, {{5000, 5000}, {4000, 4000}}},
        {"date 0 opens none", {{0, 0, 0}, {40, 0, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("clips.ps");
        RecordingBuilder b;
        b.Video(2, 320, 240);
        for (const Step& s : c.steps) {
            PacketDef p = VideoFrame(2, s.time, 1, 10);
            p.flags = s.flags;
            // The packed year counts from 2000, so with month and day 0 the whole date packs to 0.
            if (s.day == 0)
                p.year = 2000, p.month = 0, p.day = 0;
            else
                p.day = s.day;
            b.Packet(p);
        }
        ASSERT_EQ(0, b.Write(path));
        const Index ix = ReadIndex(path + "i");
        ASSERT_EQ(c.clips.size(), ix.clips.size());
        for (size_t i = 0; i < c.clips.size(); ++i) {
            EXPECT_EQ(2, ix.clips[i].channel);
            EXPECT_EQ(c.clips[i].first, ix.clips[i].first_time);
            EXPECT_EQ(c.clips[i].second, ix.clips[i].last_time);
        }
        EXPECT_EQ(1088 + 32 * c.steps.size() + 16 * c.clips.size(), ReadFileBytes(path + "i").size());
        CPSFile f;
        ASSERT_EQ(0, f.Open(path.c_str()));
        for (size_t i = 0; i < c.clips.size(); ++i) {
            PSClip clip;
            ASSERT_EQ(0, f.Clip(static_cast<unsigned long>(i), clip));
            EXPECT_EQ(2, clip.channel);
        }
        PSClip clip;
        EXPECT_EQ(-1, f.Clip(static_cast<unsigned long>(c.clips.size()), clip));
    }
}

// Reads a packet whole from one recording and writes it to another under a different channel.
// Payload, motion data, type and time have to survive, while stream id, input and encoder come
// from the new file's channel 4.
TEST(RecordingWriter, CopiedPacketTakesTheNewChannelsIdentity)
{
    TempDir dir;
    const std::string src = dir.file("src.ps"), dst = dir.file("dst.ps");
    RecordingBuilder a;
    a.Video(0, 320, 240);
    PacketDef p = VideoFrame(0, 3723004, 3, 77);  // 01:02:03.004
    p.motion = {9, 0x42, 0x80, 1, 2, 3 << 2};
    p.flags = 0x20;
    a.Packet(VideoFrame(0, 3723000, 1, 5)).Packet(p);
    ASSERT_EQ(0, a.Write(src));

    CPSFile in;
    ASSERT_EQ(0, in.Open(src.c_str()));
    std::vector<uint8_t> buf(4096);
    PSFILE_PACKET info;
    memset(&info, 0, sizeof(info));
    info.channel = PSFILE_ALL_CHANNELS;
    info.num = 1;
    info.buffer = buf.data();
    info.length = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(0, in.Read(info));
    // The size on disk after rounding up: 32 header + 8 motion + 77 payload = 117, so 128. Read
    // reports less than that, and the writer has to put the fill back.
    const uint32_t stored = 32 * ((32 + 8 + 77 + 31) / 32);
    EXPECT_LT(info.length, stored);

    PSFILE_HEADER hdr;
    PSFILE_CHANNEL ch[32];
    ZeroDescriptions(hdr, ch);
    ch[4].stream_id = 0xE4;
    ch[4].input = 9;
    ch[4].encoder = 2;
    CPSFile out;
    ASSERT_EQ(0, out.Open(dst.c_str(), hdr, 32, ch, 0));
    info.channel = 4;
    info.flags = 0x80;
    ASSERT_EQ(0, out.Write(info));
    out.Close();

    const Index ix = ReadIndex(dst + "i");
    ASSERT_EQ(1u, ix.entries.size());
    EXPECT_EQ(stored, uint32_t(ix.entries[0].len32) << 5);
    EXPECT_EQ(1978 + stored, ReadFileBytes(dst).size());
    const std::vector<ReadPacket> got = ReadPackets(dst);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(4u, got[0].channel);
    EXPECT_EQ(0xE4, got[0].bytes[3]);
    EXPECT_EQ(9, got[0].input);
    EXPECT_EQ(2, got[0].encoder);
    // The flags given to Write are added to those already in the packet: 0x20 | 0x80 = 0xA0.
    EXPECT_EQ(0xA0, got[0].flags);
    EXPECT_EQ(3723004u, got[0].time);
    EXPECT_EQ(3, got[0].type);
    EXPECT_EQ(p.motion, got[0].motion);
    EXPECT_EQ(p.payload, got[0].payload);
    // Second in its source but first here, so the length it carried for its old predecessor has to
    // be replaced.
    EXPECT_EQ(std::vector<uint8_t>({0xFF, 0xFF, 0xFF}), std::vector<uint8_t>(got[0].bytes.begin() + 21,
                                                                             got[0].bytes.begin() + 24));
}

TEST(RecordingWriter, RawPacketGetsThePreviousLengthInPlace)
{
    TempDir dir;
    const std::string path = dir.file("raw.ps");
    PSFILE_HEADER hdr;
    PSFILE_CHANNEL ch[32];
    ZeroDescriptions(hdr, ch);
    CPSFile f;
    ASSERT_EQ(0, f.Open(path.c_str(), hdr, 32, ch, 0));
    std::vector<uint8_t> payload(40, 0x5A);
    ASSERT_EQ(0, f.Write(BuiltPacket(0, 1000, payload)));
    // A packet taken whole from the file: 96 bytes, still naming no predecessor.
    const std::vector<uint8_t> media = ReadFileBytes(path);
    // Nothing was preallocated, so the media file ends with the packet: 32 + 40 = 72 bytes,
    // rounded up to 96.
    std::vector<uint8_t> raw(media.begin() + 1978, media.end());
    ASSERT_EQ(96u, raw.size());
    ASSERT_EQ(0, f.Write(raw.data(), static_cast<unsigned long>(raw.size())));
    // This form of Write changes the caller's buffer: it fills in the length of the packet before,
    // 96 = 0x60, so the buffer cannot be const.
    EXPECT_EQ(std::vector<uint8_t>({0x80, 0x08, 0x60}), std::vector<uint8_t>(raw.begin() + 21, raw.begin() + 24));
    f.Close();
    const std::vector<ReadPacket> got = ReadPackets(path);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(payload, got[1].payload);
}

TEST(RecordingWriter, RefusesInvalidRequestsAndWritesNothing)
{
    TempDir dir;
    const std::string path = dir.file("bad.ps");
    PSFILE_HEADER hdr;
    PSFILE_CHANNEL ch[32];
    ZeroDescriptions(hdr, ch);

    CPSFile f;
    PSFILE_PACKET p = BuiltPacket(0, 0, {});
    EXPECT_EQ(-1, f.Write(p)) << "not open";
    uint8_t header[32] = {0, 0, 1, 0xE0};
    EXPECT_EQ(-1, f.WriteIndex(header, 32, -1)) << "not open";
    EXPECT_EQ(-1, f.Open(path.c_str(), hdr, 31, ch, 0));
    EXPECT_FALSE(f.IsOpenWrite());
    hdr.key_len = 1;
    EXPECT_EQ(-1, f.Open(path.c_str(), hdr, 32, ch, 0));
    EXPECT_FALSE(f.IsOpenWrite());
    EXPECT_EQ(-1, f.Write(p));
    hdr.key_len = 0;
    // -2 tells that the file could not be created, where -1 stands for arguments that are refused.
    EXPECT_EQ(-2, f.Open(dir.file("no/such/dir.ps").c_str(), hdr, 32, ch, 0));

    ASSERT_EQ(0, f.Open(path.c_str(), hdr, 32, ch, 0));
    std::vector<uint8_t> motion(88, 1);
    p.motion = motion.data();
    p.motion_len = 88;
    EXPECT_EQ(-1, f.Write(p)) << "motion 88";
    p.motion_len = 87;
    EXPECT_EQ(0, f.Write(p)) << "motion 87";
    p.motion = nullptr;
    p.motion_len = 0;
    p.channel = 32;
    EXPECT_EQ(-1, f.Write(p)) << "channel 32";
    p.channel = 0;
    // With the 32-byte header this makes 0x3FFFE0, the largest multiple of 32 that fits 22 bits.
    // One byte more would round up to 0x400000.
    std::vector<uint8_t> big(0x3FFFFF - 32 - 31);
    p.packet = big.data();
    p.packet_len = static_cast<uint32_t>(big.size());
    EXPECT_EQ(0, f.Write(p)) << "largest packet";
    p.packet_len += 1;
    EXPECT_EQ(-1, f.Write(p)) << "one byte too long";
    p.packet = nullptr;
    p.packet_len = 10;
    EXPECT_EQ(-1, f.Write(p)) << "payload length without payload";
    // Zero and lengths that are not multiples of 32 are refused, and so is 0x400000, a multiple
    // that is one step too long.
    for (unsigned long len : {0ul, 31ul, 33ul, 0x400000ul})
        EXPECT_EQ(-1, f.WriteIndex(header, len, -1)) << len;
    PSFILE_PACKET copy = BuiltPacket(0, 0, {});
    copy.buffer = header;
    copy.length = 31;
    EXPECT_EQ(-1, f.Write(copy)) << "copy form shorter than a header";
    EXPECT_EQ(-1, f.Write(nullptr, 32));
    f.Close();

    const Index ix = ReadIndex(path + "i");
    EXPECT_EQ(2u, ix.header.total);
    // Only the two accepted packets count. The first has 87 bytes of motion data, stored as 87 / 3
    // * 4 = 116, and 12 fill bytes to get from 148 to 160.
    EXPECT_EQ(1978u + 32 + 116 + 12 + 0x3FFFE0, ReadFileBytes(path).size());
    EXPECT_EQ(0x3FFFE0u, (uint32_t(ix.entries[1].len32) << 5) | (uint32_t(ix.entries[1].len22) << 21));
}

TEST(RecordingWriter, OpensOnDescriptors)
{
    TempDir dir;
    const std::string path = dir.file("fd.ps");
    PSFILE_HEADER hdr;
    PSFILE_CHANNEL ch[32];
    ZeroDescriptions(hdr, ch);
    CPSFile f;
    EXPECT_EQ(-2, f.Open(-1, nullptr, hdr, 32, ch));
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    FILE* psi = fopen((path + "i").c_str(), "w+b");
    ASSERT_NE(nullptr, psi);
    ASSERT_EQ(0, f.Open(fd, psi, hdr, 32, ch));
    std::vector<uint8_t> payload(500, 3);
    ASSERT_EQ(0, f.Write(BuiltPacket(0, 10, payload)));
    ASSERT_EQ(0, f.Write(BuiltPacket(0, 50, payload)));
    f.Close();
    const std::vector<ReadPacket> got = ReadPackets(path);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(payload, got[1].payload);
}

// An index stream on a file that can be made to refuse its writes or its close, as a full
// disk does.
struct SFailingIndex {
    int fd = -1;
    // Both flags are looked at on every call, so a test can turn them on after the stream has been
    // opened and used.
    bool failWrites = false;
    bool failClose = false;

    static ssize_t Read(void* c, char* buf, size_t size) { return read(static_cast<SFailingIndex*>(c)->fd, buf, size); }
    static ssize_t Write(void* c, const char* buf, size_t size)
    {
        SFailingIndex* self = static_cast<SFailingIndex*>(c);
        if (self->failWrites) {
            errno = ENOSPC;
            return -1;
        }
        return write(self->fd, buf, size);
    }
    // A cookie stream expects the new position back through offset and 0 as the result, unlike
    // lseek64, which returns the position.
    static int Seek(void* c, off64_t* offset, int whence)
    {
        const off64_t pos = lseek64(static_cast<SFailingIndex*>(c)->fd, *offset, whence);
        if (pos < 0)
            return -1;
        *offset = pos;
        return 0;
    }
    static int Close(void* c)
    {
        // The descriptor is closed even when a failure is to be reported, so the failing case does
        // not leak it.
        SFailingIndex* self = static_cast<SFailingIndex*>(c);
        close(self->fd);
        if (self->failClose) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    // The stream keeps this object's address as its cookie, so the object has to stay in place
    // until the stream is closed.
    FILE* Open(const std::string& path)
    {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        cookie_io_functions_t io = {&SFailingIndex::Read, &SFailingIndex::Write, &SFailingIndex::Seek,
                                    &SFailingIndex::Close};
        return fd < 0 ? nullptr : fopencookie(this, "w+", io);
    }
};

TEST(RecordingWriter, CloseReportsWhatItCouldNotFinish)
{
    struct Case {
        const char* what;
        bool failWrites, failClose;
        long expect;
    } cases[] = {
        {"everything written", false, false, PSFILE_OK},
        {"the clip records and the header refused", true, false, PSFILE_EWRITE},
        {"the index refusing to close", false, true, PSFILE_EWRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("full.ps");
        PSFILE_HEADER hdr;
        PSFILE_CHANNEL ch[32];
        ZeroDescriptions(hdr, ch);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Declared before the CPSFile, so it is destroyed after it and is still there if a failed
        // assertion leaves the closing to f's destructor.
        SFailingIndex index;
        FILE* psi = index.Open(path + "i");
        ASSERT_NE(nullptr, psi);
        CPSFile f;
        ASSERT_EQ(0, f.Open(fd, psi, hdr, 32, ch));
        const std::vector<uint8_t> payload(500, 3);
        ASSERT_EQ(0, f.Write(BuiltPacket(0, 10, payload)));
        ASSERT_EQ(0, f.Write(BuiltPacket(0, 50, payload)));
        // Turned on only now, after Open and both packets have succeeded, so that the failure
        // falls into Close.
        index.failWrites = c.failWrites;
        index.failClose = c.failClose;
        EXPECT_EQ(c.expect, f.Close());
        // A failed Close still lets go of the file, which is why the second call returns PSFILE_OK
        // and does not repeat the error.
        EXPECT_FALSE(f.IsOpen());
        EXPECT_EQ(PSFILE_OK, f.Close()) << "a second close has nothing left to finish";
        if (c.expect == PSFILE_OK) {
            EXPECT_EQ(2u, ReadPackets(path).size());
        }
    }
}

TEST(RecordingWriter, UnclosedRecordingIsRecoveredByTheReader)
{
    for (long alloc : {0L, 1L << 20}) {
        SCOPED_TRACE(alloc);
        TempDir dir;
        const std::string path = dir.file("open.ps");
        RecordingBuilder b;
        b.Video(0, 320, 240).Audio(16, 8000, false, 320).Preallocate(alloc).Unfinished();
        for (unsigned i = 0; i < 10; ++i)
            b.Packet(VideoFrame(i % 2 ? 16 : 0, 40 * i, 1, 300 + i));
        ASSERT_EQ(0, b.Write(path));
        // The header on disk still counts no packets, so the ten read below cannot come from its
        // total.
        EXPECT_EQ(0u, ReadIndex(path + "i").header.total);
        const std::vector<ReadPacket> got = ReadPackets(path);
        ASSERT_EQ(10u, got.size());
        // Each payload has its own length, 300 to 309 bytes, so a packet lost, doubled or out of
        // order shows up.
        for (unsigned i = 0; i < 10; ++i)
            EXPECT_EQ(b.packets()[i].payload, got[i].payload);
    }
}
