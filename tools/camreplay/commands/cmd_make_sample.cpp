// camreplay make-sample: a recording of coded test pictures made from nothing.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "command.h"
#include "media_camera.h"
#include "media_encoder.h"
#include "media_output.h"
#include "output_guard.h"
#include "media_progress.h"
#include "media_schedule.h"
#include "media_time.h"
#include "standards.h"

namespace camreplay {

namespace {

const int AUDIO_RATE = 8000;
const int AUDIO_PACKET_MS = 40;
const int AUDIO_PACKET_SAMPLES = AUDIO_RATE * AUDIO_PACKET_MS / 1000;
const unsigned AUDIO_CHANNEL = 16;

struct SMakeSampleOptions {
    std::string out;
    double seconds = 30;
    int fps = 25;
    std::string size = "640x480";
    bool audio = false;
    std::string motion = "5/15";
    std::string start = "now";
    int cameras = 1;
    std::string codec = "mpeg2";
    bool json = false;
};

bool ParseSize(const std::string& text, int* w, int* h)
{
    char x = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%n", w, &x, h, &used) != 3 || (x != 'x' && x != 'X') ||
        used != static_cast<int>(text.size()))
        return false;
    // The channel description holds at most 255 macroblocks each way.
    return *w >= 32 && *h >= 32 && *w <= 4080 && *h <= 4080 && *w % 2 == 0 && *h % 2 == 0;
}

// One second of the sound: a quiet 440 Hz tone with an 880 Hz beep on the second.
std::vector<uint8_t> MakeTone()
{
    std::vector<uint8_t> tone(AUDIO_RATE);
    const double pi = std::acos(-1.0);
    for (int n = 0; n < AUDIO_RATE; ++n) {
        const double t = double(n) / AUDIO_RATE;
        double s = 0.1 * std::sin(2 * pi * 440 * t);
        if (n < AUDIO_RATE / 10)
            s += 0.4 * std::sin(2 * pi * 880 * t);
        tone[n] = LinearToMulaw(static_cast<int16_t>(std::lround(s * 32767)));
    }
    return tone;
}

int RunMakeSample(const SMakeSampleOptions& o, CCommandOutput& out)
{
    auto UsageError = [&out](const std::string& text) { return out.Fail(EXIT_USAGE, text); };
    auto WorkError = [&out](const std::string& text) { return out.Fail(EXIT_FAILURE_WORK, text); };
    int width = 0, height = 0;
    if (!ParseSize(o.size, &width, &height))
        return UsageError("--size must be WIDTHxHEIGHT, even numbers from 32 to 4080 (e.g. 640x480)");
    if (o.seconds > 86400)
        return UsageError("--seconds must be at most 86400 (a day), got " + std::to_string(std::lround(o.seconds)));
    CMotionSchedule schedule;
    if (!schedule.Parse(o.motion))
        return UsageError("bad --motion \"" + o.motion + "\"; " + SCHEDULE_SYNTAX_HELP);
    int64_t startMs = 0;
    if (!ParseUtcTime(o.start, &startMs))
        return UsageError("bad --start \"" + o.start + "\"; " + TIME_SYNTAX_HELP);
    const int64_t totalMs = std::llround(o.seconds * 1000);
    if (!IsRecordableTime(startMs) || !IsRecordableTime(startMs + totalMs))
        return UsageError("the recording must lie within the years 2000 to 2127");
    std::string codec;
    if (o.codec == "mpeg2")
        codec = "mpeg2video";
    else if (o.codec == "h264")
        codec = "h264";
    else
        return UsageError("--codec must be mpeg2 or h264");
    const SStandard* standard = StandardForCodec(true, codec.c_str());

    QuietLibavLog();
    const int64_t frames = std::max<int64_t>(1, std::llround(o.seconds * o.fps));
    const std::string overIndex = IndexOutputText(o.out);
    if (!overIndex.empty())
        return WorkError(overIndex);
    std::vector<std::unique_ptr<CSampleCamera> > cameras;
    std::string error;
    for (int c = 0; c < o.cameras; ++c) {
        SCameraSetup setup;
        setup.camera = c;
        setup.codec = codec;
        setup.width = width;
        setup.height = height;
        setup.fps = o.fps;
        setup.frames = frames;
        setup.startMs = startMs;
        setup.schedule = schedule;
        cameras.emplace_back(new CSampleCamera);
        if (!cameras.back()->Start(setup, &error))
            return WorkError(error);
    }

    PSFILE_HEADER header;
    std::memset(&header, 0, sizeof(header));
    std::string recordingName = "camreplay sample";
    header.name = &recordingName[0];
    PSFILE_CHANNEL channels[PSFILE_CHANNELS];
    std::memset(channels, 0, sizeof(channels));
    std::vector<std::string> names(PSFILE_CHANNELS);
    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i)
        channels[i].stream_id = psformat::StreamIdOfChannel(i);
    for (int c = 0; c < o.cameras; ++c) {
        PSFILE_CHANNEL& ch = channels[c];
        ch.stream_type = StreamTypeFor(true, standard->standard);
        ch.mb_width = static_cast<uint8_t>((width + 15) / 16);
        ch.mb_height = static_cast<uint8_t>((height + 15) / 16);
        ch.input = static_cast<uint8_t>(c);
        names[c] = "Camera " + std::to_string(c + 1);
        ch.name = &names[c][0];
    }
    if (o.audio) {
        PSFILE_CHANNEL& ch = channels[AUDIO_CHANNEL];
        ch.stream_type = StreamTypeFor(false, StandardForCodec(false, "pcm_mulaw")->standard);
        ch.input = 0;
        ch.samplerate = AUDIO_RATE;
        ch.buffersize = AUDIO_PACKET_SAMPLES;
        names[AUDIO_CHANNEL] = "Audio 1";
        ch.name = &names[AUDIO_CHANNEL][0];
    }

