// camreplay host --record: the events a plug-in posts, as stored by the recorder.
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "host_record.h"
#include "psfile.h"
#include "recording_builder.h"
#include "tempdir.h"

using namespace camreplay;
using namespace fixtures;

namespace {

const unsigned long SECS = 1766656800;  // 2025-12-25 10:00:00 UTC

// Device 3 has a video and an audio channel that are both number 1, so the recorder has to keep
// the two apart by kind.
const char* const REPORT =
    "<Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"3\" ipAddress=\"lobby.ps\">"
    "<Video><Input Number=\"1\" Name=\"Door\"/></Video><Audio><Input Number=\"1\" Name=\"Mic\"/></Audio>"
    "<Codec><Encoder Number=\"0\"><Channel Number=\"1\" Standard=\"4\" Width=\"352\" Height=\"288\"/>"
    "<AudioChannel Number=\"1\" Standard=\"0\" SampleRate=\"16000\" BufSizeSamples=\"320\"/></Encoder></Codec>"
    "</Device></Devices></Quol>";

// The alarm's time is SECS plus 40 ms, the same as the second video frame's in the first test.
const char* const MOTION_ON =
    "<Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"3\"><Video><Input Number=\"1\" Motion=\"1\" "
    "Time=\"1766656800\" Milliseconds=\"40\" Context=\"0\"/></Video></Device></Devices></Quol>";

camhost::Event Document(unsigned long type, const std::string& text)
{
    camhost::Event e;
    e.eventType = type;
    e.providerID = 0x480000;
    e.payload = text;
    return e;
}

// Makes a frame event of device 3. The payload is not part of the event: the tests pass it to
// PostTo beside it.
camhost::Event FrameEvent(bool audio, int input, unsigned ms, uint8_t flags)
{
    camhost::Event e;
    e.eventType = audio ? EVENT_AUDIO : EVENT_VIDEO;
    e.providerID = InputProviderId(SDeviceNumber(3), SInputNumber(input), audio ? MediaKind::AUDIO : MediaKind::VIDEO);
    e.commonInfo.timeStamp = SECS;
    e.commonInfo.milliSeconds = static_cast<unsigned short>(ms);
    e.commonInfo.imageType = audio ? 0 : 2;
    e.commonInfo.imageFlags = flags;
    return e;
}

// Posts a report, three frames and a motion alarm, then reads the file back twice: as packets, and
// through the channel descriptions.
TEST(HostRecord, StoresFramesOnTheirChannelsWithTimesFlagsAndDescriptions)
{
    TempDir dir;
    CHostRecorder recorder(dir.file("rec"));
    std::string error;
    ASSERT_TRUE(recorder.Start(&error)) << error;
    const std::vector<uint8_t> a = Payload(300, 1), b = Payload(301, 2), sound = Payload(64, 3);
    // The report goes first, since the names, sizes and rates checked at the end come from it.
    camreplay::PostTo(recorder, Document(256, REPORT), nullptr, 0);
    // Flag bit 7 follows the motion alarms, whatever the frame says; bits 5 and 6 are kept.
    camreplay::PostTo(recorder, FrameEvent(false, 1, 0, 0xA0), reinterpret_cast<const char*>(a.data()), a.size());
    // The position of the alarm matters: the first frame has to be stored without the motion flag
    // and the second with it.
    camreplay::PostTo(recorder, Document(4, MOTION_ON), nullptr, 0);
    camreplay::PostTo(recorder, FrameEvent(false, 1, 40, 0x00), reinterpret_cast<const char*>(b.data()), b.size());
    camreplay::PostTo(recorder, FrameEvent(true, 1, 20, 0), reinterpret_cast<const char*>(sound.data()), sound.size());
    // Closing comes before reading, so that what is still queued has been written to the files.
    ASSERT_TRUE(recorder.Close(&error)) << error;

    const std::vector<CHostRecorder::Written> files = recorder.Files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(dir.file("rec/dev-003.ps"), files[0].path);
    EXPECT_EQ(3u, files[0].packets);
    EXPECT_EQ(dir.file("rec/dev-003.alarms.jsonl"), files[0].alarmsPath);
    EXPECT_NE(std::string::npos, ReadFileText(files[0].alarmsPath).find("\"alarm\":\"motion\""));
    EXPECT_NE(std::string::npos, ReadFileText(files[0].alarmsPath).find("2025-12-25T10:00:00.040Z"));

    // Starts from a value that is not 0, so the check below shows that ReadPackets did set it.
    long code = -9;
    const std::vector<ReadPacket> packets = ReadPackets(files[0].path, 0, 0, &code);
    ASSERT_EQ(0, code);
    ASSERT_EQ(3u, packets.size());
    // A video input keeps its number as its channel, so input 1 is channel 1.
    EXPECT_EQ(1u, packets[0].channel);
    // The frame came with 0xA0, bits 7 and 5. No motion has been reported yet, so bit 7 is cleared
    // and 0x20 stays.
    EXPECT_EQ(0x20, packets[0].flags);
    // This frame came with no flags, and bit 7 is set because the motion alarm was posted before
    // it.
    EXPECT_EQ(0x80, packets[1].flags);
    EXPECT_EQ(2, packets[1].type);
    // Packet times count milliseconds from midnight UTC: ten hours are 36000000, plus the 40 of
    // the frame.
    EXPECT_EQ(36000040u, packets[1].time);
    EXPECT_EQ(b, packets[1].payload);
    // Audio channels lie 16 above the input number, so input 1 is channel 17. The packet is third
    // although its time of 20 ms is before the second's 40: packets are kept in the order they
    // were posted.
    EXPECT_EQ(17u, packets[2].channel);
    EXPECT_EQ(sound, packets[2].payload);

    CPSFile f;
    ASSERT_EQ(0, f.Open(files[0].path.c_str()));
    PSFILE_CHANNEL video, audio;
    ASSERT_EQ(0, f.ChannelInfo(1, video));
    ASSERT_EQ(0, f.ChannelInfo(17, audio));
    // The stream type is the report's standard 4 with bit 7 set.
    EXPECT_EQ(0x84, video.stream_type);
    // The size is stored in macroblocks of 16 pixels: 352 / 16 = 22 and 288 / 16 = 18.
    EXPECT_EQ(22, video.mb_width);
    EXPECT_EQ(18, video.mb_height);
    EXPECT_STREQ("Door", video.name);
    EXPECT_EQ(1, video.input);
    EXPECT_EQ(16000, audio.samplerate);
    EXPECT_EQ(320, audio.buffersize);
    EXPECT_EQ(1, audio.input);
}

// A connection alarm says nothing of motion: frames after a reconnect are flagged only once a
// motion alarm says so.
TEST(HostRecord, AConnectionAlarmIsNoMotionChange)
{
    // The %d is filled in by the lambda below, so a literal percent sign added to this text would
    // have to be doubled.
    const std::string connected =
        "<Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"3\"><Codec><Encoder Number=\"0\">"
        "<Channel Number=\"1\" Connected=\"%d\" Time=\"1766656800\" Milliseconds=\"0\"/></Encoder></Codec>"
        "</Device></Devices></Quol>";
    auto connection = [&](int on) {
        char text[512];
        snprintf(text, sizeof(text), connected.c_str(), on);
        return Document(4, text);
    };
    TempDir dir;
    CHostRecorder recorder(dir.file("rec"));
    std::string error;
    ASSERT_TRUE(recorder.Start(&error)) << error;
    const std::vector<uint8_t> payload = Payload(100, 1);
    const char* bytes = reinterpret_cast<const char*>(payload.data());
    camreplay::PostTo(recorder, Document(256, REPORT), nullptr, 0);
    // The connection is lost and comes back before there has been a motion alarm, so a recorder
    // that took Connected for Motion would flag the first frame.
    camreplay::PostTo(recorder, connection(0), nullptr, 0);
    camreplay::PostTo(recorder, connection(1), nullptr, 0);
    camreplay::PostTo(recorder, FrameEvent(false, 1, 0, 0), bytes, payload.size());
    camreplay::PostTo(recorder, Document(4, MOTION_ON), nullptr, 0);
    // With motion on, neither value of Connected may change the state, so one frame follows each
    // of them.
    camreplay::PostTo(recorder, connection(1), nullptr, 0);
    camreplay::PostTo(recorder, FrameEvent(false, 1, 40, 0), bytes, payload.size());
    camreplay::PostTo(recorder, connection(0), nullptr, 0);
    camreplay::PostTo(recorder, FrameEvent(false, 1, 80, 0), bytes, payload.size());
    ASSERT_TRUE(recorder.Close(&error)) << error;
    const std::vector<ReadPacket> packets = ReadPackets(dir.file("rec/dev-003.ps"));
    ASSERT_EQ(3u, packets.size());
    EXPECT_EQ(0x00, packets[0].flags) << "a reconnect is no motion";
    EXPECT_EQ(0x80, packets[1].flags);
    EXPECT_EQ(0x80, packets[2].flags) << "a lost connection leaves the motion state as it was";
    // The connection alarms are still written to the alarm file, though they leave the flags
    // alone.
    EXPECT_NE(std::string::npos, ReadFileText(dir.file("rec/dev-003.alarms.jsonl")).find("\"alarm\":\"connection\""));
}

// What the writing thread takes off the queue no longer counts against its limit: far more
// than the limit passes through, a burst at a time, and nothing is dropped.
TEST(HostRecord, TheQueueEmptiesAsTheWriterTakesIt)
{
    // The limit is 64 KiB and a frame 4 KiB, so one burst of 16 frames fills the queue exactly.
    const size_t limit = 64 << 10, frame = 4 << 10;
    TempDir dir;
    CHostRecorder recorder(dir.file("rec"), limit);
    std::string error;
    ASSERT_TRUE(recorder.Start(&error)) << error;
    const std::vector<uint8_t> payload = Payload(frame, 5);
    const char* bytes = reinterpret_cast<const char*>(payload.data());
    unsigned ms = 0;
    for (int burst = 0; burst < 16; ++burst) {
        // The condition lets a burst reach the limit but not pass it, so a dropped frame could
        // only come from bytes still counted from an earlier burst.
        for (size_t sent = 0; sent + frame <= limit; sent += frame, ms += 10)
            camreplay::PostTo(recorder, FrameEvent(false, 1, ms, 0), bytes, payload.size());
        EXPECT_GT(recorder.QueuedBytes(), 0u);
        // The writer takes its queue every few tens of milliseconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the queue to be empty, for at most 20 seconds, so that a stuck writer fails
        // the test and does not hang it.
        while (recorder.QueuedBytes() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Stops the test here, because another burst on top of a queue that is not empty could go
        // over the limit.
        ASSERT_EQ(0u, recorder.QueuedBytes()) << "burst " << burst;
    }
    ASSERT_TRUE(recorder.Close(&error)) << error;
    const std::vector<CHostRecorder::Written> files = recorder.Files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].dropped);
    // Sixteen bursts of 16 frames are 256 packets, or 1 MiB through a queue of 64 KiB.
    EXPECT_EQ(16 * (limit / frame), files[0].packets);
}

// An empty file with the name of a recording is enough for Start to refuse. The error has to name
// that file, and Close still succeeds after the failed start.
TEST(HostRecord, RefusesADirectoryWithEarlierRecordings)
{
    TempDir dir;
    WriteFileText(dir.file("dev-001.ps"), "");
    CHostRecorder recorder(dir.path());
    std::string error;
    EXPECT_FALSE(recorder.Start(&error));
    EXPECT_NE(std::string::npos, error.find("dev-001.ps")) << error;
    EXPECT_TRUE(recorder.Close(&error));
}

}  // namespace
