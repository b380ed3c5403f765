// camreplay compare matching frames by their decoded pictures: a coded source written
// through the writer, and copies of it whose frames' bytes were rewritten (headers
// repeated or moved, user data added, stuffing) without changing a picture, or with
// one picture really changed.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compare.h"
#include "media_encoder.h"
#include "media_pattern.h"
#include "media_picture_hash.h"
#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace camreplay;
using namespace fixtures;

namespace {

typedef std::vector<uint8_t> Bytes;

// The cases rely on these two together: with a key frame every 10, frame KEY_INTERVAL is a key
// frame, while frames 12 and 15 lie between key frames.
const unsigned FRAMES = 30;
const int KEY_INTERVAL = 10;
const uint32_t SOURCE_START = 36000000;   // 10:00:00.000
const uint32_t RECORDED_START = 43200000; // 12:00:00.000: a pass stamped at another whole second
const uint32_t FRAME_MS = 40;

// The two vectors run in parallel, and Write looks up key by frame index. A rewrite may change a
// frame's bytes but must keep the number and order of frames.
struct SCoded {
    std::vector<Bytes> frames;
    std::vector<bool> key;
};

// FRAMES pictures of the moving test pattern, coded as a camera codes them.
SCoded Encode(const std::string& codec)
{
    SCoded out;
    CVideoEncoder encoder;
    std::string error;
    EXPECT_TRUE(encoder.Open(codec, 176, 144, 25, KEY_INTERVAL, &error)) << error;
    const CTestPattern pattern(0, 176, 144);
    // Stores a frame and its key flag in the same call, which keeps the two vectors the same
    // length.
    const CVideoEncoder::Sink sink = [&out](const uint8_t* data, int size, int64_t, bool key) {
        out.frames.emplace_back(data, data + size);
        out.key.push_back(key);
        return true;
    };
    for (unsigned i = 0; i < FRAMES; ++i) {
        pattern.Draw(encoder.Picture(), i, 1000 * i, 40 * i);
        EXPECT_TRUE(encoder.Encode(i, sink, &error)) << error;
    }
    // Has to come before the count, since an encoder may hold frames back until it is flushed.
    EXPECT_TRUE(encoder.Flush(sink, &error)) << error;
    EXPECT_EQ(out.frames.size(), FRAMES);
    return out;
}

// Where each start code (00 00 01) of a frame begins.
std::vector<size_t> StartCodes(const Bytes& b)
{
    std::vector<size_t> at;
    // The bound demands a byte after the start code, so callers can read b[at + 3] unchecked. A
    // frame ending in a bare 00 00 01 does not report it. For 00 00 00 01 the position given is
    // that of the second zero.
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            at.push_back(i);
    return at;
}

struct SCodec {
    const char* name;
    int standard;
    uint8_t picture;  // the start code that begins a picture: what comes before it are headers
};
const SCodec MPEG2 = {"mpeg2video", 0, 0x00}, MPEG4 = {"mpeg4", 4, 0xB6};

// The bytes before the picture's start code: the headers a key frame carries.
size_t HeadersEnd(const SCodec& codec, const Bytes& b)
{
    // The first picture start code wins. The result is 0 both when the frame opens with its
    // picture and when it has no such code, and an insertion then goes to the very front.
    for (size_t at : StartCodes(b))
        if (b[at + 3] == codec.picture)
            return at;
    return 0;
}

// Carries its own start code, so it stands as a separate unit between the headers and the picture.
// The text holds no zero bytes and cannot be taken for another start code.
const Bytes USER_DATA = {0, 0, 1, 0xB2, 'r', 'e', 'c', 'o', 'r', 'd', 'e', 'r', ' ', '7'};

// Everything from the insertion point on moves back by what.size(), so offsets found earlier hold
// only for the bytes before it.
void Insert(Bytes& b, size_t at, const Bytes& what) { b.insert(b.begin() + static_cast<ptrdiff_t>(at), what.begin(), what.end()); }

typedef std::function<void(const SCodec&, SCoded&)> Rewrite;

// User data before every key frame's picture.
void KeyFrameUserData(const SCodec& codec, SCoded& c)
{
    for (size_t i = 0; i < c.frames.size(); ++i)
        if (c.key[i])
            Insert(c.frames[i], HeadersEnd(codec, c.frames[i]), USER_DATA);
}

// The middle of a frame's picture data altered: another picture.
void AlterPicture(const SCodec& codec, Bytes& b)
{
    // Skips the picture's start code and four bytes more, then flips bits in up to four bytes a
    // third of the way into the rest. With the picture at 0 in a 308-byte frame, from is 8 and
    // bytes 108 to 111 change. The subtraction is unsigned, so the frame must reach past from.
    const size_t from = HeadersEnd(codec, b) + 8;
    for (size_t k = from + (b.size() - from) / 3; k < from + (b.size() - from) / 3 + 4 && k < b.size(); ++k)
        b[k] ^= 0x5A;
}

// The counts and the matching word are what the video channel's row must show. A corrupted count
// of 0 also means the whole result must be Ok and the case is compared again by content.
struct SCase {
    const char* name;
    Rewrite rewrite;
    uint64_t delivered, corrupted;
    const char* matching;
    uint64_t undecoded;
};

class ComparePictures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QuietLibavLog(); }

    // Stores one video and one audio packet for each frame time. The audio payload depends only on
    // the frame index, so it is the same in source and copy whatever is done to the video.
    void Write(const SCodec& codec, const SCoded& coded, const std::string& name, uint32_t start, uint16_t year)
    {
        RecordingBuilder b;
        b.Video(0, 176, 144, "gate", static_cast<uint8_t>(codec.standard)).Audio(16, 8000, false, 320, "mic", 0);
        for (unsigned i = 0; i < coded.frames.size(); ++i) {
            PacketDef v;
            v.channel = 0;
            v.time = start + FRAME_MS * i;
            v.year = year;
            // The type comes from the encoder's key flag and not from the bytes, so a key frame
            // whose headers were moved away is still stored as type 1.
            v.type = coded.key[i] ? 1 : 2;
            v.payload = coded.frames[i];
            b.Packet(v);
            PacketDef a = AudioFrame(16, start + FRAME_MS * i, 320);
            a.year = year;
            a.payload = Payload(320, i);
            b.Packet(a);
        }
        ASSERT_EQ(0, b.Write(dir.file(name)));
    }

    SCompareResult Compare(ECompareMatching matching)
    {
        SCompareResult result;
        SCompareFailure failure;
        // EXPECT is used because ASSERT macros cannot return from a function that yields a value.
        // Both files must have been written first under these fixed names. The null argument means
        // no scenario, so no fault is explained away.
        EXPECT_TRUE(CompareFiles(dir.file("source.ps"), {dir.file("recorded.ps")}, result, &failure, false, nullptr,
                                 matching))
            << failure.message;
        return result;
    }

    TempDir dir;
};

