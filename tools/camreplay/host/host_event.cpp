/*
 * Sorts a posted event into one of the SHostEvent kinds and passes the same decoded record to one
 * sink or to each sink of a bus. Frames return early with their input and key flag; other events
 * get their text first, and the alarm, report or fault parser then decides the kind. Sinks run one
 * after another on the calling thread, so a slow one delays those after it.
 */
#include "host_event.h"

#include "pstypes.h"

namespace camreplay {

void DecodeHostEvent(const camhost::Event& e, const char* data, size_t length, SHostEvent& out)
{
    out = SHostEvent();
    out.raw = &e;
    out.data = data;
    out.length = data ? length : 0;
    if (e.IsFrame()) {
        out.kind = SHostEvent::FRAME;
        out.input = SplitProviderId(e.providerID, FrameKind(e.eventType));
        out.key = e.eventType == EVENT_VIDEO && IsKeyFrameType(e.commonInfo.imageType);
        return;
    }
    out.text = e.Text();
    // An alarm or configuration document that its parser rejects keeps the kind OTHER from the
    // reset above, with its text still filled in.
    switch (e.eventType) {
    case EVENT_ALARM:
        if (ParseAlarm(out.text, out.alarm))
            out.kind = SHostEvent::ALARM;
        break;
    case EVENT_CONFIG:
        if (ParseReport(out.text, out.inputs))
            out.kind = SHostEvent::REPORT;
        break;
    case EVENT_LOG:
        out.kind = ParseFaultChange(out.text, out.fault) ? SHostEvent::FAULT : SHostEvent::LOG;
        break;
    default: break;
    }
}

void PostTo(IEventSink& sink, const camhost::Event& e, const char* data, size_t length)
{
    SHostEvent decoded;
    DecodeHostEvent(e, data, length, decoded);
    sink.OnEvent(decoded);
}

void CEventBus::Add(IEventSink* sink)
{
    if (sink)
        m_sinks.push_back(sink);
}

void CEventBus::Post(const camhost::Event& e, const char* data, size_t length)
{
    SHostEvent decoded;
    DecodeHostEvent(e, data, length, decoded);
    for (IEventSink* sink : m_sinks)
        sink->OnEvent(decoded);
}

}  // namespace camreplay
