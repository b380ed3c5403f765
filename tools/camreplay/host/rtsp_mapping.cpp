#include "rtsp_mapping.h"

#include <cstdio>

#include "standards.h"

namespace camreplay {

std::string AacConfigHex(int sampleRate, int channels)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000,
                                7350};
    for (int i = 0; i < 13; ++i) {
        if (rates[i] != sampleRate)
            continue;
        // object type 2 (LC): 5 bits, frequency index: 4 bits, channel configuration: 4 bits, then 3 zero bits.
        const unsigned value = (2u << 11) | (static_cast<unsigned>(i) << 7) | ((static_cast<unsigned>(channels) & 15) << 3);
        char hex[12];  // room for any unsigned, though the value is under 0x10000
        snprintf(hex, sizeof(hex), "%04x", value);
        return hex;
    }
    return "";
}

bool RtpMappingFor(bool audio, int standard, int sampleRate, int frameSamples, SRtpMapping* m, std::string* reason)
{
    *m = SRtpMapping();
    const SStandard* s = StandardByNumber(!audio, standard);
    const std::string name = s ? s->name : (audio ? "audio standard " : "video standard ") + std::to_string(standard);
    if (!audio) {
        switch (standard) {
        case 0:
            m->caps = "video/mpeg,mpegversion=2,systemstream=false";
            m->chain = "mpegvideoparse ! rtpmpvpay";
            return true;
        case 4:
            m->caps = "video/mpeg,mpegversion=4,systemstream=false";
            m->chain = "mpeg4videoparse config-interval=-1 ! rtpmp4vpay config-interval=-1";
            return true;
        case 5:
            m->caps = "video/x-h264,stream-format=byte-stream,alignment=au";
            // The payloader splits the posted access units into NAL units itself and keeps the
            // parameter sets it sees for the SDP and for every key frame: no parser in between.
            m->chain = "rtph264pay config-interval=-1 aggregate-mode=zero-latency";
            return true;
        case 6:
            m->caps = "video/x-h265,stream-format=byte-stream,alignment=au";
            m->chain = "rtph265pay config-interval=-1 aggregate-mode=zero-latency";
            return true;
        case 7:
            m->caps = "image/jpeg";
            m->chain = "jpegparse ! rtpjpegpay";
            return true;
        default:
            *reason = name + " has no RTP mapping served here";
            return false;
        }
    }
    if (sampleRate <= 0 && standard != 3) {
        *reason = name + " without a sample rate in the configuration report";
        return false;
    }
    const std::string rate = std::to_string(sampleRate);
    // One frame to a packet, so that a client receives the frames as they were posted. The sample
    // payloaders otherwise count samples for their RTP times, which hides the pause between two
    // passes (and any other gap) from the audio track while the video track shows it: a client that
    // lines the tracks up by their sender reports then finds the audio around the seam out of place
    // and drops it. Their RTP times follow the buffers' times, as the video's do.
    std::string ptime = " perfect-rtptime=false";
    if (frameSamples > 0 && sampleRate > 0)
        ptime += " max-ptime=" + std::to_string(static_cast<long long>(frameSamples) * 1000000000LL / sampleRate);
    switch (standard) {
    case 0:
        m->caps = "audio/x-mulaw,rate=" + rate + ",channels=1";
        m->chain = "rtppcmupay" + ptime;
        m->staticPayloadType = true;
        return true;
    case 1:
        m->caps = "audio/x-alaw,rate=" + rate + ",channels=1";
        m->chain = "rtppcmapay" + ptime;
        m->staticPayloadType = true;
        return true;
    case 3: {
        // Frames as the plug-in posts them: raw access units (an ADTS header, if any, is taken by aacparse).
        const std::string config = AacConfigHex(sampleRate, 1);
        if (config.empty()) {
            *reason = "AAC at " + rate + " Hz, a rate AAC has no index for";
            return false;
        }
        m->caps = "audio/mpeg,mpegversion=4,stream-format=raw,rate=" + rate + ",channels=1,codec_data=(buffer)" + config;
        m->chain = "aacparse ! rtpmp4gpay";
        return true;
    }
    case 7:
        m->caps = "audio/x-raw,format=S16LE,layout=interleaved,rate=" + rate + ",channels=1";
        m->chain = "audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay" + ptime;
        return true;
    default:
        *reason = name + " has no RTP mapping served here";
        return false;
    }
}

}  // namespace camreplay
