// What the playback end-to-end tests share: a host in a fresh working
// directory, and views of its events by input.
#ifndef CAMREPLAYER_PLAYBACK_E2E_H
#define CAMREPLAYER_PLAYBACK_E2E_H

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hoststandin.h"
#include "host_documents.h"
#include "playback_config.h"
#include "recording_builder.h"
#include "tempdir.h"

namespace playback_e2e {

using camhost::Event;
using namespace std::chrono;

const unsigned long VIDEO_FRAME = EVENT_VIDEO, AUDIO_FRAME = EVENT_AUDIO, ALARM = EVENT_ALARM, LOG = EVENT_LOG,
                    CONFIG = EVENT_CONFIG;

inline unsigned long VideoId(int dev, int inp)
{
    return InputProviderId(SDeviceNumber(dev), SInputNumber(inp), MediaKind::VIDEO);
}
inline unsigned long AudioId(int dev, int inp)
{
    return InputProviderId(SDeviceNumber(dev), SInputNumber(inp), MediaKind::AUDIO);
}

// Recorded time of day in ms at 10:00:00.700, away from second and day boundaries.
const uint32_t T0 = 36000700;

inline bool IsFrameOf(const Event& e, unsigned long provider) { return e.IsFrame() && e.providerID == provider; }

inline std::vector<Event> FramesOf(const std::vector<Event>& events, unsigned long provider)
{
    std::vector<Event> out;
    for (const Event& e : events)
        if (IsFrameOf(e, provider))
            out.push_back(e);
    return out;
}

inline size_t CountFrames(const std::vector<Event>& events, unsigned long provider)
{
    size_t n = 0;
    for (const Event& e : events)
        n += IsFrameOf(e, provider) ? 1 : 0;
    return n;
}

inline std::vector<camreplay::SAlarm> AlarmsOf(const std::vector<Event>& events, int dev)
{
    std::vector<camreplay::SAlarm> out;
    camreplay::SAlarm a;
    for (const Event& e : events)
        if (e.eventType == ALARM && camreplay::ParseAlarm(e.Text(), a) && a.device == dev)
            out.push_back(a);
    return out;
}

inline size_t CountLogs(const std::vector<Event>& events, const std::string& text)
{
    size_t n = 0;
    for (const Event& e : events)
        n += e.eventType == LOG && e.Text() == text ? 1 : 0;
    return n;
}

inline uint64_t HashOf(const fixtures::PacketDef& p) { return camhost::Fnv1a(p.payload.data(), p.payload.size()); }

// A frame carries the packet's payload, milliseconds, data type, image type and flags.
inline void ExpectFrameOfPacket(const Event& e, const fixtures::PacketDef& p, unsigned long dataType)
{
    EXPECT_EQ(e.payloadHash, HashOf(p));
    EXPECT_EQ(e.datalength, static_cast<int>(p.payload.size()));
    EXPECT_EQ(e.commonInfo.milliSeconds, p.time % 1000);
    EXPECT_EQ(e.dataType, dataType);
    if (e.eventType == VIDEO_FRAME) {
        EXPECT_EQ(e.commonInfo.imageType, p.type);
        EXPECT_EQ(e.commonInfo.imageFlags, p.flags & 0xE0);
    } else {
        EXPECT_EQ(e.commonInfo.imageType, 0);
        EXPECT_EQ(e.commonInfo.imageFlags, 0);
    }
}

// How late each frame came, in ms, against the reference the plug-in paces them by, taken as
// the earliest of arrival minus recorded offset: a first frame that came late under load does
// not make the others look early. Every lateness is >= 0; pacing shows in how far they spread.
inline std::vector<double> LatenessMs(const std::vector<int64_t>& arrivalNs, const std::vector<double>& offsetMs)
{
    std::vector<double> late;
    double reference = 0;
    for (size_t i = 0; i < arrivalNs.size() && i < offsetMs.size(); ++i) {
        const double due = arrivalNs[i] / 1e6 - offsetMs[i];
        reference = i == 0 ? due : std::min(reference, due);
    }
    for (size_t i = 0; i < arrivalNs.size() && i < offsetMs.size(); ++i)
        late.push_back(arrivalNs[i] / 1e6 - offsetMs[i] - reference);
    return late;
}

// The reference itself, in ms of the steady clock.
inline double PacingReferenceMs(const std::vector<int64_t>& arrivalNs, const std::vector<double>& offsetMs)
{
    const std::vector<double> late = LatenessMs(arrivalNs, offsetMs);
    return late.empty() ? 0 : arrivalNs[0] / 1e6 - offsetMs[0] - late[0];
}

class PlaybackTest : public ::testing::Test {
protected:
    PlaybackTest() : cwd(dir.path()) {}

    void Start(const std::vector<fixtures::DeviceConfig>& devices)
    {
        std::string error;
        ASSERT_TRUE(host.Load(&error)) << error;
        ASSERT_EQ(host.SendConfig(fixtures::ConfigText(devices)), 0);
        ASSERT_TRUE(host.StartWorker());
    }
    void Write(const fixtures::RecordingBuilder& b, const std::string& name)
    {
        ASSERT_EQ(b.Write(dir.file(name)), 0) << name;
    }
    // Waits until every provider has at least its count of frames.
    bool WaitForFrames(const std::vector<std::pair<unsigned long, size_t> >& want, milliseconds timeout)
    {
        return host.WaitFor(
            [&](const std::vector<Event>& events) {
                for (const auto& w : want)
                    if (CountFrames(events, w.first) < w.second)
                        return false;
                return true;
            },
            timeout);
    }

    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd;
    camhost::Host host;
};

}  // namespace playback_e2e

#endif
