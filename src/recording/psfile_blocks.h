// Blocks of a recording's media file read once and shared by the windows of many
// readers on one thread: readers close to one another in the file, or a file smaller
// than the cache, then read each block from the kernel once rather than once each.
// The cache holds a fixed number of aligned blocks, allocated once; a block a reader
// still points into is never given up.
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

    // slots blocks of BLOCK_BYTES, left untouched until read into; at least two.
    explicit CPSBlockCache(size_t slots);
    size_t Slots() const { return m_Keys.size(); }
    // Bytes the cache can hold.
    size_t Bytes() const { return Slots() * BLOCK_BYTES; }
    // Forgets every block, for a file that changed; blocks still held stay held, unnamed.
    void Forget();

    // Slot holding block number block of ps's media file, read when not held; the
    // block's bytes and how many the file has there (fewer at its end). The slot is
    // held for the caller until Release. -1 when no slot is free or the read fails
    // (rc says which).
    int Hold(CPSFile& ps, int64_t block, const uint8_t*& bytes, uint32_t& length, long& rc);
    void Release(int slot);
    // Forgets block, so that the next Hold reads it again; its holders keep their bytes.
    void Drop(int64_t block);

private:
    int Victim() const;

    std::unique_ptr<uint8_t[]> m_Data;
    std::vector<int64_t> m_Keys;      // block number per slot, -1 none
    std::vector<uint32_t> m_Lengths;  // bytes read into each slot
    std::vector<uint32_t> m_Holds;
    std::vector<uint64_t> m_Used;     // when each slot was last asked for
    uint64_t m_Tick;
};

#endif
