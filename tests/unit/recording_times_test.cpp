// EntryTimes: the channel, date and time of many packets at once, the same as Read
// gives them one by one, and the same refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "psfile.h"
#include "recording_builder.h"
#include "tempdir.h"

namespace {

const uint32_t T0 = 36000700;

// 1300 packets on three channels (past the reader's blocks of 512), some past midnight.
void Write(const std::string& path, bool unfinished)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 64).Video(1, 64, 64).Audio(16, 8000, false, 320);
    for (unsigned i = 0; i < 1300; ++i) {
        fixtures::PacketDef p = fixtures::VideoFrame(i % 2, T0 + 40 * i, 1, 8);
        if (i % 3 == 2)
            p = fixtures::AudioFrame(16, T0 + 40 * i, 8);
        if (i % 100 == 7)
            p.time += 2 * 86400000;
        if (i == 500)
            p.month = 13;
        b.Packet(p);
    }
    b.Unfinished(unfinished);
    ASSERT_EQ(b.Write(path), 0);
}

void ExpectAsRead(CPSFile& ps)
{
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    ASSERT_EQ(total, 1300u);
    std::vector<SPSEntryTime> times(total);
    // From the middle first, so that the reader has to seek back.
    ASSERT_EQ(ps.EntryTimes(700, total - 700, times.data() + 700), 0);
    ASSERT_EQ(ps.EntryTimes(0, 700, times.data()), 0);
    for (unsigned long i = 0; i < total; ++i) {
        PSFILE_PACKET p = {};
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(i);
        ASSERT_EQ(ps.Read(p), 0);
        ASSERT_EQ(times[i].channel, p.channel) << i;
        ASSERT_EQ(times[i].date, p.date) << i;
        ASSERT_EQ(times[i].time, p.time) << i;
    }
    SPSEntryTime one;
    EXPECT_EQ(ps.EntryTimes(total, 1, &one), PSFILE_EINVAL);
    EXPECT_EQ(ps.EntryTimes(total - 1, 2, &one), PSFILE_EINVAL);
    EXPECT_EQ(ps.EntryTimes(total, 0, nullptr), PSFILE_OK);
}

TEST(EntryTimesTest, AgreeWithReadWithAnIndexARecoveredOneAndAScan)
{
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        fixtures::TempDir dir;
        const std::string path = dir.file("r.ps");
        Write(path, mode == 1);
        if (mode == 2) {
            ASSERT_EQ(unlink((path + "i").c_str()), 0);
        }
        CPSFile ps;
        ASSERT_EQ(ps.Open(path.c_str()), 0);
        EXPECT_EQ(ps.IndexMode(), mode == 0 ? PSINDEX_READ : mode == 1 ? PSINDEX_RECOVERED : PSINDEX_SCANNED);
        ExpectAsRead(ps);
    }
}

TEST(EntryTimesTest, RefuseWhatReadRefuses)
{
    fixtures::TempDir dir;
    const std::string path = dir.file("r.ps");
    Write(path, false);
    CPSFile closed;
    SPSEntryTime t[4];
    EXPECT_EQ(closed.EntryTimes(0, 1, t), PSFILE_EINVAL);

    // Entry 901's channel above 31.
    std::vector<uint8_t> index = fixtures::ReadFileBytes(path + "i");
    index[1088 + 32 * 901] = 40;
    fixtures::WriteFileBytes(dir.file("bad.psi"), index);
    fixtures::WriteFileBytes(dir.file("bad.ps"), fixtures::ReadFileBytes(path));
    CPSFile bad;
    ASSERT_EQ(bad.Open(dir.file("bad.ps").c_str()), 0);
    std::vector<SPSEntryTime> all(1300);
    EXPECT_EQ(bad.EntryTimes(0, 1300, all.data()), PSFILE_EINVAL);
    EXPECT_EQ(bad.EntryTimes(0, 901, all.data()), PSFILE_OK);

    // The index cut inside entry 1200 after opening: a short read.
    CPSFile cut;
    ASSERT_EQ(cut.Open(path.c_str()), 0);
    ASSERT_EQ(truncate((path + "i").c_str(), 1088 + 32 * 1200 + 10), 0);
    EXPECT_EQ(cut.EntryTimes(1100, 200, all.data()), PSFILE_EREAD);
    EXPECT_EQ(cut.EntryTimes(1100, 100, all.data()), PSFILE_OK);
}

}  // namespace
