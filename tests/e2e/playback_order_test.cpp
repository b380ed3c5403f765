// The order in which the real plug-in plays a recording, against the frame map
// on the same file: a recording in order (played straight from its index) and
// the same packets shuffled (played through the frame map), with repeats and
// invalid dates; and a single-file export played in place.
#include <algorithm>
#include <cstdio>
#include <random>
#include <sys/stat.h>

#include "framemap.h"
#include "psexecreator.h"
#include "playback_e2e.h"

namespace playback_e2e {
namespace {

typedef PlaybackTest PlaybackOrder;

fixtures::PacketDef At(unsigned channel, uint32_t offset, size_t bytes)
{
    return IsVideoChannel(channel) ? fixtures::VideoFrame(channel, T0 + offset, offset % 200 == 0 ? 1 : 2, bytes)
                        : fixtures::AudioFrame(channel, T0 + offset, bytes);
}

// Two video channels and one audio channel over half a second, with repeats of a
// key (told apart by their sizes), one time on three channels, and invalid dates.
std::vector<fixtures::PacketDef> Packets()
{
    std::vector<fixtures::PacketDef> p;
    for (uint32_t i = 0; i < 12; ++i) {
        p.push_back(At(0, 40 * i, 100 + i));
        p.back().flags = i % 4 == 1 ? 0x80 : 0;
        if (i % 5 == 2)
            p.push_back(At(0, 40 * i, 130 + i));
        p.push_back(At(1, 40 * i, 60 + i));
        p.push_back(At(16, 40 * i + 5, 160));
        if (i == 3) {
            p.push_back(At(16, 40 * i + 5, 161));
            p.push_back(At(16, 40 * i + 5, 162));
        }
        if (i % 6 == 4) {
            fixtures::PacketDef bad = At(1, 40 * i + 10, 70 + i);
            bad.month = static_cast<uint16_t>(i == 4 ? 13 : 2);
            bad.day = 30;
            p.push_back(bad);
        }
    }
    return p;
}

struct SExpected {
    std::vector<std::pair<unsigned long, uint64_t> > frames;  // provider, payload hash: one pass
    std::vector<fixtures::ReadPacket> packets;                  // the same, as read
    size_t repeats = 0;                                         // "DUPLICATE!!!!" lines a pass
};

unsigned long ProviderOf(int dev, unsigned channel)
{
    return IsVideoChannel(channel) ? VideoId(dev, static_cast<int>(channel)) : AudioId(dev, static_cast<int>(channel - PSFILE_VIDEO_CHANNELS));
}

// One pass as the frame map orders the recording at (nMedia, nIndex) of path.
SExpected FrameMapOrder(const std::string& path, int dev, long long nMedia = 0, long long nIndex = 0)
{
    SExpected e;
    CPSFile ps;
    EXPECT_EQ(ps.Open(path.c_str(), nMedia, nIndex), 0) << path;
    const std::vector<fixtures::ReadPacket> read = fixtures::ReadPackets(path, nMedia, nIndex);
    std::atomic<bool> stop(false);
    ox::FRAMEMAP frames;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ox::BuildFrameMap(ps, stop, frames), ox::FRAMEMAP_DONE);
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (size_t at = out.find("DUPLICATE!!!!\n"); at != std::string::npos; at = out.find("DUPLICATE!!!!\n", at + 1))
        ++e.repeats;
    for (const ox::SFrameEntry& f : frames) {
        const fixtures::ReadPacket& p = read.at(f.Num);
        e.frames.push_back({ProviderOf(dev, p.channel), camhost::Fnv1a(p.payload.data(), p.payload.size())});
        e.packets.push_back(p);
    }
    return e;
}

// The device's frames in arrival order.
std::vector<Event> DeviceFrames(const std::vector<Event>& events, int dev)
{
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.IsFrame() && ProviderDevice(e.providerID) == dev)
            out.push_back(e);
    return out;
}

// Every frame of the first passes is the frame map's, in its order, with its contents.
void ExpectPasses(const std::vector<Event>& events, int dev, const SExpected& want, int passes)
{
    SCOPED_TRACE(dev);
    const std::vector<Event> got = DeviceFrames(events, dev);
    const size_t n = want.frames.size();
    ASSERT_GE(got.size(), n * passes);
    for (size_t i = 0; i < n * passes; ++i) {
        SCOPED_TRACE(i);
        const Event& e = got[i];
        const fixtures::ReadPacket& p = want.packets[i % n];
        EXPECT_EQ(e.providerID, want.frames[i % n].first);
        EXPECT_EQ(e.payloadHash, want.frames[i % n].second);
        EXPECT_EQ(e.datalength, static_cast<int>(p.payload.size()));
        EXPECT_EQ(e.commonInfo.milliSeconds, p.time % 1000);
        if (e.eventType == VIDEO_FRAME) {
            EXPECT_EQ(e.commonInfo.imageType, p.type);
            EXPECT_EQ(e.commonInfo.imageFlags, p.flags);
        }
    }
}

