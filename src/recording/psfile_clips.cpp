// The channel records, header totals and clips as entries are added: kept by the
// writer and rebuilt by the index recovery. A clip is a run of entries of one
// channel with the same flags and date, each at most a second after the one before.
#include <cstring>

#include "psfile.h"

void CPSFile::UpdateClip(const index_entry& entry)
{
    if (entry.channel > 31)
        return;
    index_clip& clip = m_clip[entry.channel];
    const uint8_t flags = entry.byte27 & 0xE0;
    // An open clip has a non-zero first date; a step back in time wraps to a large difference.
    if (clip.first_date != 0 && (flags != clip.flags || entry.date != clip.last_date ||
                                 static_cast<uint32_t>(entry.time - clip.last_time) > 1000)) {
        m_clips.push_back(clip);
        memset(&clip, 0, sizeof(clip));
    }
    clip.last_date = entry.date;
    clip.last_time = entry.time;
    clip.flags = flags;
    if (clip.first_date == 0) {
        clip.first_date = entry.date;
        clip.first_time = entry.time;
        clip.channel = entry.channel;
    }
}

void CPSFile::CountEntry(uint32_t n, const index_entry& e)
{
    index_channel& c = m_Channel[e.channel];
    if (c.count == 0) {
        c.first = n;
        c.first_date = e.date;
        c.first_time = e.time;
        c.flags = e.byte27 & 0xE0;
    }
    c.count += 1;
    c.flags |= e.byte27 & 0xE0;
    c.last = n;
    c.last_date = e.date;
    c.last_time = e.time;
    m_Header.total = n + 1;
    if (n == 0) {
        m_Header.first_date = e.date;
        m_Header.first_time = e.time;
    }
    m_Header.last_date = e.date;
    m_Header.last_time = e.time;
    UpdateClip(e);
}

void CPSFile::CloseClips()
{
    for (index_clip& clip : m_clip) {
        if (clip.first_date != 0)
            m_clips.push_back(clip);
    }
    memset(m_clip, 0, sizeof(m_clip));
}
