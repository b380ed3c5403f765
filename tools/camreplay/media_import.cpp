/*
 * Copies the video and audio streams of a media file into a recording without decoding them. Open
 * reads the input through libavformat, SelectStreams gives the streams their channels, and
 * Describe fills the recording's header from them; SetMotion, if used, comes before Copy. Copy
 * finds the earliest time first, then sends each packet through HandlePacket and, where needed, a
 * bitstream filter to WritePacket, which settles its time and writes it. The stream list, the map
 * from input stream index to its position there, and the base time are shared by these steps.
 */
#include "media_import.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "command.h"
#include "media_encoder.h"
#include "media_output.h"
#include "media_progress.h"
#include "media_time.h"
#include "standards.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/parseutils.h>
}

namespace camreplay {

namespace {

// Limits the messages only; packets skipped later are still counted for their stream.
const int MAX_TOO_LARGE_REPORTS = 10;
// Copy stops reading ahead at either limit, so a selected stream that shows no time early on
// cannot make it hold the whole file in memory.
const size_t READ_AHEAD_PACKETS = 2000;
const size_t READ_AHEAD_BYTES = 64 << 20;

// Tells start codes, 00 00 01 or 00 00 00 01, from the length-prefixed form used in MP4. The size
// is tested before any byte is read.
bool IsAnnexB(const uint8_t* p, int size)
{
    return (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// The code after the first start code of a packet, or -1.
int FirstStartCode(const uint8_t* p, int size)
{
    // The bound leaves room for the code byte: 00 00 01 B3 gives 0xB3, while a start code at the
    // very end counts as none. The four-byte form is found too, one position later.
    for (int i = 0; i + 3 < size; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return p[i + 3];
    return -1;
}

// Whether a key frame carries the headers a decoder needs to start with it.
bool CarriesHeaders(const std::string& codec, const uint8_t* p, int size)
{
    // Only the first start code counts. Without one the code is -1, which matches neither test, so
    // the caller puts the stored headers in front.
    const int code = FirstStartCode(p, size);
    if (codec == "mpeg4")
        return code == 0xB0 || (code >= 0x00 && code <= 0x2F);  // visual object sequence, object, layer
    return code == 0xB3;  // sequence header
}

std::string Warn(const std::string& text)
{
    std::fprintf(stderr, "camreplay import: warning: %s\n", text.c_str());
    return text;
}

}  // namespace

CImporter::CImporter()
    : m_fmt(nullptr), m_motion(nullptr), m_haveBase(false), m_baseMs(0), m_lastOffsetMs(0), m_reportedTooLarge(0)
{
}

CImporter::~CImporter()
{
    // The streams hold their filters as plain pointers, and the entries in m_streams own them.
    // av_bsf_free accepts a stream without a filter.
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
    // Reads some packets to fill in parameters the container's header may lack, such as size and
    // frame rate. libavformat keeps them, so Copy still gets them from av_read_frame.
    if ((err = avformat_find_stream_info(m_fmt, nullptr)) < 0) {
        *error = "cannot read " + input + ": " + AvErrorText(err);
        return false;
    }
    return true;
}

// Gives each usable stream a channel; a negative standard means none was forced. Streams left out
// do not advance the counters, so channel numbers have no holes. It fails without a video stream,
// even when there is audio.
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
        // Cover art appears as a video stream of a single picture; it must not take up a channel.
        if (video && (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        const char* codec = avcodec_get_name(par->codec_id);
        const std::string where = "stream " + std::to_string(i) + " (" + codec + ")";
        if ((video ? videos : audios) >= 16) {
            Warn(where + " left out: a recording holds at most 16 " + (video ? "video" : "audio") + " channels");
            continue;
        }
        SImportStream s;
        s.index = static_cast<int>(i);
        s.video = video;
        s.codec = codec;
        const SStandard* known = StandardForCodec(video, codec);
        const int forced = video ? videoStandard : audioStandard;
        // A forced standard goes before the table and applies to all streams of its kind, which
        // lets codecs the table lacks through.
        if (forced >= 0) {
            s.standard = forced;
        } else if (known) {
            s.standard = known->standard;
        } else {
            Warn(where + " left out: no standard for this codec; give --" + (video ? "video" : "audio") +
                 "-standard N to import it");
            if (video)
                unknownVideo = codec;
            continue;
        }
        if (video && !PlaybackPostsVideo(s.standard))
            Warn(where + ": the plug-in does not post video of standard " + std::to_string(s.standard));
        // Video takes channels 0 to 15 and audio 16 to 31, while input counts from 0 within each
        // kind: the second audio stream gets channel 17 and input 1.
        s.channel = video ? videos : 16 + audios;
        s.input = static_cast<uint8_t>(video ? videos : audios);
        const AVDictionaryEntry* title = av_dict_get(st->metadata, "title", nullptr, 0);
        // Numbers the names from the second stream of a kind on: for a recording named lobby,
        // "lobby", "lobby 2", "lobby audio", "lobby audio 2". A title in the stream goes before
        // these.
        const unsigned n = video ? videos : audios;
        if (title && title->value[0])
            s.name = TruncateName(title->value);
        else
            s.name = TruncateName(m_recordingName + (video ? "" : " audio") + (n ? " " + std::to_string(n + 1) : ""));
        char buf[64];
        if (video)
            std::snprintf(buf, sizeof(buf), "%dx%d", par->width, par->height);
        else
            std::snprintf(buf, sizeof(buf), "%d Hz %s", par->sample_rate,
                          par->ch_layout.nb_channels >= 2 ? "stereo" : "mono");
        s.summary = buf;
        // Comes before the stream is stored: on failure SetupStream has freed the filter itself,
        // so nothing is left behind when s goes away.
        if (!SetupStream(s, error))
            return false;
        // Taken before push_back, when the size is still the position the stream is about to get.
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
    // The container's codec data shows the packets' form: when it does not begin with a start
    // code, the packets are converted. Without codec data they are passed on as they are.
    if (filter && par->extradata_size > 0 && !IsAnnexB(par->extradata, par->extradata_size)) {
        const AVBitStreamFilter* f = av_bsf_get_by_name(filter);
        int err = f ? av_bsf_alloc(f, &s.bsf) : AVERROR_BSF_NOT_FOUND;
        if (err >= 0)
            err = avcodec_parameters_copy(s.bsf->par_in, par);
        // The filter's input parameters and time base must be set before av_bsf_init, which reads
        // them.
        if (err >= 0) {
            s.bsf->time_base_in = st->time_base;
            err = av_bsf_init(s.bsf);
        }
        if (err < 0) {
            *error = std::string("cannot set up ") + filter + ": " + AvErrorText(err);
            av_bsf_free(&s.bsf);
            return false;
        }
    }
    const bool mpegVideo = par->codec_id == AV_CODEC_ID_MPEG1VIDEO || par->codec_id == AV_CODEC_ID_MPEG2VIDEO ||
                           par->codec_id == AV_CODEC_ID_MPEG4;
    // MPEG containers may keep the sequence headers outside the packets. They are saved here so
    // that WritePacket can put them before key frames that lack them.
    if (mpegVideo && par->extradata_size > 0)
        s.headers.assign(par->extradata, par->extradata + par->extradata_size);
    return true;
}

bool CImporter::CreationTime(int64_t* utcMs) const
{
    const AVDictionaryEntry* e = av_dict_get(m_fmt->metadata, "creation_time", nullptr, 0);
    int64_t us = 0;
    // The 0 asks for a date, not a duration; the result is in microseconds since 1970. The
    // caller's value is untouched when this returns false.
    if (!e || av_parse_time(&us, e->value, 0) < 0)
        return false;
    const int64_t ms = us / 1000;
    if (!IsRecordableTime(ms))
        return false;
    *utcMs = ms;
    return true;
}

// Fills the header and all channel entries, unused ones included. The names point into this
// importer's own strings, so the importer must outlive their use, and SelectStreams must not run
// again in between.
void CImporter::Describe(PSFILE_HEADER& header, PSFILE_CHANNEL* channels)
{
    std::memset(&header, 0, sizeof(header));
    header.name = &m_recordingName[0];
    std::memset(channels, 0, sizeof(PSFILE_CHANNEL) * PSFILE_CHANNELS);
    // Channel 1 gets stream id 0xE1 and channel 17 gets 0xC1.
    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i)
        channels[i].stream_id = static_cast<uint8_t>(i < 16 ? 0xE0 + i : 0xC0 + i - 16);
    for (SImportStream& s : m_streams) {
        const AVCodecParameters* par = m_fmt->streams[s.index]->codecpar;
        PSFILE_CHANNEL& ch = channels[s.channel];
        ch.stream_type = StreamTypeFor(s.video, s.standard);
        ch.input = s.input;
        ch.name = &s.name[0];
        if (s.video) {
            // Sizes are stored in blocks of 16 pixels, rounded up: 1080 lines give 1095 / 16 = 68.
            // The limit of 255 keeps larger pictures from wrapping around in the byte.
            ch.mb_width = static_cast<uint8_t>(std::min(255, (par->width + 15) / 16));
            ch.mb_height = static_cast<uint8_t>(std::min(255, (par->height + 15) / 16));
            continue;
        }
        int rate = par->sample_rate;
        // Bit 3 of the stored rate is the stereo flag.
        if (rate > 0xFFF7 || (rate & 8)) {
            Warn("stream " + std::to_string(s.index) + ": sample rate " + std::to_string(rate) +
                 " cannot be stored exactly");
            // Clearing the bit keeps the rate from reading as stereo: 12345 becomes 12337. A rate
            // of 96000 is first cut to 65527, where the bit is already clear.
            rate = std::min(rate, 0xFFF7) & ~8;
        }
        ch.samplerate = static_cast<uint16_t>(rate);
        ch.stereo = par->ch_layout.nb_channels >= 2 ? 1 : 0;
        ch.buffersize = static_cast<uint16_t>(std::min(par->frame_size, 0xFFFF));
    }
}

// The schedule is assigned to a member, but the map is kept by address and must stay alive until
// Copy has returned. With a null map the schedule decides.
void CImporter::SetMotion(const CMotionSchedule& schedule, const std::map<int, SStreamMotion>* motion)
{
    m_schedule = schedule;
    m_motion = motion;
}

// These are the input file's stream indexes, not channel numbers; Motion looks up its map by the
// same numbers.
std::vector<int> CImporter::VideoStreamIndexes() const
{
    std::vector<int> v;
    for (const SImportStream& s : m_streams)
        if (s.video)
            v.push_back(s.index);
    return v;
}

bool CImporter::Motion(const SImportStream& s, const AVPacket* pkt, int64_t offsetMs)
{
    if (!s.video)
        return false;
    // Counts before any return, so that the position stays right even when earlier packets were
    // answered by their time stamps. It must therefore be called exactly once per packet.
    const uint64_t order = m_decodeOrder[s.index]++;
    if (!m_motion)
        return m_schedule.IsOn(offsetMs);
    const auto it = m_motion->find(s.index);
    if (it == m_motion->end())
        return false;
    // The time stamp is compared in the stream's own time base, unconverted, so the set must hold
    // the same units. Only packets without one are looked up by their position.
    if (pkt->pts != AV_NOPTS_VALUE)
        return it->second.pts.count(pkt->pts) != 0;
    return order < it->second.byOrder.size() && it->second.byOrder[order];
}

// Tries the packet's duration, then the stream's frame rate, then the audio frame size: 25
// pictures a second give 40 ms, 1024 samples at 48000 Hz give 21 ms. The result is at least 1, so
// times built from it always advance.
int64_t CImporter::FrameMs(const SImportStream& s, const AVPacket* pkt) const
{
    const AVStream* st = m_fmt->streams[s.index];
    const AVRational ms = {1, 1000};
    if (pkt->duration > 0)
        return std::max<int64_t>(1, av_rescale_q(pkt->duration, st->time_base, ms));
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        rate = st->r_frame_rate;
    if (s.video && rate.num > 0 && rate.den > 0)
        return std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), ms));
    const AVCodecParameters* par = st->codecpar;
    if (!s.video && par->frame_size > 0 && par->sample_rate > 0)
        return std::max<int64_t>(1, int64_t(par->frame_size) * 1000 / par->sample_rate);
    return s.video ? 40 : 1;
}

// The packet must have a decoding or a presentation time; both callers check that first. With a
// delay of 2 pictures of 40 ms, a presentation time of 80 ms gives 0.
int64_t CImporter::RawTimeMs(const SImportStream& s, const AVPacket* pkt) const
{
    const AVStream* st = m_fmt->streams[s.index];
    const AVRational ms = {1, 1000};
    if (pkt->dts != AV_NOPTS_VALUE)
        return av_rescale_q(pkt->dts, st->time_base, ms);
    const int64_t pts = av_rescale_q(pkt->pts, st->time_base, ms);
    // Decoding runs ahead of presentation by the reorder delay.
    return s.video ? pts - st->codecpar->video_delay * FrameMs(s, pkt) : pts;
}

// Settles the packet's offset from the base time, adds headers where needed and writes it. Offsets
// strictly increase within a stream. A packet too large for the format is skipped and still
// returns true, so the import goes on; false ends it.
bool CImporter::WritePacket(COutputRecording& out, SImportStream& s, AVPacket* pkt, int64_t startMs,
                            std::string* error)
{
    const AVRational tb = m_fmt->streams[s.index]->time_base;
    const AVRational ms = {1, 1000};
    int64_t t = 0;
    const int delay = s.video ? m_fmt->streams[s.index]->codecpar->video_delay : 0;
    if (pkt->dts != AV_NOPTS_VALUE) {
        t = av_rescale_q(pkt->dts, tb, ms) - m_baseMs;
    } else if (pkt->pts != AV_NOPTS_VALUE && (delay <= 0 || !s.haveLast)) {
        t = RawTimeMs(s, pkt) - m_baseMs;
    } else if (pkt->pts != AV_NOPTS_VALUE) {
        // Reordered pictures without decoding times (as in Matroska): one picture
        // after the last, never after its own presentation, caught up after a gap.
        const int64_t step = FrameMs(s, pkt);
        // With 40 ms pictures, a delay of 2 and the last packet at 1000, the next is put at 1040.
        // Only a presentation time above 1240 counts as a gap: 5000 moves the packet to 4920.
        const int64_t pts = av_rescale_q(pkt->pts, tb, ms) - m_baseMs;
        t = s.lastMs + step;
        if (pts - delay * step > t + (delay + 1) * step)
            t = pts - delay * step;
        t = std::min(t, pts);
    } else {
        // Without any time stamp the packet follows the last one by a frame's length, or starts at
        // the base time.
        t = s.haveLast ? s.lastMs + FrameMs(s, pkt) : 0;
    }
    // The playback drops a second packet of a channel at the same millisecond.
    if (s.haveLast && t <= s.lastMs) {
        // Comes after all the cases above, so it holds for every source of times. The moved
        // packets are counted.
        t = s.lastMs + 1;
        ++s.moved;
    }
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    // Stands before the size test, because a skipped packet must still advance the count Motion
    // keeps.
    const bool motion = Motion(s, pkt, t);

    const uint8_t* data = pkt->data;
    uint32_t size = static_cast<uint32_t>(pkt->size);
    // Declared out here because data may point into it until the packet has been written.
    std::vector<uint8_t> joined;
    if (key && !s.headers.empty() && !CarriesHeaders(s.codec, data, pkt->size)) {
        joined.reserve(s.headers.size() + size);
        joined.assign(s.headers.begin(), s.headers.end());
        joined.insert(joined.end(), data, data + size);
        data = joined.data();
        size = static_cast<uint32_t>(joined.size());
    }
    if (size > MAX_PACKET_PAYLOAD) {
        ++s.skipped;
        if (m_reportedTooLarge++ < MAX_TOO_LARGE_REPORTS)
        {
            char at[32];
            std::snprintf(at, sizeof(at), "%.3f", t / 1000.0);
            Warn("stream " + std::to_string(s.index) + ": packet at " + at + " s has " + std::to_string(size) +
                 " bytes, more than a packet of the format holds; skipped");
        }
        return true;
    }
    const int64_t utc = startMs + t;
    if (!IsRecordableTime(utc)) {
        *error = "packet time " + FormatUtcTime(utc) + " lies outside the years 2000 to 2127";
        return false;
    }
    // How long after decoding the picture is shown, in milliseconds; 0 when either time is
    // missing. Limited to 0 to 65535, as the value is passed on in 16 bits.
    int64_t presentation = 0;
    if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE)
        presentation = av_rescale_q(pkt->pts - pkt->dts, tb, ms);
    presentation = std::max<int64_t>(0, std::min<int64_t>(presentation, 0xFFFF));
    const long rc = out.Write(s.channel, s.input, utc, key ? 0 : 2, motion ? 0x80 : 0, data, size,
                              static_cast<uint16_t>(presentation));
    if (rc != 0) {
        *error = "cannot write the recording: " + PsErrorText(rc) + " (code " + std::to_string(rc) + ")";
        return false;
    }
    // Updated only after a successful write, so later times are built on packets that are in the
    // recording.
    s.lastMs = t;
    s.haveLast = true;
    ++s.packets;
    m_lastOffsetMs = std::max(m_lastOffsetMs, t);
    return true;
}

