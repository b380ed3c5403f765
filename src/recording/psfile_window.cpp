/*
 * Serves packets by number from two spans kept in memory, one of index entries and one of media
 * bytes. A read first loads the entry, takes the packet's position and length from it, then
 * locates the bytes and hands both to CPSFile to be checked and described. The spans are either
 * the window's own buffers or slots held in a shared block cache, and each held slot must be
 * released once. When shared blocks fail the check, they are dropped and the packet is tried a
 * second time. Pointers given out stay good only until the next read or Forget.
 */
#include "psfile_window.h"

#include <algorithm>
#include <cstring>

#include "psfile_blocks.h"

CPSWindow::CPSWindow(CPSBlockCache* shared)
    : m_Entries(shared ? 0 : ENTRIES),
      m_At(m_Entries.data()),
      m_EntrySlot(-1),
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

CPSWindow::~CPSWindow() { Forget(); }

CPSWindow::CPSWindow(CPSWindow&& other) noexcept
    : m_Entries(std::move(other.m_Entries)),
      m_At(other.m_EntrySlot >= 0 ? other.m_At : m_Entries.data()),
      m_EntrySlot(other.m_EntrySlot),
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
    // The source gives up its slots along with its spans; otherwise its destructor would release
    // the same slots again.
    other.m_Count = 0;
    other.m_MediaLen = 0;
    other.m_Slot = -1;
    other.m_SlotBlock = -1;
    other.m_EntrySlot = -1;
}

void CPSWindow::Unhold()
{
    if (m_Shared && m_Slot >= 0)
        m_Shared->Release(m_Slot);
    m_Slot = -1;
    m_SlotBlock = -1;
}

// Empties both spans by their counts alone, keeping the buffers for reuse, and gives back both
// shared slots. Calling it twice is harmless because the slots become -1.
void CPSWindow::Forget()
{
    m_Count = 0;
    m_MediaLen = 0;
    Unhold();
    if (m_Shared && m_EntrySlot >= 0)
        m_Shared->ReleaseEntries(m_EntrySlot);
    m_EntrySlot = -1;
}

long CPSWindow::Load(CPSFile& ps, uint32_t num)
{
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    if (num >= total)
        return PSFILE_EINVAL;
    // The first comparison guards the second: with num below m_First the unsigned difference would
    // wrap.
    if (num >= m_First && num - m_First < m_Count)
        return PSFILE_OK;
    // Emptied before the refill, so that a failure cannot leave a count over entries that are
    // partly overwritten.
    m_Count = 0;
    if (m_Shared) {
        const int64_t block = num / CPSBlockCache::BLOCK_ENTRIES;
        const index_entry* at = nullptr;
        uint32_t count = 0;
        long rc = PSFILE_OK;
        const int slot = m_Shared->HoldEntries(ps, block, at, count, rc);
        if (slot < 0)
            return rc;
        // The old block is let go only after the new one is held. If holding fails, the old slot
        // stays in m_EntrySlot for a later Load or Forget to release.
        if (m_EntrySlot >= 0)
            m_Shared->ReleaseEntries(m_EntrySlot);
        m_EntrySlot = slot;
        m_At = at;
        m_First = static_cast<unsigned long>(block) * CPSBlockCache::BLOCK_ENTRIES;
        m_Count = count;
        // The block may hold fewer entries than the recording's total promises, so num is checked
        // against what came.
        return num - m_First < m_Count ? PSFILE_OK : PSFILE_EINVAL;
    }
    // The window starts at num itself, which favours reading forwards; a step back to num - 1
    // refills it.
    const unsigned long count = std::min<unsigned long>(ENTRIES, total - num);
    const long rc = ps.Entries(num, count, m_Entries.data());
    if (rc != PSFILE_OK)
        return rc;
    m_At = m_Entries.data();
    m_First = num;
    m_Count = count;
    return PSFILE_OK;
}

// Refills from pos, not from an aligned place. With bytes 1000 to 33767 held, a request for 1000
// bytes at 33000 runs past the end, so the window is read again from 33000. Near the file's end
// fewer bytes than length may arrive, and that is still PSFILE_OK.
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

