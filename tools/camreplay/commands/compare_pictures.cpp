/*
 * Compares recorded video with its source by what the frames decode to. ChannelPictures opens a
 * recording again and yields one picture hash per frame; CSourcePictures keeps the decoded source
 * channels, so several recorded channels can be compared against one decoding. Compare chooses a
 * key for each recorded frame, from its own picture or from the source frames with the same bytes,
 * and puts the keys where payload hashes normally stand. From there the ordinary index and channel
 * comparison do the matching, unaware that pictures are involved.
 */
#include "compare_pictures.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "compare_evidence.h"
#include "media_picture_hash.h"
#include "media_progress.h"
#include "psformat.h"
#include "recording_open.h"
#include "standards.h"

namespace camreplay {

namespace {

// Keeps the list free of repeats, which Compare relies on: a list of size 1 there means that the
// bytes lead to exactly one picture key.
void AddKey(std::vector<uint64_t>& keys, uint64_t key)
{
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        keys.push_back(key);
}

// The channel as the walk compares it: each frame known by its key alone.
SCompareChannel Keyed(const SCompareChannel& c, const std::vector<uint64_t>& keys)
{
    SCompareChannel out;
    out.channel = c.channel;
    out.content = CONTENT_PICTURE;
    out.streamType = c.streamType;
    // Time, flags, type, number and the torn mark stay as they were; only what identifies a frame
    // is replaced. keys must hold one entry per frame, in the same order.
    out.frames = c.frames;
    for (size_t i = 0; i < out.frames.size(); ++i) {
        out.frames[i].hash = keys[i];
        out.frames[i].content = 0;
        // Pictures have no length to agree on.
        out.frames[i].length = 0;
    }
    return out;
}

// How far the decoding of a file's pictures has come, on the progress line.
ReadProgress DecodingProgress(CProgress* progress, const std::string& path)
{
    // The null result becomes an empty function, which ChannelPictures tests before it calls.
    if (!progress)
        return nullptr;
    return [progress, path](unsigned long done, unsigned long total) {
        progress->SetLabel("decoding");
        progress->Update(total ? double(done) / double(total) : -1, path);
    };
}

}  // namespace

int DecodableStandard(const SCompareChannel& channel)
{
    // The range check comes before the subtraction, so an audio or foreign stream type is never
    // taken for a video standard number.
    if (!IsVideoChannel(channel.channel) || channel.streamType < VIDEO_STREAM_TYPE_BASE ||
        channel.streamType >= AUDIO_STREAM_TYPE_BASE)
        return -1;
    const int standard = channel.streamType - VIDEO_STREAM_TYPE_BASE;
    return StandardByNumber(true, standard) ? standard : -1;
}

bool ChannelPictures(const std::string& path, const SCompareChannel& channel, std::vector<uint64_t>& hashes,
                     std::string* reason, const ReadProgress& progress)
{
    // Sized before anything can fail, so a caller gets one entry per frame, all 0, even when the
    // result is false.
    hashes.assign(channel.frames.size(), 0);
    const int standard = DecodableStandard(channel);
    CPictureHasher hasher;
    // A negative standard short-circuits the test, so Open is not called with it and the reason is
    // written here instead. reason must not be null.
    if (standard < 0 || !hasher.Open(standard, channel.frames.size(), reason)) {
        if (standard < 0)
            *reason = "no decoder for the pictures of channel " + std::to_string(channel.channel);
        return false;
    }
    CPSFile file;
    SOpenedRecording how;
    const long rc = OpenForInspection(path, file, how);
    if (rc != PSFILE_OK) {
        *reason = OpenFailureText(path, rc, how);
        return false;
    }
    // Frames past the last entry of a recovered index were found by a scan of the media, as compare read them.
    const unsigned long listed = file.Count(PSFILE_ALL_CHANNELS);
    bool past = false;
    for (const SCompareFrame& f : channel.frames)
        past = past || f.num >= listed;
    CPSFile scan;
    // The scan is opened only when some frame needs it. If it cannot be had, the frames past the
    // listed ones are skipped below and the rest are still decoded.
    const bool scanned = past && !how.packed && IndexRecovered(file) && ScanPastIndex(path, file, scan);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[psformat::MAX_PACKET_LENGTH]);
    for (size_t i = 0; i < channel.frames.size(); ++i) {
        if (progress && i % 1024 == 0)
            progress(i, channel.frames.size());
        const SCompareFrame& f = channel.frames[i];
        if (f.torn || (f.num >= listed && !scanned))
            continue;
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = f.num;
        p.buffer = buffer.get();
        p.length = psformat::MAX_PACKET_LENGTH;
        uint32_t skip = 0;
        // Packet numbers at or above listed exist only in the scan. A packet that does not read,
        // belongs to another channel or has no payload costs only its own picture; the loop goes
        // on with the next frame.
        if ((f.num >= listed ? scan : file).Read(p) != PSFILE_OK || p.channel != channel.channel ||
            !PesPayloadOffset(buffer.get(), p.length, &skip))
            continue;
        // The index i goes along with the bytes because the callers look hashes up by frame
        // position, and skipped frames must not shift the later ones.
        hasher.Decode(buffer.get() + skip, p.length - skip, i);
    }
    hasher.Finish();
    hashes = hasher.Hashes();
    return true;
}

