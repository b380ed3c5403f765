// A writer killed at any point leaves a recording from which the reader returns every
// packet whose bytes were completely written, each intact, and nothing else.
#include <csignal>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "psfile.h"
#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

const unsigned PACKETS = 3000;

// Packet i: channel, time and payload follow from i, so the parent knows what each one must hold.
unsigned ChannelOf(unsigned i) { return i % 5 == 4 ? 16 : i % 2; }
size_t PayloadSize(unsigned i) { return 50 + (i * 7919u) % 2500; }
uint32_t StoredLength(unsigned i)
{
    const size_t m = i % 3 == 0 ? 4 : 0;  // one motion record on every third packet
    return static_cast<uint32_t>((32 + m + PayloadSize(i) + 31) / 32 * 32);
}

// The child: writes packets, reporting each one finished on the pipe; never returns.
[[noreturn]] void WriteUntilKilled(const std::string& path, int ack, long alloc)
{
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[32];
    memset(info, 0, sizeof(info));
    for (unsigned c = 0; c < 32; ++c)
        info[c].stream_id = psformat::StreamIdOfChannel(c);
    CPSFile f;
    if (f.Open(path.c_str(), hdr, 32, info, alloc) != 0)
        _exit(3);
    for (unsigned i = 0; i < PACKETS; ++i) {
        const std::vector<uint8_t> payload = Payload(PayloadSize(i), i);
        const uint8_t motion[3] = {uint8_t(i), 0x10, 0x20};
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = static_cast<uint16_t>(ChannelOf(i));
        p.type = i % 12 == 0 ? 1 : 2;
        p.year = 2017, p.month = 3, p.day = 14;
        p.second = i / 25, p.milliseconds = 40 * (i % 25);
        p.packet = const_cast<uint8_t*>(payload.data());
        p.packet_len = static_cast<uint32_t>(payload.size());
        if (i % 3 == 0) {
            p.motion = const_cast<uint8_t*>(motion);
            p.motion_len = 3;
        }
        if (f.Write(p) != 0)
            _exit(4);
        const char byte = 1;
        if (ack >= 0 && write(ack, &byte, 1) != 1)
            _exit(5);
    }
    // Lived to the end: the test wanted it killed earlier, so stop here without closing.
    pause();
    _exit(0);
}

struct Outcome {
    unsigned complete;  // packets whose bytes are all in the media file (not known when preallocated)
    unsigned read;
};

// Checks the recording at path and returns how many packets were complete and read.
Outcome Check(const std::string& path, bool preallocated)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size < 1978)
        return {0, 0};  // killed before the map was written
    unsigned complete = 0;
    for (long long end = 1978; complete < PACKETS; ++complete) {
        end += StoredLength(complete);
        if (end > st.st_size)
            break;
    }
    long code = 1;
    const std::vector<ReadPacket> got = ReadPackets(path, 0, 0, &code);
    EXPECT_EQ(0, code);
    for (unsigned i = 0; i < got.size() && i < PACKETS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ChannelOf(i), got[i].channel);
        EXPECT_EQ(40u * i, got[i].time);
        EXPECT_EQ(Checksum(Payload(PayloadSize(i), i)), Checksum(got[i].payload));
        EXPECT_EQ(i % 3 == 0 ? 3u : 0u, got[i].motion.size());
        if (::testing::Test::HasFailure())
            break;
    }
    const unsigned read = static_cast<unsigned>(got.size());
    return {preallocated ? read : complete, read};
}

pid_t Spawn(const std::string& path, int ack, long alloc)
{
    const pid_t pid = fork();
    if (pid == 0)
        WriteUntilKilled(path, ack, alloc);
    return pid;
}

// Packets the writer reported finished before it died.
unsigned DrainAcks(int fd, unsigned already)
{
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof(buf))) > 0)
        already += static_cast<unsigned>(r);
    close(fd);
    return already;
}

class RecordingCrash : public ::testing::TestWithParam<long> {};

void Kill(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
}

}  // namespace

// Without preallocation the reader can tell every complete packet from the media file's size,
// and returns exactly those; with it, every packet reported finished, and none damaged.
TEST_P(RecordingCrash, KilledAfterNPacketsKeepsExactlyThoseWritten)
{
    for (unsigned n : {0u, 1u, 2u, 7u, 100u, 999u}) {
        SCOPED_TRACE(n);
        TempDir dir;
        const std::string path = dir.file("crash.ps");
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t pid = Spawn(path, fds[1], GetParam());
        ASSERT_GT(pid, 0);
        close(fds[1]);
        for (unsigned got = 0; got < n;) {
            char buf[64];
            const ssize_t r = read(fds[0], buf, std::min<size_t>(sizeof(buf), n - got));
            ASSERT_GT(r, 0);
            got += static_cast<unsigned>(r);
        }
        // The child may have gone on meanwhile; what counts is what is on disk when it dies.
        Kill(pid);
        const unsigned acked = DrainAcks(fds[0], n);
        const Outcome o = Check(path, GetParam() != 0);
        EXPECT_GE(o.read, acked);
        EXPECT_EQ(o.complete, o.read);
    }
}

TEST_P(RecordingCrash, KilledAtRandomMomentsLosesOnlyTheUnfinishedPacket)
{
    std::mt19937 rng(12345);
    unsigned midway = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir.file("crash.ps");
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t pid = Spawn(path, fds[1], GetParam());
        ASSERT_GT(pid, 0);
        close(fds[1]);
        char first;
        ASSERT_EQ(1, read(fds[0], &first, 1));
        usleep(std::uniform_int_distribution<unsigned>(0, 4000)(rng));
        Kill(pid);
        const unsigned acked = DrainAcks(fds[0], 1);
        const Outcome o = Check(path, GetParam() != 0);
        EXPECT_GE(o.read, acked);
        EXPECT_EQ(o.complete, o.read);
        if (o.read < PACKETS)
            ++midway;
        if (HasFailure())
            break;
    }
    // Most kills must land while packets are still being written, or the test shows nothing.
    EXPECT_GT(midway, 40u);
}

INSTANTIATE_TEST_SUITE_P(Alloc, RecordingCrash, ::testing::Values(0L, 64L << 20));

TEST(RecordingCrashCopy, CopyTurnsTheKilledRecordingIntoAClosedOne)
{
    TempDir dir;
    const std::string path = dir.file("crash.ps"), fixed = dir.file("fixed.ps");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pid = Spawn(path, fds[1], 0);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    for (unsigned got = 0; got < 500;) {
        char buf[64];
        const ssize_t r = read(fds[0], buf, std::min<size_t>(sizeof(buf), 500 - got));
        ASSERT_GT(r, 0);
        got += static_cast<unsigned>(r);
    }
    Kill(pid);
    close(fds[0]);

    const fixtures::ToolRun copy = fixtures::RunTool(dir.path(), {"copy", path, fixed});
    ASSERT_EQ(0, copy.exit) << copy.err;
    const std::vector<ReadPacket> before = ReadPackets(path), after = ReadPackets(fixed);
    ASSERT_GE(before.size(), 500u);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(before[i].bytes, after[i].bytes) << i;
    CPSFile f;
    ASSERT_EQ(0, f.Open(fixed.c_str()));
    EXPECT_EQ(PSINDEX_READ, f.IndexMode()) << "the copy's index is closed";
    EXPECT_EQ(before.size(), f.Count(PSFILE_ALL_CHANNELS));
}
