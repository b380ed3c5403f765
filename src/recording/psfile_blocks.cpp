/*
 * Keeps blocks of a recording's media bytes and of its index entries in two fixed sets of slots,
 * so that a block read once can serve later requests. Hold and HoldEntries look a block up, read
 * it through CPSFile on a miss, and return its slot with a hold that prevents reuse until it is
 * released. A miss runs in the order Find, read, Name, Take: naming comes after the read, so a
 * failed read leaves a free, nameless slot. Each set finds its blocks through a hash table with
 * linear probing.
 */
#include "psfile_blocks.h"

#include <algorithm>

namespace {

// The constructor applies this to the slot counts and the buffer sizes alike; the two must agree
// or a slot would point past its buffer.
size_t AtLeastTwo(size_t slots) { return std::max<size_t>(slots, 2); }

// Rounds up without adding to n first, which could overflow: 10 items at 4 per block make 3
// blocks.
uint64_t Blocks(uint64_t n, uint64_t per) { return n / per + (n % per ? 1 : 0); }

const uint64_t ENTRY_BLOCK_BYTES = CPSBlockCache::BLOCK_ENTRIES * sizeof(index_entry);

// What the budget allows of the entries' slots: all of them when both kinds fit, else the
// same share of them as of the media's.
uint64_t EntrySlotsWithin(size_t readers, uint64_t budget, uint64_t wantMedia, uint64_t wantEntries)
{
    const uint64_t all = wantMedia * CPSBlockCache::SLOT_BYTES + wantEntries * ENTRY_BLOCK_BYTES;
    uint64_t slots = wantEntries;
    // When everything wanted is twice the budget, 40 wanted entry slots become 20. Working in
    // double avoids overflow in the product of count and budget.
    if (all > budget)
        slots = static_cast<uint64_t>(static_cast<double>(wantEntries) *
                                      (static_cast<double>(budget) / static_cast<double>(all)));
    // The minimum for the readers wins even where it exceeds the budget.
    return std::max<uint64_t>(std::min(slots, wantEntries), CPSBlockCache::SlotsFor(readers));
}

// The slots of each kind that would hold a whole recording, with one more per reader and two over.
struct SWanted {
    uint64_t media, entries;
    SWanted(size_t readers, uint64_t mediaBytes, uint64_t packets)
        : media(Blocks(mediaBytes, CPSBlockCache::BLOCK_BYTES) + readers + 2),
          entries(Blocks(packets, CPSBlockCache::BLOCK_ENTRIES) + readers + 2)
    {
    }
};

}  // namespace

CPSBlockCache::CPSBlockCache(size_t mediaSlots, size_t entrySlots)
    : m_Media(AtLeastTwo(mediaSlots)),
      m_Index(AtLeastTwo(entrySlots)),
      m_Bytes(new uint8_t[AtLeastTwo(mediaSlots) * SLOT_BYTES]),
      m_Entries(new index_entry[AtLeastTwo(entrySlots) * BLOCK_ENTRIES])
{
}

// Entries are served first and the media gets the rest. EntrySlotsFor does the same sum, so both
// need the same arguments for their results to share one budget.
size_t CPSBlockCache::MediaSlotsFor(size_t readers, uint64_t budget, uint64_t mediaBytes, uint64_t packets)
{
    const SWanted want(readers, mediaBytes, packets);
    // What the entries leave of the budget.
    const uint64_t taken = EntrySlotsWithin(readers, budget, want.media, want.entries) * ENTRY_BLOCK_BYTES;
    // The test prevents an unsigned wrap when the entries' minimum alone exceeds the budget.
    const uint64_t left = budget > taken ? (budget - taken) / SLOT_BYTES : 0;
    return static_cast<size_t>(std::max<uint64_t>(std::min(want.media, left), SlotsFor(readers)));
}

size_t CPSBlockCache::EntrySlotsFor(size_t readers, uint64_t budget, uint64_t mediaBytes, uint64_t packets)
{
    const SWanted want(readers, mediaBytes, packets);
    return static_cast<size_t>(EntrySlotsWithin(readers, budget, want.media, want.entries));
}

// Drops the names but not the holds: a buffer in use is not refilled, while the next request for
// its block reads it afresh into another slot.
void CPSBlockCache::Forget()
{
    m_Media.Clear();
    m_Index.Clear();
}

CPSBlockCache::SSlots::SSlots(size_t n) : Keys(n, -1), Lengths(n, 0), Holds(n, 0), Used(n, 0), Mask(0), Tick(0)
{
    // At least twice as many places as slots, so a probe always meets an empty place and ends. The
    // count is a power of two for Mask to work: 5 slots give 16 places and Mask 15.
    size_t places = 4;
    while (places < 2 * n)
        places *= 2;
    Table.assign(places, -1);
    Mask = places - 1;
}

size_t CPSBlockCache::SSlots::Place(int64_t block) const
{
    // The multiplication spreads neighbouring block numbers, and the shift takes the better mixed
    // upper half before Mask cuts it to the table.
    return static_cast<size_t>((static_cast<uint64_t>(block) * 0x9E3779B97F4A7C15ull) >> 32) & Mask;
}

void CPSBlockCache::SSlots::Clear()
{
    std::fill(Keys.begin(), Keys.end(), -1);
    std::fill(Table.begin(), Table.end(), -1);
}

