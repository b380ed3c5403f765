// The small codecs of the recording format.
#include "psformat.h"

namespace psformat {

const uint8_t PACK_HEADER[PACK_HEADER_SIZE] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00,
                                               0x04, 0x01, 0x00, 0x00, 0x03, 0xFA, 0xFF, 0xFF};

void EncodeLength22(uint32_t length, uint8_t out[3])
{
    // Lengths above 22 bits (the "none" value 0xFFFFFFFF) come out as FF FF FF.
    out[0] = static_cast<uint8_t>(0x80 | (length >> 15));
    // Bit 3 is a fixed one between the length's bits 14-11 and 10-8. Length 0x1234 is written as
    // 80 2A 34.
    out[1] = static_cast<uint8_t>((((length >> 11) & 0x0F) << 4) | 0x08 | ((length >> 8) & 0x07));
    out[2] = static_cast<uint8_t>(length);
}

// Spreads the low 33 bits over five bytes, with a one as the lowest bit of bytes 0, 2 and 4;
// higher bits are lost. 90000, one second, with prefix 2 gives 21 00 05 BF 21.
void EncodeTimestamp(uint64_t ts90k, uint8_t prefix, uint8_t out[5])
{
    out[0] = static_cast<uint8_t>((prefix << 4) | ((ts90k >> 29) & 0x0E) | 0x01);
    out[1] = static_cast<uint8_t>(ts90k >> 22);
    out[2] = static_cast<uint8_t>(((ts90k >> 14) & 0xFE) | 0x01);
    out[3] = static_cast<uint8_t>(ts90k >> 7);
    out[4] = static_cast<uint8_t>(((ts90k << 1) & 0xFE) | 0x01);
}

// Seven bits of year since 2000, four of month, five of day. 15 March 2024 is 24 * 512 + 3 * 32 +
// 15 = 12399. With the year on top, packed dates compare in calendar order as plain numbers.
uint16_t PackDate(unsigned year, unsigned month, unsigned day)
{
    return static_cast<uint16_t>(((year - 2000) << 9) | ((month << 5) & 0x1E0) | (day & 0x1F));
}

void UnpackDate(uint16_t date, unsigned& year, unsigned& month, unsigned& day)
{
    year = (date >> 9) + 2000u;
    month = (date >> 5) & 0x0F;
    day = date & 0x1F;
}

namespace {
// The month must be 1 to 12, as it indexes the table; NextDay checks this first.
unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}
}  // namespace

uint16_t NextDay(uint16_t date)
{
    unsigned year, month, day;
    UnpackDate(date, year, month, day);
    // A date without a valid month or day has no next day; it is kept.
    if (month < 1 || month > 12 || day < 1)
        return date;
    // A day beyond its month's length fails this test too, so 31 April moves on to 1 May.
    if (day < DaysInMonth(year, month))
        return PackDate(year, month, day + 1);
    if (month < 12)
        return PackDate(year, month + 1, 1);
    return PackDate(year + 1, 1, 1);  // past 2127 the 7-bit year wraps to 2000
}

// Stores three bytes as four whose second and fourth are never zero, so the result has no two zero
// bytes in a row and cannot imitate a start code. The low bit of r[1] moves to the top of s[2],
// and the low bit of r[2] is not stored.
void EncodeMotion(const uint8_t r[3], uint8_t s[4])
{
    s[0] = r[0];
    s[1] = static_cast<uint8_t>(r[1] | 0x01);
    s[2] = static_cast<uint8_t>((r[1] << 7) | (r[2] >> 1));
    s[3] = 0x01;
}

void DecodeMotion(const uint8_t s[4], uint8_t r[3])
{
    r[0] = s[0];
    r[1] = static_cast<uint8_t>((s[1] & 0xFE) | (s[2] >> 7));
    // The two low bits come back as zero: 12 35 FF is encoded as 12 35 FF 01 and decoded as 12 35
    // FC.
    r[2] = static_cast<uint8_t>((s[2] << 1) & 0xFC);
}

