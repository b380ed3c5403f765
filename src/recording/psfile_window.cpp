#include "psfile_window.h"

#include <algorithm>

CPSWindow::CPSWindow() : m_Entries(ENTRIES), m_First(0), m_Count(0), m_Media(MEDIA_BYTES), m_MediaPos(0), m_MediaLen(0)
{
}

void CPSWindow::Forget()
{
    m_Count = 0;
    m_MediaLen = 0;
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

long CPSWindow::Cover(CPSFile& ps, const index_entry& entry, bool& fits)
{
    PSFILE_PACKET probe = {};
    ps.ReadFrom(probe, entry, nullptr, 0);
    fits = probe.length <= MEDIA_BYTES;
    if (!fits)
        return PSFILE_OK;
    return Hold(ps, ps.MediaPosition(entry), probe.length);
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

long CPSWindow::Read(CPSFile& ps, PSFILE_PACKET& info) { return Take(ps, info, false); }

long CPSWindow::ReadInPlace(CPSFile& ps, PSFILE_PACKET& info) { return Take(ps, info, true); }

long CPSWindow::Take(CPSFile& ps, PSFILE_PACKET& info, bool inPlace)
{
    const uint32_t num = info.num;
    long rc = Load(ps, num);
    if (rc != PSFILE_OK)
        return rc;
    const index_entry& entry = m_Entries[num - m_First];
    bool fits = true;
    if (info.buffer && (rc = Cover(ps, entry, fits)) != PSFILE_OK)
        return rc;
    if (!info.buffer) {
        rc = ps.ReadFrom(info, entry, nullptr, 0);
    } else if (!fits) {
        rc = ps.ReadNumbered(info);
    } else {
        const int64_t at = ps.MediaPosition(entry) - m_MediaPos;
        uint8_t* bytes = m_Media.data() + at;
        const size_t available = static_cast<size_t>(m_MediaLen - at);
        rc = inPlace ? ps.ReadInPlace(info, entry, bytes, available) : ps.ReadFrom(info, entry, bytes, available);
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
    const index_entry& entry = m_Entries[num - m_First];
    // The description's length is the entry's; ReadInPlace checks it against what was read.
    const int64_t pos = ps.MediaPosition(entry);
    if (info.length > MEDIA_BYTES || (rc = Hold(ps, pos, info.length)) != PSFILE_OK)
        return rc;
    const int64_t at = pos - m_MediaPos;
    rc = ps.ReadInPlace(info, entry, m_Media.data() + at, static_cast<size_t>(m_MediaLen - at));
    info.num = num;
    return rc;
}