TEST_F(PlaybackOrder, ARecordingInOrderPlaysAsTheFrameMapPlaysItAndSoDoesTheSameShuffled)
{
    const std::vector<fixtures::PacketDef> packets = Packets();
    std::vector<fixtures::PacketDef> shuffled = packets;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (int k = 0; k < 2; ++k) {
        fixtures::RecordingBuilder b;
        b.Video(0, 64, 64, "A", 0).Video(1, 64, 64, "B", 0).Audio(16, 8000, false, 320, "M", 0);
        for (const fixtures::PacketDef& p : k == 0 ? packets : shuffled)
            b.Packet(p);
        Write(b, k == 0 ? "ordered.ps" : "shuffled.ps");
    }
    const SExpected ordered = FrameMapOrder(dir.file("ordered.ps"), 1);
    const SExpected mixed = FrameMapOrder(dir.file("shuffled.ps"), 2);
    ASSERT_GT(ordered.repeats, 0u);
    ASSERT_GT(mixed.repeats, 0u);
    ASSERT_EQ(ordered.frames.size(), mixed.frames.size());

    ::testing::internal::CaptureStdout();
    Start({{1, "ordered.ps#1.2.1"}, {2, "shuffled.ps#1.2.1"}});
    const size_t n = ordered.frames.size();
    const bool played = host.WaitFor(
        [&](const std::vector<Event>& ev) {
            return DeviceFrames(ev, 1).size() >= 2 * n && DeviceFrames(ev, 2).size() >= 2 * n;
        },
        seconds(15));
    host.Close();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(played);

    // The second pass plays from the verdict the first one made.
    const std::vector<Event> events = host.Events();
    ExpectPasses(events, 1, ordered, 2);
    ExpectPasses(events, 2, mixed, 2);
    size_t lines = 0;
    for (size_t at = out.find("DUPLICATE!!!!\n"); at != std::string::npos; at = out.find("DUPLICATE!!!!\n", at + 1))
        ++lines;
    EXPECT_GE(lines, 2 * (ordered.repeats + mixed.repeats));
    EXPECT_LE(lines, 3 * (ordered.repeats + mixed.repeats));
}

TEST_F(PlaybackOrder, AnExportPlaysInPlaceAndItsRecordingBesideItAsBefore)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "A", 0).Video(1, 64, 64, "B", 0).Audio(16, 8000, false, 320, "M", 0);
    for (const fixtures::PacketDef& p : Packets())
        b.Packet(p);
    Write(b, "lobby.ps");
    FILE* out = fopen(dir.file("lobby.bin").c_str(), "wb");
    ASSERT_TRUE(out != nullptr);
    CPSExeCreator packer(fopen("/bin/true", "rb"), fopen(dir.file("lobby.ps").c_str(), "rb"),
                         fopen(dir.file("lobby.psi").c_str(), "rb"), nullptr);
    ASSERT_EQ(packer.BuildExecutable(out), 0);
    PSSingleBinEx where;
    ASSERT_TRUE(FindSingleBinEx(dir.file("lobby.bin").c_str(), where));
    const SExpected packed = FrameMapOrder(dir.file("lobby.bin"), 3, where.psIndex, where.psiIndex);
    const SExpected plain = FrameMapOrder(dir.file("lobby.ps"), 4);
    ASSERT_EQ(packed.frames.size(), plain.frames.size());

    ::testing::internal::CaptureStdout();
    Start({{3, "lobby.bin#1.2.1"}, {4, "lobby.ps#1.2.1"}});
    const size_t n = packed.frames.size();
    const bool played = host.WaitFor(
        [&](const std::vector<Event>& ev) { return DeviceFrames(ev, 3).size() >= n && DeviceFrames(ev, 4).size() >= n; },
        seconds(10));
    host.Close();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(played);
    const std::vector<Event> events = host.Events();
    ExpectPasses(events, 3, packed, 1);
    ExpectPasses(events, 4, plain, 1);
    EXPECT_EQ(CountLogs(events, "Opened lobby.bin."), 1u);
}

TEST_F(PlaybackOrder, ANamedPipeWithoutAnIndexIsRefusedWithoutHoldingUpTheWorker)
{
    // Neither the look for a location record nor the open may wait for a writer.
    ASSERT_EQ(mkfifo(dir.file("pipe.ps").c_str(), 0600), 0);
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64, "A", 0).Packet(fixtures::VideoFrame(0, T0, 1, 40));
    Write(b, "good.ps");
    Start({{1, "pipe.ps#1.1.0"}, {2, "good.ps#1.1.0"}});
    EXPECT_TRUE(host.WaitFor(
        [](const std::vector<Event>& ev) {
            return CountLogs(ev, "Failed to open pipe.ps (error -2).") >= 2 && CountFrames(ev, VideoId(2, 0)) >= 1;
        },
        seconds(10)));
    host.Close();
}

}  // namespace
}  // namespace playback_e2e
