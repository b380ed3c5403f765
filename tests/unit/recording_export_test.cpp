// The single-file export: layout of the packed file, the location record, and reading
// the embedded recording back.
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "psexecreator.h"
#include "psexport_open.h"
#include "psformat.h"
#include "pspath.h"
#include "recording_builder.h"
#include "tempdir.h"

using namespace fixtures;

namespace {

// Folds the eight bytes from the highest address down, so b[at] ends up as the lowest byte of the
// result: 88 77 66 55 44 33 22 11 gives 0x1122334455667788. There is no bounds check, so the
// caller must make sure that eight bytes exist from at.
uint64_t GetLE64At(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[at + i];
    return v;
}
uint32_t GetLE32At(const std::vector<uint8_t>& b, size_t at)
{
    // The top byte is widened before its shift, because a byte of 0x80 or more moved up 24 bits as
    // a promoted int would reach the sign bit. The lower three fit an int as they are.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// An executable stand-in that carries decoys: the record's size-and-padding pattern in many places.
std::vector<uint8_t> FakeExecutable(size_t n)
{
    std::vector<uint8_t> exe = Payload(n, 7);
    const uint8_t decoy[] = {0x50, 0, 0, 0, 0, 0, 0, 0};
    // The bound keeps the last decoy whole inside the buffer: with n = 1000 they start at 0, 97
    // and so on up to 970, and with n = 100 there is just the one at 0, since 97 + 8 is past the
    // end.
    for (size_t at = 0; at + sizeof(decoy) <= n; at += 97)
        memcpy(exe.data() + at, decoy, sizeof(decoy));
    return exe;
}

// Returns the path of the media. The index lies at the same path plus "i", which callers put
// together themselves.
std::string MakeRecording(const TempDir& dir)
{
    const std::string path = dir.file("rec.ps");
    RecordingBuilder b;
    b.Name("packed").Video(0, 320, 240, "Door").Audio(16, 8000, false, 320, "Mic");
    // Multiples of 3 become audio and the rest video, giving 10 and 20 packets spaced 40 apart in
    // time. As packet 0 is audio, the video frames passed 1 instead of 2 are those at i = 10 and
    // 20.
    for (unsigned i = 0; i < 30; ++i)
        b.Packet(i % 3 ? VideoFrame(0, 40 * i, i % 10 == 0 ? 1 : 2, 500 + 31 * i) : AudioFrame(16, 40 * i, 320));
    EXPECT_EQ(0, b.Write(path));
    return path;
}

struct Packed {
    int rc;
    std::vector<uint8_t> bytes;
};

// Opens the index from ps + "i" and passes null for the third file when pos is empty. Nothing here
// closes the output, so reading it back relies on BuildExecutable having flushed it by the time it
// returns.
Packed Pack(const std::string& exe, const std::string& ps, const std::string& pos, const std::string& out)
{
    CPSExeCreator creator(fopen(exe.c_str(), "rb"), fopen(ps.c_str(), "rb"), fopen((ps + "i").c_str(), "rb"),
                          pos.empty() ? nullptr : fopen(pos.c_str(), "rb"));
    Packed p;
    p.rc = creator.BuildExecutable(fopen(out.c_str(), "wb"));
    p.bytes = ReadFileBytes(out);
    return p;
}

void ExpectSamePackets(const std::vector<ReadPacket>& a, const std::vector<ReadPacket>& b)
{
    // Keeps the loop below from indexing past the shorter list. The assertion returns from this
    // helper, not from the calling test, which carries on with its next check.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].channel, b[i].channel) << i;
        EXPECT_EQ(a[i].time, b[i].time) << i;
        EXPECT_EQ(a[i].bytes, b[i].bytes) << i;
    }
}

}  // namespace

