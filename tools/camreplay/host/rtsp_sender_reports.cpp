/*
 * Replaces the NTP time in outgoing RTCP sender reports with one derived from the frames' posted
 * stamps. Note keeps each queued frame's PTS and stamp in a ring; the probe on the payloader's pad
 * hands packets to OnPacket, which finds their frame and keeps a single anchor of SSRC, RTP time
 * and NTP time. The probe on the RTCP pad then asks NtpNsFor to reckon from that anchor. Ring and
 * anchor are shared under m_mutex, and until an anchor exists the reports pass with their own
 * times.
 */
#include "rtsp_sender_reports.h"

#include <atomic>

#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>

namespace camreplay {

namespace {

// From 1900 to 1970 there are 70 years with 17 leap days: 25567 days of 86400 s.
const int64_t NTP_UNIX_OFFSET_MS = 2208988800LL * 1000;

using SharedTimes = std::shared_ptr<CSenderReportTimes>;

void ReleaseTimes(gpointer data)
{
    delete static_cast<SharedTimes*>(data);
}

int ClockRateOfCaps(const GstCaps* caps)
{
    int rate = 0;
    if (caps && gst_caps_get_size(caps) > 0)
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "clock-rate", &rate);
    return rate;
}

// The payloader's packets as watched: its clock rate is read from its caps as they come,
// not asked of the pad for every packet.
struct SPayWatch {
    SharedTimes times;
    std::atomic<int> clockRate{0};
};

void ReleaseWatch(gpointer data)
{
    delete static_cast<SPayWatch*>(data);
}

void NotePacket(SPayWatch& watch, GstBuffer* buffer)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return;
    const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    const uint32_t rtpTime = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    watch.times->OnPacket(GST_BUFFER_PTS(buffer), ssrc, rtpTime, watch.clockRate.load(std::memory_order_relaxed));
}

GstPadProbeReturn OnPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    SPayWatch& watch = *static_cast<SPayWatch*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        NotePacket(watch, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint n = gst_buffer_list_length(list);
        // Each matched packet replaces the anchor, so the last one of a list is enough.
        if (n > 0)
            NotePacket(watch, gst_buffer_list_get(list, n - 1));
    } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info)) {
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            watch.clockRate.store(ClockRateOfCaps(caps), std::memory_order_relaxed);
        }
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnRtcp(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const CSenderReportTimes& times = **static_cast<SharedTimes*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !gst_rtcp_buffer_validate_reduced(buffer))
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    // Making the buffer writable may give a copy and release the old one, so the probe must pass
    // on the new pointer.
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp))
        return GST_PAD_PROBE_OK;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SR)
            continue;
        guint32 ssrc = 0, rtpTime = 0, packets = 0, octets = 0;
        guint64 ntp = 0;
        gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtpTime, &packets, &octets);
        // NTP time in a report is 32.32 fixed point: 1.5 s, or 1500000000 ns, becomes 0x180000000.
        // Without a match the report keeps the time it had.
        GstClockTime ntpNs = 0;
        if (times.NtpNsFor(ssrc, rtpTime, &ntpNs))
            gst_rtcp_packet_sr_set_sender_info(&packet, ssrc, gst_util_uint64_scale(ntpNs, G_GUINT64_CONSTANT(1) << 32, GST_SECOND),
                                               rtpTime, packets, octets);
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return GST_PAD_PROBE_OK;
}

}  // namespace

GstClockTime NtpNsOfStamp(int64_t stampMs)
{
    return stampMs < -NTP_UNIX_OFFSET_MS ? GstClockTime(0)
                                         : static_cast<GstClockTime>(stampMs + NTP_UNIX_OFFSET_MS) * GST_MSECOND;
}

// The caller holds m_mutex and n is at most m_count. From slot 510, dropping 5 moves the head to
// slot 3.
void CSenderReportTimes::DropFirst(size_t n)
{
    m_first = (m_first + n) % MAX_NOTED;
    m_count -= n;
}

