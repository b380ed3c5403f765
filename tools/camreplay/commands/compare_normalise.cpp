/*
 * Reduces a frame's payload to a 64-bit hash that survives changes of framing. ContentKindOf turns
 * a stream type into a kind, and ContentHash acts on it: H.264 and H.265 payloads are cut into NAL
 * units, filtered by unit type and fed to one running XXH3 state, while a JPEG goes to a marker
 * walk that hashes its scan data. Computed hashes have their lowest bit set, which keeps them
 * apart from 0, the mark for no content hash.
 */
#include "compare_normalise.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "standards.h"

namespace camreplay {

namespace {

// Calls nal(begin, end) for every NAL unit of an Annex B byte stream, trailing zero bytes taken off.
template <typename F>
void ForEachNal(const uint8_t* d, size_t n, F nal)
{
    size_t i = 0;
    auto nextStart = [d, n](size_t from) {
        for (size_t k = from; k + 2 < n; ++k)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1)
                return k;
        return n;
    };
    i = nextStart(0);
    if (i == n) {
        // No start code: the payload is one unit.
        nal(d, d + n);
        return;
    }
    while (i < n) {
        const size_t begin = i + 3;
        size_t next = nextStart(begin);
        size_t end = next;
        // The first zero of a four-byte start code lands at the end of the unit before it, so
        // start-code length drops out here. In 00 00 01 65 AA 00 00 00 01 41 the next start is
        // found at 6, end moves back to 5, and the unit is 65 AA.
        while (end > begin && d[end - 1] == 0)
            --end;
        // Skipping empty units lets the callback read the header byte at begin.
        if (end > begin)
            nal(d + begin, d + end);
        i = next;
    }
}

// The length goes in ahead of the bytes to keep unit boundaries in the hash: without it, units AB
// and C would hash like A and BC.
void AddUnit(XXH3_state_t* state, const uint8_t* begin, const uint8_t* end)
{
    const uint32_t length = static_cast<uint32_t>(end - begin);
    const uint8_t prefix[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    XXH3_64bits_update(state, prefix, sizeof(prefix));
    XXH3_64bits_update(state, begin, length);
}

bool KeptH264(uint8_t header)
{
    const int type = header & 0x1F;
    return type != 7 && type != 8 && type != 9 && type != 12;  // SPS, PPS, delimiter, filler
}

bool KeptH265(uint8_t header)
{
    // The type sits above the lowest bit: 0x40 gives 32 and is dropped, 0x26 gives 19 and is kept.
    const int type = (header >> 1) & 0x3F;
    return !(type >= 32 && type <= 35) && type != 38;  // VPS, SPS, PPS, delimiter; filler
}

// The entropy-coded data from the first start of scan to the end of image.
uint64_t JpegScanHash(const uint8_t* d, size_t n)
{
    size_t i = 2;
    while (i + 4 <= n) {
        if (d[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t marker = d[i + 1];
        if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            i += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker, so 00 10 puts the next marker 18
        // bytes on.
        const size_t segment = static_cast<size_t>(d[i + 2]) << 8 | d[i + 3];
        if (marker == 0xDA) {
            size_t begin = i + 2 + segment, end = n;
            if (begin > n)
                return 0;
            // Searches backwards for the last FF D9, so bytes behind it do not count. With begin
            // 600 and the marker at 996, end stops at 998 and 396 bytes are hashed; with no marker
            // the hash runs to n.
            while (end >= begin + 2 && !(d[end - 2] == 0xFF && d[end - 1] == 0xD9))
                --end;
            return XXH3_64bits(d + begin, end >= begin + 2 ? end - 2 - begin : n - begin) | 1;
        }
        i += 2 + segment;
    }
    return 0;
}

}  // namespace

EContentKind ContentKindOf(uint8_t streamType)
{
    if (streamType == StreamTypeFor(true, 5))
        return CONTENT_H264;
    if (streamType == StreamTypeFor(true, 6))
        return CONTENT_H265;
    if (streamType == StreamTypeFor(true, 7))
        return CONTENT_JPEG;
    return CONTENT_BYTES;
}

uint64_t ContentHash(EContentKind kind, const uint8_t* data, size_t length)
{
    if (kind == CONTENT_BYTES || kind == CONTENT_PICTURE || !data || length == 0)
        return 0;
    if (kind == CONTENT_JPEG)
        return JpegScanHash(data, length);
    XXH3_state_t* state = XXH3_createState();
    if (!state)
        return 0;
    XXH3_64bits_reset(state);
    ForEachNal(data, length, [state, kind](const uint8_t* begin, const uint8_t* end) {
        if (kind == CONTENT_H264 ? KeptH264(*begin) : KeptH265(*begin))
            AddUnit(state, begin, end);
    });
    // Never 0, which means "no content hash".
    const uint64_t hash = XXH3_64bits_digest(state) | 1;
    XXH3_freeState(state);
    return hash;
}

// Each phrase is worded to follow "matched " in the text report.
const char* ContentMatchingText(EContentKind kind)
{
    switch (kind) {
    case CONTENT_H264:
    case CONTENT_H265:
        return "by NAL units: start codes, parameter sets, access-unit delimiters, filler and trailing zeros set "
               "aside";
    case CONTENT_JPEG:
        return "by JPEG scan data: the headers and tables before it set aside";
    case CONTENT_PICTURE:
        return "by decoded pictures: a frame whose bytes differ is delivered when its picture is the same";
    default:
        return "";
    }
}

const char* ContentMatchingWord(EContentKind kind)
{
    switch (kind) {
    case CONTENT_H264: return "h264-nal";
    case CONTENT_H265: return "h265-nal";
    case CONTENT_JPEG: return "jpeg-scan";
    case CONTENT_PICTURE: return "picture";
    default: return "bytes";
    }
}

}  // namespace camreplay
