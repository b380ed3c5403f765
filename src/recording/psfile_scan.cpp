// The scan of a media file without its index: the packet list rebuilt from the
// packet headers, one after the other.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fileio.h"
#include "psfile.h"

using namespace psformat;

namespace {

// Where packets are small on average their headers are read a window at a time rather
// than one per system call.
const size_t SCAN_WINDOW = 64 * 1024;
const uint32_t SMALL_PACKET = 2048;

// The UTC calendar date and time of day of t, with the milliseconds given; 0 and 0 when
// the date cannot be taken or packed. Packets come many to a day: the calendar is worked
// out once per day seen.
class Calendar {
public:
    void Time(time_t t, uint32_t ms, uint16_t& date, uint32_t& time)
    {
        time_t day = t / 86400;
        time_t second = t % 86400;
        if (second < 0) {
            second += 86400;
            --day;
        }
        if (!m_known || day != m_day) {
            m_known = true;
            m_day = day;
            m_date = 0;
            struct tm tm;
            const time_t midnight = day * 86400;
            m_valid = gmtime_r(&midnight, &tm) && tm.tm_year >= 100 && tm.tm_year <= 227;
            if (m_valid)
                m_date = PackDate(static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                                  static_cast<unsigned>(tm.tm_mday));
        }
        date = m_date;
        time = m_valid ? static_cast<uint32_t>(second * 1000) + ms : 0;
    }

private:
    bool m_known = false;
    bool m_valid = false;
    time_t m_day = 0;
    uint16_t m_date = 0;
};

}  // namespace

long CPSFile::ScanMedia()
{
    struct stat st;
    const bool stated = fstat(m_nMedia, &st) == 0;
    const time_t changed = stated ? st.st_ctime : 0;
    const int64_t mediaSize = stated && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    m_vEntries.reserve(4096);
    bool sized = false;
    memset(m_wGOPsize, 0, sizeof(m_wGOPsize));

    Calendar calendar;
    std::vector<uint8_t> window;
    int64_t winPos = 0;
    size_t winLen = 0;
    uint32_t averageLen = 0;
    int64_t pos = m_posMedia;
    for (;;) {
        uint8_t single[PACKET_HEADER_SIZE];
        const uint8_t* h;
        if (pos >= winPos && pos + int64_t(PACKET_HEADER_SIZE) <= winPos + int64_t(winLen)) {
            h = window.data() + (pos - winPos);
        } else if (averageLen < SMALL_PACKET) {
            window.resize(SCAN_WINDOW);
            winPos = pos;
            winLen = PreadUpTo(m_nMedia, window.data(), SCAN_WINDOW, pos);
            if (winLen < PACKET_HEADER_SIZE)
                break;
            h = window.data();
        } else {
            if (PreadUpTo(m_nMedia, single, sizeof(single), pos) < sizeof(single))
                break;
            h = single;
        }
        const uint32_t length = DecodeLength22(h + 24);
        // A length that cannot be a packet's ends the list, as the zero of unwritten space does.
        if (length < PACKET_HEADER_SIZE || length % 32 != 0)
            break;
        const int64_t off32 = (pos - m_posMedia) / 32;
        if (off32 > int64_t(NO_ENTRY))
            break;

        const unsigned channel = ChannelOfStreamId(h[3]);
        const uint8_t byte27 = h[27];
        const uint8_t byte28 = h[28];
        if (IsKeyFrameType(byte27))
            m_wGOPsize[channel] = 0;
        else
            ++m_wGOPsize[channel];

        uint16_t date;
        uint32_t time;
        const uint64_t dtsMs = DecodeTimestamp(h + 14) / 90;
        if (byte28 == 0xFF && h[29] == 0xFF && h[30] == 0xFF && h[31] == 0xFF) {
            calendar.Time(static_cast<time_t>(dtsMs / 1000) + changed, static_cast<uint32_t>(dtsMs % 1000), date, time);
        } else if (byte28 & 0x80) {
            date = GetLE16(h + 30);
            time = static_cast<uint32_t>(dtsMs);
        } else {
            calendar.Time(static_cast<time_t>(GetLE32(h + 28)), static_cast<uint32_t>(dtsMs % 1000), date, time);
        }

        // The channel's input, encoder and flags, which the index would have held.
        index_channel& c = m_Channel[channel];
        const uint32_t number = static_cast<uint32_t>(m_vEntries.size());
        if (m_scanCount[channel]++ == 0) {
            c.input = byte28 & 0x0F;
            c.encoder = (byte28 >> 4) & 3;
            m_scanFirst[channel] = number;
        }
        m_scanLast[channel] = number;
        c.flags |= byte27 & 0xE0;
        CScannedEntries::SEntry& e = m_vEntries.Add(length >> 5);
        e.off32 = static_cast<uint32_t>(off32);
        e.time = time;
        e.date = date;
        e.gopsize = m_wGOPsize[channel];
        e.channel = static_cast<uint8_t>(channel);
        e.byte27 = byte27;
        e.byte28 = byte28;
        pos += length;
        averageLen = (averageLen * 7 + length) / 8;
        // Once the first packets tell their size, room for the rest at that size, so that the
        // list is not copied again and again as it grows.
        if (!sized && m_vEntries.size() == 1024) {
            sized = true;
            const int64_t average = (pos - m_posMedia) / 1024;
            if (average > 0 && mediaSize > pos) {
                const int64_t more = (mediaSize - pos) / average;
                const size_t room = static_cast<size_t>(std::min<int64_t>(more + more / 8, NO_ENTRY));
                m_vEntries.reserve(m_vEntries.size() + room);
            }
        }
    }

    m_dwSeekEntry = 0;
    memset(m_dwSeekCount, 0, sizeof(m_dwSeekCount));
    if (!m_vEntries.empty()) {
        m_SeekRec = m_vEntries.front();
        m_wSeekChan = m_SeekRec.channel;
        m_dwSeekCount[m_wSeekChan] = 1;
    }
    return PSFILE_OK;
}

void CPSFile::ListChannels()
{
    if (m_chanListed)
        return;
    m_chanListed = true;
    for (unsigned c = 0; c < 32; ++c)
        m_vChanEntries[c].reserve(m_scanCount[c]);
    const size_t total = m_vEntries.size();
    for (size_t n = 0; n < total; ++n)
        m_vChanEntries[m_vEntries.At(n).channel].push_back(static_cast<uint32_t>(n));
}
