// The coding standard written for each codec. A channel's stream_type is 0x80 +
// standard for video and 0x90 + standard for audio; the plug-in posts video of
// standards 0, 4, 5 and 6 only, and every audio standard alike.
#ifndef CAMREPLAY_STANDARDS_H
#define CAMREPLAY_STANDARDS_H

#include <cstdint>
#include <cstring>

#include "pstypes.h"

namespace camreplay {

const int VIDEO_STREAM_TYPE_BASE = PSFILE_VIDEO_STREAM_TYPE_BASE;
const int AUDIO_STREAM_TYPE_BASE = PSFILE_AUDIO_STREAM_TYPE_BASE;
// Largest standards whose stream_type still fits in one byte.
const int MAX_VIDEO_STANDARD = 0xFF - VIDEO_STREAM_TYPE_BASE;
const int MAX_AUDIO_STANDARD = 0xFF - AUDIO_STREAM_TYPE_BASE;

struct SStandard {
    bool video;
    int standard;
    const char* codec;      // libavcodec's codec name (avcodec_get_name)
    const char* extension;  // for a file of the channel's payloads, one after another
    const char* name;       // the codec as people name it: "H.264", "G.711 \u00B5-law"
    const char* description;
};

// The first entry of a standard names its file extension.
inline const SStandard* StandardTable(size_t* count)
{
    static const SStandard table[] = {
        {true, 0, "mpeg2video", ".m2v", "MPEG-2 video", "MPEG-2 video"},
        {true, 0, "mpeg1video", ".m2v", "MPEG-1 video", "MPEG-1 video"},
        {true, 4, "mpeg4", ".m4v", "MPEG-4 part 2", "MPEG-4 part 2 video"},
        {true, 5, "h264", ".h264", "H.264", "H.264 (Annex B byte stream)"},
        {true, 6, "hevc", ".h265", "H.265", "H.265 (Annex B byte stream)"},
        {true, 7, "mjpeg", ".mjpeg", "Motion JPEG", "Motion JPEG (not posted by the plug-in)"},
        {false, 0, "pcm_mulaw", ".ul", "G.711 \u00B5-law", "G.711 mu-law"},
        {false, 1, "pcm_alaw", ".al", "G.711 A-law", "G.711 A-law"},
        {false, 2, "adpcm_g726", ".g726", "G.726", "G.726"},
        {false, 3, "aac", ".aac", "AAC", "AAC (saved frames get ADTS headers)"},
        {false, 4, "mp2", ".mp2", "MPEG audio layer 2", "MPEG audio layer 2"},
        {false, 5, "mp3", ".mp3", "MP3", "MPEG audio layer 3"},
        {false, 6, "opus", ".opus", "Opus", "Opus (saved frames go into Ogg)"},
        {false, 7, "pcm_s16le", ".pcm", "PCM 16-bit", "PCM 16-bit little-endian"},
        {false, 8, "ac3", ".ac3", "AC-3", "AC-3"},
    };
    *count = sizeof(table) / sizeof(table[0]);
    return table;
}

// The entry for a libavcodec codec name, or null when the table has none.
inline const SStandard* StandardForCodec(bool video, const char* codec)
{
    size_t n = 0;
    const SStandard* t = StandardTable(&n);
    for (size_t i = 0; i < n; ++i)
        if (t[i].video == video && codec && std::strcmp(t[i].codec, codec) == 0)
            return &t[i];
    return nullptr;
}

// The first entry of a standard, or null.
inline const SStandard* StandardByNumber(bool video, int standard)
{
    size_t n = 0;
    const SStandard* t = StandardTable(&n);
    for (size_t i = 0; i < n; ++i)
        if (t[i].video == video && t[i].standard == standard)
            return &t[i];
    return nullptr;
}

// File extension for a channel's payloads; ".bin" for a standard not in the table.
inline const char* StandardExtension(bool video, int standard)
{
    const SStandard* s = StandardByNumber(video, standard);
    return s ? s->extension : ".bin";
}

// Whether the plug-in posts video frames of this standard.
inline bool PlaybackPostsVideo(int standard)
{
    return standard == 0 || standard == 4 || standard == 5 || standard == 6;
}

inline uint8_t StreamTypeFor(bool video, int standard)
{
    return static_cast<uint8_t>((video ? VIDEO_STREAM_TYPE_BASE : AUDIO_STREAM_TYPE_BASE) + standard);
}

}  // namespace camreplay

#endif
