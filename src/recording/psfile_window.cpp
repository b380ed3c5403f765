#include "psfile_window.h"

#include <algorithm>
#include <cstring>

#include "psfile_blocks.h"

CPSWindow::CPSWindow(CPSBlockCache* shared)
    : m_Entries(ENTRIES),
      m_First(0),
      m_Count(0),
      m_Media(MEDIA_BYTES),
      m_MediaPos(0),
      m_MediaLen(0),
      m_Shared(shared),
      m_Slot(-1),
      m_SlotBlock(-1),
      m_SlotBytes(nullptr),
      m_SlotLen(0)
{
}

CPSWindow::~CPSWindow() { Unhold(); }

CPSWindow::CPSWindow(CPSWindow&& other) noexcept
    : m_Entries(std::move(other.m_Entries)),
      m_First(other.m_First),
      m_Count(other.m_Count),
      m_Media(std::move(other.m_Media)),
      m_MediaPos(other.m_MediaPos),
      m_MediaLen(other.m_MediaLen),
      m_Shared(other.m_Shared),
      m_Slot(other.m_Slot),
      m_SlotBlock(other.m_SlotBlock),
      m_SlotBytes(other.m_SlotBytes),
      m_SlotLen(other.m_SlotLen)
{
    other.m_Count = 0;
    other.m_MediaLen = 0;
    other.m_Slot = -1;
    other.m_SlotBlock = -1;
}

void CPSWindow::Unhold()
{
    if (m_Shared && m_Slot >= 0)
        m_Shared->Release(m_Slot);
    m_Slot = -1;
    m_SlotBlock = -1;
}

void CPSWindow::Forget()
{
    m_Count = 0;
    m_MediaLen = 0;
    Unhold();
}

long CPSWindow::Load(CPSFile& ps, uint32_t num)
{
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    if (num >= total)
        return PSFILE_EINVAL;
    if (num >= m_First && num - m_First < m_Count)
        return PSFILE_OK;
    const unsigned long count = std::min<unsigned long>(ENTRIES, total - num);
    m_Count = 0;
    const long rc = ps.Entries(num, count, m_Entries.data());
    if (rc != PSFILE_OK)
        return rc;
    m_First = num;
    m_Count = count;
    return PSFILE_OK;
}

long CPSWindow::Hold(CPSFile& ps, int64_t pos, uint32_t length)
{
    if (pos >= m_MediaPos && pos + length <= m_MediaPos + m_MediaLen)
        return PSFILE_OK;
    m_MediaLen = 0;
    uint32_t got = 0;
    const long rc = ps.ReadMediaUpTo(m_Media.data(), MEDIA_BYTES, pos, got);
    if (rc != PSFILE_OK)
        return rc;
    m_MediaPos = pos;
    m_MediaLen = got;
    return PSFILE_OK;
}

long CPSWindow::Locate(CPSFile& ps, int64_t pos, uint32_t length, uint8_t*& bytes, size_t& available)
{
    if (m_Shared)
        return LocateShared(ps, pos, length, bytes, available);
    const long rc = Hold(ps, pos, length);
    if (rc != PSFILE_OK)
        return rc;
    const int64_t at = pos - m_MediaPos;
    bytes = m_Media.data() + at;
    available = static_cast<size_t>(m_MediaLen - at);
    return PSFILE_OK;
}

