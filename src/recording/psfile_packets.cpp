// Packet reads of CPSFile: by number among all packets, within one channel (walking
// the channel's chain) and within a set of channels (walking a cursor in file order).
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "psfile.h"

using namespace psformat;

namespace {

// The channels of a merged read, each once; false for a list of the wrong length.
bool ChannelSet(unsigned long count, const unsigned short* channel, bool set[32])
{
    memset(set, 0, 32 * sizeof(bool));
    if (count < 1 || count > 31 || !channel)
        return false;
    for (unsigned long i = 0; i < count; ++i)
        if (channel[i] < 32)
            set[channel[i]] = true;
    return true;
}

// The packet header read for an index entry: the start code, the stream id of the entry's
// channel and the entry's length.
bool HeaderAgrees(const uint8_t* pkt, uint32_t length, const index_entry& entry)
{
    return length >= PACKET_HEADER_SIZE && pkt[0] == 0 && pkt[1] == 0 && pkt[2] == 1 &&
           ChannelOfStreamId(pkt[3]) == entry.channel && DecodeLength22(pkt + 24) == length;
}

// The date fields of a description of a time within its day.
inline void FillDayOf(PSFILE_PACKET& info, unsigned short date, uint32_t time)
{
    info.time = time;
    info.date = date;
    info.year = static_cast<uint16_t>((date >> 9) + 2000);
    info.month = (date >> 5) & 0x0F;
    info.day = date & 0x1F;
}

// The date fields of a description; the time of day, moved into the next day where it
// has run past midnight.
inline uint32_t FillDateOf(PSFILE_PACKET& info, unsigned short date, uint32_t time)
{
    if (time > MS_PER_DAY - 1) {
        time -= MS_PER_DAY;
        date = NextDay(date);
    }
    FillDayOf(info, date, time);
    return time;
}

// The description of a packet from its index entry: every Read fills one.
inline void FillTimeOf(PSFILE_PACKET& info, unsigned short date, uint32_t time)
{
    time = FillDateOf(info, date, time);
    // Each from time itself, so that the divisions need not wait on one another.
    const uint32_t seconds = time / 1000;
    const uint32_t minutes = time / 60000;
    const uint32_t hours = time / 3600000;
    info.hour = hours % 24;
    info.minute = minutes - hours * 60;
    info.second = seconds - minutes * 60;
    info.milliseconds = time - seconds * 1000;
}

inline void FillInfoOf(PSFILE_PACKET& info, const index_entry& entry)
{
    info.channel = entry.channel;
    info.type = entry.byte27 & 3;
    info.length = (uint32_t(entry.len32) << 5) | (uint32_t(entry.len22 & 1) << 21);
    info.gopsize = entry.gopsize;
    FillTimeOf(info, entry.date, entry.time);
    info.input = entry.byte28 & 0x0F;
    info.encoder = (entry.byte28 >> 4) & 3;
    info.flags = entry.byte27 & 0xE0;
}

// The clock fields of a description of a time within its day: those of the second last
// seen are reused while the times stay in it, as packets come many to a second.
template <class Second>
inline void FillClockInSecond(PSFILE_PACKET& info, uint32_t time, Second& last)
{
    uint32_t into = time - last.start;
    if (!last.known || time < last.start || into >= 1000) {
        const uint32_t seconds = time / 1000;
        const uint32_t minutes = time / 60000;
        const uint32_t hours = time / 3600000;
        last.known = true;
        last.start = seconds * 1000;
        last.hour = hours % 24;
        last.minute = minutes - hours * 60;
        last.second = seconds - minutes * 60;
        into = time - last.start;
    }
    info.hour = last.hour;
    info.minute = last.minute;
    info.second = last.second;
    info.milliseconds = into;
}

// FillTimeOf for a run of descriptions.
template <class Second>
inline void FillTimeInSecond(PSFILE_PACKET& info, unsigned short date, uint32_t time, Second& last)
{
    FillClockInSecond(info, FillDateOf(info, date, time), last);
}

// A record that is an entry (the checks Entry makes), with a time that has not run past its day.
inline bool IsDescribable(const uint8_t* rec)
{
    return rec[0] <= 31 && (GetLE32(rec + 16) != 0 || GetLE32(rec + 20) != 0) && GetLE32(rec + 8) < MS_PER_DAY;
}

// The description of a packet straight from its index record, taken as a time within its
// day. Only the fields a description shows are decoded.
template <class Second>
inline void DescribeInDay(PSFILE_PACKET& info, const uint8_t* rec, Second& last)
{
    const uint8_t byte27 = rec[2], byte28 = rec[3];
    const uint16_t date = GetLE16(rec + 6);
    const uint32_t time = GetLE32(rec + 8);
    info.channel = rec[0];
    info.type = byte27 & 3;
    info.length = (uint32_t(GetLE16(rec + 4)) << 5) | (uint32_t(rec[26] & 1) << 21);
    info.gopsize = GetLE16(rec + 24);
    FillDayOf(info, date, time);
    FillClockInSecond(info, time, last);
    info.input = byte28 & 0x0F;
    info.encoder = (byte28 >> 4) & 3;
    info.flags = byte27 & 0xE0;
}

// The same for any record, with the checks Entry makes; false for a record that is no entry.
template <class Second>
inline bool DescribeRecord(PSFILE_PACKET& info, const uint8_t* rec, Second& last)
{
    if (rec[0] > 31 || (GetLE32(rec + 16) == 0 && GetLE32(rec + 20) == 0))
        return false;
    DescribeInDay(info, rec, last);
    const uint32_t time = GetLE32(rec + 8);
    if (time > MS_PER_DAY - 1)
        FillTimeInSecond(info, GetLE16(rec + 6), time, last);
    return true;
}

}  // namespace

