/*
 * Works out an element's running time from its state, clock and base time.
 */
#include "rtsp_running_time.h"

namespace camreplay {

GstClockTime RunningTimeNow(GstElement* element)
{
    GST_OBJECT_LOCK(element);
    const bool playing = GST_STATE(element) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(element);
    if (!playing)
        return GST_CLOCK_TIME_NONE;
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return GST_CLOCK_TIME_NONE;
    const GstClockTime base = gst_element_get_base_time(element);
    const GstClockTime at = gst_clock_get_time(clock);
    gst_object_unref(clock);
    // A clock still short of the base time gives 0, since the unsigned difference would wrap.
    return at > base ? at - base : 0;
}

}  // namespace camreplay
