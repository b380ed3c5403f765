#include "compare_frames.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "framemap.h"
#include "index_order.h"
#include "psformat.h"

namespace camreplay {

namespace {

const uint8_t FLAG_BITS = 0xE0;

// The plug-in posts the bytes after the PES header; a header that claims more than the
// packet holds is not posted.
bool PayloadOf(const uint8_t* bytes, uint32_t length, uint32_t* skip)
{
    return PesPayloadOffset(bytes, length, skip);
}

bool IsPacketOf(const uint8_t* bytes, uint32_t length, unsigned channel)
{
    return length >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 &&
           psformat::ChannelOfStreamId(bytes[3]) == channel;
}

}  // namespace

const SCompareChannel* SCompareRecording::Channel(unsigned channel) const
{
    for (const SCompareChannel& c : channels)
        if (c.channel == channel)
            return &c;
    return nullptr;
}

uint64_t PayloadHash(const void* data, size_t length)
{
    return XXH3_64bits(data, length);
}

namespace {

typedef std::vector<SCompareFrame> ChannelFrames[PSFILE_CHANNELS];

SCompareFrame FrameOf(const PSFILE_PACKET& p, unsigned long n, ox::CRecordedClock& clock)
{
    SCompareFrame f;
    f.num = static_cast<uint32_t>(n);
    f.flags = p.flags & FLAG_BITS;
    f.type = static_cast<uint8_t>(p.type);
    const time_t secs = clock.Seconds(p);
    f.timeMs = secs == -1 ? NO_TIME : static_cast<int64_t>(secs) * 1000 + p.milliseconds;
    return f;
}

// One pass as the plug-in plays it: its order code, its read-error rule, its payload rule.
long ReadPlayback(CPSFile& file, SCompareRecording& out, ChannelFrames& byChannel, uint8_t* buffer,
                  const EContentKind* kinds, const ReadProgress& progress)
{
    const std::atomic<bool> stop(false);
    ox::CIndexOrder order;
    order.SetDuplicateNotices(false);
    const ox::EFrameMapResult begun = order.Begin(file, stop);
    if (begun != ox::FRAMEMAP_DONE) {
        // No pass at all; the number of the packet that stops it is not known.
        out.evidence.playStops = true;
        return PSFILE_OK;
    }
    ox::CRecordedClock clock;
    PSFILE_PACKET p;
    for (unsigned long done = 0;; ++done) {
        if (progress && done % 8192 == 0)
            progress(done, out.packets);
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.length = psformat::MAX_PACKET_LENGTH;
        p.buffer = buffer;
        const ox::ENextPacket next = order.Next(file, p);
        if (next == ox::NEXT_END)
            break;
        if (next == ox::NEXT_READ_ERROR) {
            out.evidence.playStops = true;
            out.evidence.playStopsAt = p.num;
            break;
        }
        if (p.channel >= PSFILE_CHANNELS)
            continue;
        SCompareFrame f = FrameOf(p, p.num, clock);
        uint32_t skip = 0;
        if (f.timeMs == NO_TIME || !PayloadOf(buffer, p.length, &skip))
            continue;
        f.length = p.length - skip;
        f.hash = PayloadHash(buffer + skip, f.length);
        f.content = ContentHash(kinds[p.channel], buffer + skip, f.length);
        std::vector<SCompareFrame>& frames = byChannel[p.channel];
        // The order code gives one packet per time and channel, in time order.
        if (!frames.empty() && frames.back().timeMs >= f.timeMs)
            continue;
        frames.push_back(f);
    }
    order.Release();
    return PSFILE_OK;
}

// Packet n of file as stored (of the scan past the index when scanned), into its
// channel's frames; a listed packet past the end of media cut short is counted in the
// evidence instead. The code of its description's read.
long ReadStored(CPSFile& file, unsigned long n, long long mediaBytes, bool scanned, SCompareRecording& out,
                ChannelFrames& byChannel, uint8_t* buffer, const EContentKind* kinds, ox::CRecordedClock& clock)
{
    PSFILE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.channel = PSFILE_ALL_CHANNELS;
    p.num = static_cast<uint32_t>(n);
    p.buffer = buffer;
    p.length = psformat::MAX_PACKET_LENGTH;
    long rc = file.Read(p);
    // Bytes that do not read are a damaged packet, not the end: its description tells
    // where it belongs. A description that does not read ends the work.
    const bool bytesRead = rc == PSFILE_OK;
    if (!bytesRead) {
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(n);
        rc = file.Read(p);
        if (rc != PSFILE_OK)
            return rc;
        p.length = 0;
        int64_t begin = 0, end = 0;
        if (mediaBytes >= 0 && file.PacketExtent(n, begin, end) == PSFILE_OK && end > mediaBytes) {
            // A packet the scan found the start of is not there: only whole ones are taken.
            if (scanned)
                --out.evidence.scannedPast;
            else if (out.evidence.cutPackets++ == 0)
                out.evidence.mediaEndsAt = n;
            return PSFILE_OK;
        }
    }
    if (p.channel >= PSFILE_CHANNELS)
        return PSFILE_OK;
    SCompareFrame f = FrameOf(p, n, clock);
    uint32_t skip = 0;
    const bool posted = PayloadOf(buffer, p.length, &skip);
    f.torn = !bytesRead || !posted || !IsPacketOf(buffer, p.length, p.channel);
    if (!f.torn) {
        f.length = p.length - skip;
        f.hash = PayloadHash(buffer + skip, f.length);
        f.content = ContentHash(kinds[p.channel], buffer + skip, f.length);
    }
    byChannel[p.channel].push_back(f);
    return PSFILE_OK;
}

}  // namespace

long ReadCompareFrames(CPSFile& file, ECompareOrder order, SCompareRecording& out, const ReadProgress& progress,
                       CPSFile* past)
{
    out.channels.clear();
    out.indexMode = file.IndexMode();
    out.packets = file.Count(PSFILE_ALL_CHANNELS);
    out.evidence = SEvidence();
    out.evidence.indexMode = out.indexMode;
    out.evidence.indexed = out.packets;
    const unsigned long pastTotal = past ? past->Count(PSFILE_ALL_CHANNELS) : 0;
    if (pastTotal > out.packets)
        out.evidence.scannedPast = pastTotal - out.packets;
    ChannelFrames byChannel;
    // Counts come from the file: reserve no more than its size could hold.
    const unsigned long long bound = static_cast<unsigned long long>(std::max(file.Size(), 0LL)) / 32;
    for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c)
        byChannel[c].reserve(static_cast<size_t>(std::min<unsigned long long>(file.Count(c), bound)));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[psformat::MAX_PACKET_LENGTH]);
    EContentKind kinds[PSFILE_CHANNELS];
    uint8_t streamTypes[PSFILE_CHANNELS];
    for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c) {
        PSFILE_CHANNEL info;
        memset(&info, 0, sizeof(info));
        const bool described = file.ChannelInfo(c, info) == PSFILE_OK;
        kinds[c] = described ? ContentKindOf(info.stream_type) : CONTENT_BYTES;
        streamTypes[c] = described ? info.stream_type : 0;
    }
    if (order == COMPARE_PLAYBACK_ORDER) {
        const long rc = ReadPlayback(file, out, byChannel, buffer.get(), kinds, progress);
        if (rc != PSFILE_OK)
            return rc;
    } else {
        ox::CRecordedClock clock;
        const long long mediaBytes = file.MediaBytes();
        const unsigned long total = out.packets + out.evidence.scannedPast;
        for (unsigned long n = 0; n < total; ++n) {
            if (progress && n % 8192 == 0)
                progress(n, total);
            const bool scanned = n >= out.packets;
            const long rc = ReadStored(scanned ? *past : file, n, mediaBytes, scanned, out, byChannel, buffer.get(),
                                       kinds, clock);
            if (rc != PSFILE_OK)
                return rc;
        }
        out.packets = total;
    }
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c) {
        std::vector<SCompareFrame>& frames = byChannel[c];
        if (frames.empty())
            continue;
        SCompareChannel ch;
        ch.channel = c;
        ch.content = kinds[c];
        ch.streamType = streamTypes[c];
        ch.frames.swap(frames);
        out.channels.push_back(std::move(ch));
    }
    return PSFILE_OK;
}

}  // namespace camreplay
