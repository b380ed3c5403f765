// Each standard's RTP mapping is a pipeline GStreamer can build (every element
// installed, the caps parse), and the standards without one are refused with a reason.
#include <string>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "rtsp_mapping.h"

namespace {

using camreplay::RtpMappingFor;
using camreplay::SRtpMapping;

TEST(RtspMapping, EveryMappedStandardBuildsAPipeline)
{
    // GStreamer must be initialised before a pipeline is parsed.
    gst_init(nullptr, nullptr);
    struct Case {
        bool audio;
        int standard;
        int rate;
        const char* payloader;
    } cases[] = {
        {false, 0, 0, "rtpmpvpay"},  {false, 4, 0, "rtpmp4vpay"},  {false, 5, 0, "rtph264pay"},
        {false, 6, 0, "rtph265pay"}, {false, 7, 0, "rtpjpegpay"},  {true, 0, 8000, "rtppcmupay"},
        {true, 1, 8000, "rtppcmapay"}, {true, 3, 16000, "rtpmp4gpay"}, {true, 7, 16000, "rtpL16pay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.audio ? "audio " : "video ") + std::to_string(c.standard));
        SRtpMapping m;
        std::string reason;
        ASSERT_TRUE(RtpMappingFor(c.audio, c.standard, c.rate, 320, &m, &reason)) << reason;
        EXPECT_NE(m.chain.find(c.payloader), std::string::npos) << m.chain;
        GError* error = nullptr;
        // The quotes keep the caps together as one value. The name is attached to the last element
        // of the chain, so the chain has to end in its payloader.
        const std::string launch = "appsrc caps=\"" + m.caps + "\" ! " + m.chain + " name=pay0 ! fakesink";
        // The parser may return a pipeline and still set an error, so the two are checked
        // separately.
        GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
        EXPECT_EQ(error, nullptr) << launch << ": " << (error ? error->message : "");
        if (error)
            g_error_free(error);
        ASSERT_NE(pipeline, nullptr);
        // The lookup returns a reference of its own, which is released apart from the pipeline's.
        GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay0");
        EXPECT_NE(pay, nullptr);
        if (pay)
            gst_object_unref(pay);
        gst_object_unref(pipeline);
    }
}

// Compares the whole reason, so a change of wording in the mapping has to be made here too.
TEST(RtspMapping, RefusesWithTheReason)
{
    struct Case {
        bool audio;
        int standard;
        int rate;
        const char* reason;
    } cases[] = {
        {true, 2, 8000, "G.726 has no RTP mapping served here"},
        {true, 6, 48000, "Opus has no RTP mapping served here"},
        {false, 9, 0, "video standard 9 has no RTP mapping served here"},
        {true, 0, 0, "G.711 \u00B5-law without a sample rate in the configuration report"},
        {true, 3, 1234, "AAC at 1234 Hz, a rate AAC has no index for"},
    };
    for (const Case& c : cases) {
        SRtpMapping m;
        std::string reason;
        EXPECT_FALSE(RtpMappingFor(c.audio, c.standard, c.rate, 0, &m, &reason));
        EXPECT_EQ(reason, c.reason);
    }
}

// The hex string packs five bits of object type, four of rate index and four of channels. For
// 16000 Hz mono these are 2, 8 and 1, padded with zeros to 0x1408.
TEST(RtspMapping, AacConfigAndPacketTimes)
{
    EXPECT_EQ(camreplay::AacConfigHex(16000, 1), "1408");
    EXPECT_EQ(camreplay::AacConfigHex(48000, 2), "1190");
    EXPECT_EQ(camreplay::AacConfigHex(44100, 1), "1208");
    // A rate without an index gives an empty string.
    EXPECT_EQ(camreplay::AacConfigHex(1000, 1), "");
    SRtpMapping m;
    std::string reason;
    // One posted frame to a packet: 320 samples at 8 kHz are 40 ms.
    ASSERT_TRUE(RtpMappingFor(true, 0, 8000, 320, &m, &reason));
    // The limit is in nanoseconds: 320 / 8000 s is 40000000.
    EXPECT_NE(m.chain.find("max-ptime=40000000"), std::string::npos) << m.chain;
    EXPECT_TRUE(m.staticPayloadType);
    ASSERT_TRUE(RtpMappingFor(false, 5, 0, 0, &m, &reason));
    // H.264 has no fixed RTP payload number, unlike G.711 above.
    EXPECT_FALSE(m.staticPayloadType);
}

}  // namespace
