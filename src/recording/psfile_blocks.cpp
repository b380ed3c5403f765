#include "psfile_blocks.h"

#include <algorithm>

namespace {

size_t AtLeastTwo(size_t slots) { return std::max<size_t>(slots, 2); }

}  // namespace

CPSBlockCache::CPSBlockCache(size_t slots)
    : m_Media(AtLeastTwo(slots)),
      m_Index(AtLeastTwo(slots)),
      m_Bytes(new uint8_t[AtLeastTwo(slots) * SLOT_BYTES]),
      m_Entries(new index_entry[AtLeastTwo(slots) * BLOCK_ENTRIES])
{
}

void CPSBlockCache::Forget()
{
    std::fill(m_Media.Keys.begin(), m_Media.Keys.end(), -1);
    std::fill(m_Index.Keys.begin(), m_Index.Keys.end(), -1);
}

int CPSBlockCache::SSlots::Find(int64_t block, bool& found)
{
    // A few hundred slots at most: a scan of their numbers costs less than a table's upkeep.
    const std::vector<int64_t>::const_iterator at = std::find(Keys.begin(), Keys.end(), block);
    found = at != Keys.end();
    if (found)
        return static_cast<int>(at - Keys.begin());
    int best = -1;
    for (size_t i = 0; i < Keys.size(); ++i)
        if (Holds[i] == 0 && (best < 0 || Used[i] < Used[static_cast<size_t>(best)]))
            best = static_cast<int>(i);
    if (best >= 0)
        Keys[static_cast<size_t>(best)] = -1;
    return best;
}

void CPSBlockCache::SSlots::Take(int slot)
{
    Used[static_cast<size_t>(slot)] = ++Tick;
    ++Holds[static_cast<size_t>(slot)];
}

void CPSBlockCache::SSlots::Release(int slot)
{
    if (slot >= 0 && static_cast<size_t>(slot) < Holds.size() && Holds[static_cast<size_t>(slot)] > 0)
        --Holds[static_cast<size_t>(slot)];
}

void CPSBlockCache::SSlots::Drop(int64_t block) { std::replace(Keys.begin(), Keys.end(), block, int64_t(-1)); }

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
        m_Media.Keys[s] = block;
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
        const unsigned long n = std::min<unsigned long>(BLOCK_ENTRIES, total - first);
        rc = ps.Entries(first, n, data);
        if (rc != PSFILE_OK)
            return -1;
        m_Index.Keys[s] = block;
        m_Index.Lengths[s] = static_cast<uint32_t>(n);
    }
    m_Index.Take(slot);
    entries = data;
    count = m_Index.Lengths[s];
    return slot;
}