// Finds the bytes inside one slot when they fit, else copies them together. The fit is tested
// against SLOT_BYTES, not BLOCK_BYTES, so a packet crossing the block's end needs no copy if the
// slot reaches far enough.
long CPSWindow::LocateShared(CPSFile& ps, int64_t pos, uint32_t length, uint8_t*& bytes, size_t& available)
{
    const int64_t size = CPSBlockCache::BLOCK_BYTES;
    const int64_t first = pos / size;
    const int64_t last = length > 0 ? (pos + length - 1) / size : first;
    long rc = PSFILE_OK;
    if (pos - first * size + length <= CPSBlockCache::SLOT_BYTES) {
        if (m_Slot < 0 || m_SlotBlock != first) {
            const uint8_t* held = nullptr;
            uint32_t got = 0;
            const int slot = m_Shared->Hold(ps, first, held, got, rc);
            if (slot < 0)
                return rc;
            // Only now is the former slot released, so a failed Hold leaves the window's state as
            // it was.
            Unhold();
            m_Slot = slot;
            m_SlotBlock = first;
            // The cache's slots are writable; it hands them out read-only to callers that copy.
            m_SlotBytes = const_cast<uint8_t*>(held);
            m_SlotLen = got;
        }
        const uint32_t at = static_cast<uint32_t>(pos - first * size);
        bytes = m_SlotBytes + at;
        // A position beyond the bytes read gives 0 instead of a wrapped difference.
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
        // A slot can reach into the next block, so the start there is computed, not assumed to be
        // 0. With blocks of 100 and slots of 120, 50 bytes at 90 take 30 from the first slot, then
        // 20 from offset 20 of the second.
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
    uint8_t* bytes = nullptr;
    size_t available = 0;
    const long rc = Locate(ps, ps.MediaPosition(entry), length, bytes, available);
    if (rc != PSFILE_OK)
        return rc;
    return inPlace ? ps.ReadInPlace(info, entry, bytes, available) : ps.ReadFrom(info, entry, bytes, available);
}

bool CPSWindow::Refresh(CPSFile& ps, uint32_t num, uint32_t length)
{
    if (!m_Shared || num < m_First || num - m_First >= m_Count)
        return false;
    // The position has to be taken before Forget, which releases the entries m_At points to.
    const int64_t pos = ps.MediaPosition(m_At[num - m_First]);
    const int64_t size = CPSBlockCache::BLOCK_BYTES;
    // A length of 0 counts as 1, so that the block of the packet's start is dropped even then.
    for (int64_t block = pos / size; block <= (pos + std::max<uint32_t>(length, 1) - 1) / size; ++block)
        m_Shared->Drop(block);
    m_Shared->DropEntries(num / CPSBlockCache::BLOCK_ENTRIES);
    Forget();
    return true;
}

void CPSWindow::PrefetchBytes(const CPSFile& ps, uint32_t num) const
{
    if (num < m_First || num - m_First >= m_Count)
        return;
    const int64_t pos = ps.MediaPosition(m_At[num - m_First]);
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
    // Without a buffer only the description is wanted, and the index entry suffices: no media
    // bytes are read.
    if (!info.buffer) {
        const long rc = Load(ps, info.num);
        return rc != PSFILE_OK ? rc : ps.ReadFrom(info, m_At[info.num - m_First], nullptr, 0);
    }
    // The reads change info, its buffer included, so each attempt starts from the caller's
    // request.
    const PSFILE_PACKET asked = info;
    for (int attempt = 0;; ++attempt) {
        info = asked;
        long rc = Load(ps, asked.num);
        if (rc != PSFILE_OK)
            return rc;
        const index_entry& entry = m_At[asked.num - m_First];
        // A blank probe with no buffer yields the packet's length before its bytes are located.
        PSFILE_PACKET probe = {};
        ps.ReadFrom(probe, entry, nullptr, 0);
        const uint32_t length = probe.length;
        rc = length > MEDIA_BYTES ? ps.ReadNumbered(info) : TakeBytes(ps, info, entry, length, inPlace);
        info.num = asked.num;
        // Shared blocks read before the file changed disagree with it: read once more.
        if (rc != PSFILE_EREAD || length > MEDIA_BYTES || attempt > 0 || !Refresh(ps, asked.num, length))
            return rc;
    }
}

long CPSWindow::Attach(CPSFile& ps, PSFILE_PACKET& info)
{
    // The description Read made stands: only the bytes are found and checked. What
    // checking them changes is kept, for a second attempt over blocks read again.
    const uint32_t described = info.length;
    const uint32_t motionLen = info.motion_len;
    info.buffer = nullptr;
    for (int attempt = 0;; ++attempt) {
        long rc = Load(ps, info.num);
        if (rc != PSFILE_OK)
            return rc;
        const index_entry& entry = m_At[info.num - m_First];
        if (attempt > 0) {
            // Described afresh once the blocks were read again.
            info.length = described;
            info.motion_len = motionLen;
            ps.ReadFrom(info, entry, nullptr, 0);
        }
        // The description's length is the entry's; PlaceBytes checks it against what was read.
        if (info.length > MEDIA_BYTES)
            return PSFILE_OK;
        const uint32_t length = info.length;
        uint8_t* bytes = nullptr;
        size_t available = 0;
        rc = Locate(ps, ps.MediaPosition(entry), length, bytes, available);
        if (rc == PSFILE_OK)
            rc = ps.PlaceBytes(info, entry, bytes, available);
        // Clears any pointer into the window, both for the caller and for the second attempt,
        // whose ReadFrom is to describe without bytes.
        if (rc != PSFILE_OK)
            info.buffer = nullptr;
        // Refresh is false for a window without shared blocks, so that one returns its first
        // result.
        if (rc != PSFILE_EREAD || attempt > 0 || !Refresh(ps, info.num, length))
            return rc;
    }
}
