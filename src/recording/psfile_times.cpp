// The sort fields of many packets at once, for a pass over every packet's time that
// needs neither the packets nor their other fields.
#include <algorithm>

#include "psfile.h"

using namespace psformat;

namespace {

// Entries handled per round. It sizes the stack buffers of both loops below, which are live
// together when EntryTimes calls Entries.
const unsigned long BLOCK_ENTRIES = 512;

// Brings a time that ran past midnight back into its day, so that date and time sort together:
// MS_PER_DAY + 500 becomes 500 on the next date. One day at most is carried.
void FillEntryTime(SPSEntryTime& out, const index_entry& e)
{
    out.channel = e.channel;
    out.date = e.date;
    out.time = e.time;
    if (out.time > MS_PER_DAY - 1) {
        out.time -= MS_PER_DAY;
        out.date = NextDay(out.date);
    }
}

}  // namespace

// Reads raw entries with one fread; the caller keeps count within the size of block and the range
// within the index.
long CPSFile::IndexBlock(unsigned long first, unsigned long count, uint8_t* block)
{
    const long rc = Seek(first, 0);
    if (rc != PSFILE_OK)
        return rc;
    if (fread(block, INDEX_ENTRY_SIZE, count, m_pIndex) != count) {
        // After a short read the stream's place is unknown, so the remembered position is dropped.
        m_indexPos = -1;
        return PSFILE_EREAD;
    }
    m_indexPos += static_cast<int64_t>(count * INDEX_ENTRY_SIZE);
    return PSFILE_OK;
}

long CPSFile::EntryTimes(unsigned long first, unsigned long count, SPSEntryTime* out)
{
    if (m_nMedia < 0 || (!out && count > 0))
        return PSFILE_EINVAL;
    const unsigned long total = m_pIndex ? m_Header.total : static_cast<unsigned long>(m_vEntries.size());
    // Compared by subtraction, since first + count could wrap and pass.
    if (first > total || count > total - first)
        return PSFILE_EINVAL;
    index_entry block[BLOCK_ENTRIES];
    while (count > 0) {
        const unsigned long n = std::min(count, BLOCK_ENTRIES);
        const long rc = Entries(first, n, block);
        if (rc != PSFILE_OK)
            return rc;
        for (unsigned long i = 0; i < n; ++i)
            FillEntryTime(out[i], block[i]);
        first += n;
        count -= n;
        out += n;
    }
    return PSFILE_OK;
}

// Copies or decodes entries in order; after a failure, out may already hold the blocks before it.
long CPSFile::Entries(unsigned long first, unsigned long count, index_entry* out)
{
    if (m_nMedia < 0 || (!out && count > 0))
        return PSFILE_EINVAL;
    if (!m_pIndex) {
        if (first > m_vEntries.size() || count > m_vEntries.size() - first)
            return PSFILE_EINVAL;
        for (unsigned long i = 0; i < count; ++i)
            out[i] = m_vEntries[first + i];
        return PSFILE_OK;
    }
    if (first > m_Header.total || count > m_Header.total - first)
        return PSFILE_EINVAL;
    uint8_t block[BLOCK_ENTRIES * INDEX_ENTRY_SIZE];
    while (count > 0) {
        const unsigned long n = std::min(count, BLOCK_ENTRIES);
        const long rc = IndexBlock(first, n, block);
        if (rc != PSFILE_OK)
            return rc;
        for (unsigned long i = 0; i < n; ++i) {
            DecodeIndexEntry(block + i * INDEX_ENTRY_SIZE, out[i]);
            // A chain ends in NO_ENTRY, so no linked entry has packet 0 on both sides; this
            // refuses entries left all zero.
            if (out[i].channel > 31 || (out[i].prev == 0 && out[i].next == 0))
                return PSFILE_EINVAL;
        }
        first += n;
        count -= n;
        out += n;
    }
    return PSFILE_OK;
}