TEST(SingleBin, ConversionsClampAndExtend)
{
    PSSingleBinEx ex;
    memset(&ex, 0, sizeof(ex));
    // One more than 32 bits can hold, so it must clamp to 0xFFFFFFFF, while psiSize is the largest
    // value that fits and comes through unchanged.
    ex.psiIndex = 0x100000000LL;
    ex.psiSize = 0xFFFFFFFFLL;
    ex.psIndex = -2;
    ex.psSize = 12345;
    ex.posIndex = 0;
    ex.posSize = 0x7FFFFFFFFFFFFFFFLL;
    PSSingleBin bin;
    ex.ToSingleBin(bin);
    EXPECT_EQ(0xFFFFFFFFu, bin.psiIndex);
    EXPECT_EQ(0xFFFFFFFFu, bin.psiSize);
    EXPECT_EQ(0xFFFFFFFEu, bin.psIndex);  // negative keeps its low 32 bits
    EXPECT_EQ(12345u, bin.psSize);
    EXPECT_EQ(0u, bin.posIndex);
    EXPECT_EQ(0xFFFFFFFFu, bin.posSize);

    // The third and fifth values are psIndex and posIndex, both all ones, and widening treats them
    // differently: psIndex becomes 4294967295, but posIndex becomes -1.
    PSSingleBin in = {1, 2, 0xFFFFFFFFu, 4, 0xFFFFFFFFu, 6};
    PSSingleBinEx back;
    // Size and padding get values of their own first, to show that FromSingleBin leaves them
    // alone.
    back.size = 80;
    back.padding = 9;
    back.FromSingleBin(in);
    EXPECT_EQ(1, back.psiIndex);
    EXPECT_EQ(4294967295LL, back.psIndex);
    EXPECT_EQ(-1, back.posIndex);
    EXPECT_EQ(6, back.posSize);
    EXPECT_EQ(80u, back.size);
    EXPECT_EQ(9u, back.padding);
}

TEST(SingleBin, EncodesLittleEndianAtTheRecordsOffsets)
{
    PSSingleBinEx ex;
    memset(&ex, 0, sizeof(ex));
    ex.size = 80;
    ex.psiIndex = 0x0102030405060708LL;
    ex.psSize = 0x1122334455667788LL;
    ex.posSize = -1;
    // Derives the 32-bit fields from the 64-bit ones, so it must follow the assignments above.
    // psiIndex is far over 32 bits here, hence the all-ones value expected at offset 0.
    ex.ToSingleBin(ex.psSingleBin);
    uint8_t b[80];
    EncodeSingleBinEx(ex, b);
    std::vector<uint8_t> v(b, b + 80);
    EXPECT_EQ(80u, GetLE32At(v, 24));
    EXPECT_EQ(0u, GetLE32At(v, 28));
    EXPECT_EQ(0x0102030405060708ull, GetLE64At(v, 32));
    EXPECT_EQ(0x1122334455667788ull, GetLE64At(v, 56));
    EXPECT_EQ(~0ull, GetLE64At(v, 72));
    EXPECT_EQ(0xFFFFFFFFu, GetLE32At(v, 0));
    PSSingleBinEx back;
    ASSERT_TRUE(DecodeSingleBinEx(b, back));
    // Compares the structs as raw memory, so the memset of ex matters: the fields not assigned
    // above must hold known zeros to match what is decoded.
    EXPECT_EQ(0, memcmp(&ex, &back, sizeof(ex)));
    // Byte 28 is the first of the four padding bytes, and a nonzero value there is enough for the
    // decoder to refuse the record.
    b[28] = 1;
    EXPECT_FALSE(DecodeSingleBinEx(b, back));
}