// Takes over the packet's contents and releases them on every path, while the AVPacket itself
// stays the caller's to reuse or free. Packets of streams that were not selected are dropped here.
bool CImporter::HandlePacket(COutputRecording& out, AVPacket* pkt, int64_t startMs, std::string* error)
{
    const auto it = m_byIndex.find(pkt->stream_index);
    if (it == m_byIndex.end()) {
        av_packet_unref(pkt);
        return true;
    }
    SImportStream& s = m_streams[it->second];
    if (!s.bsf) {
        const bool ok = WritePacket(out, s, pkt, startMs, error);
        av_packet_unref(pkt);
        return ok;
    }
    const int err = av_bsf_send_packet(s.bsf, pkt);
    // A successful send has already emptied the packet and this does nothing; after a failed one
    // it still holds its data.
    av_packet_unref(pkt);
    if (err < 0) {
        *error = "cannot convert stream " + std::to_string(s.index) + " to a byte stream: " + AvErrorText(err);
        return false;
    }
    bool ok = true;
    // One packet in may give none or several out. A negative result normally means the filter
    // wants more input; pkt is reused for the output.
    while (ok && av_bsf_receive_packet(s.bsf, pkt) >= 0) {
        ok = WritePacket(out, s, pkt, startMs, error);
        av_packet_unref(pkt);
    }
    return ok;
}