long CPSFile::Read(PSFILE_PACKET& info)
{
    // A description of an entry in the block at hand, of a time within its day: the common
    // case of an index pass, kept apart so that it pays for none of the rest and calls
    // nothing. Only a reader with its index open holds a block.
    const uint32_t at = info.num - m_blockFirst;
    if (info.channel == PSFILE_ALL_CHANNELS && !info.buffer && at < m_blockCount && info.num < m_Header.total) {
        const uint8_t* rec = m_blockData + size_t(at) * 32;
        if (IsDescribable(rec)) {
            DescribeInDay(info, rec, m_describedSecond);
            return PSFILE_OK;
        }
    }
    return ReadAny(info);
}

long CPSFile::ReadAny(PSFILE_PACKET& info)
{
    if (m_nMedia < 0)
        return PSFILE_EINVAL;
    if (!m_pIndex) {
        if (info.channel == PSFILE_ALL_CHANNELS)
            return info.num < m_vEntries.size() ? Read(info, m_vEntries[info.num]) : long(PSFILE_EINVAL);
        if (info.channel > 31 || info.num >= m_scanCount[info.channel])
            return PSFILE_EINVAL;
        ListChannels();
        return Read(info, m_vEntries[m_vChanEntries[info.channel][info.num]]);
    }
    if (info.channel == PSFILE_ALL_CHANNELS) {
        if (info.num >= m_Header.total)
            return PSFILE_EINVAL;
        index_entry e;
        const uint8_t* rec = CachedEntry(info.num);
        if (rec && !info.buffer)
            return DescribeRecord(info, rec, m_describedSecond) ? long(PSFILE_OK) : long(PSFILE_EINVAL);
        if (rec) {
            DecodeIndexEntry(rec, e);
            if (e.channel > 31 || (e.prev == 0 && e.next == 0))
                return PSFILE_EINVAL;
            return Read(info, e);
        }
        const long rc = Entry(info.num, e, false);
        return rc != PSFILE_OK ? rc : Read(info, e);
    }
    if (info.channel > 31)
        return PSFILE_EINVAL;
    return ReadChannel(info);
}

