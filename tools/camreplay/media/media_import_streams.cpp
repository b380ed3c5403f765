// Choosing the streams of an input and describing them as channels.
#include "media_import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "media_encoder.h"
#include "media_output.h"
#include "media_time.h"
#include "standards.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/parseutils.h>
}

namespace camreplay {

namespace {

// True for bytes that begin with 00 00 01 or 00 00 00 01. SetupStream asks it of a codec's
// extradata: the avcC header of an MP4 file begins with its version, 1, so it fails on the first
// byte and the stream gets a filter.
bool IsAnnexB(const uint8_t* p, int size)
{
    return (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// The code after the first start code of a packet, or -1.
}  // namespace

namespace {
std::function<void(const std::string&)> g_warningSink;
}  // namespace

void SetImportWarningSink(std::function<void(const std::string&)> sink)
{
    g_warningSink = std::move(sink);
}

void ImportWarning(const std::string& text)
{
    if (g_warningSink)
        g_warningSink(text);
    else
        std::fprintf(stderr, "camreplay import: warning: %s\n", text.c_str());
}


CImporter::CImporter()
    : m_fmt(nullptr), m_motion(nullptr), m_haveBase(false), m_baseMs(0), m_lastOffsetMs(0), m_reportedSkips(0)
{
}

// The stream structs do not free their filters, so it is done here. Both calls accept null, which
// covers streams without a filter and an Open that failed.
CImporter::~CImporter()
{
    for (SImportStream& s : m_streams)
        av_bsf_free(&s.bsf);
    avformat_close_input(&m_fmt);
}

bool CImporter::Open(const std::string& input, std::string* error)
{
    m_input = input;
    m_recordingName = RecordingNameFrom(input);
    int err = avformat_open_input(&m_fmt, input.c_str(), nullptr, nullptr);
    if (err < 0) {
        *error = "cannot read " + input + ": " + AvErrorText(err);
        return false;
    }
    // Some formats show their codec parameters only in the packets, so this reads ahead to fill in
    // what SelectStreams relies on. After a failure m_fmt stays open until the destructor.
    if ((err = avformat_find_stream_info(m_fmt, nullptr)) < 0) {
        *error = "cannot read " + input + ": " + AvErrorText(err);
        return false;
    }
    return true;
}

// Only a stream that is kept raises the count of its kind, so those left out leave no gap: with an
// unknown codec between two known video streams, the two become channels 0 and 1. False means that
// a filter failed or that no video stream was kept; audio alone is not enough.
bool CImporter::SelectStreams(int videoStandard, int audioStandard, std::string* error)
{
    unsigned videos = 0, audios = 0;
    std::string unknownVideo;
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
        const AVStream* st = m_fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
        if (!video && par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        // Cover art is listed as a video stream with a single picture and would take up a channel.
        if (video && (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        const char* codec = avcodec_get_name(par->codec_id);
        const std::string where = "stream " + std::to_string(i) + " (" + codec + ")";
        if ((video ? videos : audios) >= PSFILE_VIDEO_CHANNELS) {
            ImportWarning(where + " left out: a recording holds at most 16 " + (video ? "video" : "audio") + " channels");
            continue;
        }
        SImportStream s;
        s.index = static_cast<int>(i);
        s.video = video;
        s.codec = codec;
        const SStandard* known = StandardForCodec(video, codec);
        const int forced = video ? videoStandard : audioStandard;
        // A forced standard goes to each stream of its kind and wins over the table. 0 counts as
        // forced, since only a negative value means none.
        if (forced >= 0) {
            s.standard = forced;
        } else if (known) {
            s.standard = known->standard;
        } else {
            ImportWarning(where + " left out: no standard for this codec; give --" + (video ? "video" : "audio") +
                 "-standard N to import it");
            if (video)
                unknownVideo = codec;
            continue;
        }
        if (video && !PlaybackPostsVideo(s.standard))
            ImportWarning(where + ": the plug-in does not post video of standard " + std::to_string(s.standard));
        s.channel = video ? videos : 16 + audios;
        s.input = static_cast<uint8_t>(video ? videos : audios);
        const AVDictionaryEntry* title = av_dict_get(st->metadata, "title", nullptr, 0);
        // Without titles, and with the recording name yard, the names run yard, yard 2 for video
        // and yard audio, yard audio 2 for audio.
        const unsigned n = video ? videos : audios;
        if (title && title->value[0])
            s.name = TruncateName(title->value);
        else
            s.name = TruncateName(m_recordingName + (video ? "" : " audio") + (n ? " " + std::to_string(n + 1) : ""));
        if (video) {
            const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
            const double rotation = matrix ? av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)) : 0;
            // The angle is counterclockwise, so the text negates it: -90 is reported as 90
            // degrees. A matrix that cannot be inverted gives NaN, which lround must not get.
            if (matrix && std::isfinite(rotation) && std::lround(rotation) % 360 != 0)
                ImportWarning(where + ": the input is shown rotated by " + std::to_string(std::lround(-rotation)) +
                              " degrees; the recording keeps the pictures as coded, unrotated");
        } else if (par->ch_layout.nb_channels > 2) {
            ImportWarning(where + ": " + std::to_string(par->ch_layout.nb_channels) +
                          " audio channels described as stereo (a recording knows mono and stereo)");
        }
        char buf[64];
        if (video)
            std::snprintf(buf, sizeof(buf), "%dx%d", par->width, par->height);
        else
            std::snprintf(buf, sizeof(buf), "%d Hz %s", par->sample_rate,
                          par->ch_layout.nb_channels >= 2 ? "stereo" : "mono");
        s.summary = buf;
        if (!SetupStream(s, error))
            return false;
        // The size before push_back is the position the stream is about to get. From then on the
        // copy in m_streams owns the filter, and the local s goes without freeing it.
        m_byIndex[s.index] = m_streams.size();
        m_streams.push_back(s);
        (video ? videos : audios)++;
    }
    if (videos == 0) {
        if (!unknownVideo.empty())
            *error = m_input + " has no video stream of a known codec (found " + unknownVideo +
                     "); give --video-standard N to import it anyway";
        else
            *error = m_input + " has no video stream";
        return false;
    }
    return true;
}

bool CImporter::SetupStream(SImportStream& s, std::string* error)
{
    const AVStream* st = m_fmt->streams[s.index];
    const AVCodecParameters* par = st->codecpar;
    const char* filter = nullptr;
    if (par->codec_id == AV_CODEC_ID_H264)
        filter = "h264_mp4toannexb";
    else if (par->codec_id == AV_CODEC_ID_HEVC)
        filter = "hevc_mp4toannexb";
    // Other extradata than Annex B means packets with length prefixes, which the filter turns into
    // start codes. Otherwise bsf stays null.
    if (filter && par->extradata_size > 0 && !IsAnnexB(par->extradata, par->extradata_size)) {
        const AVBitStreamFilter* f = av_bsf_get_by_name(filter);
        int err = f ? av_bsf_alloc(f, &s.bsf) : AVERROR_BSF_NOT_FOUND;
        if (err >= 0)
            err = avcodec_parameters_copy(s.bsf->par_in, par);
        if (err >= 0) {
            s.bsf->time_base_in = st->time_base;
            err = av_bsf_init(s.bsf);
        }
        if (err < 0) {
            *error = std::string("cannot set up ") + filter + ": " + AvErrorText(err);
            // The stream is not in m_streams yet, so the destructor would miss this filter.
            av_bsf_free(&s.bsf);
            return false;
        }
    }
    const bool mpegVideo = par->codec_id == AV_CODEC_ID_MPEG1VIDEO || par->codec_id == AV_CODEC_ID_MPEG2VIDEO ||
                           par->codec_id == AV_CODEC_ID_MPEG4;
    // A container may hold the sequence headers only here, and decoding from a later key frame
    // needs them.
    if (mpegVideo && par->extradata_size > 0)
        s.headers.assign(par->extradata, par->extradata + par->extradata_size);
    return true;
}

// False with *unusable untouched means no time or one that does not parse. *utcMs changes only on
// success.
bool CImporter::CreationTime(int64_t* utcMs, std::string* unusable) const
{
    const AVDictionaryEntry* e = av_dict_get(m_fmt->metadata, "creation_time", nullptr, 0);
    int64_t us = 0;
    if (!e || av_parse_time(&us, e->value, 0) < 0)
        return false;
    const int64_t ms = us / 1000;
    if (!IsRecordableTime(ms)) {
        if (unusable)
            *unusable = e->value;
        return false;
    }
    *utcMs = ms;
    return true;
}

int64_t CImporter::DurationMs() const
{
    return m_fmt->duration > 0 && m_fmt->duration != AV_NOPTS_VALUE ? m_fmt->duration / 1000 : -1;
}

// Call it after SelectStreams, and keep m_streams unchanged while the names are in use, since they
// point into its strings. A channel without a stream keeps its stream_id and is zero otherwise.
void CImporter::Describe(PSFILE_HEADER& header, PSFILE_CHANNEL* channels)
{
    std::memset(&header, 0, sizeof(header));
    header.name = &m_recordingName[0];
    std::memset(channels, 0, sizeof(PSFILE_CHANNEL) * PSFILE_CHANNELS);
    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i)
        channels[i].stream_id = psformat::StreamIdOfChannel(i);
    for (SImportStream& s : m_streams) {
        const AVCodecParameters* par = m_fmt->streams[s.index]->codecpar;
        PSFILE_CHANNEL& ch = channels[s.channel];
        ch.stream_type = StreamTypeFor(s.video, s.standard);
        ch.input = s.input;
        ch.name = &s.name[0];
        if (s.video) {
            // Sizes count 16-pixel macroblocks, rounded up and capped to fit a byte: 1920x1080
            // gives 120x68, and a width above 4080 gives 255.
            ch.mb_width = static_cast<uint8_t>(std::min(255, (par->width + 15) / 16));
            ch.mb_height = static_cast<uint8_t>(std::min(255, (par->height + 15) / 16));
            continue;
        }
        int rate = par->sample_rate;
        // Bit 3 of the stored rate is the stereo flag.
        if (rate > 0xFFF7 || (rate & 8)) {
            ImportWarning("stream " + std::to_string(s.index) + ": sample rate " + std::to_string(rate) +
                 " cannot be stored exactly");
            // 44056 has bit 3 set and is stored as 44048; 96000 is capped at 65527, the largest
            // 16-bit value with that bit clear.
            rate = std::min(rate, 0xFFF7) & ~8;
        }
        ch.samplerate = static_cast<uint16_t>(rate);
        ch.stereo = par->ch_layout.nb_channels >= 2 ? 1 : 0;
        ch.buffersize = static_cast<uint16_t>(std::min(par->frame_size, 0xFFFF));
    }
}

// File stream numbers, not channels, which is what FindMotion looks up in its own opening of the
// input.
std::vector<int> CImporter::VideoStreamIndexes() const
{
    std::vector<int> v;
    for (const SImportStream& s : m_streams)
        if (s.video)
            v.push_back(s.index);
    return v;
}

}  // namespace camreplay
