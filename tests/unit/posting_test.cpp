/*
 * Runs the posting functions against a callback that records each event, then compares the
 * recorded fields and payload bytes with literal values. The PostingTest fixture installs that
 * callback in the global m_pfnEventCallBack and empties the shared event list before each test, so
 * a test posts first and reads g_events afterwards. Logging differs in that it receives its
 * callback as an argument. The last two tests need no callback: they check the arithmetic of
 * provider ids and of the recording format's channels, flags and payload offsets.
 */
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "coresharedroutines.h"
#include "pluginIF.h"
#include "posting.h"
#include "pstypes.h"

namespace {

// The records are copied byte for byte, so in.databuffer is still the poster's pointer. Tests read
// payload, which owns its bytes, because the poster's buffer need not outlive the callback.
struct Captured {
    EVENTPARMSIN in;
    EVENTPARMSOUT out;
    std::string payload;
};
std::vector<Captured> g_events;

// Has the host callback's signature, and both pointers must refer to complete records. A null
// buffer or a length of zero or less leaves the payload empty.
int Capture(void* in, void* out)
{
    Captured c;
    memcpy(&c.in, in, sizeof(c.in));
    memcpy(&c.out, out, sizeof(c.out));
    if (c.in.databuffer && c.in.datalength > 0)
        c.payload.assign(c.in.databuffer, static_cast<size_t>(c.in.datalength));
    g_events.push_back(c);
    return 0;
}

class PostingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_events.clear();
        m_pfnEventCallBack = &Capture;
    }
    // Clears the global again, so that no later test posts into the list by accident.
    void TearDown() override { m_pfnEventCallBack = nullptr; }
};

TEST_F(PostingTest, VideoFrameRecordIsFilledAsTheHostExpects)
{
    char frame[] = "frame-bytes";
    // Longer than the 128 bytes that are kept, and with a different value in each byte, so a
    // shifted copy would fail the comparison too.
    unsigned char motion[200];
    for (int i = 0; i < 200; ++i)
        motion[i] = static_cast<unsigned char>(i);
    PostVideo(0x480302, frame, 11, 1700000000u, 70000u, 0x20, 2, 0x80, 200, motion);
    ASSERT_EQ(g_events.size(), 1u);
    const EVENTPARMSIN& in = g_events[0].in;
    EXPECT_EQ(in.length, 224);
    EXPECT_EQ(in.version, 1);
    EXPECT_EQ(in.datalength, 11);
    EXPECT_EQ(g_events[0].payload, "frame-bytes");
    EXPECT_EQ(in.providerID, 0x480302u);
    EXPECT_EQ(in.consumerID, 0u);
    EXPECT_EQ(in.eventType, 1u);
    // 0x20 combined with bit 24 (0x1000000) gives 0x1000020.
    EXPECT_EQ(in.dataType, 0x1000020u) << "bit 24 is always set";
    EXPECT_EQ(in.commonInfo.length, 168);
    EXPECT_EQ(in.commonInfo.version, 1);
    EXPECT_EQ(in.commonInfo.imageOffset, 0u);
    EXPECT_EQ(in.commonInfo.timeStamp, 1700000000u);
    // 70000 - 65536 = 4464 is what arrives.
    EXPECT_EQ(in.commonInfo.milliSeconds, 70000u % 65536u) << "only the low 16 bits of ms travel";
    EXPECT_EQ(in.commonInfo.imageType, 2);
    EXPECT_EQ(in.commonInfo.imageFlags, 0x80);
    EXPECT_EQ(in.commonInfo.motionLength, 128u) << "motion data is cut to 128 bytes";
    EXPECT_EQ(memcmp(in.commonInfo.motionData, motion, 128), 0);
    EXPECT_EQ(g_events[0].out.length, 12);
    EXPECT_EQ(g_events[0].out.version, 1);
    EXPECT_EQ(g_events[0].out.errorcode, 0);
}