CSourcePictures::CSourcePictures(const std::string& path, const SCompareRecording& played, CProgress* progress)
    : m_path(path), m_played(played), m_progress(progress)
{
}

const CSourcePictures::SDecoded& CSourcePictures::Decoded(unsigned channel)
{
    // A channel whose decoding failed is found here too, with ok false, so it is not tried again.
    const auto known = m_decoded.find(channel);
    if (known != m_decoded.end())
        return known->second;
    // Compare holds pointers to these entries while it asks for further channels. That works
    // because inserting into a std::map leaves references to its other elements valid; a vector or
    // a rehashing flat map would break it.
    SDecoded& d = m_decoded[channel];
    const SCompareChannel* c = m_played.Channel(channel);
    std::vector<uint64_t> pictures;
    std::string reason;
    if (!c || !ChannelPictures(m_path, *c, pictures, &reason, DecodingProgress(m_progress, m_path)))
        return d;
    // A frame that gives no picture is known by its bytes.
    std::vector<uint64_t> keys(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        keys[i] = pictures[i] != 0 ? pictures[i] : c->frames[i].hash;
        d.undecoded += pictures[i] == 0 ? 1 : 0;
        // The same bytes can decode to different pictures, depending on the frames before them, so
        // each hash leads to a list. Two frames with equal payloads and pictures 11 and 13 give
        // the list 11, 13.
        AddKey(d.byBytes[c->frames[i].hash], keys[i]);
        if (c->frames[i].content != 0)
            AddKey(d.byBytes[c->frames[i].content], keys[i]);
    }
    d.keyed = Keyed(*c, keys);
    d.ok = true;
    return d;
}

SPictureComparison CSourcePictures::Compare(const std::string& path, const SCompareChannel& recorded,
                                            int sourceChannel, int64_t cutOffNum,
                                            const std::vector<SClockShift>& shifts, const SPlayedAs& played)
{
    SPictureComparison out;
    const int standard = DecodableStandard(recorded);
    if (standard < 0)
        return out;
    // The source channels it may replay: the one its bytes named, else every video channel of its standard.
    SCompareRecording candidates;
    std::vector<const SDecoded*> decoded;
    for (const SCompareChannel& c : m_played.channels) {
        // A named source channel is taken whatever its standard; only without one does the
        // standard choose.
        if (sourceChannel >= 0 ? c.channel != static_cast<unsigned>(sourceChannel) : DecodableStandard(c) != standard)
            continue;
        const SDecoded& d = Decoded(c.channel);
        if (!d.ok)
            continue;
        candidates.channels.push_back(d.keyed);
        decoded.push_back(&d);
    }
    if (candidates.channels.empty())
        return out;
    std::vector<uint64_t> pictures;
    std::string reason;
    if (!ChannelPictures(path, recorded, pictures, &reason, DecodingProgress(m_progress, path)))
        return out;
    std::vector<uint64_t> keys(pictures.size());
    std::vector<uint64_t> known;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const SCompareFrame& f = recorded.frames[i];
        const uint64_t picture = pictures[i];
        // Torn frames were not given to the decoder, so they are not counted as undecoded.
        out.undecoded += picture == 0 && !f.torn ? 1 : 0;
        known.clear();
        // Gathers, over all candidate channels, the keys of source frames that share this frame's
        // payload or normalised content. A hash of 0 means there is none and must not be looked
        // up.
        for (const SDecoded* d : decoded)
            for (uint64_t h : {f.hash, f.content}) {
                const auto at = h != 0 ? d->byBytes.find(h) : d->byBytes.end();
                if (at != d->byBytes.end())
                    for (uint64_t k : at->second)
                        AddKey(known, k);
            }
        // With source keys 11 and 13, a recorded picture 13 stays 13, and a picture 17 stays 17,
        // because the bytes do not say which one it is. With 11 as the sole key, 17 becomes 11.
        // Without a picture the first known key is taken, or the payload hash if there is no known
        // key.
        if (known.empty())
            keys[i] = picture != 0 ? picture : f.hash;
        else if (picture != 0 && std::find(known.begin(), known.end(), picture) != known.end())
            keys[i] = picture;
        else if (known.size() == 1 || picture == 0)
            // The source frame's own bytes: its picture differs only by what came before it.
            keys[i] = known.front();
        else
            keys[i] = picture;
    }
    const SCompareChannel keyed = Keyed(recorded, keys);
    const CSourceIndex index(candidates);
    const int matched = index.MatchChannel(keyed);
    const SCompareChannel* from = matched >= 0 ? candidates.Channel(static_cast<unsigned>(matched)) : nullptr;
    // No match leaves compared false, which tells the caller that pictures did not settle this
    // channel.
    if (!from)
        return out;
    out.compared = true;
    out.channel = CompareChannel(index, *from, keyed, cutOffNum, shifts, played);
    for (const SDecoded* d : decoded)
        if (d->keyed.channel == from->channel)
            out.sourceUndecoded = d->undecoded;
    return out;
}

}  // namespace camreplay
