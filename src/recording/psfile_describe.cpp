// Descriptions served by a reading CPSFile: packet counts, the recording's and the
// channels' descriptions from the program stream map, first and last times, clips, sizes.
#include <cstring>
#include <sys/stat.h>

#include "psfile.h"

using namespace psformat;

namespace {

// Copies a NUL-padded 32-byte name field into a terminated text of 33 bytes.
char* CopyName(const uint8_t* field, char out[33])
{
    // A name that fills the field has no NUL, so the search stops at 32 and the terminator goes
    // into the 33rd byte.
    const size_t n = strnlen(reinterpret_cast<const char*>(field), 32);
    memcpy(out, field, n);
    out[n] = '\0';
    return out;
}

// A date packs the day in bits 0 to 4, the month in bits 5 to 8 and the years since 2000 above
// them. 15 March 2024 is 24 * 512 + 3 * 32 + 15 = 12399, which gives tm_year 124, tm_mon 2 and
// tm_mday 15.
void FillTm(struct tm& t, uint16_t date, uint32_t time)
{
    // A time may have run past midnight of its date: five seconds over becomes 00:00:05 of the
    // next day. One day at most is carried.
    if (time >= MS_PER_DAY) {
        time -= MS_PER_DAY;
        date = NextDay(date);
    }
    memset(&t, 0, sizeof(t));
    t.tm_sec = static_cast<int>((time / 1000) % 60);
    t.tm_min = static_cast<int>((time / 60000) % 60);
    t.tm_hour = static_cast<int>((time / 3600000) % 24);
    t.tm_mday = date & 0x1F;
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_year = (date >> 9) + 100;
    // Weekday and day of the year are not worked out; -1 marks them as unset.
    t.tm_wday = -1;
    t.tm_yday = -1;
    t.tm_isdst = 0;
}

long long FileSize(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

}  // namespace

unsigned long CPSFile::Count(unsigned short channel)
{
    // With an index the counts come from its header and channel records, without one from the scan
    // of the media.
    if (m_pIndex) {
        if (channel == PSFILE_ALL_CHANNELS)
            return m_Header.total;
        return channel < 32 ? m_Channel[channel].count : 0;
    }
    if (channel == PSFILE_ALL_CHANNELS)
        return m_vEntries.size();
    return channel < 32 ? m_scanCount[channel] : 0;
}

unsigned long CPSFile::Count(unsigned long count, unsigned short* channel)
{
    if (count < 1 || count > 31 || !channel)
        return 0;
    // A channel listed twice counts once and numbers above 31 count nothing: 3, 3, 40 gives the
    // count of channel 3 alone.
    bool seen[32] = {};
    unsigned long n = 0;
    for (unsigned long i = 0; i < count; ++i) {
        if (channel[i] < 32 && !seen[channel[i]]) {
            seen[channel[i]] = true;
            n += Count(channel[i]);
        }
    }
    return n;
}

long CPSFile::FileInfo(PSFILE_HEADER& info)
{
    const size_t mapLen = 6 + GetBE16(m_byProgMap + 4);
    const size_t psi = GetBE16(m_byProgMap + 8);
    // The least that holds the fields up to the end of wm_key: 10 + 28 = 38 = 22 + 16. The second
    // test keeps the stated length inside the map.
    if (psi < 28 || 10 + psi > mapLen)
        return PSFILE_EINVAL;
    info.encoder = m_byProgMap[18];
    info.ref_mode = m_byProgMap[19];
    info.wm_enable = m_byProgMap[20];
    info.wm_strength = m_byProgMap[21];
    memcpy(info.wm_key, m_byProgMap + 22, sizeof(info.wm_key));
    info.name = nullptr;
    info.key_len = 0;
    if (psi >= 70) {
        // The name points into this object's own buffer, so the next FileInfo call overwrites it.
        // A shorter description leaves it null.
        info.name = CopyName(m_byProgMap + 38, m_fileName);
        if (psi >= 72)
            info.key_len = m_byProgMap[71];
    }
    return PSFILE_OK;
}

long CPSFile::ChannelInfo(unsigned short channel, PSFILE_CHANNEL& info)
{
    if (m_byProgMap[3] != 0xBC || channel > 31)
        return PSFILE_EINVAL;
    // Every length comes from the file: a description must lie inside the map as read.
    const size_t mapLen = 6 + GetBE16(m_byProgMap + 4);
    const size_t psi = GetBE16(m_byProgMap + 8);
    // The first description's four leading bytes must be inside the map before its length is read
    // from them.
    if (12 + psi + 4 > mapLen)
        return PSFILE_EINVAL;
    const size_t chn = size_t(GetBE16(m_byProgMap + 14 + psi)) + 4;
    // With the lengths BuildProgramMap writes, psi is 94 and chn is 58, so channel 2 starts at 106
    // + 116 = 222. Every description is taken to be as long as the first.
    const size_t d = 12 + psi + chn * channel;
    // Eight bytes are read below whatever length is stated, so a shorter description still needs
    // that many in the map.
    if (d + (chn > 8 ? chn : 8) > mapLen)
        return PSFILE_EINVAL;
    const uint8_t* p = m_byProgMap + d;
    info.stream_type = p[0];
    info.stream_id = p[1];
    if (IsVideoChannel(channel)) {
        info.mb_width = p[4];
        info.mb_height = p[5];
    } else {
        info.buffersize = static_cast<uint16_t>(p[4] * 256 + p[5]);
        // All zeros or all ones mean that no rate was stored; 8000 in mono is assumed.
        if ((p[6] == 0 && p[7] == 0) || (p[6] == 0xFF && p[7] == 0xFF)) {
            info.stereo = 0;
            info.samplerate = 8000;
        } else {
            info.stereo = (p[7] >> 3) & 1;
            // The stereo bit is taken out of the rate: 0x1F 0x48 gives stereo and 0x1F40 = 8000.
            info.samplerate = static_cast<uint16_t>(p[6] * 256 + (p[7] & ~0x08));
        }
    }
    // The key ends at byte 26 and the name at byte 58, so each is read only from a description
    // long enough. In a shorter one the wm fields keep what the caller had in them.
    if (chn > 25) {
        info.wm_enable = p[8];
        info.wm_strength = p[9];
        memcpy(info.wm_key, p + 10, sizeof(info.wm_key));
        info.name = chn > 57 ? CopyName(p + 26, m_chanName[channel]) : nullptr;
    } else {
        info.name = nullptr;
    }
    // These three come from the index's channel records and not from the map.
    info.encoder = m_Channel[channel].encoder;
    info.input = m_Channel[channel].input;
    info.flags = m_Channel[channel].flags;
    return PSFILE_OK;
}

long CPSFile::PacketTimes(unsigned short channel, PSFILE_PACKET& first, PSFILE_PACKET& last)
{
    if (channel != PSFILE_ALL_CHANNELS && channel > 31)
        return PSFILE_EINVAL;
    if (!m_pIndex) {
        if (channel == PSFILE_ALL_CHANNELS ? m_vEntries.empty() : m_scanCount[channel] == 0)
            return PSFILE_EINVAL;
        if (channel == PSFILE_ALL_CHANNELS) {
            FillInfo(first, m_vEntries.front());
            FillInfo(last, m_vEntries.back());
        } else {
            FillInfo(first, m_vEntries[m_scanFirst[channel]]);
            FillInfo(last, m_vEntries[m_scanLast[channel]]);
        }
        return PSFILE_OK;
    }
    // From the index only the channel and the date and time fields are filled in; the scanned case
    // above describes the whole packet.
    first.channel = last.channel = channel;
    if (channel == PSFILE_ALL_CHANNELS) {
        if (m_Header.total == 0)
            return PSFILE_EINVAL;
        FillTime(first, m_Header.first_date, m_Header.first_time);
        FillTime(last, m_Header.last_date, m_Header.last_time);
        return PSFILE_OK;
    }
    const index_channel& c = m_Channel[channel];
    if (c.count == 0)
        return PSFILE_EINVAL;
    FillTime(first, c.first_date, c.first_time);
    FillTime(last, c.last_date, c.last_time);
    return PSFILE_OK;
}

long CPSFile::Clip(unsigned long i, PSClip& clip)
{
    // Clip records of another size cannot be decoded here, so neither they nor the clips in memory
    // are served.
    if (m_Header.clip_size != INDEX_CLIP_SIZE)
        return PSFILE_EINVAL;
    index_clip c;
    // Clips stored in the index go first. When the header counts none, as before CloseWriter has
    // run, the same number picks from m_clips.
    if (i < m_Header.clips && m_pIndex) {
        long rc = Seek(m_Header.total, i);
        if (rc != PSFILE_OK)
            return rc;
        uint8_t rec[INDEX_CLIP_SIZE];
        if (fread(rec, 1, sizeof(rec), m_pIndex) != sizeof(rec)) {
            // A short read may have moved the stream by some bytes, so its position is no longer
            // known.
            m_indexPos = -1;
            return PSFILE_EREAD;
        }
        m_indexPos += sizeof(rec);
        DecodeIndexClip(rec, c);
        // A record with such a channel or with non-zero padding is no clip, as when the header's
        // counts point at other data.
        if (c.channel > 31 || c.padding[0] != 0 || c.padding[1] != 0)
            return PSFILE_EINVAL;
    } else {
        if (i >= m_clips.size())
            return PSFILE_EINVAL;
        c = m_clips[i];
    }
    clip.channel = c.channel;
    clip.flags = c.flags;
    FillTm(clip.first, c.first_date, c.first_time);
    FillTm(clip.last, c.last_date, c.last_time);
    return PSFILE_OK;
}

unsigned long CPSFile::Clips() const
{
    if (m_Header.clip_size != INDEX_CLIP_SIZE)
        return 0;
    return m_Header.clips != 0 ? m_Header.clips : m_clips.size();
}

bool CPSFile::IsClipFile() const { return Clips() > 0; }

long long CPSFile::Size()
{
    long long size = FileSize(m_nMedia);
    if (m_pIndex)
        size += FileSize(fileno(m_pIndex));
    // Clips wait in memory until the close, so their 16 bytes each are added ahead.
    if (m_bWriting)
        size += 16 * static_cast<long long>(m_clips.size());
    return size;
}

long CPSFile::PacketExtent(unsigned long num, int64_t& begin, int64_t& end)
{
    if (m_nMedia < 0 || m_bWriting)
        return PSFILE_EINVAL;
    index_entry e;
    const long rc = LoadMergedEntry(num, e);
    if (rc != PSFILE_OK)
        return rc;
    begin = m_posMedia + int64_t(e.off32) * 32;
    // Lengths count units of 32 bytes, with bit 0 of len22 standing for bit 21 of the length:
    // len32 3 and len22 1 give 96 + 2097152 = 2097248 bytes.
    end = begin + ((int64_t(e.len32) << 5) | (int64_t(e.len22 & 1) << 21));
    return PSFILE_OK;
}

long long CPSFile::MediaBytes() const
{
    // -1 means no media is open; 0 is an empty file or one whose size could not be had.
    return m_nMedia < 0 ? -1 : FileSize(m_nMedia);
}
