/*
 * Turns a recording's packets into a sorted list with one entry per key. Each packet is read by
 * number, its date and time become seconds, and packets without a valid time are skipped; the list
 * is then sorted if needed and repeats are squeezed out in place. A stop or a read error returns
 * at once and leaves a partial list in frames, so only FRAMEMAP_DONE makes it usable.
 */
#include "framemap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util.h"

namespace ox {

namespace {

// The number breaks ties because std::sort does not keep equal items in order; the packet read
// first must lead its repeats to be the one kept.
bool ByKeyThenNumber(const SFrameEntry& lhs, const SFrameEntry& rhs)
{
    if (lhs.Key == rhs.Key)
        return lhs.Num < rhs.Num;
    return lhs.Key < rhs.Key;
}

}  // namespace

CRecordedClock::CRecordedClock() : m_Year(0), m_Month(0), m_Day(0), m_DaySeconds(mkgmtime(0, 0, 0, 0, 0, 0)) {}

time_t CRecordedClock::Seconds(const PSFILE_PACKET& packet)
{
    if (packet.hour > 23 || packet.minute > 59 || packet.second > 59)
        return -1;
    // The time of day is tested on every call, as the remembered day covers the date alone. An
    // invalid date is remembered too, as -1.
    if (packet.year != m_Year || packet.month != m_Month || packet.day != m_Day) {
        m_Year = packet.year;
        m_Month = packet.month;
        m_Day = packet.day;
        m_DaySeconds = mkgmtime(static_cast<int>(m_Year), static_cast<int>(m_Month), static_cast<int>(m_Day), 0, 0, 0);
    }
    if (m_DaySeconds == -1)
        return -1;
    return m_DaySeconds + static_cast<time_t>(packet.hour) * 3600 + static_cast<time_t>(packet.minute) * 60 +
           static_cast<time_t>(packet.second);
}

EFrameMapResult BuildFrameMap(CPSFile& ps, const std::atomic<bool>& stop, FRAMEMAP& frames, bool notices)
{
    frames.clear();
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    // Every packet takes at least 32 bytes of the files, so a corrupt count
    // cannot reserve more than the files could hold.
    const unsigned long long fileBound = static_cast<unsigned long long>(std::max(ps.Size(), 0LL)) / 32;
    frames.reserve(static_cast<size_t>(std::min<unsigned long long>(total, fileBound)));

    CRecordedClock clock;
    PSFILE_PACKET packet;
    for (unsigned long fidx = 0; fidx < total; ++fidx) {
        if (stop)
            return FRAMEMAP_STOPPED;
        memset(&packet, 0, sizeof(packet));
        packet.num = static_cast<uint32_t>(fidx);
        packet.channel = PSFILE_ALL_CHANNELS;
        if (ps.Read(packet) != 0)
            return FRAMEMAP_READ_ERROR;
        const time_t ts = clock.Seconds(packet);
        if (ts == -1)
            continue;
        frames.push_back(SFrameEntry{SFrameDescriptor(ts, packet.milliseconds, packet.channel), fidx});
    }

    // Recordings are written in time order, so the sort is nearly always skipped.
    if (!std::is_sorted(frames.begin(), frames.end(), ByKeyThenNumber))
        std::sort(frames.begin(), frames.end(), ByKeyThenNumber);
    FRAMEMAP::iterator out = frames.begin();
    for (FRAMEMAP::iterator in = frames.begin(); in != frames.end(); ++in) {
        // out marks the end of the kept entries, so keys A, A, B keep the first A and move B to
        // second place.
        if (out != frames.begin() && (out - 1)->Key == in->Key) {
            if (notices) {
                fputs("DUPLICATE!!!!\n", stdout);
                fflush(stdout);
            }
            continue;
        }
        *out++ = *in;
    }
    frames.erase(out, frames.end());
    return FRAMEMAP_DONE;
}

}  // namespace ox