long CPSFile::ReadChannel(PSFILE_PACKET& info)
{
    const unsigned c = info.channel;
    if (info.num >= m_Channel[c].count)
        return PSFILE_EINVAL;
    if (!m_EntryLoaded[c]) {
        const uint32_t first = m_Channel[c].first;
        if (first >= m_Header.total)
            return PSFILE_EINVAL;
        index_entry e;
        const long rc = Entry(first, e, false);
        if (rc != PSFILE_OK)
            return rc;
        if (e.channel != c)
            return PSFILE_EINVAL;
        m_Entry[c] = e;
        m_EntryIdx[c] = first;
        m_EntryNum[c] = 0;
        m_EntryLoaded[c] = true;
    }
    // A chain runs forward in file order; a link that does not, or leaves the channel,
    // is corrupt, which bounds every walk by the entries in the file.
    while (m_EntryNum[c] != info.num) {
        const bool back = info.num < m_EntryNum[c];
        const uint32_t link = back ? m_Entry[c].prev : m_Entry[c].next;
        if (back ? link >= m_EntryIdx[c] : (link <= m_EntryIdx[c] || link >= m_Header.total))
            return PSFILE_EINVAL;
        index_entry e;
        const long rc = Entry(link, e, false);
        if (rc != PSFILE_OK)
            return rc;
        if (e.channel != c)
            return PSFILE_EINVAL;
        m_Entry[c] = e;
        m_EntryIdx[c] = link;
        if (back)
            --m_EntryNum[c];
        else
            ++m_EntryNum[c];
    }
    return Read(info, m_Entry[c]);
}

long CPSFile::ReadNumbered(PSFILE_PACKET& info)
{
    if (m_nMedia < 0 || info.num >= Count(PSFILE_ALL_CHANNELS))
        return PSFILE_EINVAL;
    const uint32_t num = info.num;
    index_entry e;
    const long rc = LoadMergedEntry(num, e);
    if (rc != PSFILE_OK)
        return rc;
    if (e.channel > 31)
        return PSFILE_EINVAL;
    const long read = Read(info, e);
    info.num = num;
    return read;
}

long CPSFile::LoadMergedEntry(uint64_t num, index_entry& entry)
{
    if (!m_pIndex) {
        if (num >= m_vEntries.size())
            return PSFILE_EINVAL;
        entry = m_vEntries[num];
        return PSFILE_OK;
    }
    return Entry(static_cast<unsigned long>(num), entry, false);
}

long CPSFile::Read(PSFILE_PACKET& info, unsigned long count, unsigned short* channel)
{
    bool set[32];
    if (m_nMedia < 0 || !ChannelSet(count, channel, set))
        return PSFILE_EINVAL;
    uint64_t total = 0, before = 0;
    for (unsigned c = 0; c < 32; ++c) {
        if (set[c]) {
            total += Count(static_cast<unsigned short>(c));
            before += m_dwSeekCount[c];
        }
    }
    const uint64_t entries = Count(PSFILE_ALL_CHANNELS);
    if (info.num >= total || entries == 0)
        return PSFILE_EINVAL;

    // The cursor counts, per channel, the entries at or before it; a step is committed only
    // once its entry has loaded, so a failure leaves the cursor where it was.
    const uint64_t target = uint64_t(info.num) + 1;
    for (;;) {
        const bool inSet = m_wSeekChan < 32 && set[m_wSeekChan];
        if (before == target && inSet)
            break;
        index_entry e;
        if (before < target) {
            if (m_dwSeekEntry + 1 >= entries)
                return PSFILE_EINVAL;
            const long rc = LoadMergedEntry(m_dwSeekEntry + 1, e);
            if (rc != PSFILE_OK)
                return rc;
            m_dwSeekEntry += 1;
            m_wSeekChan = e.channel;
            m_dwSeekCount[e.channel] += 1;
            if (set[e.channel])
                ++before;
        } else {
            if (m_dwSeekEntry == 0)
                return PSFILE_EINVAL;
            const long rc = LoadMergedEntry(m_dwSeekEntry - 1, e);
            if (rc != PSFILE_OK)
                return rc;
            if (m_wSeekChan < 32 && m_dwSeekCount[m_wSeekChan] > 0) {
                m_dwSeekCount[m_wSeekChan] -= 1;
                if (inSet)
                    --before;
            }
            m_dwSeekEntry -= 1;
            m_wSeekChan = e.channel;
        }
        m_SeekRec = e;
    }
    info.channel = m_wSeekChan;
    info.num = static_cast<uint32_t>(m_dwSeekCount[m_wSeekChan] - 1);
    return Read(info, m_SeekRec);
}