long CPSWindow::LocateShared(CPSFile& ps, int64_t pos, uint32_t length, uint8_t*& bytes, size_t& available)
{
    const int64_t size = CPSBlockCache::BLOCK_BYTES;
    const int64_t first = pos / size;
    const int64_t last = length > 0 ? (pos + length - 1) / size : first;
    long rc = PSFILE_OK;
    if (first == last) {
        if (m_Slot < 0 || m_SlotBlock != first) {
            const uint8_t* held = nullptr;
            uint32_t got = 0;
            const int slot = m_Shared->Hold(ps, first, held, got, rc);
            if (slot < 0)
                return rc;
            Unhold();
            m_Slot = slot;
            m_SlotBlock = first;
            // The cache's slots are writable; it hands them out read-only to callers that copy.
            m_SlotBytes = const_cast<uint8_t*>(held);
            m_SlotLen = got;
        }
        const uint32_t at = static_cast<uint32_t>(pos - first * size);
        bytes = m_SlotBytes + at;
        available = m_SlotLen > at ? m_SlotLen - at : 0;
        return PSFILE_OK;
    }
    // A packet across a block boundary is joined in the window's own bytes.
    m_MediaLen = 0;
    uint32_t joined = 0;
    for (int64_t block = first; block <= last && joined < length; ++block) {
        const uint8_t* held = nullptr;
        uint32_t got = 0;
        const int slot = m_Shared->Hold(ps, block, held, got, rc);
        if (slot < 0)
            return rc;
        const uint32_t at = static_cast<uint32_t>(std::max<int64_t>(pos + joined - block * size, 0));
        const uint32_t n = got > at ? std::min(got - at, length - joined) : 0;
        memcpy(m_Media.data() + joined, held + at, n);
        m_Shared->Release(slot);
        joined += n;
        if (at + n < size && joined < length)
            break;   // the file ends in this block
    }
    bytes = m_Media.data();
    available = joined;
    return PSFILE_OK;
}

long CPSWindow::TakeBytes(CPSFile& ps, PSFILE_PACKET& info, const index_entry& entry, uint32_t length, bool inPlace)
{
    const int64_t pos = ps.MediaPosition(entry);
    for (int attempt = 0;; ++attempt) {
        uint8_t* bytes = nullptr;
        size_t available = 0;
        long rc = Locate(ps, pos, length, bytes, available);
        if (rc != PSFILE_OK)
            return rc;
        rc = inPlace ? ps.ReadInPlace(info, entry, bytes, available) : ps.ReadFrom(info, entry, bytes, available);
        if (rc != PSFILE_EREAD || !m_Shared || attempt > 0)
            return rc;
        Unhold();
        const int64_t size = CPSBlockCache::BLOCK_BYTES;
        for (int64_t block = pos / size; block <= (pos + std::max<uint32_t>(length, 1) - 1) / size; ++block)
            m_Shared->Drop(block);
    }
}

void CPSWindow::PrefetchBytes(const CPSFile& ps, uint32_t num) const
{
    if (num < m_First || num - m_First >= m_Count)
        return;
    const int64_t pos = ps.MediaPosition(m_Entries[num - m_First]);
    if (m_Shared) {
        const int64_t at = pos - m_SlotBlock * CPSBlockCache::BLOCK_BYTES;
        if (m_Slot >= 0 && at >= 0 && at < m_SlotLen)
            __builtin_prefetch(m_SlotBytes + at);
    } else if (pos >= m_MediaPos && pos < m_MediaPos + m_MediaLen) {
        __builtin_prefetch(m_Media.data() + (pos - m_MediaPos));
    }
}

long CPSWindow::Read(CPSFile& ps, PSFILE_PACKET& info) { return Take(ps, info, false); }

long CPSWindow::ReadInPlace(CPSFile& ps, PSFILE_PACKET& info) { return Take(ps, info, true); }

long CPSWindow::Take(CPSFile& ps, PSFILE_PACKET& info, bool inPlace)
{
    const uint32_t num = info.num;
    long rc = Load(ps, num);
    if (rc != PSFILE_OK)
        return rc;
    const index_entry& entry = m_Entries[num - m_First];
    if (!info.buffer) {
        rc = ps.ReadFrom(info, entry, nullptr, 0);
    } else {
        PSFILE_PACKET probe = {};
        ps.ReadFrom(probe, entry, nullptr, 0);
        rc = probe.length > MEDIA_BYTES ? ps.ReadNumbered(info) : TakeBytes(ps, info, entry, probe.length, inPlace);
    }
    info.num = num;
    return rc;
}

long CPSWindow::Attach(CPSFile& ps, PSFILE_PACKET& info)
{
    const uint32_t num = info.num;
    info.buffer = nullptr;
    long rc = Load(ps, num);
    if (rc != PSFILE_OK)
        return rc;
    // The description's length is the entry's; ReadInPlace checks it against what was read.
    if (info.length > MEDIA_BYTES)
        return PSFILE_OK;
    rc = TakeBytes(ps, info, m_Entries[num - m_First], info.length, true);
    info.num = num;
    return rc;
}
