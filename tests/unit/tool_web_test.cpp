// The web view's bookkeeping: the audio level of decoded samples, each input's
// timeline (connected and motion spans, gaps in its frames), the run's frame
// rate, the --web address, and the picture of a recording.
#include <atomic>
#include <cmath>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hoststandin.h"
#include "psfile.h"
#include "recording_builder.h"
#include "recording_picture.h"
#include "tempdir.h"
#include "web_pictures.h"
#include "web_address.h"
#include "web_state.h"
#include "web_stream_cache.h"

namespace {

using camreplay::CWebState;
using camreplay::SSpan;

// The number is the alarms' Devices ID plus 0x100 per device number: 4718592 is 0x480000, so
// device 1, input 0 is 0x480100. The alarm texts below and these constants must change together,
// or alarms and frames land on different inputs.
const unsigned long VIDEO_1_0 = 0x480100;
const unsigned long VIDEO_2_0 = 0x480200;

// The Time in the text is a fixed 5. The spans the tests expect come from the time handed to
// OnAlarm beside the alarm, not from this one.
std::string ConnectionAlarm(bool on)
{
    return std::string("<?xml ?><Quol><Devices ID=\"4718592\"><Device Number=\"1\"><Codec Encoders=\"1\">"
                       "<Encoder Number=\"0\"><Channel Number=\"0\" Connected=\"") +
           (on ? "1" : "0") + "\" Time=\"5\" Milliseconds=\"0\" /></Encoder></Codec></Device></Devices></Quol>";
}

std::string MotionAlarm(bool on)
{
    return std::string("<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"1\"><Video>"
                       "<Input Number=\"0\" Motion=\"") +
           (on ? "1" : "0") + "\" Time=\"5\" Milliseconds=\"0\" Context=\"0\" /></Video></Device></Devices></Quol>";
}

// The alarm and the log line as the stand-in decodes them for every sink.
camreplay::SAlarm Decoded(const std::string& text)
{
    camreplay::SAlarm alarm;
    // An EXPECT, because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(camreplay::ParseAlarm(text, alarm)) << text;
    return alarm;
}

camreplay::SFaultChange Change(const std::string& line)
{
    camreplay::SFaultChange change;
    // Nothing is asserted here: the tests also pass lines that begin or end no fault, such as
    // "Opened other.ps.", and expect those to leave the timeline as it is.
    camreplay::ParseFaultChange(line, change);
    return change;
}

camhost::Event Frame(unsigned long provider, int64_t arrivalMs)
{
    camhost::Event e;
    e.eventType = EVENT_VIDEO;
    e.providerID = provider;
    // Arrivals are given in milliseconds and stored in nanoseconds, so a test can write its frames
    // in the same unit as the spans it expects.
    e.arrivalNs = arrivalMs * 1000000;
    return e;
}

// Turns milliseconds into the nanoseconds that CWebState takes for its times; its spans come back
// in milliseconds.
const int64_t MS = 1000000;

// Flattens the spans into plain pairs, which EXPECT_EQ can compare and print. An end of -1 is a
// span still open.
std::vector<std::pair<int64_t, int64_t>> Pairs(const std::deque<SSpan>& spans)
{
    std::vector<std::pair<int64_t, int64_t>> v;
    for (const SSpan& s : spans)
        v.emplace_back(s.startMs, s.endMs);
    return v;
}

TEST(WebAudioLevel, DecodesTheSamplesOfEachStandard)
{
    // Levels are relative to a full scale of 32768: 32124 gives 20*log10(32124/32768) = -0.17 dB,
    // and half scale gives -6.02. The samples of a case all have the same magnitude, so a mean and
    // a peak would give the same number. Silence and an empty buffer both give the floor of -100.
    struct Case {
        int standard;
        std::vector<uint8_t> samples;
        double db;   // -100: silence
    };
    const std::vector<Case> cases = {
        {0, std::vector<uint8_t>(160, 0xFF), -100},            // mu-law zero
        {0, {0x80, 0x00, 0x80, 0x00}, -0.17},                  // mu-law's largest, both signs (32124)
        {1, std::vector<uint8_t>(160, 0xD5), -72.2},           // A-law's smallest step
        {1, {0xAA, 0x2A}, -0.14},                              // A-law's largest (32256)
        {7, {0x00, 0x40, 0x00, 0xC0}, -6.02},                  // 16-bit PCM at half scale
        {7, {}, -100},
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so a call that reports success without writing
        // the level fails the comparison.
        double db = 1;
        ASSERT_TRUE(camreplay::AudioLevelDb(c.standard, reinterpret_cast<const char*>(c.samples.data()),
                                            c.samples.size(), &db))
            << c.standard;
        EXPECT_NEAR(db, c.db, 0.1) << "standard " << c.standard << ", " << c.samples.size() << " bytes";
    }
    double db = 0;
    EXPECT_FALSE(camreplay::AudioLevelDb(3, "\x01\x02", 2, &db)) << "AAC is not decoded here";
}

// Alarms open and close the connected and motion spans, while gaps are worked out from the frames'
// arrivals. The calls are not in time order: each span must take the time given with its own
// event.
TEST(WebTimeline, FollowsAlarmsAndFindsGapsInTheFrames)
{
    CWebState s(0);
    s.OnAlarm(Decoded(ConnectionAlarm(true)), 100 * MS);
    s.OnAlarm(Decoded(MotionAlarm(true)), 100 * MS);
    // The last frame of this run arrives at 980, as 100 + 22 * 40, and not at 1000. That is where
    // the expected gap begins; it ends with the next frame, at 2020.
    for (int64_t t = 100; t <= 1000; t += 40)
        s.OnFrame(Frame(VIDEO_1_0, t), nullptr, 0, -1);
    // Comes after frames up to 980 have been noted, yet the motion span must end at 600, the
    // alarm's own time.
    s.OnAlarm(Decoded(MotionAlarm(false)), 600 * MS);
    // A second without frames, as between the plug-in's passes.
    for (int64_t t = 2020; t <= 2500; t += 40)
        s.OnFrame(Frame(VIDEO_1_0, t), nullptr, 0, -1);
    s.OnAlarm(Decoded(MotionAlarm(true)), 2300 * MS);

    // Only 10 ms after the last frame at 2500, which is too short a silence to show as a gap. The
    // same state asked at 4000 shows one open since 2500.
    auto extras = s.Extras(2510 * MS);
    ASSERT_EQ(extras.count(VIDEO_1_0), 1u);
    const camreplay::STimeline& t = extras[VIDEO_1_0].timeline;
    EXPECT_EQ(Pairs(t.connected), (std::vector<std::pair<int64_t, int64_t>>{{100, -1}}));
    EXPECT_EQ(Pairs(t.motion), (std::vector<std::pair<int64_t, int64_t>>{{100, 600}, {2300, -1}}));
    EXPECT_EQ(Pairs(t.gaps), (std::vector<std::pair<int64_t, int64_t>>{{980, 2020}}));
    // This one is wall-clock time, which the test cannot foresee, so it only checks that the value
    // was set.
    EXPECT_GT(extras[VIDEO_1_0].motionChangedWallMs, 0);

    // Silence while connected is a gap that lasts; a disconnection ends motion too.
    EXPECT_EQ(Pairs(s.Extras(4000 * MS)[VIDEO_1_0].timeline.gaps),
              (std::vector<std::pair<int64_t, int64_t>>{{980, 2020}, {2500, -1}}));
    // One alarm has three effects: the connected span ends at 4000, the motion open since 2300
    // ends with it though no motion alarm came, and the gap that was open since 2500 is no longer
    // listed.
    s.OnAlarm(Decoded(ConnectionAlarm(false)), 4000 * MS);
    extras = s.Extras(4100 * MS);
    EXPECT_EQ(Pairs(extras[VIDEO_1_0].timeline.connected), (std::vector<std::pair<int64_t, int64_t>>{{100, 4000}}));
    EXPECT_EQ(extras[VIDEO_1_0].timeline.motion.back().endMs, 4000);
    EXPECT_EQ(extras[VIDEO_1_0].timeline.gaps.size(), 1u) << "no gap is open while disconnected";

    // Spans that ended before the kept window are dropped.
    extras = s.Extras((4100 + CWebState::KEPT_MS) * MS);
    // Both inputs of this check ended at 4000, and the window asked for reaches back to 4100, so
    // they lie 100 ms outside it.
    EXPECT_TRUE(extras[VIDEO_1_0].timeline.connected.empty());
    EXPECT_TRUE(extras[VIDEO_1_0].timeline.motion.empty());
}

// Two faults overlap on device 1: a stall from 1000 to 3000 and a clock shift from 1500 until the
// scenario closes at 4000. The faults list joins them into one span, while faultKinds keeps them
// apart.
TEST(WebTimeline, MarksTheSpansADeviceIsInScenarioFaults)
{
    CWebState s(0);
    // Fault lines name a device and no input. These frames give devices 1 and 2 an input each, one
    // to be marked and one to stay clear.
    s.OnFrame(Frame(VIDEO_1_0, 100), nullptr, 0, -1);
    s.OnFrame(Frame(VIDEO_2_0, 100), nullptr, 0, -1);
    s.OnFaultChange(Change("Scenario x.json: device 1 stalled for 2 s."), 1000 * MS);
    s.OnFaultChange(Change("Scenario x.json: device 1 clock shifted by -3600 s."), 1500 * MS);
    s.OnFaultChange(Change("Scenario x.json: device 1 resumed after a stall."), 3000 * MS);
    s.OnFaultChange(Change("Opened other.ps."), 3100 * MS);
    auto extras = s.Extras(3200 * MS);
    // The stall is over by now, but the clock shift is not, so the joined span stays open. Opening
    // another recording in between does not end it either.
    EXPECT_EQ(Pairs(extras[VIDEO_1_0].timeline.faults), (std::vector<std::pair<int64_t, int64_t>>{{1000, -1}}));
    EXPECT_TRUE(extras[VIDEO_2_0].timeline.faults.empty());
    // The scenario's close ends what it left open.
    s.OnFaultChange(Change("Closed x.json."), 4000 * MS);
    EXPECT_EQ(Pairs(s.Extras(4100 * MS)[VIDEO_1_0].timeline.faults),
              (std::vector<std::pair<int64_t, int64_t>>{{1000, 4000}}));
    // Each kind of fault has spans of its own.
    const auto kinds = s.Extras(4100 * MS)[VIDEO_1_0].timeline.faultKinds;
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(Pairs(kinds.at("stall")), (std::vector<std::pair<int64_t, int64_t>>{{1000, 3000}}));
    EXPECT_EQ(Pairs(kinds.at("clock")), (std::vector<std::pair<int64_t, int64_t>>{{1500, 4000}}));
}

// The loud packet reads -0.17 dB and the silent one 40 ms later would read -100. The level shown
// is -3.17, just 3 dB down, so a short peak stays visible on a meter.
TEST(WebTimeline, KeepsALevelThatFallsBackSlowly)
{
    CWebState s(0);
    const std::vector<uint8_t> loud = {0x80, 0x00, 0x80, 0x00}, quiet(160, 0xFF);
    camhost::Event e = Frame(0x480110, 0);
    e.eventType = 2;
    s.OnFrame(e, reinterpret_cast<const char*>(loud.data()), loud.size(), 0);
    e.arrivalNs += 40 * MS;
    s.OnFrame(e, reinterpret_cast<const char*>(quiet.data()), quiet.size(), 0);
    auto extras = s.Extras(100 * MS);
    ASSERT_TRUE(extras[0x480110].hasLevel);
    EXPECT_NEAR(extras[0x480110].levelDb, -3.17, 0.1);
    // A video input has no samples to measure, so it must report that it has no level rather than
    // the silence floor.
    s.OnFrame(Frame(VIDEO_1_0, 0), nullptr, 0, -1);
    EXPECT_FALSE(s.Extras(100 * MS)[VIDEO_1_0].hasLevel);
}

// SampleFrames takes the running total of frames, and each point is the rise since the last point
// over the time between: (125 - 25) / 2 s = 50. The early call at 500 ms must not become a base
// either, or the first point would be (25 - 10) / 0.5 s = 30 instead of 25.
TEST(WebTimeline, SamplesTheRunsFrameRateOnceASecond)
{
    CWebState s(0);
    s.SampleFrames(500 * MS, 10);   // too soon
    s.SampleFrames(1000 * MS, 25);
    s.SampleFrames(3000 * MS, 125);
    const auto series = s.FrameRateSeries();
    ASSERT_EQ(series.size(), 2u);
    EXPECT_DOUBLE_EQ(series[0].first, 1.0);
    EXPECT_DOUBLE_EQ(series[0].second, 25.0);
    EXPECT_DOUBLE_EQ(series[1].second, 50.0);
    // A day at 100 frames a second: the whole day, in evenly spaced points of at most 120.
    CWebState day(0);
    // 86400 samples have to come back as 60 to 120 points. Thinning them must keep each point a
    // rate: the total grows by 100 a second, so every point still has to read 100.
    for (int64_t t = 1; t <= 86400; ++t)
        day.SampleFrames(t * 1000 * MS, static_cast<uint64_t>(t) * 100);
    const auto points = day.FrameRateSeries();
    ASSERT_GE(points.size(), 60u);
    ASSERT_LE(points.size(), 120u);
    // The last point may be at most two steps short of the day's end, so the thinning cannot drop
    // the latest part of the run.
    EXPECT_GT(points.back().first, 86400.0 - 2 * (points[1].first - points[0].first));
    // Starts at 2 because the first step, from point 0 to point 1, is the measure for the others.
    // The small addition absorbs rounding in the division.
    for (size_t i = 2; i < points.size(); ++i)
        EXPECT_LE(points[i].first - points[i - 1].first, 2 * (points[1].first - points[0].first) + 1e-6) << i;
    for (const auto& p : points)
        EXPECT_NEAR(p.second, 100.0, 1e-9);
}

// A port alone means the loopback address, and port 0 is accepted. The brackets around an IPv6
// address are taken off, so "[::1]:80" gives "::1". A colon with nothing on one side of it is
// refused.
TEST(WebAddress, TakesAPortWithOrWithoutAnAddress)
{
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        int port;
    };
    const Case cases[] = {
        {"8080", true, "127.0.0.1", 8080},  {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:9000", true, "0.0.0.0", 9000}, {"[::1]:80", true, "::1", 80},
        {"localhost:65535", true, "localhost", 65535},
        {"", false, "", 0},  {"65536", false, "", 0}, {"-1", false, "", 0}, {"80x", false, "", 0},
        {":80", false, "", 0}, {"host:", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string address, error;
        int port = -1;
        EXPECT_EQ(camreplay::ParseWebAddress(c.text, &address, &port, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // A refusal must name the option, so that whoever typed it can tell which argument was
            // wrong.
            EXPECT_NE(error.find("--web"), std::string::npos) << c.text;
        }
    }
}

// A wildcard address is no address to open: the URLs printed name this machine instead.
TEST(WebAddress, PrintsAddressesAViewerCanOpen)
{
    // For a wildcard address the list depends on the machine's own addresses, so the first URL is
    // left unchecked and only the loopback one is required to be among them.
    struct Case {
        const char* address;
        const char* first;    // the first URL, when it is known
        const char* among;    // one of them
    } cases[] = {
        {"127.0.0.1", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"::1", "http://[::1]:8080/", "http://[::1]:8080/"},
        {"localhost", "http://localhost:8080/", "http://localhost:8080/"},
        {"0.0.0.0", nullptr, "http://127.0.0.1:8080/"},
        {"::", nullptr, "http://127.0.0.1:8080/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::vector<std::string> urls = camreplay::ReachableUrls(c.address, 8080);
        ASSERT_FALSE(urls.empty());
        if (c.first) {
            EXPECT_EQ(urls.front(), c.first);
        }
        EXPECT_NE(std::find(urls.begin(), urls.end(), c.among), urls.end());
        for (const std::string& u : urls) {
            EXPECT_EQ(u.find("0.0.0.0"), std::string::npos) << u;
            // The closing bracket matters: "[::]" is the wildcard, while the valid "[::1]" does
            // not contain it.
            EXPECT_EQ(u.find("[::]"), std::string::npos) << u;
        }
    }
}

size_t Count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

TEST(RecordingPicture, DrawsEachChannelWithItsMotionGapsJumpsAndKeyFrames)
{
    fixtures::TempDir dir;
    fixtures::RecordingBuilder b;
    b.Name("lobby <east>").Video(0, 352, 288, "Door").Video(1, 352, 288, "Yard").Audio(16, 8000, false, 320, "Mic");
    for (uint32_t i = 0; i < 100; ++i) {
        fixtures::PacketDef v = fixtures::VideoFrame(0, 36000000 + 40 * i, i % 25 == 0 ? 0 : 2, 200);
        v.flags = MotionFlag(i >= 25 && i < 50);
        b.Packet(v);
        b.Packet(fixtures::AudioFrame(16, 36000000 + 40 * i, 320));
    }
    // Channel 1: ten seconds of silence, then its clock steps back.
    for (uint32_t i = 0; i < 10; ++i)
        b.Packet(fixtures::VideoFrame(1, 36000000 + 40 * i, i == 0 ? 0 : 2, 200));
    b.Packet(fixtures::VideoFrame(1, 36010000, 0, 200));
    b.Packet(fixtures::VideoFrame(1, 36003000, 2, 200));
    ASSERT_EQ(0, b.Write(dir.file("lobby.ps")));

    CPSFile f;
    ASSERT_EQ(PSFILE_OK, f.Open(dir.file("lobby.ps").c_str()));
    std::string svg, error;
    ASSERT_TRUE(camreplay::RecordingPictureSvg(f, "lobby.ps", &svg, &error)) << error;
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("lobby &lt;east&gt;"), std::string::npos) << "the name, escaped";
    for (const char* name : {">Door<", ">Yard<", ">Mic<", "ch 0, 100 packets", "ch 16, 100 packets",
                             "ch 1, 12 packets", "10:00:00.000 to 10:00:10.000 UTC"})
        EXPECT_NE(svg.find(name), std::string::npos) << name;
    EXPECT_EQ(Count(svg, "fill=\"#f0a020\" opacity"), 1u) << "one motion span";
    EXPECT_EQ(Count(svg, "<title>gap of 9.6 s</title>"), 1u);
    EXPECT_EQ(Count(svg, "<title>time jumps back 7.0 s</title>"), 1u);
    // Channel 0 has a key frame at every 25th of its 100 frames, so 4; channel 1 has its first
    // frame and the one after the silence, so 2.
    EXPECT_EQ(Count(svg, "fill=\"#1f6feb\"/>"), 1u + 4u + 2u) << "the legend's, and key frames of channels 0 and 1";
    EXPECT_GE(Count(svg, "text-anchor=\"middle\""), 4u) << "ticks on the time axis";
}

// Widths of the SVG rectangles drawn in a colour.
std::vector<double> RectWidths(const std::string& svg, const std::string& fill)
{
    // Finds each fill attribute of the colour that is directly followed by an opacity, steps back
    // to the rectangle's opening tag, then forward to its width. The 7 skips the text width=" and
    // atof stops at the closing quote. It relies on the order in which the picture writes its
    // attributes.
    std::vector<double> widths;
    for (size_t at = svg.find("fill=\"" + fill + "\" opacity"); at != std::string::npos;
         at = svg.find("fill=\"" + fill + "\" opacity", at + 1)) {
        const size_t start = svg.rfind("<rect", at);
        const size_t w = svg.find("width=\"", start);
        widths.push_back(atof(svg.c_str() + w + 7));
    }
    return widths;
}

// A clock jump or a pause in the recording breaks the time axis; each piece stays readable,
// and a short span on a long recording stays visible.
TEST(RecordingPicture, BreaksTheAxisAtHolesAndKeepsSpansVisible)
{
    struct Piece {
        uint32_t startMs;  // of the day
        uint32_t seconds;
    };
    // Break labels are in whole minutes: frames end at 10:00:29.8 and go on at 11:00:00, a hole of
    // 59.5 minutes labelled "+60 min". With three pieces there are two breaks, and only the longer
    // one's label is checked.
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        const char* hole;             // the break's label, or nullptr for none
        std::vector<const char*> labels;
    } cases[] = {
        {"clock jump of an hour", {{36000000, 30}, {39600000, 30}}, "+60 min", {">10:00:", ">11:00:"}},
        {"one hour in one piece", {{36000000, 3600}}, nullptr, {">10:00:00<", ">10:30:00<"}},
        {"three pieces", {{36000000, 20}, {36300000, 20}, {43200000, 20}}, "+115 min", {">10:00:", ">10:05:", ">12:00:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        fixtures::RecordingBuilder b;
        b.Video(0, 64, 48, "Door");
        for (const Piece& p : c.pieces)
            for (uint32_t i = 0; i < p.seconds * 5; ++i) {
                // Five frames a second; motion for one second in every sixty.
                fixtures::PacketDef v = fixtures::VideoFrame(0, p.startMs + 200 * i, i % 50 == 0 ? 0 : 2, 100);
                // At five frames a second, 5 frames in every 300 is one second a minute. Drawn to
                // scale on the hour-long piece, that is 1/3600 of the axis and would be thinner
                // than 3 on any axis narrower than 10800, so a least width has to apply.
                v.flags = i % 300 < 5 ? 0x80 : 0;
                b.Packet(v);
            }
        ASSERT_EQ(0, b.Write(dir.file("r.ps")));
        CPSFile f;
        ASSERT_EQ(PSFILE_OK, f.Open(dir.file("r.ps").c_str()));
        std::string svg, error;
        ASSERT_TRUE(camreplay::RecordingPictureSvg(f, "r.ps", &svg, &error)) << error;
        EXPECT_EQ(Count(svg, ">//</text>"), c.pieces.size() - 1) << "a break between pieces";
        if (c.hole) {
            EXPECT_NE(svg.find(std::string(">") + c.hole + "</text>"), std::string::npos) << c.hole;
        }
        for (const char* label : c.labels)
            EXPECT_NE(svg.find(label), std::string::npos) << label;
        const std::vector<double> motion = RectWidths(svg, "#f0a020");
        // Without this check the loop below would pass on a picture that draws no motion at all.
        EXPECT_FALSE(motion.empty());
        for (double w : motion)
            EXPECT_GE(w, 3.0) << "a motion span too thin to see";
    }
}

// A channel is declared but nothing is recorded on it. The file itself opens without error; the
// refusal comes from the drawing, with a reason and with no partial SVG left behind.
TEST(RecordingPicture, RefusesARecordingWithoutPackets)
{
    fixtures::TempDir dir;
    fixtures::RecordingBuilder b;
    b.Video(0, 352, 288, "Door");
    ASSERT_EQ(0, b.Write(dir.file("empty.ps")));
    CPSFile f;
    ASSERT_EQ(PSFILE_OK, f.Open(dir.file("empty.ps").c_str()));
    std::string svg, error;
    EXPECT_FALSE(camreplay::RecordingPictureSvg(f, "empty.ps", &svg, &error));
    EXPECT_EQ(error, "the recording has no packets");
    EXPECT_TRUE(svg.empty());
}

}  // namespace

// Each input's stream as the posting threads cache it: looked up once, again after a report,
// and again when a report came while it was being looked up.
TEST(WebStreamCache, AReportForgetsEveryEntryEvenOneLookedUpAcrossIt)
{
    camreplay::CStreamCache cache(16);
    int board = 7, lookups = 0;
    // Stands for the slow lookup. It reads board by reference, so the test can change the answer
    // between calls, and it counts its runs to show when the cache answered by itself.
    auto lookup = [&] {
        ++lookups;
        return board;
    };
    EXPECT_EQ(7, cache.Get(3, lookup));
    EXPECT_EQ(7, cache.Get(3, lookup));
    EXPECT_EQ(1, lookups);
    // With 16 slots, 19 lands in slot 3 and gets the value stored there without a lookup. Callers
    // must therefore keep their numbers below the cache's size if they are to have entries of
    // their own.
    EXPECT_EQ(7, cache.Get(3 + 16, lookup)) << "slots are taken modulo their number";
    EXPECT_EQ(1, lookups);

    board = -1;
    cache.Forget();
    EXPECT_EQ(-1, cache.Get(3, lookup)) << "negative values are kept as they are";
    EXPECT_EQ(-1, cache.Get(3, lookup));
    EXPECT_EQ(2, lookups);

    // After a report, the board read just before a second one, the entry stored just after it.
    cache.Forget();
    // Plays a report that arrives in the middle of a lookup: the old value is read, the board
    // changes, the cache is told to forget, and only then is the old value returned to be stored.
    auto raced = [&] {
        ++lookups;
        const int before = board;
        board = 5;
        cache.Forget();
        return before;
    };
    // The caller whose lookup was overtaken still gets the old -1, but the entry must count as
    // made before the report. The next Get then looks up again and finds 5, the fourth lookup in
    // all.
    EXPECT_EQ(-1, cache.Get(3, raced));
    EXPECT_EQ(5, cache.Get(3, lookup)) << "the value read before the report is not kept";
    EXPECT_EQ(4, lookups);
    EXPECT_EQ(5, cache.Get(3, lookup));
    EXPECT_EQ(4, lookups);
}

namespace {

// The threads of this process in the idle scheduling class.
// The threads of this process at the given niceness.
int ThreadsAtNiceness(int niceness)
{
    int n = 0;
    std::error_code ec;
    // With an error code given, a directory that cannot be read yields an empty loop instead of an
    // exception, and the count is then 0.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        // getpriority may return -1 as a real niceness, so an error shows only in errno, which has
        // to be cleared first. A thread that ended since the directory was listed is skipped this
        // way.
        errno = 0;
        const int at = getpriority(PRIO_PROCESS, static_cast<id_t>(atoi(task.path().filename().c_str())));
        if (errno == 0 && at == niceness)
            ++n;
    }
    return n;
}

}  // namespace

// The replay's threads come first: the picture workers run niced below them, yet not idle-class,
// which would stop the pictures whenever other work keeps the cores busy.
TEST(WebPictures, WorkersRunNicedBelowTheReplay)
{
    // Counted before the workers exist, so that threads already at this niceness are not taken for
    // them.
    const int before = ThreadsAtNiceness(10);
    camreplay::CPictureWorkers workers(2, 0.5);
    int niced = 0;
    // The workers may reach their niceness only some time after the constructor returns, so this
    // polls for up to 200 * 10 ms = 2 s and stops as soon as both are seen. The last count stays
    // in niced for the check.
    for (int i = 0; i < 200 && (niced = ThreadsAtNiceness(10) - before) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(2, niced);
    int idle = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (sched_getscheduler(static_cast<pid_t>(atoi(task.path().filename().c_str()))) == SCHED_IDLE)
            ++idle;
    EXPECT_EQ(0, idle);
}

// What runs beside the replay for a viewer waits for a gap between the ticks, and never long.
TEST(WebPictures, WaitsForAGapInThePostingButNeverLong)
{
    // The wait is what is left of a 1 ms gap since the last post, but no more than what is left of
    // 15 ms in total, and never below zero. Posted 0.75 ms ago leaves 0.25 ms; with 14.5 ms
    // already waited, a fresh post adds only 0.5 ms.
    const int64_t ms = 1000000;
    const struct {
        const char* what;
        int64_t nowNs, postedNs, waitedNs, expectNs;
    } cases[] = {
        {"nothing posted yet", 50 * ms, 0, 0, 0},
        {"a frame just posted", 50 * ms, 50 * ms, 0, 1 * ms},
        {"the rest of the gap", 50 * ms, 49 * ms + ms / 4, 0, ms / 4},
        {"quiet for the whole gap", 50 * ms, 49 * ms, 0, 0},
        {"quiet for long", 50 * ms, 10 * ms, 0, 0},
        {"nearly waited the most", 50 * ms, 50 * ms, 14 * ms + ms / 2, ms / 2},
        {"waited the most", 50 * ms, 50 * ms, 15 * ms, 0},
        {"waited past the most", 50 * ms, 50 * ms, 40 * ms, 0},
        {"posted after now: the clock ran back", 50 * ms, 60 * ms, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expectNs, camreplay::QuietWaitNs(c.nowNs, c.postedNs, c.waitedNs)) << c.what;
}

// A wait for quiet ends though frames keep coming, as many recordings of their own post them.
TEST(WebPictures, AWaitForQuietEndsThoughThePostingNeverPauses)
{
    camreplay::CPictureWorkers workers(1, 0.5);
    workers.SetActive(true);
    std::atomic<bool> stop{false};
    // Posts about every 200 microseconds, well inside the 1 ms gap, so while this keeps up only
    // the limit on the total wait can let AwaitQuiet return.
    std::thread poster([&] {
        while (!stop) {
            workers.Posted(camhost::SteadyNowNs());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    workers.AwaitQuiet();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Stopped and joined before the check: a std::thread destroyed while still joinable ends the
    // program.
    stop = true;
    poster.join();
    // The bound is far above the 15 ms limit, so a busy machine does not fail the test while a
    // wait that goes on and on would be noticed.
    EXPECT_LT(waited, std::chrono::seconds(5));
}