long CPSFile::ReadMedia(void* buffer, uint32_t length, int64_t position)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = pread(m_nMedia, p, length, position);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EINVAL || errno == ESPIPE ? PSFILE_ESEEK : PSFILE_EREAD;
        if (n == 0)
            return PSFILE_EREAD;
        p += n;
        position += n;
        length -= static_cast<uint32_t>(n);
    }
    return PSFILE_OK;
}

long CPSFile::Describe(PSFILE_PACKET& info, const index_entry& entry, bool& bytes)
{
    const uint32_t userlen = info.length;
    FillInfoOf(info, entry);
    bytes = info.buffer != nullptr;
    return bytes && userlen < info.length ? PSFILE_EINVAL : PSFILE_OK;
}

long CPSFile::Read(PSFILE_PACKET& info, const index_entry& entry)
{
    bool bytes = false;
    long rc = Describe(info, entry, bytes);
    if (rc != PSFILE_OK || !bytes)
        return rc;
    rc = ReadMedia(info.buffer, info.length, MediaPosition(entry));
    if (rc != PSFILE_OK)
        return rc;
    return FinishPacket(info, entry);
}

long CPSFile::ReadFrom(PSFILE_PACKET& info, const index_entry& entry, const uint8_t* bytes, size_t available)
{
    bool wanted = false;
    const long rc = Describe(info, entry, wanted);
    if (rc != PSFILE_OK || !wanted)
        return rc;
    if (available < info.length)
        return PSFILE_EREAD;
    memcpy(info.buffer, bytes, info.length);
    return FinishPacket(info, entry);
}

long CPSFile::ReadInPlace(PSFILE_PACKET& info, const index_entry& entry, uint8_t* bytes, size_t available)
{
    FillInfoOf(info, entry);
    return PlaceBytes(info, entry, bytes, available);
}

long CPSFile::PlaceBytes(PSFILE_PACKET& info, const index_entry& entry, uint8_t* bytes, size_t available)
{
    if (available < info.length)
        return PSFILE_EREAD;
    info.buffer = bytes;
    return FinishPacket(info, entry);
}

long CPSFile::ReadMediaUpTo(void* buffer, uint32_t want, int64_t position, uint32_t& got)
{
    got = 0;
    if (m_nMedia < 0)
        return PSFILE_EINVAL;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (got < want) {
        const ssize_t n = pread(m_nMedia, p + got, want - got, position + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EINVAL || errno == ESPIPE ? PSFILE_ESEEK : PSFILE_EREAD;
        if (n == 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    return PSFILE_OK;
}

long CPSFile::FinishPacket(PSFILE_PACKET& info, const index_entry& entry)
{
    const uint8_t* pkt = static_cast<const uint8_t*>(info.buffer);
    const uint32_t readLen = info.length;
    // An index that belongs to other media points at bytes that are no packet of the entry's.
    if (m_pIndex && !HeaderAgrees(pkt, readLen, entry))
        return PSFILE_EREAD;
    // The header's own fields are trusted only when the whole header was read.
    const bool header = readLen >= PACKET_HEADER_SIZE;
    if (header && (pkt[29] & 0xE0) == 0xC0)
        info.length -= pkt[29] & 0x1F;
    if (info.motion) {
        if (info.motion_len < 3 || !header) {
            info.motion_len = 0;
        } else {
            const unsigned ext = pkt[20] & 0x7F;
            uint32_t records = ext < 11 ? 0 : (ext - 11) / 4;
            const uint32_t fit = (readLen - PACKET_HEADER_SIZE) / 4;
            if (records > fit)
                records = fit;
            if (records > info.motion_len / 3)
                records = info.motion_len / 3;
            uint8_t* out = static_cast<uint8_t*>(info.motion);
            for (uint32_t i = 0; i < records; ++i)
                DecodeMotion(pkt + PACKET_HEADER_SIZE + 4 * i, out + 3 * i);
            info.motion_len = 3 * records;
        }
    }
    return PSFILE_OK;
}

void CPSFile::FillInfo(PSFILE_PACKET& info, const index_entry& entry) { FillInfoOf(info, entry); }

void CPSFile::FillTime(PSFILE_PACKET& info, unsigned short date, unsigned long time)
{
    FillTimeOf(info, date, static_cast<uint32_t>(time));
}
