// camreplay host's one decoding of the plug-in's events, the bus that hands the record
// to every sink, and the sinks that write files through a queue of their own.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_event.h"
#include "host_events.h"
#include "tempdir.h"

namespace {

using camreplay::SFaultChange;
using camreplay::SHostEvent;

// A device's report with one video and one audio input, and a motion alarm of its video input.
const std::string REPORT = std::string("<Quol Delta=\"0\"><Devices ID=\"4718592\">") +
                           "<Device Number=\"3\" ipAddress=\"lobby.ps\"><Video><Input Number=\"1\" Name=\"Door\"/>" +
                           "</Video><Audio><Input Number=\"1\" Name=\"Mic\"/></Audio><Codec><Encoder Number=\"0\">" +
                           "<Channel Number=\"1\" Standard=\"4\" Width=\"352\" Height=\"288\"/>" +
                           "<AudioChannel Number=\"1\" Standard=\"0\" SampleRate=\"16000\"/>" +
                           "</Encoder></Codec></Device></Devices></Quol>";
const std::string MOTION_ON = std::string("<Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"3\">") +
                              "<Video><Input Number=\"1\" Motion=\"1\" Time=\"1766656800\" Milliseconds=\"40\" " +
                              "Context=\"0\"/></Video></Device></Devices></Quol>";
// The alarm is on a channel of device 2, not on an input, so it takes another path through the
// document than the motion alarm does.
const char* const CONNECTED =
    "<Quol><Devices ID=\"4718592\"><Device Number=\"2\"><Codec Encoders=\"1\"><Encoder Number=\"0\">"
    "<Channel Number=\"0\" Connected=\"1\" Time=\"5\" Milliseconds=\"0\"/></Encoder></Codec></Device></Devices></Quol>";
// Posted with the same event type as the device report but holding no devices, so the decoder has
// to tell the two apart by content.
const char* const VERSION =
    "<Quol Delta=\"0\"><Modules><Module Name=\"camreplayer\" ID=\"4718592\" Version=\"9.7.0.0\"/></Modules></Quol>";

// Builds an event whose length covers the whole text, including a terminating zero if the caller
// appended one. Frame bytes are not put in here; they go to the decoder or the bus as a separate
// pointer and length.
camhost::Event Posted(unsigned long type, unsigned long provider, const std::string& text = std::string(),
                      unsigned char imageType = 0)
{
    camhost::Event e;
    e.eventType = type;
    e.providerID = provider;
    e.payload = text;
    e.datalength = static_cast<int>(text.size());
    e.commonInfo.imageType = imageType;
    return e;
}

TEST(HostEventDecode, EachKindWithItsFields)
{
    // Video and audio get different device and input numbers, so a decoder that mixed up the
    // fields would be caught.
    const unsigned long video = InputProviderId(SDeviceNumber(3), SInputNumber(1), MediaKind::VIDEO);
    const unsigned long audio = InputProviderId(SDeviceNumber(5), SInputNumber(2), MediaKind::AUDIO);
    // The checks after the loop pick these rows by position, such as cases[6] for the report, so a
    // new row belongs at the end. The log texts append '\0' as a character, because a zero inside
    // the literal would end the string there.
    const struct Case {
        const char* what;
        camhost::Event event;
        SHostEvent::EKind kind;
    } cases[] = {
        {"key frame", Posted(EVENT_VIDEO, video, "", 1), SHostEvent::FRAME},
        {"later frame", Posted(EVENT_VIDEO, video, "", 2), SHostEvent::FRAME},
        {"audio frame", Posted(EVENT_AUDIO, audio), SHostEvent::FRAME},
        {"motion alarm", Posted(EVENT_ALARM, SYSTEM_ID, MOTION_ON), SHostEvent::ALARM},
        {"connection alarm", Posted(EVENT_ALARM, SYSTEM_ID, CONNECTED), SHostEvent::ALARM},
        {"alarm that does not parse", Posted(EVENT_ALARM, SYSTEM_ID, "<Quol/>"), SHostEvent::OTHER},
        {"report", Posted(EVENT_CONFIG, SYSTEM_ID, REPORT), SHostEvent::REPORT},
        {"version document", Posted(EVENT_CONFIG, SYSTEM_ID, VERSION), SHostEvent::OTHER},
        {"log line", Posted(EVENT_LOG, SYSTEM_ID, std::string("Opened lobby.ps.") + '\0'), SHostEvent::LOG},
        {"fault start", Posted(EVENT_LOG, SYSTEM_ID, std::string("Scenario x.json: device 2 stalled for 2 s.") + '\0'),
         SHostEvent::FAULT},
        {"scenario closed", Posted(EVENT_LOG, SYSTEM_ID, std::string("Closed x.json.") + '\0'), SHostEvent::FAULT},
        {"unknown type", Posted(8, SYSTEM_ID, "x"), SHostEvent::OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char bytes[] = "abc";
        SHostEvent d;
        camreplay::DecodeHostEvent(c.event, bytes, 3, d);
        EXPECT_EQ(d.kind, c.kind);
        // The record points at the caller's event and bytes and does not copy them, so it is good
        // only as long as both live.
        EXPECT_EQ(d.raw, &c.event);
        EXPECT_EQ(d.data, bytes);
        EXPECT_EQ(d.length, 3u);
        // A fault is also a log line: sinks that print log lines must not lose those that were
        // recognised as scenario changes.
        EXPECT_EQ(d.IsLogLine(), c.kind == SHostEvent::LOG || c.kind == SHostEvent::FAULT);
    }

    // One record is reused for all the decodes below, so each call has to clear what the last one
    // left: key is true after the first frame and must be false after the second. No data with
    // length 0 is accepted too.
    SHostEvent d;
    camreplay::DecodeHostEvent(cases[0].event, nullptr, 0, d);
    EXPECT_TRUE(d.key);
    EXPECT_EQ(d.input.device, 3);
    EXPECT_EQ(d.input.input, 1);
    EXPECT_FALSE(d.input.IsAudio());
    camreplay::DecodeHostEvent(cases[1].event, nullptr, 0, d);
    EXPECT_FALSE(d.key);
    camreplay::DecodeHostEvent(cases[2].event, nullptr, 0, d);
    EXPECT_FALSE(d.key) << "audio has no key frames";
    EXPECT_TRUE(d.input.IsAudio());
    EXPECT_EQ(d.input.device, 5);
    EXPECT_EQ(d.input.input, 2);

    camreplay::DecodeHostEvent(cases[3].event, nullptr, 0, d);
    EXPECT_EQ(d.alarm.kind, camreplay::SAlarm::MOTION);
    EXPECT_TRUE(d.alarm.on);
    EXPECT_EQ(d.alarm.device, 3);
    EXPECT_EQ(d.alarm.input, 1);
    camreplay::DecodeHostEvent(cases[4].event, nullptr, 0, d);
    EXPECT_EQ(d.alarm.kind, camreplay::SAlarm::CONNECTION);
    EXPECT_EQ(d.alarm.device, 2);

    camreplay::DecodeHostEvent(cases[6].event, nullptr, 0, d);
    // Ends the test if the count is wrong, since the next lines index both inputs. Each entry
    // joins two places of the report: the name comes from the Input element, the standard or
    // sample rate from the encoder's channel.
    ASSERT_EQ(d.inputs.size(), 2u);
    EXPECT_EQ(d.inputs[0].name, "Door");
    EXPECT_EQ(d.inputs[0].standard, 4);
    EXPECT_TRUE(d.inputs[1].audio);
    EXPECT_EQ(d.inputs[1].sampleRate, 16000);

    // The payload has 17 bytes, of which 16 are text. An ordinary log line must also leave the
    // fault part at NONE.
    camreplay::DecodeHostEvent(cases[8].event, nullptr, 0, d);
    EXPECT_EQ(d.text, "Opened lobby.ps.") << "the log line's terminating zero is not text";
    EXPECT_EQ(d.fault.what, SFaultChange::NONE);
    // The kind comes from the wording: "stalled for 2 s" gives a fault of kind "stall" that has
    // started, on device 2.
    camreplay::DecodeHostEvent(cases[9].event, nullptr, 0, d);
    EXPECT_EQ(d.fault.what, SFaultChange::FAULT);
    EXPECT_EQ(d.fault.line.device, 2);
    EXPECT_EQ(d.fault.line.kind, "stall");
    EXPECT_TRUE(d.fault.line.started);
    // The full stop that ends the sentence is not part of the file name.
    camreplay::DecodeHostEvent(cases[10].event, nullptr, 0, d);
    EXPECT_EQ(d.fault.what, SFaultChange::CLOSED);
    EXPECT_EQ(d.fault.closed, "x.json");
}

// Notes the kind and the address of each event, not its contents, so a test can check that sinks
// were given the very same event. If order is set, sinks sharing it also show in which turn they
// were called.
struct SRecordingSink : camreplay::IEventSink {
    std::vector<std::pair<SHostEvent::EKind, const camhost::Event*>> seen;
    std::vector<std::string>* order = nullptr;
    std::string name;
    void OnEvent(const SHostEvent& e) override
    {
        seen.emplace_back(e.kind, e.raw);
        if (order)
            order->push_back(name);
    }
};

TEST(HostEventBus, HandsOneDecodedRecordToEverySinkInTurn)
{
    std::vector<std::string> order;
    SRecordingSink a, b;
    a.order = b.order = &order;
    a.name = "a";
    b.name = "b";
    camreplay::CEventBus bus;
    bus.Add(&a);
    bus.Add(nullptr);  // an absent view is left out
    bus.Add(&b);
    // Named locals rather than temporaries, because the sinks keep their addresses and these are
    // compared after posting.
    const camhost::Event alarm = Posted(EVENT_ALARM, SYSTEM_ID, MOTION_ON);
    const camhost::Event frame = Posted(EVENT_VIDEO, SYSTEM_ID | 0x100, "", 1);
    bus.Post(alarm, nullptr, 0);
    bus.Post(frame, "x", 1);
    // Every sink gets the first event before any gets the second; handing all events to one sink
    // first would give a, a, b, b.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b"}));
    ASSERT_EQ(a.seen.size(), 2u);
    // Equal pairs mean equal kinds and equal addresses, so both sinks saw the same events.
    EXPECT_EQ(a.seen, b.seen);
    EXPECT_EQ(a.seen[0].first, SHostEvent::ALARM);
    EXPECT_EQ(a.seen[1].first, SHostEvent::FRAME);
    EXPECT_EQ(a.seen[1].second, &frame);
}

// Two sinks that write on threads of their own must lose nothing and keep the order, however far
// they fall behind the posting thread.
TEST(HostEventFiles, TheEventsFileAndSavedFramesHoldEverythingQueuedInOrder)
{
    fixtures::TempDir dir;
    camreplay::CEventLog log;
    std::string error;
    ASSERT_TRUE(log.Open(dir.file("events.jsonl"), &error)) << error;
    camreplay::CFrameSaver saver(dir.file("frames"), nullptr);
    ASSERT_TRUE(saver.Prepare(&error)) << error;
    camreplay::CEventBus bus;
    bus.Add(&log);
    bus.Add(&saver);
    const unsigned long video = InputProviderId(SDeviceNumber(1), SInputNumber(0), MediaKind::VIDEO);
    std::string expected;
    const int frames = 2000;  // more than one wake-up's worth of the queue
    for (int i = 0; i < frames; ++i) {
        // This string and the event die at the end of each round, perhaps before the writing
        // thread gets to them, so a sink has to take its own copy before Post returns. The
        // semicolon keeps the payloads apart in the joined file.
        const std::string payload = "frame " + std::to_string(i) + ";";
        camhost::Event e = Posted(EVENT_VIDEO, video, "", i % 10 == 0 ? 1 : 2);
        // Posted saw an empty text and set the length to 0, so the real length is filled in here.
        e.datalength = static_cast<int>(payload.size());
        e.commonInfo.timeStamp = static_cast<unsigned long>(i);
        bus.Post(e, payload.data(), payload.size());
        expected += payload;
    }
    // A log line adds a line to the events file but nothing to the saved frames, whose count stays
    // at 2000.
    bus.Post(Posted(EVENT_LOG, SYSTEM_ID, std::string("last") + '\0'), nullptr, 0);
    // Both sinks have to be closed before their files are read; until then records may still wait
    // in a queue.
    ASSERT_TRUE(log.Close(&error)) << error;
    ASSERT_TRUE(saver.Close(&error)) << error;

    std::ifstream in(dir.file("events.jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), static_cast<size_t>(frames + 1));
    // Samples six lines, 0, 397, 794 and so on up to 1985. Line i holding stamp i shows that none
    // was lost or swapped before it. The comma in the search keeps 397 from matching 3970.
    for (int i = 0; i < frames; i += 397)
        EXPECT_NE(lines[i].find("\"time_stamp\":" + std::to_string(i) + ","), std::string::npos) << lines[i];
    EXPECT_NE(lines.back().find("\"text\":\"last\""), std::string::npos) << lines.back();

    const std::vector<camreplay::CFrameSaver::Saved> files = saver.Files();
    // All frames come from one input, so they share one file, and its whole content must equal the
    // payloads in the order posted.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].frames, static_cast<uint64_t>(frames));
    EXPECT_EQ(fixtures::ReadFileText(files[0].path), expected);
}

TEST(HostEventFiles, AWriteThatFailsOnTheWritingThreadIsReportedAtClose)
{
    camreplay::CEventLog log;
    std::string error;
    // On Linux this device opens normally but refuses every write for lack of space, so Open
    // succeeds and the failure can only come later.
    ASSERT_TRUE(log.Open("/dev/full", &error)) << error;
    camreplay::CEventBus bus;
    bus.Add(&log);
    const std::string big(70000, 'x');  // more than the file's buffer: the write itself fails
    bus.Post(Posted(EVENT_LOG, SYSTEM_ID, big + '\0'), nullptr, 0);
    // The write fails on another thread after the event was queued, so Close is where the caller
    // learns of it, through its return value and the error text.
    EXPECT_FALSE(log.Close(&error));
    EXPECT_NE(error.find("writing the events failed"), std::string::npos) << error;
}

}  // namespace
