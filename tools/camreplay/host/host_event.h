// What the plug-in posted, decoded once: the host stand-in turns each event into an
// SHostEvent (a frame, an alarm, a report, a log line, a scenario fault's change) and
// hands the same record to every sink of the run: the live table, the events file, the
// saved frames, the recorder, the web view, and any server that passes frames on.
//
// A sink is called on the plug-in's posting thread, once per event, in posting order
// for that thread. It must return quickly and never wait for a disk or a network:
// whatever is slow is queued and done on a thread of the sink's own. The record and
// the posted bytes it points at are valid only during the call; a sink copies what it keeps.
#ifndef CAMREPLAY_HOST_EVENT_H
#define CAMREPLAY_HOST_EVENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_documents.h"
#include "host_faults.h"
#include "hoststandin.h"
#include "vocabulary.h"

namespace camreplay {

struct SHostEvent {
    enum EKind {
        FRAME,   // a video or audio frame: input, key, data/length
        ALARM,   // a connection or motion alarm: alarm
        REPORT,  // a configuration report of the plug-in: inputs
        LOG,     // a log line: text
        FAULT,   // a log line that starts or ends a scenario fault, or closes a scenario: text, fault
        OTHER    // anything else (the version document, a report of nothing): text when it has one
    };
    EKind kind = OTHER;
    const camhost::Event* raw = nullptr;  // codes, arrival time and common info as posted
    const char* data = nullptr;           // the posted bytes (frames); valid only during the call
    size_t length = 0;

    // FRAME
    SProviderInput input;                 // the kind taken from the event type
    bool key = false;                     // video: starts a group of pictures
    // ALARM
    SAlarm alarm;
    // REPORT
    std::vector<SReportedInput> inputs;
    // LOG, FAULT, REPORT, ALARM, OTHER: the document or line as text
    std::string text;
    // FAULT
    SFaultChange fault;

    bool IsLogLine() const { return kind == LOG || kind == FAULT; }
    int64_t ArrivalNs() const { return raw ? raw->arrivalNs : 0; }
    unsigned long Provider() const { return raw ? raw->providerID : 0; }
};

// Decodes a posted event. data and length: the posted bytes, as the stand-in's payload
// listener gives them.
void DecodeHostEvent(const camhost::Event& e, const char* data, size_t length, SHostEvent& out);

// Whatever consumes the run's events.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    // On the plug-in's posting thread; queue and return (see above).
    virtual void OnEvent(const SHostEvent& e) = 0;
};

// Decodes e and hands it to one sink (a bus of one).
void PostTo(IEventSink& sink, const camhost::Event& e, const char* data = nullptr, size_t length = 0);

// Decodes each event once and hands it to every sink, in the order they were added.
// Sinks are added before the plug-in starts posting and outlive the bus's use.
class CEventBus {
public:
    void Add(IEventSink* sink);
    void Post(const camhost::Event& e, const char* data, size_t length);

private:
    std::vector<IEventSink*> m_sinks;
};

}  // namespace camreplay

#endif
