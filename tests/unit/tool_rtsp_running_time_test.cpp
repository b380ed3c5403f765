// The running time a frame is stamped with as it is queued: none until the element plays, so that
// a frame queued while the pipeline is on its way to PLAYING is not stamped with the clock's
// absolute time (and then held that long by its sink, stalling the stream for every client).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "rtsp_running_time.h"

namespace {

using camreplay::RunningTimeNow;

TEST(RtspRunningTime, NoneUntilTheElementPlays)
{
    gst_init(nullptr, nullptr);
    GstClock* clock = gst_system_clock_obtain();
    struct Case {
        const char* what;
        bool withClock;
        GstState state;
    } cases[] = {
        {"no clock yet", false, GST_STATE_NULL},
        // What a pipeline going to PLAYING leaves its sources with for a moment: its clock, and
        // not yet their base time.
        {"a clock, no base time, paused", true, GST_STATE_PAUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        ASSERT_NE(src, nullptr);
        g_object_set(src, "is-live", TRUE, NULL);
        if (c.withClock) {
            ASSERT_TRUE(gst_element_set_clock(src, clock));
        }
        gst_element_set_state(src, c.state);
        EXPECT_EQ(RunningTimeNow(src), GST_CLOCK_TIME_NONE);
        gst_element_set_state(src, GST_STATE_NULL);
        gst_object_unref(src);
    }
    gst_object_unref(clock);
}

TEST(RtspRunningTime, APlayingPipelinesTimeFromItsStart)
{
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch("appsrc name=src is-live=true ! fakesink", nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    ASSERT_NE(src, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A live source plays at once; the sink waits for a first buffer, which does not matter here.
    gst_element_get_state(src, nullptr, nullptr, 10 * GST_SECOND);
    const GstClockTime now = RunningTimeNow(src);
    ASSERT_NE(now, GST_CLOCK_TIME_NONE);
    // From the pipeline's start, not from the clock's: far below the machine's time since boot.
    EXPECT_LT(now, 60 * GST_SECOND);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

}  // namespace