TEST_F(ComparePictures, FramesWhoseBytesDifferMatchByTheirPictures)
{
    const SCase cases[] = {
        {"unchanged", [](const SCodec&, SCoded&) {}, FRAMES, 0, "bytes", 0},
        {"user data before each key frame's picture", KeyFrameUserData, FRAMES, 0, "picture", 0},
        {"user data in every frame",
         [](const SCodec& codec, SCoded& c) {
             for (Bytes& f : c.frames)
                 Insert(f, HeadersEnd(codec, f), USER_DATA);
         },
         FRAMES, 0, "picture", 0},
        {"the key frame's headers repeated before every picture",
         [](const SCodec& codec, SCoded& c) {
             // Holds the headers of the latest key frame. Frame 0 must be a key frame, which the
             // test asserts before running the cases, or the frames after it would get empty
             // headers.
             Bytes headers;
             for (size_t i = 0; i < c.frames.size(); ++i) {
                 if (c.key[i])
                     headers.assign(c.frames[i].begin(), c.frames[i].begin() + HeadersEnd(codec, c.frames[i]));
                 else
                     Insert(c.frames[i], 0, headers);
             }
         },
         FRAMES, 0, "picture", 0},
        {"the key frame's headers moved to the end of the frame before",
         [](const SCodec& codec, SCoded& c) {
             // Starts at 1 because frame 0 has no frame before it, and keeps its headers where a
             // decoder first needs them.
             for (size_t i = 1; i < c.frames.size(); ++i)
                 if (c.key[i]) {
                     // The length is taken before either edit, and the bytes are copied before
                     // they are erased. The frames joined end to end are the same stream as
                     // before; only the boundary between two frames has moved.
                     const size_t end = HeadersEnd(codec, c.frames[i]);
                     c.frames[i - 1].insert(c.frames[i - 1].end(), c.frames[i].begin(), c.frames[i].begin() + end);
                     c.frames[i].erase(c.frames[i].begin(), c.frames[i].begin() + end);
                 }
         },
         FRAMES, 0, "picture", 0},
        {"zero stuffing before every start code",
         [](const SCodec&, SCoded& c) {
             for (Bytes& f : c.frames) {
                 const std::vector<size_t> at = StartCodes(f);
                 // Works from the last start code to the first so that the positions still to be
                 // used stay right. With codes at 0 and 20, inserting at 0 first would push the
                 // second to 23. The loop form also copes with an empty list.
                 for (size_t k = at.size(); k-- > 0;)
                     Insert(f, at[k], Bytes(3, 0));
             }
         },
         FRAMES, 0, "picture", 0},
        // Bytes matching alone tells this one: the one frame altered is corrupted whatever the matching.
        {"one picture altered", [](const SCodec& codec, SCoded& c) { AlterPicture(codec, c.frames[12]); }, FRAMES - 1,
         1, "bytes", 0},
        {"user data in key frames, and one key frame's picture altered",
         [](const SCodec& codec, SCoded& c) {
             // The user data is what makes byte matching fail for the key frames and brings in
             // picture matching. AlterPicture looks for the picture again afterwards, so the
             // change lands behind the inserted bytes. Later frames may be predicted from this
             // one, yet only one frame may count as corrupted.
             KeyFrameUserData(codec, c);
             AlterPicture(codec, c.frames[KEY_INTERVAL]);
         },
         FRAMES - 1, 1, "picture", 0},
        {"user data in key frames, and a frame that does not decode",
         [](const SCodec& codec, SCoded& c) {
             KeyFrameUserData(codec, c);
             // The replaced frame counts once as corrupted and once as undecoded, while the other
             // 29 must still be delivered.
             c.frames[15] = Payload(600, 7);
         },
         FRAMES - 1, 1, "picture", 1},
    };
    for (const SCodec& codec : {MPEG2, MPEG4}) {
        const SCoded source = Encode(codec.name);
        ASSERT_TRUE(source.key[0] && source.key[KEY_INTERVAL]) << codec.name;
        Write(codec, source, "source.ps", SOURCE_START, 2017);
        for (const SCase& c : cases) {
            SCOPED_TRACE(std::string(codec.name) + ": " + c.name);
            // Each case starts from a fresh copy, so one rewrite never carries over into the next.
            // Only recorded.ps is written again; source.ps serves all cases of a codec.
            SCoded copy = source;
            c.rewrite(codec, copy);
            Write(codec, copy, "recorded.ps", RECORDED_START, 2026);
            const SCompareResult result = Compare(MATCH_AUTO);
            ASSERT_EQ(2u, result.rows.size());
            const SCompareRow& video = result.rows[0];
            EXPECT_EQ(0, video.channel.sourceChannel);
            EXPECT_EQ(c.delivered, video.channel.delivered);
            EXPECT_EQ(c.corrupted, video.channel.corrupted);
            // The counts are unsigned, so a sum of zero means that each of them is zero.
            EXPECT_EQ(0u, video.channel.missing + video.channel.duplicated + video.channel.reordered);
            EXPECT_EQ(c.matching, std::string(ContentMatchingWord(video.matching)));
            EXPECT_EQ(c.undecoded, video.undecoded);
            EXPECT_EQ(0u, video.sourceUndecoded);
            EXPECT_EQ(c.corrupted == 0, result.Ok());
            // The audio is matched by its bytes, as before.
            EXPECT_EQ(FRAMES, result.rows[1].channel.delivered);
            EXPECT_EQ(CONTENT_BYTES, result.rows[1].matching);
            if (c.corrupted > 0)
                continue;
            // Matching without decoding leaves a rewritten copy corrupted, as it always did.
            const SCompareResult content = Compare(MATCH_CONTENT);
            // Cases settled by pictures must show corrupted frames when only content is compared,
            // which proves that decoding made the difference. The unchanged copy must show none.
            EXPECT_EQ(std::string(c.matching) == "picture", content.rows[0].channel.corrupted > 0);
        }
    }
}

