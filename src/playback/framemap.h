// The playback order of one pass: every packet of a recording sorted by its
// recorded time and channel.
#ifndef CAMREPLAYER_FRAMEMAP_H
#define CAMREPLAYER_FRAMEMAP_H

#include <atomic>
#include <ctime>
#include <vector>

#include "psfile.h"

namespace ox {

// Sort key of a packet: recorded time, then channel.
struct SFrameDescriptor {
    SFrameDescriptor(time_t ts, unsigned int ms, unsigned short channel) : TS(ts), MS(ms), Channel(channel) {}
    bool operator<(const SFrameDescriptor& rhs) const
    {
        if (TS != rhs.TS)
            return TS < rhs.TS;
        if (MS != rhs.MS)
            return MS < rhs.MS;
        return Channel < rhs.Channel;
    }
    bool operator==(const SFrameDescriptor& rhs) const
    {
        return TS == rhs.TS && MS == rhs.MS && Channel == rhs.Channel;
    }
    time_t TS;
    unsigned int MS;
    unsigned short Channel;
};

// One packet of the order: its key and its number among all the recording's packets.
struct SFrameEntry {
    SFrameDescriptor Key;
    unsigned long Num;
};

// Ascending by key, one entry per key. A flat array (24 bytes a packet) rather
// than a tree node per packet.
typedef std::vector<SFrameEntry> FRAMEMAP;

enum EFrameMapResult { FRAMEMAP_DONE, FRAMEMAP_STOPPED, FRAMEMAP_READ_ERROR };

// Reads every packet's description and sorts them into playback order. Packets
// with an invalid date are left out. A repeated key writes "DUPLICATE!!!!" to
// standard output (unless notices is false) and keeps the packet read first. Stops
// early when stop is set.
EFrameMapResult BuildFrameMap(CPSFile& ps, const std::atomic<bool>& stop, FRAMEMAP& frames, bool notices = true);

// A packet's recorded date and time in seconds since 1970, -1 for an invalid
// date. Remembers the last day, since consecutive packets nearly always share it.
class CRecordedClock {
public:
    CRecordedClock();
    time_t Seconds(const PSFILE_PACKET& packet);

private:
    unsigned int m_Year;
    unsigned int m_Month;
    unsigned int m_Day;
    time_t m_DaySeconds;
};

}  // namespace ox

#endif
