// Copying the packets of the chosen streams, with their times, into a recording.
#include "media_import.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <set>

#include "pserror.h"
#include "media_encoder.h"
#include "media_output.h"
#include "media_progress.h"
#include "media_time.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace camreplay {

namespace {

// Shared by all streams of an import; later skips are counted but not reported.
const int MAX_SKIP_REPORTS = 10;
// Either limit ends the read-ahead, so a stream that never shows a time cannot pull the whole
// input into memory.
const size_t READ_AHEAD_PACKETS = 2000;
const size_t READ_AHEAD_BYTES = 64 << 20;
const int64_t MAX_BACKWARD_JITTER_MS = 100;

// Returns the byte after the first 00 00 01, or -1. The four-byte form 00 00 00 01 is found as
// well, one position later.
int FirstStartCode(const uint8_t* p, int size)
{
    for (int i = 0; i + 3 < size; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return p[i + 3];
    return -1;
}

// Whether a key frame carries the headers a decoder needs to start with it.
bool CarriesHeaders(const std::string& codec, const uint8_t* p, int size)
{
    const int code = FirstStartCode(p, size);
    if (codec == "mpeg4")
        return code == 0xB0 || (code >= 0x00 && code <= 0x2F);  // visual object sequence, object, layer
    return code == 0xB3;  // sequence header
}

// A time in ms, kept within a range where sums of times cannot overflow.
int64_t ToMs(int64_t ts, AVRational tb)
{
    const int64_t LIMIT = int64_t(1) << 50;  // some 35 000 years
    return std::max(-LIMIT, std::min(LIMIT, av_rescale_q(ts, tb, AVRational{1, 1000})));
}

}  // namespace

// The map is kept by pointer and must outlive the copying. Null leaves the decision to the
// schedule.
void CImporter::SetMotion(const CMotionSchedule& schedule, const std::map<int, SStreamMotion>* motion)
{
    m_schedule = schedule;
    m_motion = motion;
}

bool CImporter::Motion(const SImportStream& s, const AVPacket* pkt, int64_t offsetMs)
{
    if (!s.video)
        return false;
    // Counts video packets in decoding order, whichever source decides, so this must run exactly
    // once per packet.
    const uint64_t order = m_decodeOrder[s.index]++;
    if (!m_motion)
        return m_schedule.IsOn(offsetMs);
    const auto it = m_motion->find(s.index);
    if (it == m_motion->end())
        return false;
    // Looked up in the stream's own ticks, before any shift to recording time.
    if (pkt->pts != AV_NOPTS_VALUE)
        return it->second.pts.count(pkt->pts) != 0;
    return order < it->second.byOrder.size() && it->second.byOrder[order];
}

// Tries the packet's duration, then the frame rate, then the audio frame size, and never returns
// less than 1 ms, so that times built on it move forward. 1024 samples at 48000 Hz give 21 ms.
int64_t CImporter::FrameMs(const SImportStream& s, const AVPacket* pkt) const
{
    const AVStream* st = m_fmt->streams[s.index];
    if (pkt->duration > 0)
        return std::max<int64_t>(1, ToMs(pkt->duration, st->time_base));
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        rate = st->r_frame_rate;
    if (s.video && rate.num > 0 && rate.den > 0)
        return std::max<int64_t>(1, ToMs(1, av_inv_q(rate)));
    const AVCodecParameters* par = st->codecpar;
    if (!s.video && par->frame_size > 0 && par->sample_rate > 0)
        return std::max<int64_t>(1, int64_t(par->frame_size) * 1000 / par->sample_rate);
    return s.video ? 40 : 1;
}

// Needs a packet with at least one of its two times. With a reorder delay of 2 pictures of 40 ms,
// a pts of 80 ms gives 0.
int64_t CImporter::RawTimeMs(const SImportStream& s, const AVPacket* pkt) const
{
    const AVStream* st = m_fmt->streams[s.index];
    if (pkt->dts != AV_NOPTS_VALUE)
        return ToMs(pkt->dts, st->time_base);
    const int64_t pts = ToMs(pkt->pts, st->time_base);
    // Decoding runs ahead of presentation by the reorder delay.
    return s.video ? pts - st->codecpar->video_delay * FrameMs(s, pkt) : pts;
}

// Settles the packet's time in ms from the recording's start, then its payload, then writes it.
// lastMs moves on only after a successful write, so a skipped packet is not the reference for the
// next one.
bool CImporter::WritePacket(COutputRecording& out, SImportStream& s, AVPacket* pkt, int64_t startMs,
                            std::string* error)
{
    const AVRational tb = m_fmt->streams[s.index]->time_base;
    int64_t t = 0;
    const int delay = s.video ? m_fmt->streams[s.index]->codecpar->video_delay : 0;
    if (pkt->dts != AV_NOPTS_VALUE) {
        t = ToMs(pkt->dts, tb) - m_baseMs + s.shiftMs;
    } else if (pkt->pts != AV_NOPTS_VALUE && (delay <= 0 || !s.haveLast)) {
        t = RawTimeMs(s, pkt) - m_baseMs + s.shiftMs;
    } else if (pkt->pts != AV_NOPTS_VALUE) {
        // Reordered pictures without decoding times (as in Matroska): one picture
        // after the last, never after its own presentation, caught up after a gap.
        const int64_t step = FrameMs(s, pkt);
        const int64_t pts = ToMs(pkt->pts, tb) - m_baseMs + s.shiftMs;
        // With a delay of 2, a step of 40 and lastMs 80, a pts of 200 gives 120. A pts of 1000
        // less the delay is 920, beyond the limit of 240, so t jumps to 920.
        t = s.lastMs + step;
        if (pts - delay * step > t + (delay + 1) * step)
            t = pts - delay * step;
        t = std::min(t, pts);
    } else {
        t = s.haveLast ? s.lastMs + FrameMs(s, pkt) : 0;
    }
    // A decoding time that runs back by more than a jitter is a break in the file's
    // clock (streams spliced together): the stream goes on one packet after its last.
    if (s.haveLast && t < s.lastMs - MAX_BACKWARD_JITTER_MS) {
        const int64_t resumed = s.lastMs + FrameMs(s, pkt);
        // The shift stays for the rest of the stream: after 5000 ms a packet at 0 with a 40 ms
        // frame resumes at 5040, and the next one, at 40, lands on 5080.
        s.shiftMs += resumed - t;
        t = resumed;
        ++s.breaks;
    }
    // The playback drops a second packet of a channel at the same millisecond.
    if (s.haveLast && t <= s.lastMs) {
        // Small steps back end here too: after 1000, a packet at 950 is written at 1001.
        t = s.lastMs + 1;
        ++s.moved;
    }
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    // Asked before the skips below, so that a skipped packet still counts in the decoding order.
    const bool motion = Motion(s, pkt, t);

    const uint8_t* data = pkt->data;
    uint32_t size = static_cast<uint32_t>(pkt->size);
    std::vector<uint8_t> joined;
    if (key && !s.headers.empty() && !CarriesHeaders(s.codec, data, pkt->size)) {
        joined.reserve(s.headers.size() + size);
        joined.assign(s.headers.begin(), s.headers.end());
        joined.insert(joined.end(), data, data + size);
        // data now points into joined, which therefore has to live until the write.
        data = joined.data();
        size = static_cast<uint32_t>(joined.size());
    }
    // Tested after the headers are joined on, since they count towards the limit.
    if (size > MAX_PACKET_PAYLOAD) {
        ++s.skipped;
        if (m_reportedSkips++ < MAX_SKIP_REPORTS)
        {
            char at[32];
            std::snprintf(at, sizeof(at), "%.3f", t / 1000.0);
            ImportWarning("stream " + std::to_string(s.index) + ": packet at " + at + " s has " + std::to_string(size) +
                 " bytes, more than a packet of the format holds; skipped");
        }
        return true;
    }
    const int64_t utc = startMs + t;
    if (!IsRecordableTime(utc)) {
        ++s.skipped;
        if (m_reportedSkips++ < MAX_SKIP_REPORTS)
            ImportWarning("stream " + std::to_string(s.index) + ": a packet's time falls outside the years 2000 to "
                          "2127; skipped");
        return true;
    }
    int64_t presentation = 0;
    // The base and the shift would cancel out in this difference, so the raw times are used. It is
    // 0 when either time is missing, and is held to 16 bits below.
    if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE)
        presentation = ToMs(pkt->pts, tb) - ToMs(pkt->dts, tb);
    presentation = std::max<int64_t>(0, std::min<int64_t>(presentation, 0xFFFF));
    const long rc = out.Write(s.channel, s.input, utc, key ? 0 : 2, MotionFlag(motion), data, size,
                              static_cast<uint16_t>(presentation));
    if (rc != 0) {
        *error = "cannot write the recording: " + PsErrorText(rc) + " (code " + std::to_string(rc) + ")";
        return false;
    }
    s.lastMs = t;
    s.haveLast = true;
    ++s.packets;
    m_lastOffsetMs = std::max(m_lastOffsetMs, t);
    return true;
}