TEST(ExeCreator, PacksExecutableRecordIndexAndMedia)
{
    TempDir dir;
    const std::string ps = MakeRecording(dir);
    const std::string exe = dir.file("player"), out = dir.file("packed.bin");
    WriteFileBytes(exe, FakeExecutable(1000));
    const std::vector<uint8_t> media = ReadFileBytes(ps), index = ReadFileBytes(ps + "i");

    const Packed p = Pack(exe, ps, "", out);
    ASSERT_EQ(0, p.rc);
    // The parts follow one another without gaps: executable in bytes 0 to 999, the 80-byte record
    // in 1000 to 1079, the index from 1080 and the media after it. The offsets checked below all
    // derive from these sizes.
    ASSERT_EQ(1000 + 80 + index.size() + media.size(), p.bytes.size());
    EXPECT_EQ(ReadFileBytes(exe), std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + 1000));
    EXPECT_EQ(80u, GetLE32At(p.bytes, 1000 + 24));
    EXPECT_EQ(1080u, GetLE64At(p.bytes, 1000 + 32));             // psiIndex
    EXPECT_EQ(index.size(), GetLE64At(p.bytes, 1000 + 40));      // psiSize
    EXPECT_EQ(1080 + index.size(), GetLE64At(p.bytes, 1000 + 48));  // psIndex
    EXPECT_EQ(media.size(), GetLE64At(p.bytes, 1000 + 56));      // psSize
    EXPECT_EQ(0u, GetLE64At(p.bytes, 1000 + 64));
    EXPECT_EQ(0u, GetLE64At(p.bytes, 1000 + 72));
    // The 32-bit fields at the front of the record repeat the 64-bit ones, and the values here are
    // small enough to be equal in both. Without a third file its offset and size are 0 in both
    // forms.
    EXPECT_EQ(1080u, GetLE32At(p.bytes, 1000 + 0));
    EXPECT_EQ(1080 + index.size(), GetLE32At(p.bytes, 1000 + 8));
    EXPECT_EQ(0u, GetLE32At(p.bytes, 1000 + 16));
    EXPECT_EQ(0u, GetLE32At(p.bytes, 1000 + 20));
    EXPECT_EQ(index, std::vector<uint8_t>(p.bytes.begin() + 1080, p.bytes.begin() + 1080 + index.size()));
    EXPECT_EQ(media, std::vector<uint8_t>(p.bytes.end() - media.size(), p.bytes.end()));

    PSSingleBinEx rec;
    // The decoys in the executable carry the same size and padding bytes, so getting 1080 means
    // that the search passed over them to the real record at 1000.
    ASSERT_TRUE(FindSingleBinEx(out.c_str(), rec));
    EXPECT_EQ(1080, rec.psiIndex);
    // Starts nonzero, so that the 0 expected below must come from ReadPackets.
    long code = 1;
    const std::vector<ReadPacket> embedded = ReadPackets(out, rec.psIndex, rec.psiIndex, &code);
    EXPECT_EQ(0, code);
    ExpectSamePackets(ReadPackets(ps), embedded);
    EXPECT_EQ(30u, embedded.size());
}

