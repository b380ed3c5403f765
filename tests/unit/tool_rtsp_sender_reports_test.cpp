// The sender reports' times: each packet's PTS finds the frame it belongs to among the frames
// noted as queued, and a report's RTP time is paired with that frame's posted stamp.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtsp_sender_reports.h"

namespace {

using camreplay::CSenderReportTimes;
using camreplay::NtpNsOfStamp;

const uint32_t SSRC = 0x1234;
const int RATE = 90000;
const GstClockTime FRAME = 40 * GST_MSECOND;
const int64_t STAMP0 = 1700000000000LL;  // ms since 1970

// Frame i is queued at PTS i * 40 ms with the stamp STAMP0 + i * 40 ms + skew.
void NoteFrames(CSenderReportTimes& times, int from, int to, int64_t skewMs = 0)
{
    for (int i = from; i < to; ++i)
        times.Note(static_cast<GstClockTime>(i) * FRAME, STAMP0 + i * 40 + skewMs);
}

TEST(SenderReportTimes, PairReportsWithTheStampOfTheFrameEachPacketBelongsTo)
{
    struct Case {
        const char* name;
        int noted;             // frames 0 .. noted-1
        GstClockTime packet;   // the PTS the packet left with
        bool anchored;
        int64_t expectMs;      // the report's NTP time for the packet's own RTP time, less the NTP offset
    } cases[] = {
        {"the first frame's packet", 3, 0, true, STAMP0},
        {"a later frame's packet", 3, 2 * FRAME, true, STAMP0 + 80},
        {"a split frame's later packet, a little after it", 3, FRAME + 3 * GST_MSECOND, true, STAMP0 + 43},
        {"after the last noted frame", 3, 10 * FRAME, true, STAMP0 + 80 + 320},
        {"before any noted frame", 0, FRAME, false, 0},
        // More than the ring holds: the oldest went, the latest stay.
        {"the last of many, past the ring's size", 1500, 1499 * FRAME, true, STAMP0 + 1499 * 40},
        {"the oldest kept of many", 1500, (1500 - CSenderReportTimes::MAX_NOTED) * FRAME, true,
         STAMP0 + static_cast<int64_t>(1500 - CSenderReportTimes::MAX_NOTED) * 40},
        {"one already dropped from the ring", 1500, 100 * FRAME, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSenderReportTimes times;
        NoteFrames(times, 0, c.noted);
        const uint32_t rtp = 5000;
        times.OnPacket(c.packet, SSRC, rtp, RATE);
        GstClockTime ntp = 0;
        ASSERT_EQ(times.NtpNsFor(SSRC, rtp, &ntp), c.anchored);
        if (!c.anchored)
            continue;
        EXPECT_EQ(ntp, NtpNsOfStamp(c.expectMs));
        // A report a second of RTP time later, another SSRC's never.
        EXPECT_TRUE(times.NtpNsFor(SSRC, rtp + RATE, &ntp));
        EXPECT_EQ(ntp, NtpNsOfStamp(c.expectMs + 1000));
        EXPECT_FALSE(times.NtpNsFor(SSRC + 1, rtp, &ntp));
    }
}

TEST(SenderReportTimes, FollowTheStampsAsFramesComeAndGoAroundTheRing)
{
    // Frames queued and packetised in step for many times the ring's size, their stamps jumping
    // (a clock shift) half way: every packet pairs with its own frame's stamp.
    CSenderReportTimes times;
    uint32_t rtp = 0;
    for (int i = 0; i < 3000; ++i) {
        const int64_t skew = i < 1500 ? 0 : 3600 * 1000;
        NoteFrames(times, i, i + 1, skew);
        // The payloader runs a few frames behind the queue.
        if (i >= 3) {
            const int frame = i - 3;
            times.OnPacket(static_cast<GstClockTime>(frame) * FRAME, SSRC, rtp, RATE);
            GstClockTime ntp = 0;
            ASSERT_TRUE(times.NtpNsFor(SSRC, rtp, &ntp)) << "frame " << frame;
            ASSERT_EQ(ntp, NtpNsOfStamp(STAMP0 + frame * 40 + (frame < 1500 ? 0 : 3600 * 1000))) << "frame " << frame;
            rtp += RATE / 25;
        }
    }
}

TEST(SenderReportTimes, ATimeLineStartedAgainForgetsTheEarlierFrames)
{
    CSenderReportTimes times;
    NoteFrames(times, 0, 10);
    // A PTS not after the last noted one: the track's time line starts again from it.
    times.Note(2 * FRAME, STAMP0 + 90000);
    times.OnPacket(5 * FRAME, SSRC, 100, RATE);
    GstClockTime ntp = 0;
    ASSERT_TRUE(times.NtpNsFor(SSRC, 100, &ntp));
    EXPECT_EQ(ntp, NtpNsOfStamp(STAMP0 + 90000 + 120));
    times.Reset();
    EXPECT_FALSE(times.NtpNsFor(SSRC, 100, &ntp));
    times.OnPacket(5 * FRAME, SSRC, 100, RATE);
    EXPECT_FALSE(times.NtpNsFor(SSRC, 100, &ntp));
}

}  // namespace
