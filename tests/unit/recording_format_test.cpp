// The small codecs of the recording format: length code, time stamps, dates, motion
// records, index records.
#include <gtest/gtest.h>

#include <cstring>

#include "psformat.h"

using namespace psformat;

namespace {

struct LengthCase {
    uint32_t length;
    uint8_t b0, b1, b2;
};

TEST(Length22, KnownCodesAndRoundTrip)
{
    // The low 8 bits go to b2, the next 3 below the marker in b1, 4 above it, and the top 7 to b0
    // under a set high bit. So 0x800, bit 11, skips the marker and turns b1 from 0x08 into 0x18,
    // and 0x8000 lands in the lowest bit of b0. Bits above the 22nd are dropped.
    const LengthCase cases[] = {
        {32, 0x80, 0x08, 0x20},       {64, 0x80, 0x08, 0x40},
        {0x3FFFE0, 0xFF, 0xFF, 0xE0}, {0xFFFFFFFF, 0xFF, 0xFF, 0xFF},  // "no previous packet"
        {0x800, 0x80, 0x18, 0x00},    {0x8000, 0x81, 0x08, 0x00},
    };
    for (const LengthCase& c : cases) {
        uint8_t b[3];
        EncodeLength22(c.length, b);
        EXPECT_EQ(c.b0, b[0]) << c.length;
        EXPECT_EQ(c.b1, b[1]) << c.length;
        EXPECT_EQ(c.b2, b[2]) << c.length;
    }
    const uint8_t none[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0x3FFFFFu, DecodeLength22(none));
    // Tries every length up to the maximum, and asserts so that the first mismatch ends the test
    // instead of repeating itself for each further value.
    for (uint32_t l = 0; l <= MAX_PACKET_LENGTH; ++l) {
        uint8_t b[3];
        EncodeLength22(l, b);
        ASSERT_EQ(l, DecodeLength22(b));
        ASSERT_EQ(0x08, b[1] & 0x08);  // marker bit always set
    }
}

TEST(Timestamp, FiveByteLayoutAndRoundTrip)
{
    uint8_t b[5];
    EncodeTimestamp(0, 0x1, b);
    // A value of zero leaves just the prefix in the high nibble of byte 0 and the marker bits, the
    // lowest of bytes 0, 2 and 4.
    const uint8_t zero[5] = {0x11, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(zero, b, 5));
    EncodeTimestamp((1ull << 33) - 1, 0x3, b);
    const uint8_t ones[5] = {0x3F, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(ones, b, 5));

    // Covers the last millisecond of a day and the first of the next in 90 kHz ticks, 7775999910
    // and 7776000000, both below the 33-bit limit of 8589934592. Bits 30 and 32 are carried in
    // byte 0.
    const uint64_t values[] = {0, 1, 90, 86399999ull * 90, 86400000ull * 90, 1ull << 30, 1ull << 32, (1ull << 33) - 1};
    for (uint64_t v : values) {
        EncodeTimestamp(v, 0x1, b);
        EXPECT_EQ(v, DecodeTimestamp(b)) << v;
        EXPECT_EQ(0x10, b[0] & 0xF0);
    }
    // Prefix and marker bits are ignored when decoding.
    EncodeTimestamp(123456789, 0x1, b);
    // 0xF1 flips the four prefix bits and the marker but spares bits 1 to 3, which hold the top of
    // the value.
    b[0] = static_cast<uint8_t>(b[0] ^ 0xF1);
    b[2] ^= 1;
    b[4] ^= 1;
    EXPECT_EQ(123456789u, DecodeTimestamp(b));
}

struct DayCase {
    unsigned y, m, d, ny, nm, nd;
};

TEST(PackedDate, PackUnpackAndNextDay)
{
    // Years count from 2000 above four bits of month and five of day: 17 << 9 | 12 << 5 | 31 is
    // 0x239F.
    EXPECT_EQ(0x239F, PackDate(2017, 12, 31));
    unsigned y, m, d;
    UnpackDate(0x239F, y, m, d);
    EXPECT_EQ(2017u, y);
    EXPECT_EQ(12u, m);
    EXPECT_EQ(31u, d);

    // Includes both century rules: 2000 has a February 29, 2100 does not.
    const DayCase cases[] = {
        {2017, 1, 31, 2017, 2, 1},  {2017, 3, 14, 2017, 3, 15}, {2016, 2, 28, 2016, 2, 29},
        {2016, 2, 29, 2016, 3, 1},  {2017, 2, 28, 2017, 3, 1},  {2000, 2, 28, 2000, 2, 29},
        {2100, 2, 28, 2100, 3, 1},  {2017, 12, 31, 2018, 1, 1}, {2017, 4, 30, 2017, 5, 1},
    };
    for (const DayCase& c : cases) {
        UnpackDate(NextDay(PackDate(c.y, c.m, c.d)), y, m, d);
        EXPECT_EQ(c.ny, y) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(c.nm, m) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(c.nd, d) << c.y << "-" << c.m << "-" << c.d;
    }
    // Dates without a valid month or day are kept rather than walked into nonsense.
    EXPECT_EQ(0, NextDay(0));
    // Months 0 and 13 both fit the four-bit field, so such dates can be stored and must come back
    // unchanged.
    EXPECT_EQ(PackDate(2017, 0, 5), NextDay(PackDate(2017, 0, 5)));
    EXPECT_EQ(PackDate(2017, 13, 5), NextDay(PackDate(2017, 13, 5)));
}

TEST(Motion, FourByteFormAndLostBits)
{
    const uint8_t r[3] = {0xA5, 0x5A, 0xFF};
    uint8_t s[4];
    EncodeMotion(r, s);
    EXPECT_EQ(0xA5, s[0]);
    EXPECT_EQ(0x5B, s[1]);
    EXPECT_EQ(0x7F, s[2]);
    EXPECT_EQ(0x01, s[3]);
    uint8_t back[3];
    DecodeMotion(s, back);
    EXPECT_EQ(0xA5, back[0]);
    EXPECT_EQ(0x5A, back[1]);
    EXPECT_EQ(0xFC, back[2]);  // the two lowest bits of the third byte do not survive
    // 7 is odd, so v * 7 cut to a byte runs through all 256 values, as the other two bytes do.
    for (unsigned v = 0; v < 256; ++v) {
        const uint8_t in[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v * 7)};
        EncodeMotion(in, s);
        DecodeMotion(s, back);
        ASSERT_EQ(in[0], back[0]);
        ASSERT_EQ(in[1], back[1]);
        ASSERT_EQ(in[2] & 0xFC, back[2]);
    }
}

