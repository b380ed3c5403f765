// The packet list of a recording read without its index, rebuilt by the scan of its media
// file: per packet only what its index entry would hold that its neighbours do not tell.
#ifndef CAMREPLAYER_PSFILE_SCANNED_H
#define CAMREPLAYER_PSFILE_SCANNED_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "large_alloc.h"
#include "psformat.h"

class CScannedEntries {
public:
    // Packets lie one after the other: a packet's length is where the next one starts, so
    // only the last one's is kept.
    struct SEntry {
        uint32_t off32;
        uint32_t time;
        uint16_t date;
        uint16_t gopsize;
        uint8_t channel;
        uint8_t byte27;
        uint8_t byte28;
        uint8_t padding;
    };
    static_assert(sizeof(SEntry) == 16, "scanned entry size");

    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void reserve(size_t n) { m_entries.reserve(n); }
    void clear()
    {
        std::vector<SEntry, LargeAllocator<SEntry>>().swap(m_entries);
        m_lastUnits = 0;
    }
    // A new last packet of units 32-byte units, starting where the one before ends; its
    // fields zero, to be filled in place (an entry built aside and copied in is read back
    // whole from stores of its single fields, which the processor cannot forward).
    SEntry& Add(uint32_t units)
    {
        m_lastUnits = units;
        return m_entries.emplace_back();
    }
    // Entry i as the index would have held it.
    index_entry operator[](size_t i) const
    {
        const SEntry& s = m_entries[i];
        const uint32_t units = i + 1 < m_entries.size() ? m_entries[i + 1].off32 - s.off32 : m_lastUnits;
        index_entry e;
        memset(&e, 0, sizeof(e));
        e.channel = s.channel;
        e.byte27 = s.byte27;
        e.byte28 = s.byte28;
        e.len32 = static_cast<uint16_t>(units);
        e.len22 = static_cast<uint8_t>(units >> 16);
        e.date = s.date;
        e.time = s.time;
        e.off32 = s.off32;
        e.gopsize = s.gopsize;
        return e;
    }
    index_entry front() const { return (*this)[0]; }
    index_entry back() const { return (*this)[m_entries.size() - 1]; }
    // The channel, date and time of entry i, without the rest.
    const SEntry& At(size_t i) const { return m_entries[i]; }

private:
    std::vector<SEntry, LargeAllocator<SEntry>> m_entries;
    uint32_t m_lastUnits = 0;
};

#endif
