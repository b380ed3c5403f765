#include "index_order.h"

#include <cstdio>
#include <cstring>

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

}  // namespace

EIndexOrder CheckIndexOrder(CPSFile& ps, const std::atomic<bool>& stop)
{
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    CRecordedClock clock;
    bool haveLast = false;
    SFrameDescriptor last(0, 0, 0);
    PSFILE_PACKET packet;
    for (unsigned long fidx = 0; fidx < total; ++fidx) {
        if (stop)
            return INDEX_STOPPED;
        ZeroDescription(packet, fidx);
        if (ps.Read(packet) != 0)
            return INDEX_READ_ERROR;
        const time_t ts = clock.Seconds(packet);
        if (ts == -1)
            continue;
        const SFrameDescriptor key(ts, packet.milliseconds, packet.channel);
        if (haveLast && key < last)
            return INDEX_OUT_OF_ORDER;
        last = key;
        haveLast = true;
    }
    return INDEX_IN_ORDER;
}

CIndexOrder::CIndexOrder()
    : m_MapPos(0), m_Streaming(false), m_Total(0), m_NextNum(0), m_HaveLast(false), m_Last(0, 0, 0),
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
    const bool known = stamped && m_HaveVerdict && m_VerdictTotal == total && stamps[0] == m_VerdictStamps[0] &&
                       stamps[1] == m_VerdictStamps[1];
    if (!known) {
        m_HaveVerdict = false;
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
        m_InOrder = checked == INDEX_IN_ORDER;
    }
    if (!m_InOrder)
        return BuildFrameMap(ps, stop, m_Frames);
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
    if (!read && ps.Read(packet) != 0)
        return NEXT_READ_ERROR;
    const time_t ts = m_Clock.Seconds(packet);
    listed = false;
    if (ts == -1)
        return NEXT_PACKET;
    const SFrameDescriptor key(ts, packet.milliseconds, packet.channel);
    if (m_HaveLast && key == m_Last) {
        WriteDuplicate();
        return NEXT_PACKET;
    }
    if (m_HaveLast && key < m_Last) {
        // The files changed under the verdict: this pass ends, the next one checks again.
        m_HaveVerdict = false;
        return NEXT_END;
    }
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
    FRAMEMAP().swap(m_Frames);
}

}  // namespace ox