// What a path opens as for replay: an export plays with no index beside it and with an empty
// one beside it; a recording plays as one, and the location is only filled for an export.
TEST(OpenRecordingOrExport, AnExportPlaysBesideNoIndexOrAnEmptyOne)
{
    TempDir dir;
    const std::string ps = MakeRecording(dir);
    const std::string exe = dir.file("player"), out = dir.file("packed.bin");
    WriteFileBytes(exe, FakeExecutable(1000));
    ASSERT_EQ(0, Pack(exe, ps, "", out).rc);
    struct Case {
        const char* what;
        std::string path;
        bool emptyIndexBeside;
        bool packed;
    } cases[] = {
        {"export alone", out, false, true},
        {"export beside an empty index", out, true, true},
        {"recording with its index", ps, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the empty index that an earlier round may have left beside the export, so that
        // the cases don't depend on their order. The result is ignored because there is often
        // nothing to remove.
        unlink((out + "i").c_str());
        if (c.emptyIndexBeside)
            WriteFileBytes(out + "i", {});
        CPSFile f;
        PSSingleBinEx location;
        memset(&location, 0, sizeof(location));
        // Starts as the opposite of the expected answer, so a call that leaves it untouched fails.
        // The zeroed location likewise shows that opening a plain recording does not fill it.
        bool packed = !c.packed;
        ASSERT_EQ(PSFILE_OK, OpenRecordingOrExport(f, c.path.c_str(), &location, &packed));
        EXPECT_EQ(c.packed, packed);
        EXPECT_EQ(c.packed ? 1080 : 0, location.psiIndex);
        EXPECT_EQ(30u, f.Count(PSFILE_ALL_CHANNELS));
    }
    CPSFile f;
    EXPECT_NE(PSFILE_OK, OpenRecordingOrExport(f, nullptr));
    EXPECT_NE(PSFILE_OK, OpenRecordingOrExport(f, dir.file("missing.ps").c_str()));
}

TEST(ExeCreator, ThirdFileLiesBetweenIndexAndMedia)
{
    TempDir dir;
    const std::string ps = MakeRecording(dir);
    const std::string exe = dir.file("player"), pos = dir.file("extra"), out = dir.file("packed.bin");
    WriteFileBytes(exe, FakeExecutable(70000));
    WriteFileBytes(pos, Payload(333, 1));
    const size_t indexSize = ReadFileBytes(ps + "i").size();

    const Packed p = Pack(exe, ps, pos, out);
    ASSERT_EQ(0, p.rc);
    PSSingleBinEx rec;
    ASSERT_TRUE(FindSingleBinEx(out.c_str(), rec));
    // 70000 bytes of executable plus the 80-byte record. Each later part starts where the one
    // before it ends: index, then the 333 extra bytes, then media.
    EXPECT_EQ(70080, rec.psiIndex);
    EXPECT_EQ(70080 + int64_t(indexSize), rec.posIndex);
    EXPECT_EQ(333, rec.posSize);
    EXPECT_EQ(rec.posIndex + 333, rec.psIndex);
    EXPECT_EQ(Payload(333, 1), std::vector<uint8_t>(p.bytes.begin() + rec.posIndex,
                                                    p.bytes.begin() + rec.posIndex + 333));
    ExpectSamePackets(ReadPackets(ps), ReadPackets(out, rec.psIndex, rec.psiIndex));
}

TEST(ExeCreator, FindRefusesFilesWithoutAConsistentRecord)
{
    TempDir dir;
    const std::string ps = MakeRecording(dir);
    const std::string exe = dir.file("player"), out = dir.file("packed.bin");
    WriteFileBytes(exe, FakeExecutable(5000));
    ASSERT_EQ(0, Pack(exe, ps, "", out).rc);
    PSSingleBinEx rec;
    EXPECT_FALSE(FindSingleBinEx(exe.c_str(), rec));
    EXPECT_FALSE(FindSingleBinEx(ps.c_str(), rec));
    EXPECT_FALSE(FindSingleBinEx(dir.file("missing").c_str(), rec));
    EXPECT_FALSE(FindSingleBinEx(dir.path().c_str(), rec));
    std::vector<uint8_t> cut = ReadFileBytes(out);
    // With its last byte gone, the file is one byte shorter than the media's offset and size in
    // the record add up to, and that alone must lead to refusal.
    cut.pop_back();
    WriteFileBytes(dir.file("cut.bin"), cut);
    EXPECT_FALSE(FindSingleBinEx(dir.file("cut.bin").c_str(), rec));

    // A record alone in its file whose sizes would overflow when added to its offsets.
    const int64_t huge = INT64_MAX - 8;
    // Columns are offset and size of the index, the media and the third file. Each row makes one
    // size huge: 80 + (INT64_MAX - 8) passes INT64_MAX by 72, so a bounds check must not add the
    // two. The offset 80 is also the file's length, so the empty parts placed there end exactly at
    // its end.
    const int64_t fields[][6] = {{80, huge, 80, 0, 0, 0}, {80, 0, 80, huge, 0, 0}, {80, 0, 80, 0, 80, huge}};
    for (const int64_t* f : fields) {
        PSSingleBinEx r;
        memset(&r, 0, sizeof(r));
        r.size = 80;
        r.psiIndex = f[0];
        r.psiSize = f[1];
        r.psIndex = f[2];
        r.psSize = f[3];
        r.posIndex = f[4];
        r.posSize = f[5];
        r.ToSingleBin(r.psSingleBin);
        uint8_t bytes[80];
        EncodeSingleBinEx(r, bytes);
        WriteFileBytes(dir.file("huge.bin"), std::vector<uint8_t>(bytes, bytes + 80));
        EXPECT_FALSE(FindSingleBinEx(dir.file("huge.bin").c_str(), rec));
    }
}

TEST(ExeCreator, FailuresNameThePartThatFailed)
{
    TempDir dir;
    const std::string ps = MakeRecording(dir);
    const std::string exe = dir.file("player");
    WriteFileBytes(exe, FakeExecutable(100));
    struct Case {
        const char* what;
        bool exe, media, index;
        int rc;
    } cases[] = {
        {"no executable", false, true, true, -2},
        {"no index", true, true, false, -3},
        {"no media", true, false, true, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("out.bin");
        // A false flag hands over a null stream in place of that input, and the return code tells
        // which one it was: -2 the executable, -3 the index, -5 the media.
        CPSExeCreator creator(c.exe ? fopen(exe.c_str(), "rb") : nullptr, c.media ? fopen(ps.c_str(), "rb") : nullptr,
                              c.index ? fopen((ps + "i").c_str(), "rb") : nullptr, nullptr);
        EXPECT_EQ(c.rc, creator.BuildExecutable(fopen(out.c_str(), "wb")));
    }
    // An output that cannot be written to fails at the executable.
    WriteFileBytes(dir.file("ro.bin"), {});
    CPSExeCreator creator(fopen(exe.c_str(), "rb"), fopen(ps.c_str(), "rb"), fopen((ps + "i").c_str(), "rb"), nullptr);
    // The stream is opened for reading, so writing to it fails, while fopen itself succeeds
    // because the empty file was made first. The executable is the first part of the output, hence
    // -2.
    EXPECT_EQ(-2, creator.BuildExecutable(fopen(dir.file("ro.bin").c_str(), "rb")));
}

TEST(ExeCreator, RefusesOutputBeyondTheLimitAndWritesNothing)
{
    TempDir dir;
    const std::string ps = MakeRecording(dir);
    const std::string exe = dir.file("player"), big = dir.file("big.ps"), out = dir.file("out.bin");
    WriteFileBytes(exe, FakeExecutable(100));
    const long long indexSize = static_cast<long long>(ReadFileBytes(ps + "i").size());
    // A sparse media file that brings the total one byte over 0xEFFFFFFF.
    WriteFileBytes(big, {});
    // Record, executable and index take 80 + 100 + indexSize, so the total comes to 0xF0000000.
    // Extending with truncate stores no data, so a file of nearly 4 GiB costs hardly any disk
    // space.
    ASSERT_EQ(0, truncate(big.c_str(), 0xEFFFFFFFLL - 80 - 100 - indexSize + 1));
    // Held in a variable because a refusal leaves the stream with the caller: the test still
    // queries, writes and closes it after the creator is destroyed.
    FILE* outFile = fopen(out.c_str(), "wb");
    {
        CPSExeCreator creator(fopen(exe.c_str(), "rb"), fopen(big.c_str(), "rb"), fopen((ps + "i").c_str(), "rb"),
                              nullptr);
        EXPECT_EQ(-1, creator.BuildExecutable(outFile));
    }
    EXPECT_EQ(0, CPSExeCreator::Ftell(outFile));
    EXPECT_EQ(3u, fwrite("abc", 1, 3, outFile)) << "still open";
    fclose(outFile);
    EXPECT_EQ(3u, ReadFileBytes(out).size());
}

// What a path is, as the plug-in opens it and the tool describes it: one answer for both.
TEST(PathKind, TellsMediaExportsScenariosAndNothingApart)
{
    TempDir dir;
    const std::string ps = MakeRecording(dir);
    WriteFileBytes(dir.file("player"), FakeExecutable(300));
    ASSERT_EQ(0, Pack(dir.file("player"), ps, "", dir.file("packed.bin")).rc);
    const std::vector<uint8_t> packed = ReadFileBytes(dir.file("packed.bin"));
    // The same export beside an index left over from another recording, and beside an empty one.
    WriteFileBytes(dir.file("leftover.bin"), packed);
    WriteFileBytes(dir.file("leftover.bini"), ReadFileBytes(ps + "i"));
    WriteFileBytes(dir.file("emptyindex.bin"), packed);
    WriteFileBytes(dir.file("emptyindex.bini"), {});
    std::vector<uint8_t> media = ReadFileBytes(ps);
    // Written before the map length is altered below, so this copy is intact and merely lacks an
    // index.
    WriteFileBytes(dir.file("alone.ps"), media);
    // Media whose program stream map claims more than a recording's.
    media[psformat::PACK_HEADER_SIZE + 4] = 0xFF;
    WriteFileBytes(dir.file("longmap.ps"), media);
    WriteFileText(dir.file("flaky.json"), "  \n{\"recording\": \"rec.ps\"}\n");
    WriteFileText(dir.file("notes.txt"), "a text, not a recording\n");
    WriteFileBytes(dir.file("empty.ps"), {});
    // A plain open of a FIFO for reading blocks until a writer appears, and none does here, so
    // ClassifyPath must answer without one or the test hangs.
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));

    // An index beside the file counts when it has content: emptyindex.bin expects false.
    // leftover.bin expects true, yet its kind stays PATH_PACKED.
    const struct {
        const char* name;
        EPathKind kind;
        bool readable, indexBeside, mapTooLong;
    } cases[] = {
        {"rec.ps", PATH_MEDIA, true, true, false},
        {"alone.ps", PATH_MEDIA, true, false, false},
        {"longmap.ps", PATH_NONE, true, false, true},
        {"packed.bin", PATH_PACKED, true, false, false},
        {"leftover.bin", PATH_PACKED, true, true, false},
        {"emptyindex.bin", PATH_PACKED, true, false, false},
        {"flaky.json", PATH_SCENARIO, true, false, false},
        {"notes.txt", PATH_NONE, true, false, false},
        {"empty.ps", PATH_NONE, true, false, false},
        {"fifo", PATH_NONE, false, false, false},
        {"missing.ps", PATH_NONE, false, false, false},
        {"", PATH_NONE, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty name stands for the temporary directory itself.
        const std::string path = *c.name ? dir.file(c.name) : dir.path();
        const SPathKind k = ClassifyPath(path);
        EXPECT_EQ(k.kind, c.kind);
        EXPECT_EQ(k.readable, c.readable);
        EXPECT_EQ(k.indexBeside, c.indexBeside);
        EXPECT_EQ(k.mapTooLong, c.mapTooLong);
        EXPECT_EQ(IsScenarioFile(path), c.kind == PATH_SCENARIO);
    }

    // The plug-in's open follows the same answer: an export plays as the recording it carries,
    // whatever index lies beside it.
    const std::vector<ReadPacket> original = ReadPackets(ps);
    for (const char* name : {"packed.bin", "leftover.bin", "emptyindex.bin"}) {
        SCOPED_TRACE(name);
        CPSFile f;
        bool isPacked = false;
        PSSingleBinEx where;
        ASSERT_EQ(0, OpenRecordingOrExport(f, dir.file(name).c_str(), &where, &isPacked));
        EXPECT_TRUE(isPacked);
        EXPECT_EQ(f.Count(PSFILE_ALL_CHANNELS), original.size());
        f.Close();
        ExpectSamePackets(original, ReadPackets(dir.file(name), where.psIndex, where.psiIndex));
    }
    CPSFile f;
    // Preset to true, so that opening a plain recording must clear it. The null before it shows
    // that a caller may leave out the location.
    bool isPacked = true;
    EXPECT_EQ(0, OpenRecordingOrExport(f, ps.c_str(), nullptr, &isPacked));
    EXPECT_FALSE(isPacked);
}
