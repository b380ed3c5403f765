#include "compare_frames.h"

#include <algorithm>
#include <cstring>
#include <memory>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "framemap.h"
#include "psformat.h"

namespace camreplay {

namespace {

const uint32_t PES_HEADER_FIXED = 9;
const uint8_t FLAG_BITS = 0xE0;

// The plug-in posts the bytes after the PES header; a header that claims more than the
// packet holds is not posted.
bool PayloadOf(const uint8_t* bytes, uint32_t length, uint32_t* skip)
{
    if (length < PES_HEADER_FIXED)
        return false;
    *skip = PES_HEADER_FIXED + bytes[8];
    return *skip <= length;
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

long ReadCompareFrames(CPSFile& file, ECompareOrder order, SCompareRecording& out, const ReadProgress& progress)
{
    out.channels.clear();
    out.indexMode = file.IndexMode();
    out.packets = file.Count(PSFILE_ALL_CHANNELS);
    std::vector<SCompareFrame> byChannel[PSFILE_CHANNELS];
    // Counts come from the file: reserve no more than its size could hold.
    const unsigned long long bound = static_cast<unsigned long long>(std::max(file.Size(), 0LL)) / 32;
    for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c)
        byChannel[c].reserve(static_cast<size_t>(std::min<unsigned long long>(file.Count(c), bound)));
    const uint32_t capacity = psformat::MAX_PACKET_LENGTH;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    EContentKind kinds[PSFILE_CHANNELS];
    for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c) {
        PSFILE_CHANNEL info;
        memset(&info, 0, sizeof(info));
        kinds[c] = file.ChannelInfo(c, info) == PSFILE_OK ? ContentKindOf(info.stream_type) : CONTENT_BYTES;
    }
    ox::CRecordedClock clock;
    PSFILE_PACKET p;
    for (unsigned long n = 0; n < out.packets; ++n) {
        if (progress && n % 8192 == 0)
            progress(n, out.packets);
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(n);
        p.buffer = buffer.get();
        p.length = capacity;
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
        }
        if (p.channel >= PSFILE_CHANNELS)
            continue;
        SCompareFrame f;
        f.num = static_cast<uint32_t>(n);
        f.flags = p.flags & FLAG_BITS;
        f.type = static_cast<uint8_t>(p.type);
        const time_t secs = clock.Seconds(p);
        f.timeMs = secs == -1 ? NO_TIME : static_cast<int64_t>(secs) * 1000 + p.milliseconds;
        uint32_t skip = 0;
        const bool posted = PayloadOf(buffer.get(), p.length, &skip);
        if (order == COMPARE_PLAYBACK_ORDER && (!posted || f.timeMs == NO_TIME))
            continue;
        f.torn = !bytesRead || !posted || !IsPacketOf(buffer.get(), p.length, p.channel);
        if (!f.torn) {
            f.length = p.length - skip;
            f.hash = PayloadHash(buffer.get() + skip, f.length);
            f.content = ContentHash(kinds[p.channel], buffer.get() + skip, f.length);
        }
        byChannel[p.channel].push_back(f);
    }
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c) {
        std::vector<SCompareFrame>& frames = byChannel[c];
        if (frames.empty())
            continue;
        if (order == COMPARE_PLAYBACK_ORDER) {
            const auto earlier = [](const SCompareFrame& a, const SCompareFrame& b) { return a.timeMs < b.timeMs; };
            if (!std::is_sorted(frames.begin(), frames.end(), earlier))
                std::stable_sort(frames.begin(), frames.end(), earlier);
            // A repeated time plays once: the packet read first.
            frames.erase(std::unique(frames.begin(), frames.end(),
                                     [](const SCompareFrame& a, const SCompareFrame& b) { return a.timeMs == b.timeMs; }),
                         frames.end());
        }
        SCompareChannel ch;
        ch.channel = c;
        ch.content = kinds[c];
        ch.frames.swap(frames);
        out.channels.push_back(std::move(ch));
    }
    return PSFILE_OK;
}

}  // namespace camreplay
