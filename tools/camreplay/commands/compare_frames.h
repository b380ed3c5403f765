// The frames `camreplay compare` works on: for every channel of a recording, each
// packet's payload hash, time, flags and type. A source is read in the order the
// plug-in replays it; a recorded recording in the order it was stored.
#ifndef CAMREPLAY_COMPARE_FRAMES_H
#define CAMREPLAY_COMPARE_FRAMES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compare_normalise.h"
#include "psfile.h"

namespace camreplay {

// Time of a frame whose recorded date is not valid.
const int64_t NO_TIME = INT64_MIN;

struct SCompareFrame {
    uint64_t hash = 0;       // of the payload: the bytes the plug-in posts
    uint64_t content = 0;    // of its normalised content (compare_normalise.h); 0 when there is none
    int64_t timeMs = 0;      // UTC milliseconds since 1970, or NO_TIME
    uint32_t length = 0;     // payload bytes
    uint32_t num = 0;        // packet number in the recording, in file order
    uint8_t flags = 0;       // 0xE0 bits
    uint8_t type = 0;
    bool torn = false;       // the stored bytes are no packet of this channel
};

struct SCompareChannel {
    unsigned channel = 0;
    EContentKind content = CONTENT_BYTES;  // how its frames' content hashes were made
    uint8_t streamType = 0;                // the recording's description of the channel
    std::vector<SCompareFrame> frames;
};

// What a recording's own state says about how far it can be trusted as evidence.
struct SEvidence {
    PSIndexMode indexMode = PSINDEX_NONE;
    unsigned long indexed = 0;        // packets the index (or the scan without one) lists
    unsigned long scannedPast = 0;    // whole packets a scan of the media found past the index's last, read too
    unsigned long mediaEndsAt = 0;    // the first listed packet the media does not hold whole
    unsigned long cutPackets = 0;     // listed packets the media does not hold whole: the file was cut short
    bool playStops = false;           // a source: the plug-in ends every pass at a packet that does not read
    unsigned long playStopsAt = 0;    // that packet's number
    bool IndexCut() const { return indexMode == PSINDEX_SHORTENED; }
    bool Damaged() const { return IndexCut() || cutPackets > 0; }
};

struct SCompareRecording {
    PSIndexMode indexMode = PSINDEX_NONE;
    unsigned long packets = 0;        // listed packets, and those a scan added
    SEvidence evidence;
    std::vector<SCompareChannel> channels;  // channels with frames, by number
    const SCompareChannel* Channel(unsigned channel) const;
};

// Hash of a payload (XXH3, 64 bits).
uint64_t PayloadHash(const void* data, size_t length);

enum ECompareOrder {
    COMPARE_PLAYBACK_ORDER,  // what one pass of the plug-in posts, in its order (its own order code)
    COMPARE_FILE_ORDER       // as stored: the order in which a recorder received the frames
};

// Told now and then how many of the packets have been read.
typedef std::function<void(unsigned long done, unsigned long total)> ReadProgress;

// Reads every packet with its bytes. In playback order, the packets one pass of the
// plug-in posts, through its own order code: it ends the pass at a packet that does not
// read, and leaves out those with no valid date or no payload. In file order, a packet
// whose bytes do not read is torn, unless the media ends before it (the file was cut
// short: counted in the evidence, not read); past, when given, is the same media scanned,
// whose packets past the listed ones are read too. Returns the CPSFile code of the first
// description that does not read.
long ReadCompareFrames(CPSFile& file, ECompareOrder order, SCompareRecording& out,
                       const ReadProgress& progress = nullptr, CPSFile* past = nullptr);

}  // namespace camreplay

#endif
