// The records through which callers read and write recordings.
#ifndef CAMREPLAYER_PSTYPES_H
#define CAMREPLAYER_PSTYPES_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// Channels 0-15 are video, 16-31 audio; this stands for all channels in reads.
const unsigned short PSFILE_ALL_CHANNELS = 0xFFFF;
const unsigned int PSFILE_CHANNELS = 32;
const unsigned int PSFILE_VIDEO_CHANNELS = 16;

inline bool IsVideoChannel(unsigned channel) { return channel < PSFILE_VIDEO_CHANNELS; }
// Audio input k of a device is recorded as channel 16 + k.
inline unsigned AudioChannel(unsigned audioInput) { return PSFILE_VIDEO_CHANNELS + audioInput; }

// A channel's stream_type: its coding standard plus 0x80 for video, 0x90 for audio.
const int PSFILE_VIDEO_STREAM_TYPE_BASE = 0x80;
const int PSFILE_AUDIO_STREAM_TYPE_BASE = 0x90;
inline int StreamTypeBase(bool video) { return video ? PSFILE_VIDEO_STREAM_TYPE_BASE : PSFILE_AUDIO_STREAM_TYPE_BASE; }
// The standard a stream_type stands for (negative when it is below the base).
inline int StandardOfStreamType(bool video, uint8_t streamType) { return static_cast<int>(streamType) - StreamTypeBase(video); }

// A frame's type (a packet's type, and the imageType it is posted with): 0 and 1
// start a group of pictures, 2 and 3 continue it.
inline bool IsKeyFrameType(unsigned type) { return (type & 3) <= 1; }

// Bit 7 of a packet's flags: motion was active when the frame was recorded.
const uint8_t PSFILE_MOTION_FLAG = 0x80;
inline bool HasMotionFlag(unsigned flags) { return (flags & PSFILE_MOTION_FLAG) != 0; }
inline uint8_t MotionFlag(bool motion) { return motion ? PSFILE_MOTION_FLAG : 0; }

// A packet's payload follows its PES header: nine fixed bytes and as many more as
// byte 8 says. Sets *offset to where it starts; false (and *offset the length) when
// the header itself says it would start past the packet's end.
inline bool PesPayloadOffset(const void* packet, uint32_t length, uint32_t* offset)
{
    const uint32_t fixed = 9;
    if (length < fixed || !packet) {
        *offset = length;
        return false;
    }
    const uint32_t start = fixed + static_cast<const uint8_t*>(packet)[8];
    *offset = start <= length ? start : length;
    return start <= length;
}

// Description of a recording.
typedef struct _PSFILE_HEADER {
    uint8_t encoder;      // 128 or more: every packet carries its own encoder code
    uint8_t ref_mode;
    uint8_t wm_enable;
    uint8_t wm_strength;
    uint8_t wm_key[16];
    char* name;           // reading: points into the reader's copy of the map
    uint8_t key_len;      // must be 0 when writing
    uint8_t padding[3];
    uint32_t reserved[25];
} PSFILE_HEADER;

// Description of one channel; writers pass an array of 32.
typedef struct _PSFILE_CHANNEL {
    uint8_t stream_type;
    uint8_t stream_id;    // 0xE0 + n for video channel n, 0xC0 + n - 16 for audio
    uint8_t mb_width;
    uint8_t mb_height;
    uint8_t input;
    uint8_t flags;
    uint8_t wm_enable;
    uint8_t wm_strength;
    uint8_t wm_key[16];
    char* name;
    uint8_t encoder;
    uint8_t stereo;
    uint16_t buffersize;
    uint16_t samplerate;
    uint16_t padding;
    uint32_t reserved[7];
} PSFILE_CHANNEL;

// One packet as read or written.
typedef struct _PSFILE_PACKET {
    uint16_t channel;
    uint16_t type;
    uint32_t length;
    uint16_t gopsize;
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t milliseconds;
    uint32_t time;
    uint32_t num;
    void* buffer;
    uint8_t input;
    uint8_t flags;
    uint16_t presentation;
    void* motion;
    uint32_t motion_len;
    void* packet;
    uint32_t packet_len;
    uint8_t encoder;
    uint8_t padding;
    uint16_t date;
    uint32_t dwReserved[15];
} PSFILE_PACKET;

// One clip: a run of packets of one channel.
struct PSClip {
    uint8_t channel;
    uint8_t flags;
    struct tm first;
    struct tm last;
};

static_assert(offsetof(PSFILE_HEADER, wm_key) == 4, "PSFILE_HEADER.wm_key");
static_assert(offsetof(PSFILE_HEADER, name) == 24, "PSFILE_HEADER.name");
static_assert(offsetof(PSFILE_HEADER, key_len) == 32, "PSFILE_HEADER.key_len");
static_assert(offsetof(PSFILE_HEADER, reserved) == 36, "PSFILE_HEADER.reserved");
static_assert(sizeof(PSFILE_HEADER) == 136, "PSFILE_HEADER size");

static_assert(offsetof(PSFILE_CHANNEL, wm_key) == 8, "PSFILE_CHANNEL.wm_key");
static_assert(offsetof(PSFILE_CHANNEL, name) == 24, "PSFILE_CHANNEL.name");
static_assert(offsetof(PSFILE_CHANNEL, encoder) == 32, "PSFILE_CHANNEL.encoder");
static_assert(offsetof(PSFILE_CHANNEL, buffersize) == 34, "PSFILE_CHANNEL.buffersize");
static_assert(offsetof(PSFILE_CHANNEL, samplerate) == 36, "PSFILE_CHANNEL.samplerate");
static_assert(offsetof(PSFILE_CHANNEL, reserved) == 40, "PSFILE_CHANNEL.reserved");
static_assert(sizeof(PSFILE_CHANNEL) == 72, "PSFILE_CHANNEL size");

static_assert(offsetof(PSFILE_PACKET, length) == 4, "PSFILE_PACKET.length");
static_assert(offsetof(PSFILE_PACKET, hour) == 16, "PSFILE_PACKET.hour");
static_assert(offsetof(PSFILE_PACKET, num) == 36, "PSFILE_PACKET.num");
static_assert(offsetof(PSFILE_PACKET, buffer) == 40, "PSFILE_PACKET.buffer");
static_assert(offsetof(PSFILE_PACKET, input) == 48, "PSFILE_PACKET.input");
static_assert(offsetof(PSFILE_PACKET, motion) == 56, "PSFILE_PACKET.motion");
static_assert(offsetof(PSFILE_PACKET, motion_len) == 64, "PSFILE_PACKET.motion_len");
static_assert(offsetof(PSFILE_PACKET, packet) == 72, "PSFILE_PACKET.packet");
static_assert(offsetof(PSFILE_PACKET, packet_len) == 80, "PSFILE_PACKET.packet_len");
static_assert(offsetof(PSFILE_PACKET, encoder) == 84, "PSFILE_PACKET.encoder");
static_assert(offsetof(PSFILE_PACKET, date) == 86, "PSFILE_PACKET.date");
static_assert(offsetof(PSFILE_PACKET, dwReserved) == 88, "PSFILE_PACKET.dwReserved");
static_assert(sizeof(PSFILE_PACKET) == 152, "PSFILE_PACKET size");

#endif
