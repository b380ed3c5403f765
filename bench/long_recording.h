// Long recordings for the benchmarks and the soak: millions of packets, made
// in seconds by writing the media and the index in large writes (the writer's
// flushed entry per packet would take minutes for 10 M packets). The bytes are
// the raw builder's, so they read as a writer's recording.
#ifndef CAMREPLAYER_LONG_RECORDING_H
#define CAMREPLAYER_LONG_RECORDING_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "psformat.h"
#include "raw_recording.h"

namespace harness {

struct LongRecordingShape {
    uint64_t packets = 10000000;
    unsigned cameras = 16;       // video channels 0 .. cameras - 1, one packet each per frame
    unsigned frameMs = 40;       // 25 frames a second
    uint32_t startMs = 72000000; // 20:00:00.000 on 2017-03-14, so that it runs past midnight
    bool disordered = false;     // frames 1 and 2 of camera 0 swapped: out of order from packet 17 on
};

// The packet's time of recording, in ms from midnight of 2017-03-14.
inline uint64_t LongPacketMs(const LongRecordingShape& s, uint64_t i)
{
    uint64_t frame = i / s.cameras;
    if (s.disordered && i % s.cameras == 0 && (frame == 1 || frame == 2))
        frame = 3 - frame;
    return s.startMs + frame * s.frameMs;
}

// Writes path and path + "i"; false when a file cannot be written.
inline bool WriteLongRecordingFiles(const std::string& path, const LongRecordingShape& s)
{
    using namespace psformat;
    fixtures::RawRecording raw;
    for (unsigned c = 0; c < s.cameras; ++c) {
        raw.Channel(c).stream_type = 0x80;
        raw.Channel(c).mb_width = 22;
        raw.Channel(c).mb_height = 18;
        raw.Channel(c).input = static_cast<uint8_t>(c);
        raw.Channel(c).name = "Cam " + std::to_string(c);
    }
    FILE* media = fopen(path.c_str(), "wb");
    FILE* index = fopen((path + "i").c_str(), "wb");
    bool ok = media && index;
    static char mediaBuf[1 << 20], indexBuf[1 << 20];
    if (ok) {
        setvbuf(media, mediaBuf, _IOFBF, sizeof(mediaBuf));
        setvbuf(index, indexBuf, _IOFBF, sizeof(indexBuf));
        const fixtures::Bytes map = raw.ProgramMap();
        ok = fwrite(PACK_HEADER, 1, PACK_HEADER_SIZE, media) == PACK_HEADER_SIZE &&
             fwrite(map.data(), 1, map.size(), media) == map.size();
        // Header and channel table go in at the end, when the counts are known.
        static const uint8_t zeros[INDEX_HEADER_SIZE + INDEX_CHANNELS * INDEX_CHANNEL_SIZE] = {};
        ok = ok && fwrite(zeros, 1, sizeof(zeros), index) == sizeof(zeros);
    }
    index_channel table[INDEX_CHANNELS];
    memset(table, 0, sizeof(table));
    uint16_t dates[8] = {PackDate(2017, 3, 14)};
    for (int d = 1; d < 8; ++d)
        dates[d] = NextDay(dates[d - 1]);
    uint32_t prevLen = 0xFFFFFFFF;
    uint16_t firstDate = 0, lastDate = 0;
    uint32_t firstTime = 0, lastTime = 0;
    for (uint64_t i = 0; ok && i < s.packets; ++i) {
        const unsigned c = static_cast<unsigned>(i % s.cameras);
        const uint64_t ms = LongPacketMs(s, i);
        fixtures::RawPacket p;
        p.channel = c;
        p.type = i / s.cameras % 25 == 0 ? 1 : 2;
        p.date = dates[std::min<uint64_t>(ms / MS_PER_DAY, 7)];
        p.time = static_cast<uint32_t>(ms % MS_PER_DAY);
        const fixtures::Bytes b = fixtures::BuildPacket(p, StreamIdOfChannel(c), static_cast<uint8_t>(c), 0, prevLen);
        index_entry e = fixtures::EntryOfPacket(b, c, p.date, p.time, i * b.size());
        e.prev = i >= s.cameras ? static_cast<uint32_t>(i - s.cameras) : NO_ENTRY;
        e.next = i + s.cameras < s.packets ? static_cast<uint32_t>(i + s.cameras) : NO_ENTRY;
        uint8_t rec[INDEX_ENTRY_SIZE];
        EncodeIndexEntry(e, rec);
        ok = fwrite(b.data(), 1, b.size(), media) == b.size() && fwrite(rec, 1, sizeof(rec), index) == sizeof(rec);
        prevLen = static_cast<uint32_t>(b.size());
        index_channel& t = table[c];
        if (t.count == 0) {
            t.first = static_cast<uint32_t>(i);
            t.first_date = p.date;
            t.first_time = p.time;
        }
        ++t.count;
        t.last = static_cast<uint32_t>(i);
        t.last_date = p.date;
        t.last_time = p.time;
        if (i == 0) {
            firstDate = p.date;
            firstTime = p.time;
        }
        lastDate = p.date;
        lastTime = p.time;
    }
    if (ok) {
        index_header h;
        memset(&h, 0, sizeof(h));
        h.header_version = 1;
        h.header_size = INDEX_HEADER_SIZE;
        h.channel_size = INDEX_CHANNEL_SIZE;
        h.entry_size = INDEX_ENTRY_SIZE;
        h.channels = INDEX_CHANNELS;
        h.total = static_cast<uint32_t>(s.packets);
        h.first_date = firstDate;
        h.first_time = firstTime;
        h.last_date = lastDate;
        h.last_time = lastTime;
        h.clip_size = INDEX_CLIP_SIZE;
        uint8_t hdr[INDEX_HEADER_SIZE];
        EncodeIndexHeader(h, hdr);
        ok = fseek(index, 0, SEEK_SET) == 0 && fwrite(hdr, 1, sizeof(hdr), index) == sizeof(hdr);
        for (unsigned c = 0; ok && c < INDEX_CHANNELS; ++c) {
            table[c].input = static_cast<uint8_t>(c & 0x0F);
            uint8_t rec[INDEX_CHANNEL_SIZE];
            EncodeIndexChannel(table[c], rec);
            ok = fwrite(rec, 1, sizeof(rec), index) == sizeof(rec);
        }
    }
    if (media && fclose(media) != 0)
        ok = false;
    if (index && fclose(index) != 0)
        ok = false;
    return ok;
}

// What the frame map of such a recording holds: 24 bytes a packet.
inline double FrameMapMiB(uint64_t packets) { return static_cast<double>(packets) * 24 / 1048576.0; }

}  // namespace harness

#endif
