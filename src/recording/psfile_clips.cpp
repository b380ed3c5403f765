// Clips: runs of entries of one channel with the same flags and date, each at most a
// second after the one before. Kept by the writer and rebuilt by the index recovery.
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

void CPSFile::CloseClips()
{
    for (index_clip& clip : m_clip) {
        if (clip.first_date != 0)
            m_clips.push_back(clip);
    }
    memset(m_clip, 0, sizeof(m_clip));
}