bool CImporter::Copy(COutputRecording& out, int64_t startMs, CProgress* progress, std::string* error)
{
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) {
        *error = "out of memory";
        return false;
    }
    // Read ahead until every stream has shown a time, so that the earliest one,
    // whichever stream has it, is the recording's start.
    std::deque<AVPacket*> ahead;
    std::set<int> timed;
    int err = 0;
    size_t aheadBytes = 0;
    // Reading comes last in the condition, so no packet is read and then lost when a limit has
    // been reached. At the end of the file err turns negative, and the second reading loop is
    // skipped.
    while (ahead.size() < READ_AHEAD_PACKETS && aheadBytes < READ_AHEAD_BYTES && timed.size() < m_streams.size() &&
           (err = av_read_frame(m_fmt, pkt)) >= 0) {
        if (!m_byIndex.count(pkt->stream_index)) {
            av_packet_unref(pkt);
            continue;
        }
        if (pkt->dts != AV_NOPTS_VALUE || pkt->pts != AV_NOPTS_VALUE) {
            // The earliest time seen becomes offset 0: streams starting at 500 and 460 ms give a
            // base of 460, and the first of them begins at 40.
            const int64_t t = RawTimeMs(m_streams[m_byIndex[pkt->stream_index]], pkt);
            m_baseMs = m_haveBase ? std::min(m_baseMs, t) : t;
            m_haveBase = true;
            timed.insert(pkt->stream_index);
        }
        AVPacket* held = av_packet_alloc();
        if (!held) {
            av_packet_unref(pkt);
            // The error is kept in err: packets already held are still written, and the failure is
            // reported after the loops.
            err = AVERROR(ENOMEM);
            break;
        }
        // The size is added first, since moving the reference resets pkt.
        aheadBytes += static_cast<size_t>(pkt->size);
        av_packet_move_ref(held, pkt);
        ahead.push_back(held);
    }
    bool ok = true;
    // Runs to the end even after a failure, so that the packets still waiting are freed.
    while (!ahead.empty()) {
        AVPacket* held = ahead.front();
        ahead.pop_front();
        if (ok)
            ok = HandlePacket(out, held, startMs, error);
        av_packet_free(&held);
    }
    // Negative when the input has no known size; no progress is shown then.
    const int64_t size = m_fmt->pb ? avio_size(m_fmt->pb) : -1;
    while (ok && err >= 0 && (err = av_read_frame(m_fmt, pkt)) >= 0) {
        if (CInterruptGuard::Requested()) {
            av_packet_unref(pkt);
            *error = "interrupted";
            ok = false;
            break;
        }
        ok = HandlePacket(out, pkt, startMs, error);
        if (progress && size > 0)
            progress->Update(double(avio_tell(m_fmt->pb)) / size,
                             std::to_string(m_lastOffsetMs / 1000) + " s copied");
    }
    // The end of the file is the normal way out of the loop; other errors fail the import.
    if (ok && err < 0 && err != AVERROR_EOF) {
        *error = "cannot read " + m_input + ": " + AvErrorText(err);
        ok = false;
    }
    for (SImportStream& s : m_streams) {
        if (!ok || !s.bsf)
            continue;
        // A null packet tells the filter that the input has ended, so it hands out what it still
        // holds. That must be written before the import counts as complete.
        av_bsf_send_packet(s.bsf, nullptr);
        while (ok && av_bsf_receive_packet(s.bsf, pkt) >= 0) {
            ok = WritePacket(out, s, pkt, startMs, error);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    return ok;
}

}  // namespace camreplay