TEST_F(PostingTest, NonVideoEventsCarryNoImageOrMotionFields)
{
    char frame[4] = {1, 2, 3, 4};
    unsigned char motion[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Event type 2 is passed with image type, flags and motion data that must all be dropped, so
    // the result has to look like the PostAudio event. The data types differ going in, 0x80 and
    // 0x1000080, but come out equal because setting bit 24 twice changes nothing.
    PostStream(2, 0x480310, frame, 4, 5, 6, 0x80, 7, 8, 8, motion);
    PostAudio(0x480310, frame, 4, 5, 6, 0x1000080);
    ASSERT_EQ(g_events.size(), 2u);
    for (const Captured& c : g_events) {
        EXPECT_EQ(c.in.eventType, 2u);
        EXPECT_EQ(c.in.dataType, 0x1000080u);
        EXPECT_EQ(c.in.commonInfo.imageType, 0);
        EXPECT_EQ(c.in.commonInfo.imageFlags, 0);
        EXPECT_EQ(c.in.commonInfo.motionLength, 0u);
        EXPECT_EQ(c.in.commonInfo.motionData[0], 0);
        EXPECT_EQ(c.in.commonInfo.length, 168);
    }
}

TEST_F(PostingTest, NullCallbackPostsNothingAndDoesNotCrash)
{
    m_pfnEventCallBack = nullptr;
    char b[1] = {0};
    PostVideo(1, b, 1, 0, 0, 0, 0, 0, 0, nullptr);
    BroadcastVersion();
    // Log takes its callback as an argument, so its null case is separate from the global one used
    // by the two calls above.
    ox::core::Log(SYSTEM_ID, nullptr, LOG_WARNING, "x");
    EXPECT_TRUE(g_events.empty());
}

TEST_F(PostingTest, VersionDocumentIsExact)
{
    BroadcastVersion();
    ASSERT_EQ(g_events.size(), 1u);
    const char* expected = "<?xml ?><Quol Delta=\"0\"><Modules><Module Name=\"camreplayer\" ID=\"4718592\" "
                           "Version=\"9.7.0.0\" /></Modules></Quol>";
    EXPECT_EQ(g_events[0].payload, expected);
    // The length of the text alone, without a terminator, unlike log lines. The ID 4718592 in the
    // text is 0x480000 in decimal, the same value as providerID.
    EXPECT_EQ(g_events[0].in.datalength, 110);
    EXPECT_EQ(g_events[0].in.eventType, 256u);
    EXPECT_EQ(g_events[0].in.dataType, 0x1000010u);
    EXPECT_EQ(g_events[0].in.providerID, 0x480000u);
    EXPECT_EQ(g_events[0].in.commonInfo.length, 0);
}

TEST_F(PostingTest, AlarmDocumentsAreExact)
{
    PostConnectionAlarm(3, 1, 0, true, 1700000000u, 250u);
    // 4294967295 is the largest unsigned 32-bit value and reads as -1 once taken as signed, which
    // is what the document must show.
    PostMotionAlarm(3, 1, 0, false, 4294967295u, 999u);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].payload,
              "<?xml ?><Quol><Devices ID=\"4718592\"><Device Number=\"3\"><Codec Encoders=\"1\"><Encoder "
              "Number=\"0\"><Channel Number=\"1\" Connected=\"1\" Time=\"1700000000\" Milliseconds=\"250\" "
              "/></Encoder></Codec></Device></Devices></Quol>");
    EXPECT_EQ(g_events[1].payload,
              "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"3\"><Video><Input Number=\"1\" "
              "Motion=\"0\" Time=\"-1\" Milliseconds=\"999\" Context=\"0\" /></Video></Device></Devices></Quol>")
        << "times are written as signed 32-bit integers";
    for (const Captured& c : g_events) {
        EXPECT_EQ(c.in.eventType, 4u);
        EXPECT_EQ(c.in.dataType, 0x1000010u);
        EXPECT_EQ(static_cast<size_t>(c.in.datalength), c.payload.size());
    }
}

TEST_F(PostingTest, DocumentTextIsTheCompactPrint)
{
    TiXmlDocument doc;
    // LinkEndChild hands the node to the document, which deletes it, so nothing allocated here is
    // freed by hand.
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Quol");
    doc.LinkEndChild(root);
    // B is set before A to show that attributes are printed in the order they were set, not
    // sorted.
    root->SetAttribute("B", "2");
    root->SetAttribute("A", "1");
    root->LinkEndChild(new TiXmlElement("Empty"));
    PostDocument(doc, 256);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].payload, "<?xml ?><Quol B=\"2\" A=\"1\"><Empty /></Quol>");
}

struct LogCase {
    size_t chars;
    // Expected length of the posted data, with the terminating zero included.
    int datalength;
};

TEST_F(PostingTest, LogLinesAreCutAndCountTheirTerminator)
{
    // 511 is the longest message that fits whole: with its terminator it makes 512. At 600 the
    // text is cut to 511 characters, so the length stays 512, and an empty message still posts one
    // byte.
    const LogCase cases[] = {{0, 1}, {10, 11}, {511, 512}, {600, 512}};
    for (const LogCase& c : cases) {
        // Each case reads g_events[0] and expects one event, so the previous case's must go first.
        g_events.clear();
        std::string msg(c.chars, 'x');
        ox::core::Log(0x480000, &Capture, LOG_ERROR, "%s", msg.c_str());
        ASSERT_EQ(g_events.size(), 1u);
        const EVENTPARMSIN& in = g_events[0].in;
        EXPECT_EQ(in.datalength, c.datalength) << c.chars;
        EXPECT_EQ(g_events[0].payload, std::string(std::min<size_t>(c.chars, 511), 'x') + '\0');
        EXPECT_EQ(in.eventType, 64u);
        EXPECT_EQ(in.dataType, 0x1000002u);
        EXPECT_EQ(in.providerID, 0x480000u);
        EXPECT_EQ(in.commonInfo.severity, 75u);
        EXPECT_EQ(in.commonInfo.length, 0);
        EXPECT_EQ(in.commonInfo.version, 0);
    }
}

