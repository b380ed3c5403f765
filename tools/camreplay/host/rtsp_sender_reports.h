// The NTP time of a track's RTCP sender reports, taken from the time stamps the plug-in posted
// rather than from this machine's clock: a client maps each frame, by the reports, to the time
// the recorded camera stamped it, clock faults and the seams between passes included.
// The frames' stamps are noted as they are queued; the RTP time each packet leaves with is
// watched at the payloader; each sender report is rewritten on its way out to pair its RTP
// time with the stamp that time stands for.
#ifndef CAMREPLAY_RTSP_SENDER_REPORTS_H
#define CAMREPLAY_RTSP_SENDER_REPORTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <gst/gst.h>

namespace camreplay {

// The posted stamps (milliseconds since 1970) as NTP time (nanoseconds since 1900).
GstClockTime NtpNsOfStamp(int64_t stampMs);

class CSenderReportTimes {
public:
    // A frame queued with this PTS carries this posted stamp. PTSs come in increasing order; one
    // that does not starts the noted frames again from it.
    void Note(GstClockTime pts, int64_t stampMs);
    // Forgets what was noted: the track's time line starts again.
    void Reset();
    // Watches the packets leaving paySrc (the track's payloader) and rewrites the sender reports
    // leaving rtcpSrc (its RTP session's RTCP).
    static void Watch(const std::shared_ptr<CSenderReportTimes>& times, GstPad* paySrc, GstPad* rtcpSrc);

    // The NTP time (ns since 1900) that pairs with rtpTime for ssrc; false before any packet of it.
    bool NtpNsFor(uint32_t ssrc, uint32_t rtpTime, GstClockTime* ntpNs) const;
    // A packet with this PTS left with this SSRC and RTP time at clockRate.
    void OnPacket(GstClockTime pts, uint32_t ssrc, uint32_t rtpTime, int clockRate);

    // Frames queued and not yet packetised that are kept; past it the oldest go.
    static const size_t MAX_NOTED = 512;

private:
    struct SNoted {
        GstClockTime pts = 0;
        int64_t stampMs = 0;
    };
    const SNoted& NotedAt(size_t i) const { return m_noted[(m_first + i) % MAX_NOTED]; }
    void DropFirst(size_t n);

    mutable std::mutex m_mutex;
    // The frames not yet packetised, oldest first, in a ring: noting a frame allocates nothing.
    std::array<SNoted, MAX_NOTED> m_noted;
    size_t m_first = 0;
    size_t m_count = 0;
    bool m_anchored = false;
    uint32_t m_ssrc = 0;
    uint32_t m_rtpTime = 0;
    GstClockTime m_ntpNs = 0;
    int m_clockRate = 0;
};

}  // namespace camreplay

#endif
