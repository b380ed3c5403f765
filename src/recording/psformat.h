// The bytes on disk: index records, and the small codecs for the fields of the
// pack header, program stream map and packet headers.
#ifndef CAMREPLAYER_PSFORMAT_H
#define CAMREPLAYER_PSFORMAT_H

#include <cstddef>
#include <cstdint>

#include "pstypes.h"

// Index file records (little-endian on disk; every field naturally aligned).
typedef struct tag_index_header {
    uint32_t header_version;
    uint32_t header_size;
    uint32_t channel_size;
    uint32_t entry_size;
    uint32_t channels;
    uint32_t total;
    uint16_t first_date;
    uint16_t last_date;
    uint32_t first_time;
    uint32_t last_time;
    uint32_t clip_size;
    uint32_t clips;
    uint32_t reserved[5];
} index_header;

typedef struct tag_index_channel {
    uint32_t count;
    uint32_t first;
    uint32_t last;
    uint16_t first_date;
    uint16_t last_date;
    uint32_t first_time;
    uint32_t last_time;
    uint8_t input;
    uint8_t flags;
    uint8_t encoder;
    uint8_t padding;
    uint32_t reserved;
} index_channel;

typedef struct tag_index_entry {
    uint8_t channel;
    uint8_t byte29;
    uint8_t byte27;
    uint8_t byte28;
    uint16_t len32;
    uint16_t date;
    uint32_t time;
    uint32_t off32;
    uint32_t prev;
    uint32_t next;
    uint16_t gopsize;
    uint8_t len22;
    uint8_t padding;
    uint32_t reserved;
} index_entry;

typedef struct tag_index_clip {
    uint8_t channel;
    uint8_t flags;
    uint8_t padding[2];
    uint16_t first_date;
    uint16_t last_date;
    uint32_t first_time;
    uint32_t last_time;
} index_clip;

static_assert(sizeof(index_header) == 64, "index_header size");
static_assert(offsetof(index_header, total) == 20, "index_header.total");
static_assert(offsetof(index_header, first_date) == 24, "index_header.first_date");
static_assert(offsetof(index_header, last_date) == 26, "index_header.last_date");
static_assert(offsetof(index_header, first_time) == 28, "index_header.first_time");
static_assert(offsetof(index_header, last_time) == 32, "index_header.last_time");
static_assert(offsetof(index_header, clip_size) == 36, "index_header.clip_size");
static_assert(offsetof(index_header, clips) == 40, "index_header.clips");
static_assert(offsetof(index_header, reserved) == 44, "index_header.reserved");

static_assert(sizeof(index_channel) == 32, "index_channel size");
static_assert(offsetof(index_channel, first_date) == 12, "index_channel.first_date");
static_assert(offsetof(index_channel, first_time) == 16, "index_channel.first_time");
static_assert(offsetof(index_channel, input) == 24, "index_channel.input");
static_assert(offsetof(index_channel, flags) == 25, "index_channel.flags");
static_assert(offsetof(index_channel, encoder) == 26, "index_channel.encoder");
static_assert(offsetof(index_channel, reserved) == 28, "index_channel.reserved");

static_assert(sizeof(index_entry) == 32, "index_entry size");
static_assert(offsetof(index_entry, byte27) == 2, "index_entry.byte27");
static_assert(offsetof(index_entry, byte28) == 3, "index_entry.byte28");
static_assert(offsetof(index_entry, len32) == 4, "index_entry.len32");
static_assert(offsetof(index_entry, date) == 6, "index_entry.date");
static_assert(offsetof(index_entry, time) == 8, "index_entry.time");
static_assert(offsetof(index_entry, off32) == 12, "index_entry.off32");
static_assert(offsetof(index_entry, prev) == 16, "index_entry.prev");
static_assert(offsetof(index_entry, next) == 20, "index_entry.next");
static_assert(offsetof(index_entry, gopsize) == 24, "index_entry.gopsize");
static_assert(offsetof(index_entry, len22) == 26, "index_entry.len22");
static_assert(offsetof(index_entry, reserved) == 28, "index_entry.reserved");

static_assert(sizeof(index_clip) == 16, "index_clip size");
static_assert(offsetof(index_clip, first_date) == 4, "index_clip.first_date");
static_assert(offsetof(index_clip, last_date) == 6, "index_clip.last_date");
static_assert(offsetof(index_clip, first_time) == 8, "index_clip.first_time");
static_assert(offsetof(index_clip, last_time) == 12, "index_clip.last_time");