// The id is 0x480000 plus the device in the second byte and the input in the low byte, with 0x10
// added for audio. Device 5, audio input 2 gives 0x480000 + 0x500 + 0x12 = 0x480512.
TEST(ProviderId, MadeAndSplitForVideoAndAudioInputs)
{
    struct Case {
        int device, input;
        MediaKind kind;
        unsigned long id;
        // For audio input 255 the low byte would be 255 + 16 = 271, which wraps to 0x0F. The carry
        // must not reach the device byte, so the device still reads back as 255.
        bool splitsBack;  // false where the low byte wraps and no longer tells the input
    } cases[] = {
        {3, 0, MediaKind::VIDEO, 0x480300u, true},  {3, 0, MediaKind::AUDIO, 0x480310u, true},
        {5, 2, MediaKind::VIDEO, 0x480502u, true},  {5, 2, MediaKind::AUDIO, 0x480512u, true},
        {1, 15, MediaKind::VIDEO, 0x48010Fu, true}, {255, 239, MediaKind::AUDIO, 0x48FFFFu, true},
        {255, 255, MediaKind::AUDIO, 0x48FF0Fu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + "/" + std::to_string(c.input));
        const unsigned long id = InputProviderId(SDeviceNumber(c.device), SInputNumber(c.input), c.kind);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(ProviderDevice(id), c.device);
        const SProviderInput parts = SplitProviderId(id, c.kind);
        EXPECT_EQ(parts.device, c.device);
        EXPECT_EQ(parts.kind, c.kind);
        if (c.splitsBack) {
            EXPECT_EQ(parts.input, c.input);
            // Without a kind, the split has to infer it from the low byte: in these cases 0x0F and
            // below come back as video, 0x10 and above as audio.
            const SProviderInput guessed = SplitProviderId(id);
            EXPECT_EQ(guessed.kind, c.kind);
            EXPECT_EQ(guessed.input, c.input);
        }
    }
}

TEST(FormatFacts, ChannelsKeyFramesMotionAndPayloadStart)
{
    EXPECT_TRUE(IsVideoChannel(0));
    EXPECT_TRUE(IsVideoChannel(15));
    EXPECT_FALSE(IsVideoChannel(16));
    // Audio channels follow the 16 video channels: 16 + 3 = 19.
    EXPECT_EQ(AudioChannel(3), 19u);
    const struct {
        unsigned type;
        bool key;
    } types[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, true}, {7, false}};
    for (const auto& t : types)
        EXPECT_EQ(IsKeyFrameType(t.type), t.key) << t.type;
    // Only the top bit decides: 0xE0 has 0x80 set, 0x60 does not.
    EXPECT_TRUE(HasMotionFlag(0xE0));
    EXPECT_FALSE(HasMotionFlag(0x60));
    EXPECT_EQ(MotionFlag(true), 0x80);
    EXPECT_EQ(MotionFlag(false), 0);
    EXPECT_EQ(StandardOfStreamType(true, 0x84), 4);
    EXPECT_EQ(StandardOfStreamType(false, 0x91), 1);
    // The base subtracted is 0x80 when the first argument is true and 0x90 when it is false. The
    // result is not clamped, so 0x80 - 0x90 gives -16.
    EXPECT_EQ(StandardOfStreamType(false, 0x80), -16);

    uint8_t packet[40] = {};
    const struct {
        uint32_t length;
        uint8_t headerData;
        bool ok;
        uint32_t offset;
    } payloads[] = {{40, 0, true, 9}, {40, 31, true, 40}, {40, 32, false, 40}, {8, 0, false, 8}, {9, 0, true, 9}};
    // The payload starts at 9 plus the value in byte 8. With 31 that is 40, the packet's length,
    // which is accepted as an empty payload; 32 gives 41 and fails. A length of 8 fails because
    // byte 8 lies outside the packet.
    for (const auto& p : payloads) {
        packet[8] = p.headerData;
        // A start value no case expects, which proves that the offset is written on failure too,
        // where it equals the packet length.
        uint32_t offset = 12345;
        EXPECT_EQ(PesPayloadOffset(packet, p.length, &offset), p.ok) << p.length << "/" << int(p.headerData);
        EXPECT_EQ(offset, p.offset) << p.length << "/" << int(p.headerData);
    }
}

}  // namespace