// Leaves pkt empty on every path, so the caller can reuse it at once.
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
    // A successful send has already taken the data; after a failed one this releases it.
    av_packet_unref(pkt);
    if (err < 0) {
        *error = "cannot convert stream " + std::to_string(s.index) + " to a byte stream: " + AvErrorText(err);
        return false;
    }
    bool ok = true;
    // One packet in may give none or several out; pkt is reused to receive them.
    while (ok && av_bsf_receive_packet(s.bsf, pkt) >= 0) {
        ok = WritePacket(out, s, pkt, startMs, error);
        av_packet_unref(pkt);
    }
    return ok;
}

// Finds the earliest time in a read-ahead, writes the held packets, copies the rest straight
// through, and last empties the bitstream filters.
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
    // When a limit or the last missing time ends this loop, err is not negative and reading goes
    // on below; a failed read leaves err negative and the second loop is passed over.
    while (ahead.size() < READ_AHEAD_PACKETS && aheadBytes < READ_AHEAD_BYTES && timed.size() < m_streams.size() &&
           (err = av_read_frame(m_fmt, pkt)) >= 0) {
        if (!m_byIndex.count(pkt->stream_index)) {
            av_packet_unref(pkt);
            continue;
        }
        if (pkt->dts != AV_NOPTS_VALUE || pkt->pts != AV_NOPTS_VALUE) {
            const int64_t t = RawTimeMs(m_streams[m_byIndex[pkt->stream_index]], pkt);
            // With video first at 500 ms and audio at 480, the base is 480 and the video starts at
            // 20.
            m_baseMs = m_haveBase ? std::min(m_baseMs, t) : t;
            m_haveBase = true;
            timed.insert(pkt->stream_index);
        }
        AVPacket* held = av_packet_alloc();
        if (!held) {
            av_packet_unref(pkt);
            err = AVERROR(ENOMEM);
            break;
        }
        // Must come before the move, which resets pkt and its size.
        aheadBytes += static_cast<size_t>(pkt->size);
        av_packet_move_ref(held, pkt);
        ahead.push_back(held);
    }
    bool ok = true;
    while (!ahead.empty()) {
        AVPacket* held = ahead.front();
        ahead.pop_front();
        // After a failure the remaining held packets are only freed.
        if (ok)
            ok = HandlePacket(out, held, startMs, error);
        av_packet_free(&held);
    }
    // Without a known size there is no share to show, and progress is not updated.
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
    // A read error after something was written keeps the recording and only warns; with nothing
    // written it fails the import.
    if (ok && err < 0 && err != AVERROR_EOF) {
        uint64_t written = 0;
        for (const SImportStream& s : m_streams)
            written += s.packets;
        if (written == 0) {
            *error = "cannot read " + m_input + ": " + AvErrorText(err);
            ok = false;
        } else {
            char at[32];
            std::snprintf(at, sizeof(at), "%.3f", m_lastOffsetMs / 1000.0);
            ImportWarning("the input ends early: reading stopped after " + std::string(at) + " s (" + AvErrorText(err) +
                          "); the recording keeps what was read");
        }
    }
    for (SImportStream& s : m_streams) {
        if (!ok || !s.bsf)
            continue;
        // A null packet marks the end of the stream, so the filter hands out what it held back.
        // This also happens after an input that ended early.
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