namespace psformat {

const uint32_t NO_ENTRY = 0xFFFFFFFF;
const size_t INDEX_HEADER_SIZE = 64;
const size_t INDEX_CHANNEL_SIZE = 32;
const size_t INDEX_ENTRY_SIZE = 32;
const size_t INDEX_CLIP_SIZE = 16;
const size_t INDEX_CHANNELS = 32;
const size_t PACK_HEADER_SIZE = 16;
const size_t PROG_MAP_SIZE = 1962;
const size_t MEDIA_HEADER_SIZE = PACK_HEADER_SIZE + PROG_MAP_SIZE;  // 1978
// Bytes of the map after its first 6 (program_stream_map_length).
const size_t PROG_MAP_BODY_SIZE = PROG_MAP_SIZE - 6;  // 1956
const size_t PACKET_HEADER_SIZE = 32;
const uint32_t MAX_PACKET_LENGTH = 0x3FFFFF;
const uint32_t MS_PER_DAY = 86400000;
extern const uint8_t PACK_HEADER[PACK_HEADER_SIZE];

// 22-bit length code of bytes 21-23 and 24-26 of a packet header.
void EncodeLength22(uint32_t length, uint8_t out[3]);
// Inline, as the two below: a scan decodes them for every packet.
inline uint32_t DecodeLength22(const uint8_t in[3])
{
    return (static_cast<uint32_t>(in[0] & 0x7F) << 15) | (static_cast<uint32_t>(in[1] >> 4) << 11) |
           (static_cast<uint32_t>(in[1] & 0x07) << 8) | in[2];
}

// 33-bit PTS/DTS in the five-byte layout; prefix is 0x3 for PTS, 0x1 for DTS.
void EncodeTimestamp(uint64_t ts90k, uint8_t prefix, uint8_t out[5]);
inline uint64_t DecodeTimestamp(const uint8_t in[5])
{
    return (static_cast<uint64_t>((in[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(in[1]) << 22) |
           (static_cast<uint64_t>(in[2] >> 1) << 15) | (static_cast<uint64_t>(in[3]) << 7) | (in[4] >> 1);
}

// Packed date: bits 15-9 year - 2000, 8-5 month, 4-0 day.
uint16_t PackDate(unsigned year, unsigned month, unsigned day);
void UnpackDate(uint16_t date, unsigned& year, unsigned& month, unsigned& day);
// The next calendar day of a packed date.
uint16_t NextDay(uint16_t date);

// A 3-byte motion record stored as 4 bytes, and back.
void EncodeMotion(const uint8_t r[3], uint8_t s[4]);
void DecodeMotion(const uint8_t s[4], uint8_t r[3]);

// Index records to and from their little-endian bytes.
void DecodeIndexHeader(const uint8_t in[64], index_header& h);
void EncodeIndexHeader(const index_header& h, uint8_t out[64]);
void DecodeIndexChannel(const uint8_t in[32], index_channel& c);
void EncodeIndexChannel(const index_channel& c, uint8_t out[32]);
void EncodeIndexEntry(const index_entry& e, uint8_t out[32]);
void DecodeIndexClip(const uint8_t in[16], index_clip& c);
void EncodeIndexClip(const index_clip& c, uint8_t out[16]);

// The channel of a PES stream id: video 0-15, audio 16-31.
inline unsigned ChannelOfStreamId(uint8_t stream_id)
{
    return (stream_id & 0x0F) + ((stream_id & 0x30) == 0 ? 16 : 0);
}

// The PES stream id of a channel: 0xE0 + n for video channel n, 0xC0 + n - 16 for audio.
inline uint8_t StreamIdOfChannel(unsigned channel)
{
    return static_cast<uint8_t>(IsVideoChannel(channel) ? 0xE0 + channel : 0xC0 + (channel - PSFILE_VIDEO_CHANNELS));
}

// Little- and big-endian field access on byte buffers.
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t GetLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Inline: the description pass decodes one per packet.
inline void DecodeIndexEntry(const uint8_t in[32], index_entry& e)
{
    e.channel = in[0];
    e.byte29 = in[1];
    e.byte27 = in[2];
    e.byte28 = in[3];
    e.len32 = GetLE16(in + 4);
    e.date = GetLE16(in + 6);
    e.time = GetLE32(in + 8);
    e.off32 = GetLE32(in + 12);
    e.prev = GetLE32(in + 16);
    e.next = GetLE32(in + 20);
    e.gopsize = GetLE16(in + 24);
    e.len22 = in[26];
    e.padding = in[27];
    e.reserved = GetLE32(in + 28);
}
inline void PutLE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace psformat

#endif