    CInterruptGuard interrupt;
    COutputRecording recording;
    if (!recording.Open(o.out, header, channels, &error))
        return WorkError(error);

    const std::vector<uint8_t> tone = MakeTone();
    int64_t audioPackets = 0;
    const int64_t audioTotal = o.audio ? (totalMs + AUDIO_PACKET_MS - 1) / AUDIO_PACKET_MS : 0;
    uint64_t videoPackets = 0;
    long writeRc = PSFILE_OK;
    auto writeAudioUpTo = [&](int64_t ms) {
        for (; audioPackets < audioTotal && audioPackets * AUDIO_PACKET_MS <= ms && writeRc == PSFILE_OK;
             ++audioPackets) {
            const size_t offset = static_cast<size_t>(audioPackets * AUDIO_PACKET_SAMPLES % AUDIO_RATE);
            writeRc = recording.Write(AUDIO_CHANNEL, 0, startMs + audioPackets * AUDIO_PACKET_MS, 0, 0, &tone[offset],
                                AUDIO_PACKET_SAMPLES);
        }
    };

    // The cameras' pictures are taken in turns, so the packets go out in time order.
    CProgress progress("make-sample");
    SCodedPicture pic;
    for (bool more = true; more && writeRc == PSFILE_OK;) {
        if (CInterruptGuard::Requested()) {
            progress.Clear();
            CCommandOutput::EndOpenLine();
            return out.Fail(EXIT_INTERRUPTED, "interrupted; nothing written");
        }
        more = false;
        for (int c = 0; c < o.cameras && writeRc == PSFILE_OK; ++c) {
            if (!cameras[c]->Next(&pic)) {
                if (!cameras[c]->Error().empty())
                    return WorkError(cameras[c]->Error());
                continue;
            }
            more = true;
            if (pic.data.size() > MAX_PACKET_PAYLOAD)
                return WorkError("a coded picture is too large for the format; try a smaller --size");
            const int64_t t = CSampleCamera::FrameMs(pic.frame, o.fps);
            writeAudioUpTo(t);
            if (writeRc != PSFILE_OK)
                break;
            writeRc = recording.Write(static_cast<unsigned>(c), static_cast<uint8_t>(c), startMs + t, pic.key ? 0 : 2,
                                MotionFlag(schedule.IsOn(t)), pic.data.data(), static_cast<uint32_t>(pic.data.size()));
            ++videoPackets;
            if (c == 0)
                progress.Update(double(pic.frame + 1) / frames, std::to_string((pic.frame + 1) / o.fps) + " s of " +
                                                                    std::to_string(frames / o.fps) + " s");
        }
    }
    writeAudioUpTo(totalMs);
    progress.Clear();
    if (writeRc != PSFILE_OK)
        return WorkError("cannot write " + o.out + ": " + PsErrorText(writeRc) + " (code " +
                         std::to_string(writeRc) + ")");
    if (!recording.Commit(&error))
        return WorkError(error);

