/*
 * Plays packets by ascending number when a check finds that their times never go back, and by a
 * sorted frame map otherwise. Begin must come before Next: it reuses or renews the verdict and
 * picks the path, Next then hands out packets until the end, and End drops the pass's state. While
 * streaming, Next applies the map's rules as it reads, leaving out invalid dates and repeats, and
 * a key that goes back cancels the verdict.
 */
#include "index_order.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util.h"

namespace ox {

namespace {

void ZeroDescription(PSFILE_PACKET& packet, unsigned long num)
{
    memset(&packet, 0, sizeof(packet));
    packet.channel = PSFILE_ALL_CHANNELS;
    packet.num = static_cast<uint32_t>(num);
}

bool TakeStamps(CPSFile& ps, SPSFileStamp stamps[2]) { return ps.Stamps(stamps[0], stamps[1]); }

void WriteDuplicate()
{
    fputs("DUPLICATE!!!!\n", stdout);
    fflush(stdout);
}

// A packet's recorded time in ms since 1970, from its date and time as the reader gives
// them; -1 for an invalid date. Orders packets as their frame map keys do.
class CDayClock {
public:
    // m_Known is needed because 0 is a value that the first packet's date can hold.
    CDayClock() : m_Date(0), m_DayMs(-1), m_Known(false) {}
    long long Ms(uint16_t date, uint32_t time)
    {
        if (!m_Known || date != m_Date) {
            m_Known = true;
            m_Date = date;
            // The year since 2000 is in the top 7 bits, then 4 bits of month and 5 of day: 0x3251
            // splits into 25, 2 and 17, so 17 February 2025.
            const time_t secs = mkgmtime((date >> 9) + 2000, (date >> 5) & 0x0F, date & 0x1F, 0, 0, 0);
            m_DayMs = secs == -1 ? -1 : static_cast<long long>(secs) * 1000;
        }
        return m_DayMs == -1 ? -1 : m_DayMs + time % psformat::MS_PER_DAY;
    }

private:
    uint16_t m_Date;
    long long m_DayMs;
    bool m_Known;
};

const unsigned long CHECK_BLOCK = 1024;

}  // namespace

EIndexOrder CheckIndexOrder(CPSFile& ps, const std::atomic<bool>& stop)
{
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    CDayClock clock;
    long long lastMs = -1;
    unsigned lastChannel = 0;
    SPSEntryTime block[CHECK_BLOCK];
    for (unsigned long first = 0; first < total; first += CHECK_BLOCK) {
        if (stop)
            return INDEX_STOPPED;
        const unsigned long n = std::min(CHECK_BLOCK, total - first);
        if (ps.EntryTimes(first, n, block) != 0)
            return INDEX_READ_ERROR;
        for (unsigned long i = 0; i < n; ++i) {
            const long long ms = clock.Ms(block[i].date, block[i].time);
            if (ms == -1)
                continue;
            // Equal keys pass, as repeats are dropped later while streaming. Packets with an
            // invalid date leave lastMs alone, so they cannot make the order fail.
            if (ms < lastMs || (ms == lastMs && block[i].channel < lastChannel))
                return INDEX_OUT_OF_ORDER;
            lastMs = ms;
            lastChannel = block[i].channel;
        }
    }
    return INDEX_IN_ORDER;
}

CIndexOrder::CIndexOrder()
    : m_MapPos(0), m_Notices(true), m_Streaming(false), m_Total(0), m_NextNum(0), m_HaveLast(false), m_Last(0, 0, 0),
      m_HaveVerdict(false), m_InOrder(false), m_VerdictTotal(0)
{
    memset(m_VerdictStamps, 0, sizeof(m_VerdictStamps));
}

EFrameMapResult CIndexOrder::Begin(CPSFile& ps, const std::atomic<bool>& stop)
{
    m_Streaming = false;
    m_MapPos = 0;
    m_Frames.clear();
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    SPSFileStamp stamps[2];
    const bool stamped = TakeStamps(ps, stamps);
    // Without stamps nothing shows that the files are unchanged, so each such pass checks again.
    const bool known = stamped && m_HaveVerdict && m_VerdictTotal == total && stamps[0] == m_VerdictStamps[0] &&
                       stamps[1] == m_VerdictStamps[1];
    if (!known) {
        m_HaveVerdict = false;
        // What was read ahead of the index may be of the file before it changed.
        ps.DropReadBuffers();
        const EIndexOrder checked = CheckIndexOrder(ps, stop);
        if (checked == INDEX_STOPPED)
            return FRAMEMAP_STOPPED;
        if (checked == INDEX_READ_ERROR)
            return FRAMEMAP_READ_ERROR;
        // A verdict holds only for files that did not change while it was made.
        SPSFileStamp after[2];
        if (stamped && TakeStamps(ps, after) && after[0] == stamps[0] && after[1] == stamps[1]) {
            m_HaveVerdict = true;
            m_VerdictTotal = total;
            m_VerdictStamps[0] = stamps[0];
            m_VerdictStamps[1] = stamps[1];
        }
        // Set even when the verdict is not kept, since it still chooses this pass's path.
        m_InOrder = checked == INDEX_IN_ORDER;
    }
    if (!m_InOrder)
        return BuildFrameMap(ps, stop, m_Frames, m_Notices);
    m_Streaming = true;
    m_Total = total;
    m_NextNum = 0;
    m_HaveLast = false;
    m_Clock = CRecordedClock();
    return FRAMEMAP_DONE;
}

ENextPacket CIndexOrder::ReadListed(CPSFile& ps, PSFILE_PACKET& packet, const PSFILE_PACKET& request,
                                    unsigned long num, bool& listed)
{
    packet = request;
    packet.num = static_cast<uint32_t>(num);
    const bool read = ps.Read(packet) == 0;
    if (!read)
        ZeroDescription(packet, num);
    // The first read failed, so the description alone is asked for, with no buffer: its date and
    // key tell whether the packet would have been left out anyway.
    if (!read && ps.Read(packet) != 0)
        return NEXT_READ_ERROR;
    const time_t ts = m_Clock.Seconds(packet);
    listed = false;
    if (ts == -1)
        return NEXT_PACKET;
    const SFrameDescriptor key(ts, packet.milliseconds, packet.channel);
    if (m_HaveLast && key == m_Last) {
        if (m_Notices)
            WriteDuplicate();
        return NEXT_PACKET;
    }
    if (m_HaveLast && key < m_Last) {
        // The files changed under the verdict: this pass ends, the next one checks again.
        m_HaveVerdict = false;
        return NEXT_END;
    }
    // Reached only by a packet that the order does list, so its missing bytes are an error after
    // all.
    if (!read)
        return NEXT_READ_ERROR;
    m_Last = key;
    m_HaveLast = true;
    listed = true;
    return NEXT_PACKET;
}

ENextPacket CIndexOrder::Next(CPSFile& ps, PSFILE_PACKET& packet)
{
    if (!m_Streaming) {
        if (m_MapPos >= m_Frames.size())
            return NEXT_END;
        packet.num = static_cast<uint32_t>(m_Frames[m_MapPos++].Num);
        return ps.Read(packet) == 0 ? NEXT_PACKET : NEXT_READ_ERROR;
    }
    // Each read overwrites packet, so the caller's channel, length and buffer are kept here and
    // restored before the next number is tried.
    const PSFILE_PACKET request = packet;
    while (m_NextNum < m_Total) {
        bool listed = false;
        const ENextPacket got = ReadListed(ps, packet, request, m_NextNum++, listed);
        if (got != NEXT_PACKET || listed)
            return got;
    }
    return NEXT_END;
}

void CIndexOrder::End()
{
    m_Frames.clear();
    m_Streaming = false;
}

void CIndexOrder::Release()
{
    End();
    // clear keeps the vector's capacity; swapping with an empty temporary gives the memory back.
    FRAMEMAP().swap(m_Frames);
}

}  // namespace ox
