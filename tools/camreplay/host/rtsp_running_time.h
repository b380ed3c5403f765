// Where an element's pipeline stands on its clock, for stamping a buffer as it is queued.
#ifndef CAMREPLAY_RTSP_RUNNING_TIME_H
#define CAMREPLAY_RTSP_RUNNING_TIME_H

#include <gst/gst.h>

namespace camreplay {

// The element's running time now (its clock's time less its base time), or GST_CLOCK_TIME_NONE
// until the element is PLAYING. A pipeline on its way to PLAYING hands its clock to every element
// before it gives each its base time, sources last: read in between, the clock's time less a base
// time of 0 is the clock's absolute time (hours), and a buffer stamped with it waits that long in
// its sink.
GstClockTime RunningTimeNow(GstElement* element);

}  // namespace camreplay

#endif
