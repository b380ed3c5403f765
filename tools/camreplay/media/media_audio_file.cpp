/*
 * Builds ADTS headers as plain bytes and drives libavformat's Ogg muxer for Opus. The free
 * functions keep no state and read only the first byte or two of a packet. The writer is used in
 * the order Open, Write for each packet, Close; a packet's time in the file is the sum of
 * OpusPacketSamples over the packets written before it. m_failed stays set once a header, packet
 * or trailer fails: Write then refuses and Close returns false.
 */
#include "media_audio_file.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "media_encoder.h"

namespace camreplay {

namespace {

const int OPUS_RATE = 48000;

// The position in the table is the value stored in the header, so the order is fixed: 48000 gives
// 3, 8000 gives 11.
int AdtsRateIndex(int sampleRate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == sampleRate)
            return i;
    return 4;  // 44100 Hz when the rate is none of the table's
}

}  // namespace

std::vector<uint8_t> AdtsHeader(int sampleRate, int channels, size_t length)
{
    // The length field counts the header too and has 13 bits, split 2, 8 and 3 over three bytes,
    // so length must not exceed 8184. For 200 bytes total is 207: 0, then 25, then 7 in the top
    // bits.
    const size_t total = length + 7;
    const int profile = 1;  // AAC LC; the recording keeps no audio specific config
    const int rate = AdtsRateIndex(sampleRate);
    return {0xFF,
            0xF1,
            static_cast<uint8_t>((profile << 6) | (rate << 2) | ((channels >> 2) & 1)),
            static_cast<uint8_t>(((channels & 3) << 6) | ((total >> 11) & 3)),
            static_cast<uint8_t>((total >> 3) & 0xFF),
            static_cast<uint8_t>(((total & 7) << 5) | 0x1F),
            0xFC};
}

int AacChannels(const uint8_t* data, size_t length)
{
    // The top three bits are the first element's id: 0x21 >> 5 is 1, a pair. Empty data counts as
    // mono.
    return length > 0 && (data[0] >> 5) == 1 ? 2 : 1;
}

int OpusPacketSamples(const uint8_t* data, size_t length)
{
    if (length == 0)
        return 0;
    // The top five bits choose the coding mode and the frame length: 0x78 gives 15, an odd value
    // below 16, so 200 tenths.
    const int config = data[0] >> 3;
    static const int SILK[] = {100, 200, 400, 600}, CELT[] = {25, 50, 100, 200};
    int tenthsMs;  // frame length in 0.1 ms
    if (config < 12)
        tenthsMs = SILK[config & 3];
    else if (config < 16)
        tenthsMs = (config & 1) ? 200 : 100;
    else
        tenthsMs = CELT[config & 3];
    int frames = 1;
    switch (data[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
        if (length < 2)
            return 0;
        // The low six bits hold the frame count; a count of 0 makes the result 0, and Write leaves
        // the packet out.
        frames = data[1] & 0x3F;
    }
    return frames * tenthsMs * (OPUS_RATE / 10000);
}

COggOpusWriter::COggOpusWriter() : m_ctx(nullptr), m_packet(nullptr), m_pts(0), m_failed(false) {}

COggOpusWriter::~COggOpusWriter()
{
    Close();
}

bool COggOpusWriter::Open(const std::string& path, const uint8_t* first, size_t length, std::string* error)
{
    int err = avformat_alloc_output_context2(&m_ctx, nullptr, "ogg", path.c_str());
    AVStream* st = err >= 0 ? avformat_new_stream(m_ctx, nullptr) : nullptr;
    m_packet = av_packet_alloc();
    if (!st || !m_packet) {
        *error = "cannot set up an Ogg file for " + path;
        return false;
    }
    const int channels = length > 0 && (first[0] & 4) ? 2 : 1;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_OPUS;
    par->sample_rate = OPUS_RATE;
    av_channel_layout_default(&par->ch_layout, channels);
    // The identification header of an Opus stream: version 1, no pre-skip, 48 kHz, no gain, family 0.
    static const uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 0, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0};
    // Allocated with libav's own allocator because avformat_free_context frees it with the stream.
    par->extradata = static_cast<uint8_t*>(av_mallocz(sizeof(head) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) {
        *error = "out of memory";
        return false;
    }
    memcpy(par->extradata, head, sizeof(head));
    par->extradata[9] = static_cast<uint8_t>(channels);
    par->extradata_size = sizeof(head);
    st->time_base = AVRational{1, OPUS_RATE};
    if ((err = avio_open(&m_ctx->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (err = avformat_write_header(m_ctx, nullptr)) < 0) {
        *error = "cannot write " + path + ": " + AvErrorText(err);
        // Keeps Close from writing a trailer to a file whose header was not completed.
        m_failed = true;
        return false;
    }
    return true;
}

bool COggOpusWriter::Write(const uint8_t* data, size_t length)
{
    if (!m_ctx || m_failed || !m_ctx->pb)
        return false;
    const int samples = OpusPacketSamples(data, length);
    if (samples <= 0 || av_new_packet(m_packet, static_cast<int>(length)) < 0)
        return true;  // a packet players could not time is left out
    memcpy(m_packet->data, data, length);
    m_packet->stream_index = 0;
    m_packet->pts = m_packet->dts = m_pts;
    m_packet->duration = samples;
    m_pts += samples;
    if (av_write_frame(m_ctx, m_packet) < 0)
        m_failed = true;
    // av_write_frame leaves the packet with its caller, so the buffer is released before the next
    // use.
    av_packet_unref(m_packet);
    return !m_failed;
}

// May be called again, as the destructor does: with m_ctx null it only repeats the result.
bool COggOpusWriter::Close()
{
    if (!m_ctx) {
        av_packet_free(&m_packet);
        return !m_failed;
    }
    if (m_ctx->pb) {
        if (!m_failed && av_write_trailer(m_ctx) < 0)
            m_failed = true;
        avio_closep(&m_ctx->pb);
    }
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
    av_packet_free(&m_packet);
    return !m_failed;
}

}  // namespace camreplay
