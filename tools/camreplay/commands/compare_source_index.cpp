/*
 * Tells which source channel a recorded channel was copied from by comparing frame payload hashes.
 * The constructor flattens the source's frames into one array sorted by hash, then channel, then
 * position, and both lookups rely on that order. Find cuts out one hash and channel by binary
 * search, and MatchChannel calls it for each source channel to collect votes.
 */
#include "compare_channel.h"

#include <algorithm>
#include <map>

namespace camreplay {

namespace {

const size_t MATCH_SAMPLE = 256;

}  // namespace

CSourceIndex::CSourceIndex(const SCompareRecording& source)
{
    for (const SCompareChannel& c : source.channels)
        for (size_t p = 0; p < c.frames.size(); ++p)
            m_entries.push_back(SEntry{c.frames[p].hash, c.channel, static_cast<uint32_t>(p)});
    std::sort(m_entries.begin(), m_entries.end(), [](const SEntry& a, const SEntry& b) {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        return a.channel != b.channel ? a.channel < b.channel : a.position < b.position;
    });
}

std::pair<const CSourceIndex::SEntry*, const CSourceIndex::SEntry*> CSourceIndex::Find(uint64_t hash,
                                                                                      unsigned channel) const
{
    const auto before = [](const SEntry& e, const std::pair<uint64_t, unsigned>& key) {
        return e.hash != key.first ? e.hash < key.first : e.channel < key.second;
    };
    const SEntry* begin = m_entries.data();
    const SEntry* end = begin + m_entries.size();
    const SEntry* first = std::lower_bound(begin, end, std::make_pair(hash, channel), before);
    // Searching for channel + 1 gives the end of the run, so the range is half-open, empty when
    // nothing matches, and ordered by position.
    const SEntry* last = std::lower_bound(first, end, std::make_pair(hash, channel + 1), before);
    return std::make_pair(first, last);
}

int CSourceIndex::MatchChannel(const SCompareChannel& recorded) const
{
    std::map<unsigned, size_t> votes;
    size_t matched = 0;
    for (const SCompareFrame& f : recorded.frames) {
        if (f.torn)
            continue;
        const auto any0 = Find(f.hash, 0);
        // The search from channel 0 lands on the hash's first entry whatever its channel, so one
        // lookup spares unknown payloads the loop below. The end test must precede the
        // dereference.
        if (any0.first == m_entries.data() + m_entries.size() || any0.first->hash != f.hash)
            continue;
        // One vote per source channel that has the payload, a channel at a time.
        bool any = false;
        for (unsigned c = 0; c < PSFILE_CHANNELS; ++c) {
            const auto found = Find(f.hash, c);
            if (found.first != found.second) {
                ++votes[c];
                any = true;
            }
        }
        if (any && ++matched >= MATCH_SAMPLE)
            break;
    }
    int best = -1;
    size_t bestVotes = 0;
    // A tie goes to the recording's own channel number, otherwise to the lowest: with 5 votes each
    // for 0 and 1, recorded channel 1 gets 1. Without votes the result stays -1.
    for (const auto& v : votes)
        if (v.second > bestVotes || (v.second == bestVotes && v.first == recorded.channel)) {
            best = static_cast<int>(v.first);
            bestVotes = v.second;
        }
    return best;
}

}  // namespace camreplay