// Keeps the ring's PTSs strictly increasing, which the binary search in OnPacket relies on. An
// equal PTS replaces the stamp, and an earlier one empties the ring but leaves the anchor in use
// until the next matched packet.
void CSenderReportTimes::Note(GstClockTime pts, int64_t stampMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count > 0 && pts <= NotedAt(m_count - 1).pts) {
        if (pts == NotedAt(m_count - 1).pts) {
            m_noted[(m_first + m_count - 1) % MAX_NOTED].stampMs = stampMs;
            return;
        }
        m_count = 0;
    }
    if (m_count == MAX_NOTED)
        DropFirst(1);
    m_noted[(m_first + m_count) % MAX_NOTED] = SNoted{pts, stampMs};
    ++m_count;
}

void CSenderReportTimes::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = 0;
    m_anchored = false;
}

// With frames noted at 0, 40 and 80 ms, a packet at 41 ms ends the search with after at 2: it
// belongs to the frame at 40 ms, and its NTP time is that frame's stamp plus 1 ms. The frame at 0
// is dropped; the matched one stays for its later packets.
void CSenderReportTimes::OnPacket(GstClockTime pts, uint32_t ssrc, uint32_t rtpTime, int clockRate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The frame this packet belongs to: the last one queued at or before its PTS (a payloader that
    // splits a frame stamps the later packets a little after it).
    size_t after = 0, end = m_count;
    while (after < end) {
        const size_t mid = after + (end - after) / 2;
        if (NotedAt(mid).pts <= pts)
            after = mid + 1;
        else
            end = mid;
    }
    // Without a frame or a clock rate the previous anchor stays.
    if (after == 0 || clockRate <= 0)
        return;
    const SNoted frame = NotedAt(after - 1);
    m_anchored = true;
    m_ssrc = ssrc;
    m_rtpTime = rtpTime;
    m_ntpNs = NtpNsOfStamp(frame.stampMs) + (pts - frame.pts);
    m_clockRate = clockRate;
    // Earlier frames are all packetised.
    DropFirst(after - 1);
}

bool CSenderReportTimes::NtpNsFor(uint32_t ssrc, uint32_t rtpTime, GstClockTime* ntpNs) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_anchored || ssrc != m_ssrc)
        return false;
    // RTP times wrap: the report's is a little after (or before) the last packet's.
    const int64_t ticks = static_cast<int32_t>(rtpTime - m_rtpTime);
    // From 0xFFFFFF00 to 0x100 is 512 ticks forward, about 5.7 ms at 90000 Hz. A 32-bit tick count
    // times a billion fits in 64 bits, and OnPacket lets only positive rates through.
    const int64_t ns = ticks * static_cast<int64_t>(GST_SECOND) / m_clockRate;
    // The sum is unsigned and would wrap below zero.
    if (ns < 0 && static_cast<GstClockTime>(-ns) > m_ntpNs)
        return false;
    *ntpNs = m_ntpNs + ns;
    return true;
}

void CSenderReportTimes::Watch(const std::shared_ptr<CSenderReportTimes>& times, GstPad* paySrc, GstPad* rtcpSrc)
{
    SPayWatch* watch = new SPayWatch;
    watch->times = times;
    // The caps event may have passed before the probe is added, so the rate is first taken from
    // the pad.
    GstCaps* caps = gst_pad_get_current_caps(paySrc);
    watch->clockRate = ClockRateOfCaps(caps);
    if (caps)
        gst_caps_unref(caps);
    gst_pad_add_probe(paySrc,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      OnPayloaded, watch, ReleaseWatch);
    // Each probe owns its own shared reference, freed with the probe, so the times live as long as
    // either needs them.
    gst_pad_add_probe(rtcpSrc, GST_PAD_PROBE_TYPE_BUFFER, OnRtcp, new SharedTimes(times), ReleaseTimes);
}

}  // namespace camreplay
