// The NTP time of a track's RTCP sender reports, taken from the time stamps the plug-in posted
// rather than from this machine's clock: a client maps each frame, by the reports, to the time
// the recorded camera stamped it, clock faults and the seams between passes included.
// The frames' stamps are noted as they are queued; the RTP time each packet leaves with is
// watched at the payloader; each sender report is rewritten on its way out to pair its RTP
// time with the stamp that time stands for.
#ifndef CAMREPLAY_RTSP_SENDER_REPORTS_H
#define CAMREPLAY_RTSP_SENDER_REPORTS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <gst/gst.h>

namespace camreplay {

// The posted stamps (milliseconds since 1970) as NTP time (nanoseconds since 1900).
GstClockTime NtpNsOfStamp(int64_t stampMs);

class CSenderReportTimes {
public:
    // A frame queued with this PTS carries this posted stamp.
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

private:
    mutable std::mutex m_mutex;
    std::map<GstClockTime, int64_t> m_stamps;  // PTS -> stamp ms, the frames not yet packetised
    bool m_anchored = false;
    uint32_t m_ssrc = 0;
    uint32_t m_rtpTime = 0;
    GstClockTime m_ntpNs = 0;
    int m_clockRate = 0;
};

}  // namespace camreplay

#endif