    if (out.IsJson()) {
        Json j = out.Envelope();
        j["out"] = o.out;
        j["index"] = o.out + "i";
        j["cameras"] = o.cameras;
        j["width"] = width;
        j["height"] = height;
        j["fps"] = o.fps;
        j["codec"] = codec;
        j["standard"] = standard->standard;
        j["seconds"] = o.seconds;
        j["start"] = CCommandOutput::IsoTime(startMs);
        j["video_packets"] = videoPackets;
        j["audio_packets"] = audioPackets;
        j["audio"] = o.audio ? Json({{"codec", "pcm_mulaw"}, {"samplerate", AUDIO_RATE}, {"channel", AUDIO_CHANNEL}})
                             : Json(nullptr);
        j["motion"] = o.motion;
        out.Print(j);
        return EXIT_OK;
    }
    std::printf("%s: %d camera%s %dx%d at %d fps, %s, %.3f s from %s UTC; %llu video packets",
                o.out.c_str(), o.cameras, o.cameras > 1 ? "s" : "", width, height, o.fps, standard->description,
                o.seconds, FormatUtcTime(startMs).c_str(), static_cast<unsigned long long>(videoPackets));
    if (o.audio)
        std::printf(", %lld audio packets (G.711 \u00B5-law, 8000 Hz)", static_cast<long long>(audioPackets));
    std::printf("; motion %s\n", o.motion.c_str());
    return EXIT_OK;
}

void SetupMakeSample(CLI::App& app, int* exitCode)
{
    auto opts = std::make_shared<SMakeSampleOptions>();
    CLI::App* cmd = AddCommand(
        app, "make-sample", "Make a recording of coded test pictures (moving bars, camera number, running clock)", "");
    cmd->add_option("OUT", opts->out, "Media file to write; its index is OUT with \"i\" appended")->required();
    cmd->add_option("--seconds", opts->seconds, "Length of the recording (default 30)")
        ->type_name("N")
        ->check(PositiveNumber("seconds"));
    cmd->add_option("--fps", opts->fps, "Pictures per second, 1 to 60 (default 25)")
        ->type_name("N")
        ->check(WholeNumber(1, 60));
    cmd->add_option("--size", opts->size, "Picture size WIDTHxHEIGHT (default 640x480)")->type_name("WxH");
    cmd->add_flag("--audio", opts->audio, "Add a G.711 mu-law tone at 8000 Hz on audio channel 16 (input 0)");
    cmd->add_option("--motion", opts->motion, "When the motion flag is set (default 5/15); see below")
        ->type_name("SCHEDULE");
    cmd->add_option("--start", opts->start, "Time of the first packet (default now); see below")->type_name("TIME");
    cmd->add_option("--cameras", opts->cameras, "Video channels 0 to N-1, inputs 0 to N-1 (default 1, at most 16)")
        ->type_name("N")
        ->check(WholeNumber(1, 16));
    cmd->add_option("--codec", opts->codec,
                    "mpeg2 (MPEG-2 video, standard 0; the default) or h264 (H.264, standard 5; needs libx264)")
        ->type_name("CODEC");
    AddJsonFlag(cmd, &opts->json);
    cmd->footer(std::string("Pictures are coded as a camera sends them: no B pictures, a key frame with its "
                            "sequence header every second. The box moves only while motion is on.\n") +
                SCHEDULE_SYNTAX_HELP + ".\n" + TIME_SYNTAX_HELP +
                ".\n\nExample:\n  camreplay make-sample lobby.ps --seconds 60 --cameras 2 --audio "
                "--motion 5/15 --start 2026-12-22T10:00:00");
    cmd->callback([opts, exitCode]() {
        CCommandOutput out("make-sample", opts->json);
        *exitCode = RunMakeSample(*opts, out);
    });
}

Registrar g_makeSample("make-sample", 40, SetupMakeSample);

}  // namespace

}  // namespace camreplay