// Fields are read one by one at fixed little-endian offsets, so neither struct padding nor the
// machine's byte order affects the file. EncodeIndexHeader has to use the same offsets.
void DecodeIndexHeader(const uint8_t in[64], index_header& h)
{
    h.header_version = GetLE32(in + 0);
    h.header_size = GetLE32(in + 4);
    h.channel_size = GetLE32(in + 8);
    h.entry_size = GetLE32(in + 12);
    h.channels = GetLE32(in + 16);
    h.total = GetLE32(in + 20);
    h.first_date = GetLE16(in + 24);
    h.last_date = GetLE16(in + 26);
    h.first_time = GetLE32(in + 28);
    h.last_time = GetLE32(in + 32);
    h.clip_size = GetLE32(in + 36);
    h.clips = GetLE32(in + 40);
    // Five words from offset 44 fill the header up to its 64 bytes.
    for (int i = 0; i < 5; ++i)
        h.reserved[i] = GetLE32(in + 44 + 4 * i);
}

void EncodeIndexHeader(const index_header& h, uint8_t out[64])
{
    PutLE32(out + 0, h.header_version);
    PutLE32(out + 4, h.header_size);
    PutLE32(out + 8, h.channel_size);
    PutLE32(out + 12, h.entry_size);
    PutLE32(out + 16, h.channels);
    PutLE32(out + 20, h.total);
    PutLE16(out + 24, h.first_date);
    PutLE16(out + 26, h.last_date);
    PutLE32(out + 28, h.first_time);
    PutLE32(out + 32, h.last_time);
    PutLE32(out + 36, h.clip_size);
    PutLE32(out + 40, h.clips);
    for (int i = 0; i < 5; ++i)
        PutLE32(out + 44 + 4 * i, h.reserved[i]);
}

// Here first and last are entry numbers, the ends of the channel's chain, while the dates and
// times beside them are its time range.
void DecodeIndexChannel(const uint8_t in[32], index_channel& c)
{
    c.count = GetLE32(in + 0);
    c.first = GetLE32(in + 4);
    c.last = GetLE32(in + 8);
    c.first_date = GetLE16(in + 12);
    c.last_date = GetLE16(in + 14);
    c.first_time = GetLE32(in + 16);
    c.last_time = GetLE32(in + 20);
    c.input = in[24];
    c.flags = in[25];
    c.encoder = in[26];
    c.padding = in[27];
    c.reserved = GetLE32(in + 28);
}

void EncodeIndexChannel(const index_channel& c, uint8_t out[32])
{
    PutLE32(out + 0, c.count);
    PutLE32(out + 4, c.first);
    PutLE32(out + 8, c.last);
    PutLE16(out + 12, c.first_date);
    PutLE16(out + 14, c.last_date);
    PutLE32(out + 16, c.first_time);
    PutLE32(out + 20, c.last_time);
    out[24] = c.input;
    out[25] = c.flags;
    out[26] = c.encoder;
    out[27] = c.padding;
    PutLE32(out + 28, c.reserved);
}

// The packet length is in 32-byte units, split into len32 for the low 16 bits and len22 for those
// above. A packet of 2097184 bytes is 65537 units, stored as 1 and 1.
void EncodeIndexEntry(const index_entry& e, uint8_t out[32])
{
    out[0] = e.channel;
    out[1] = e.byte29;
    out[2] = e.byte27;
    out[3] = e.byte28;
    PutLE16(out + 4, e.len32);
    PutLE16(out + 6, e.date);
    PutLE32(out + 8, e.time);
    PutLE32(out + 12, e.off32);
    PutLE32(out + 16, e.prev);
    PutLE32(out + 20, e.next);
    PutLE16(out + 24, e.gopsize);
    out[26] = e.len22;
    out[27] = e.padding;
    PutLE32(out + 28, e.reserved);
}

void DecodeIndexClip(const uint8_t in[16], index_clip& c)
{
    c.channel = in[0];
    c.flags = in[1];
    c.padding[0] = in[2];
    c.padding[1] = in[3];
    c.first_date = GetLE16(in + 4);
    c.last_date = GetLE16(in + 6);
    c.first_time = GetLE32(in + 8);
    c.last_time = GetLE32(in + 12);
}

// Must mirror DecodeIndexClip byte for byte; flags and padding are carried through unchanged, so a
// clip decoded and encoded again gives the same 16 bytes.
void EncodeIndexClip(const index_clip& c, uint8_t out[16])
{
    out[0] = c.channel;
    out[1] = c.flags;
    out[2] = c.padding[0];
    out[3] = c.padding[1];
    PutLE16(out + 4, c.first_date);
    PutLE16(out + 6, c.last_date);
    PutLE32(out + 8, c.first_time);
    PutLE32(out + 12, c.last_time);
}

}  // namespace psformat