// On a hit returns the block's slot. On a miss returns the least recently taken slot without
// holds, already stripped of its old name, or -1 when each slot is held.
int CPSBlockCache::SSlots::Find(int64_t block, bool& found)
{
    for (size_t i = Place(block); Table[i] >= 0; i = (i + 1) & Mask)
        if (Keys[static_cast<size_t>(Table[i])] == block) {
            found = true;
            return Table[i];
        }
    found = false;
    int best = -1;
    for (size_t i = 0; i < Keys.size(); ++i)
        if (Holds[i] == 0 && (best < 0 || Used[i] < Used[static_cast<size_t>(best)]))
            best = static_cast<int>(i);
    if (best >= 0 && Keys[static_cast<size_t>(best)] >= 0) {
        // Unlist recognises the entry by its key, so the key may be cleared only afterwards.
        Unlist(Keys[static_cast<size_t>(best)]);
        Keys[static_cast<size_t>(best)] = -1;
    }
    return best;
}

// Expects a block that is not listed and a slot without a name, as Find leaves them after a miss;
// otherwise the table would hold duplicates.
void CPSBlockCache::SSlots::Name(int slot, int64_t block)
{
    Keys[static_cast<size_t>(slot)] = block;
    size_t i = Place(block);
    while (Table[i] >= 0)
        i = (i + 1) & Mask;
    Table[i] = slot;
}

// Removes the block from the table only; the callers clear its key.
int CPSBlockCache::SSlots::Unlist(int64_t block)
{
    size_t i = Place(block);
    while (Table[i] >= 0 && Keys[static_cast<size_t>(Table[i])] != block)
        i = (i + 1) & Mask;
    const int slot = Table[i];
    if (slot < 0)
        return -1;
    Table[i] = -1;
    // Moves back the places after the hole that could no longer be found past it.
    for (size_t j = (i + 1) & Mask; Table[j] >= 0; j = (j + 1) & Mask) {
        // Probing stops at an empty place, so an entry whose home is not between the hole and
        // itself would be lost. With the hole at 5, an entry at 6 with home 5 moves into it and
        // leaves the hole at 6; an entry at 7 with home 7 stays. The second form of the test
        // covers a run that wraps past the table's end.
        const size_t home = Place(Keys[static_cast<size_t>(Table[j])]);
        const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!between) {
            Table[i] = Table[j];
            Table[j] = -1;
            i = j;
        }
    }
    return slot;
}

void CPSBlockCache::SSlots::Take(int slot)
{
    Used[static_cast<size_t>(slot)] = ++Tick;
    ++Holds[static_cast<size_t>(slot)];
}

// Ignores slot numbers out of range, such as the -1 of a failed Hold, and never takes a count
// below zero.
void CPSBlockCache::SSlots::Release(int slot)
{
    if (slot >= 0 && static_cast<size_t>(slot) < Holds.size() && Holds[static_cast<size_t>(slot)] > 0)
        --Holds[static_cast<size_t>(slot)];
}

// Existing holds stay, so their holders' bytes are not overwritten; the next request for the block
// reads it again.
void CPSBlockCache::SSlots::Drop(int64_t block)
{
    if (block < 0)
        return;
    const int slot = Unlist(block);
    if (slot >= 0)
        Keys[static_cast<size_t>(slot)] = -1;
}

// A negative block and a cache with each slot held both give PSFILE_EINVAL. On failure bytes and
// length are left as they were, and there is no hold to release.
int CPSBlockCache::Hold(CPSFile& ps, int64_t block, const uint8_t*& bytes, uint32_t& length, long& rc)
{
    rc = block < 0 ? PSFILE_EINVAL : PSFILE_OK;
    bool found = false;
    const int slot = block < 0 ? -1 : m_Media.Find(block, found);
    if (slot < 0) {
        rc = PSFILE_EINVAL;
        return -1;
    }
    const size_t s = static_cast<size_t>(slot);
    uint8_t* data = m_Bytes.get() + s * SLOT_BYTES;
    if (!found) {
        uint32_t got = 0;
        rc = ps.ReadMediaUpTo(data, SLOT_BYTES, block * BLOCK_BYTES, got);
        if (rc != PSFILE_OK)
            return -1;
        m_Media.Name(slot, block);
        // May be less than SLOT_BYTES at the end of the media file, so readers must go by this
        // length.
        m_Media.Lengths[s] = got;
    }
    m_Media.Take(slot);
    bytes = data;
    length = m_Media.Lengths[s];
    return slot;
}

int CPSBlockCache::HoldEntries(CPSFile& ps, int64_t block, const index_entry*& entries, uint32_t& count, long& rc)
{
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    bool found = false;
    // A block past the last packet is refused before Find runs, so it cannot cost another block
    // its slot.
    const int slot = block < 0 || static_cast<uint64_t>(block) * BLOCK_ENTRIES >= total ? -1 : m_Index.Find(block, found);
    if (slot < 0) {
        rc = PSFILE_EINVAL;
        return -1;
    }
    rc = PSFILE_OK;
    const size_t s = static_cast<size_t>(slot);
    index_entry* data = m_Entries.get() + s * BLOCK_ENTRIES;
    if (!found) {
        const unsigned long first = static_cast<unsigned long>(block) * BLOCK_ENTRIES;
        // The last block may be partial: with 256 entries to a block, 1000 packets would leave 232
        // for block 3.
        const unsigned long n = std::min<unsigned long>(BLOCK_ENTRIES, total - first);
        rc = ps.Entries(first, n, data);
        if (rc != PSFILE_OK)
            return -1;
        m_Index.Name(slot, block);
        m_Index.Lengths[s] = static_cast<uint32_t>(n);
    }
    m_Index.Take(slot);
    entries = data;
    count = m_Index.Lengths[s];
    return slot;
}