TEST(StreamId, ChannelNumbers)
{
    // The low four bits give the number, and 16 is added when bits 4 and 5 are both zero: 0xCF
    // gives 15 + 16.
    EXPECT_EQ(0u, ChannelOfStreamId(0xE0));
    EXPECT_EQ(15u, ChannelOfStreamId(0xEF));
    EXPECT_EQ(16u, ChannelOfStreamId(0xC0));
    EXPECT_EQ(31u, ChannelOfStreamId(0xCF));
    EXPECT_EQ(3u, ChannelOfStreamId(0xD3));  // bits 4-5 not both zero: video
}

TEST(IndexRecords, LittleEndianFieldsAtTheirOffsets)
{
    index_entry e;
    // Zeroed so that the memcmp against the decoded copy has no undefined bytes to compare.
    memset(&e, 0, sizeof(e));
    e.channel = 17;
    e.byte27 = 0x9D;
    e.byte28 = 0xD3;
    e.len32 = 0x1234;
    e.date = 0x239F;
    e.time = 86399999;
    e.off32 = 0xA1B2C3D4;
    e.prev = NO_ENTRY;
    e.next = 7;
    e.gopsize = 513;
    e.len22 = 1;
    uint8_t b[32];
    EncodeIndexEntry(e, b);
    // The multi-byte fields use values whose bytes differ, so a swapped order shows: time 86399999
    // is 0x05265BFF, stored as FF 5B 26 05, and gopsize 513 as 01 02.
    const uint8_t want[32] = {17,   0,    0x9D, 0xD3, 0x34, 0x12, 0x9F, 0x23, 0xFF, 0x5B, 0x26, 0x05, 0xD4,
                              0xC3, 0xB2, 0xA1, 0xFF, 0xFF, 0xFF, 0xFF, 7,    0,    0,    0,    0x01, 0x02,
                              1,    0,    0,    0,    0,    0};
    EXPECT_EQ(0, memcmp(want, b, 32));
    index_entry back;
    DecodeIndexEntry(b, back);
    EXPECT_EQ(0, memcmp(&e, &back, sizeof(e)));

    index_header h;
    memset(&h, 0, sizeof(h));
    h.header_version = 1;
    h.total = 0x01020304;
    h.first_date = 0xAABB;
    h.clips = 9;
    uint8_t hb[64];
    EncodeIndexHeader(h, hb);
    EXPECT_EQ(0x04, hb[20]);
    EXPECT_EQ(0x01, hb[23]);
    EXPECT_EQ(0xBB, hb[24]);
    EXPECT_EQ(9, hb[40]);
    index_header hback;
    DecodeIndexHeader(hb, hback);
    EXPECT_EQ(0, memcmp(&h, &hback, sizeof(h)));

    // The times 1000 and 2001 are 0x3E8 and 0x7D1, whose low bytes are expected at offsets 8 and
    // 12.
    index_clip c = {31, 0xE0, {0, 0}, 0x1111, 0x2222, 1000, 2001};
    uint8_t cb[16];
    EncodeIndexClip(c, cb);
    EXPECT_EQ(0x11, cb[4]);
    EXPECT_EQ(0x22, cb[7]);
    EXPECT_EQ(0xE8, cb[8]);
    EXPECT_EQ(0xD1, cb[12]);
    index_clip cback;
    DecodeIndexClip(cb, cback);
    EXPECT_EQ(0, memcmp(&c, &cback, sizeof(c)));
}

TEST(PackHeader, FixedBytes)
{
    // Spelled out instead of computed, so that a change to the constant fails here. It opens with
    // the MPEG pack start code 00 00 01 BA.
    const uint8_t want[16] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00,
                              0x04, 0x01, 0x00, 0x00, 0x03, 0xFA, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(want, PACK_HEADER, 16));
}

}  // namespace
