#include "psfile_blocks.h"

#include <algorithm>

CPSBlockCache::CPSBlockCache(size_t slots)
    : m_Data(new uint8_t[std::max<size_t>(slots, 2) * BLOCK_BYTES]),
      m_Keys(std::max<size_t>(slots, 2), -1),
      m_Lengths(m_Keys.size(), 0),
      m_Holds(m_Keys.size(), 0),
      m_Used(m_Keys.size(), 0),
      m_Tick(0)
{
}

void CPSBlockCache::Forget() { std::fill(m_Keys.begin(), m_Keys.end(), -1); }

void CPSBlockCache::Drop(int64_t block)
{
    std::replace(m_Keys.begin(), m_Keys.end(), block, int64_t(-1));
}

int CPSBlockCache::Victim() const
{
    int best = -1;
    for (size_t i = 0; i < m_Keys.size(); ++i)
        if (m_Holds[i] == 0 && (best < 0 || m_Used[i] < m_Used[static_cast<size_t>(best)]))
            best = static_cast<int>(i);
    return best;
}

int CPSBlockCache::Hold(CPSFile& ps, int64_t block, const uint8_t*& bytes, uint32_t& length, long& rc)
{
    rc = PSFILE_OK;
    if (block < 0) {
        rc = PSFILE_EINVAL;
        return -1;
    }
    // A few hundred slots at most: a scan of their numbers costs less than a table's upkeep.
    const std::vector<int64_t>::const_iterator at = std::find(m_Keys.begin(), m_Keys.end(), block);
    int slot = static_cast<int>(at - m_Keys.begin());
    if (at == m_Keys.end()) {
        slot = Victim();
        if (slot < 0) {
            rc = PSFILE_EINVAL;
            return -1;
        }
        const size_t s = static_cast<size_t>(slot);
        m_Keys[s] = -1;
        uint32_t got = 0;
        rc = ps.ReadMediaUpTo(m_Data.get() + s * BLOCK_BYTES, BLOCK_BYTES, block * BLOCK_BYTES, got);
        if (rc != PSFILE_OK)
            return -1;
        m_Keys[s] = block;
        m_Lengths[s] = got;
    }
    const size_t s = static_cast<size_t>(slot);
    m_Used[s] = ++m_Tick;
    ++m_Holds[s];
    bytes = m_Data.get() + s * BLOCK_BYTES;
    length = m_Lengths[s];
    return slot;
}

void CPSBlockCache::Release(int slot)
{
    if (slot >= 0 && static_cast<size_t>(slot) < m_Holds.size() && m_Holds[static_cast<size_t>(slot)] > 0)
        --m_Holds[static_cast<size_t>(slot)];
}