TEST_F(ComparePictures, MatchingIsChosenOnTheCommandLineAndShown)
{
    const SCoded source = Encode(MPEG2.name);
    Write(MPEG2, source, "source.ps", SOURCE_START, 2017);
    SCoded copy = source;
    KeyFrameUserData(MPEG2, copy);
    Write(MPEG2, copy, "recorded.ps", RECORDED_START, 2026);
    // The exit codes expected are 0 when the copy matches, 1 when frames differ under the chosen
    // matching, and 2 for a matching word the tool does not know.
    struct Run {
        std::vector<std::string> args;
        int exit;
        const char* matching;  // of the video channel; null: no report
    } runs[] = {
        {{"--json"}, 0, "picture"},
        {{"--json", "--match", "picture"}, 0, "picture"},
        {{"--json", "--match", "content"}, 1, "bytes"},
        {{"--json", "--match", "bytes"}, 1, "bytes"},
        {{"--match", "pixels"}, 2, nullptr},
    };
    for (const Run& r : runs) {
        std::vector<std::string> args = {"compare", "source.ps", "recorded.ps"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(args.back());
        const ToolRun run = RunTool(dir.path(), args);
        EXPECT_EQ(r.exit, run.exit) << run.out << run.err;
        // Has to come before the parse, which throws on text that is not JSON.
        if (!r.matching)
            continue;
        const nlohmann::json j = nlohmann::json::parse(run.out);
        EXPECT_EQ(r.matching, j["channels"][0]["matching"].get<std::string>());
        EXPECT_EQ("bytes", j["channels"][1]["matching"].get<std::string>());
        // The pictures object is read only for a channel matched by pictures, because indexing a
        // const json object requires the key to exist.
        if (std::string(r.matching) == "picture") {
            EXPECT_EQ(0, j["channels"][0]["pictures"]["undecoded"].get<int>());
        }
    }
    // An unchanged copy matched by pictures when asked: every frame delivered.
    Write(MPEG2, source, "recorded.ps", RECORDED_START, 2026);
    // Automatic matching settles an unchanged copy by bytes, as the first test shows, so a picture
    // result here comes from the request alone.
    const SCompareResult forced = Compare(MATCH_PICTURE);
    EXPECT_TRUE(forced.Ok());
    EXPECT_EQ(CONTENT_PICTURE, forced.rows[0].matching);
    EXPECT_EQ(FRAMES, forced.rows[0].channel.delivered);
    // The text says how the channel was matched.
    const ToolRun text = RunTool(dir.path(), {"compare", "source.ps", "recorded.ps", "--match", "picture"});
    EXPECT_EQ(0, text.exit) << text.err;
    EXPECT_NE(std::string::npos, text.out.find("matched by decoded pictures")) << text.out;
}

TEST(PictureHasher, OddInputGivesNoPictureAndNoCrash)
{
    SilenceLibavLog();
    const Bytes odd[] = {{0}, {0, 0, 1}, {0, 0, 1, 0xB3}, {0, 0, 1, 0xB3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                         Payload(4000, 3), {0, 0, 1, 0x00, 0, 0, 1, 0x01, 0xFF}};
    // Every standard listed gets a new hasher, so nothing decoded under one can affect the next.
    for (int standard : {0, 4, 5, 6, 7}) {
        CPictureHasher h;
        std::string error;
        ASSERT_TRUE(h.Open(standard, 8, &error)) << error;
        // The six inputs take frame numbers 0 to 5 of the 8 opened for. Numbers 6 and 7 get no
        // input at all.
        for (size_t i = 0; i < sizeof(odd) / sizeof(odd[0]); ++i)
            h.Decode(odd[i].data(), odd[i].size(), i);
        h.Decode(odd[0].data(), odd[0].size(), 99);  // a frame number past those opened for: left out
        h.Finish();
        // The list keeps the size given to Open: frames never fed leave their places in it, and
        // frame 99 must not make it grow.
        ASSERT_EQ(8u, h.Hashes().size());
    }
    CPictureHasher none;
    std::string error;
    // An unsupported standard is refused at Open with a message, before any frame is given.
    EXPECT_FALSE(none.Open(3, 1, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
