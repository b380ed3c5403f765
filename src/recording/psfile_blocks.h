// Blocks of a recording read once and shared by the windows of many readers on one
// thread: blocks of the media file and blocks of index entries. Readers close to one
// another in the file, or a recording smaller than the cache, then read each block
// from the kernel once rather than once each, and find one another's blocks in the
// processor's caches. The cache holds a fixed number of aligned blocks of each kind,
// allocated once (and made resident only as they are read into); a block a reader still
// points into is never given up.
#ifndef CAMREPLAYER_PSFILE_BLOCKS_H
#define CAMREPLAYER_PSFILE_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "psfile.h"

class CPSBlockCache {
public:
    static constexpr uint32_t BLOCK_BYTES = 32 * 1024;
    // A media block is read with the first bytes of the next one too, so that a packet that
    // starts in it and ends within them is found whole in one block, not joined from two.
    static constexpr uint32_t BLOCK_SLACK = 4 * 1024;
    static constexpr uint32_t SLOT_BYTES = BLOCK_BYTES + BLOCK_SLACK;
    static constexpr uint32_t BLOCK_ENTRIES = 256;
    // What a reader among many may hold of a recording: its own window and its share of
    // the blocks, for readers that size the cache by MediaSlotsFor and EntrySlotsFor.
    static constexpr uint64_t READER_BYTES = 1 << 20;

    // slots blocks of each kind (at least two), left untouched until read into.
    explicit CPSBlockCache(size_t slots) : CPSBlockCache(slots, slots) {}
    CPSBlockCache(size_t mediaSlots, size_t entrySlots);
    // Slots for readers that each hold a block of each kind: as many again, so that
    // blocks outlive their readers' moving on, and two over.
    static size_t SlotsFor(size_t readers) { return 2 * readers + 2; }
    // Media slots for readers within budget bytes of blocks in all: every block of a media
    // file of mediaBytes and one more per reader when the budget allows, else as many as it
    // allows, never fewer than SlotsFor(readers). EntrySlotsFor does the same for packets
    // index entries, the two together within the budget.
    static size_t MediaSlotsFor(size_t readers, uint64_t budget, uint64_t mediaBytes, uint64_t packets);
    static size_t EntrySlotsFor(size_t readers, uint64_t budget, uint64_t mediaBytes, uint64_t packets);
    size_t Slots() const { return m_Media.Keys.size(); }
    size_t EntrySlots() const { return m_Index.Keys.size(); }
    // Bytes the cache can hold.
    size_t Bytes() const { return Slots() * SLOT_BYTES + EntrySlots() * BLOCK_ENTRIES * sizeof(index_entry); }
    // Forgets every block, for a file that changed; blocks still held stay held, unnamed.
    void Forget();

    // Slot holding block number block of ps's media file, read when not held; the
    // block's bytes (SLOT_BYTES from the block's start) and how many the file has there
    // (fewer at its end). The slot is
    // held for the caller until Release. -1 when no slot is free or the read fails
    // (rc says which).
    int Hold(CPSFile& ps, int64_t block, const uint8_t*& bytes, uint32_t& length, long& rc);
    void Release(int slot) { m_Media.Release(slot); }
    // Forgets block, so that the next Hold reads it again; its holders keep their bytes.
    void Drop(int64_t block) { m_Media.Drop(block); }
    // As Hold, for the entries of block number block among all packets (fewer at the end).
    int HoldEntries(CPSFile& ps, int64_t block, const index_entry*& entries, uint32_t& count, long& rc);
    void ReleaseEntries(int slot) { m_Index.Release(slot); }
    void DropEntries(int64_t block) { m_Index.Drop(block); }

private:
    // Which block each slot holds, how much of it was read, its holders and its last use.
    // A table of the slots by block number (open addressing, twice as many places as
    // slots) finds a block among thousands of slots without a scan; only a block not held
    // scans the slots for the one least recently used.
    struct SSlots {
        explicit SSlots(size_t n);
        // The slot of block, or a slot to read it into (its name cleared); -1 when all are held.
        int Find(int64_t block, bool& found);
        // Names slot as holding block, once read into.
        void Name(int slot, int64_t block);
        void Take(int slot);
        void Release(int slot);
        void Drop(int64_t block);
        void Clear();
        size_t Place(int64_t block) const;
        // Takes block out of the table; the slot it was in, or -1 when it was in none.
        int Unlist(int64_t block);
        std::vector<int64_t> Keys;      // block number per slot, -1 none
        std::vector<uint32_t> Lengths;  // bytes or entries read into each slot
        std::vector<uint32_t> Holds;
        std::vector<uint64_t> Used;
        std::vector<int32_t> Table;     // slot per place, -1 empty
        size_t Mask;
        uint64_t Tick;
    };

    SSlots m_Media;
    SSlots m_Index;
    std::unique_ptr<uint8_t[]> m_Bytes;
    std::unique_ptr<index_entry[]> m_Entries;
};

#endif
