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
#include "media_progress.h"
#include "media_schedule.h"
#include "media_time.h"
#include "output_guard.h"
#include "standards.h"

namespace camreplay {

namespace {

// Builds a recording out of generated pictures and, on request, a generated tone. The callback set
// up for the command line hands the parsed options to RunMakeSample, which plans, starts the
// cameras, opens the output, writes, commits and reports, and returns at the first step that
// fails. The plan carries the checked size, times, schedule and codec from PlanSample to the later
// steps. Inside the writing loop, times are milliseconds from the start of the recording, and the
// start time is added as each packet is written.
const int AUDIO_RATE = 8000;
const int AUDIO_PACKET_MS = 40;
// 8000 * 40 / 1000 = 320 samples, which is also 320 bytes, as mu-law takes one byte a sample. A
// second holds exactly 25 packets, so WriteSample can cut them from a one-second tone without
// running past its end. A packet length that does not divide 1000 ms would break that.
const int AUDIO_PACKET_SAMPLES = AUDIO_RATE * AUDIO_PACKET_MS / 1000;
// Just above the cameras, which take channels 0 to 15 at most because --cameras stops at 16.
const unsigned AUDIO_CHANNEL = 16;

// These initial values are the command's defaults. The help texts in SetupMakeSample repeat them
// by hand, so the two must change together. The ranges of fps and cameras are checked there too,
// not in PlanSample.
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

// Writes through w and h while it parses, so after a false return they may hold refused values.
bool ParseSize(const std::string& text, int* w, int* h)
{
    char x = 0;
    int used = 0;
    // %n stores how many characters were read and does not add to the count of 3. Comparing it
    // with the length refuses trailing text: "640x480p" has 8 characters, of which 7 are read.
    if (std::sscanf(text.c_str(), "%d%c%d%n", w, &x, h, &used) != 3 || (x != 'x' && x != 'X') ||
        used != static_cast<int>(text.size()))
        return false;
    // The channel description holds at most 255 macroblocks each way.
    return *w >= 32 && *h >= 32 && *w <= 4080 && *h <= 4080 && *w % 2 == 0 && *h % 2 == 0;
}

// One second of the sound: a quiet 440 Hz tone with an 880 Hz beep on the second.
std::vector<uint8_t> MakeTone()
{
    // 440 and 880 Hz both complete whole cycles in one second, so the tone can be repeated end to
    // end without a jump.
    std::vector<uint8_t> tone(AUDIO_RATE);
    const double pi = std::acos(-1.0);
    for (int n = 0; n < AUDIO_RATE; ++n) {
        const double t = double(n) / AUDIO_RATE;
        // The amplitudes 0.1 and 0.4 add up to at most 0.5, so the scaled sample stays well inside
        // int16_t.
        double s = 0.1 * std::sin(2 * pi * 440 * t);
        // The first 800 samples, or 100 ms. The beep completes 88 whole cycles in that time, so it
        // stops at a zero crossing and not with a click.
        if (n < AUDIO_RATE / 10)
            s += 0.4 * std::sin(2 * pi * 880 * t);
        tone[n] = LinearToMulaw(static_cast<int16_t>(std::lround(s * 32767)));
    }
    return tone;
}

// The sample as the options ask for it, checked before anything is written.
struct SSamplePlan {
    int width = 0, height = 0;
    CMotionSchedule schedule;
    // startMs is a UTC time, totalMs a length, and frames the number of pictures for each camera,
    // not for all of them together.
    int64_t startMs = 0, totalMs = 0, frames = 0;
    std::string codec;
    // Set once the codec has been accepted. OpenSample and ReportSample read through it, so they
    // need a plan for which PlanSample returned true.
    const SStandard* standard = nullptr;
};

// Fills the plan while it checks, and stops at the first option it cannot take, with the reason in
// usage. usage must be empty on entry, because any text in it after the first group of checks
// counts as a refusal.
bool PlanSample(const SMakeSampleOptions& o, SSamplePlan& p, std::string& usage)
{
    if (!ParseSize(o.size, &p.width, &p.height))
        usage = "--size must be WIDTHxHEIGHT, even numbers from 32 to 4080 (e.g. 640x480)";
    else if (o.seconds > 86400)
        usage = "--seconds must be at most 86400 (a day), got " + std::to_string(std::lround(o.seconds));
    else if (!p.schedule.Parse(o.motion))
        usage = "bad --motion \"" + o.motion + "\"; " + SCHEDULE_SYNTAX_HELP;
    else if (!ParseUtcTime(o.start, &p.startMs))
        usage = "bad --start \"" + o.start + "\"; " + TIME_SYNTAX_HELP;
    if (!usage.empty())
        return false;
    p.totalMs = std::llround(o.seconds * 1000);
    // Both ends are tested, since a recording that starts inside the range can still run out of
    // it.
    if (!IsRecordableTime(p.startMs) || !IsRecordableTime(p.startMs + p.totalMs)) {
        usage = "the recording must lie within the years 2000 to 2127";
        return false;
    }
    // The option's short name becomes the codec name that both StandardForCodec and the cameras
    // are given.
    if (o.codec == "mpeg2")
        p.codec = "mpeg2video";
    else if (o.codec == "h264")
        p.codec = "h264";
    else {
        usage = "--codec must be mpeg2 or h264";
        return false;
    }
    p.standard = StandardForCodec(true, p.codec.c_str());
    // At least one picture, however short the length: 0.01 s at 25 fps is 0.25, which rounds to 0
    // and is raised to 1. This also keeps the progress division in WriteSample away from zero.
    p.frames = std::max<int64_t>(1, std::llround(o.seconds * o.fps));
    return true;
}

// The cameras get the same settings apart from their number, so they deliver equally many pictures
// on the same schedule. On failure the vector also holds the camera that did not start.
bool StartCameras(const SMakeSampleOptions& o, const SSamplePlan& p,
                  std::vector<std::unique_ptr<CSampleCamera> >& cameras, std::string& error)
{
    QuietLibavLog();
    for (int c = 0; c < o.cameras; ++c) {
        SCameraSetup setup;
        setup.camera = c;
        setup.codec = p.codec;
        setup.width = p.width;
        setup.height = p.height;
        setup.fps = o.fps;
        setup.frames = p.frames;
        setup.startMs = p.startMs;
        setup.schedule = p.schedule;
        cameras.emplace_back(new CSampleCamera);
        if (!cameras.back()->Start(setup, &error))
            return false;
    }
    return true;
}

bool OpenSample(const SMakeSampleOptions& o, const SSamplePlan& p, COutputRecording& recording, std::string& error)
{
    PSFILE_HEADER header;
    // Fields that are not set below stay zero, and so do the types of unused channels.
    std::memset(&header, 0, sizeof(header));
    std::string recordingName = "camreplay sample";
    // The header takes a pointer to writable characters, so it borrows the string's own buffer,
    // which lives until this function returns.
    header.name = &recordingName[0];
    PSFILE_CHANNEL channels[PSFILE_CHANNELS];
    std::memset(channels, 0, sizeof(channels));
    // Sized once and never grown. The channels point into these strings, and a reallocation would
    // leave those pointers dangling.
    std::vector<std::string> names(PSFILE_CHANNELS);
    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i)
        channels[i].stream_id = psformat::StreamIdOfChannel(i);
    for (int c = 0; c < o.cameras; ++c) {
        PSFILE_CHANNEL& ch = channels[c];
        ch.stream_type = StreamTypeFor(true, p.standard->standard);
        // Rounds up to whole 16-pixel macroblocks: 1080 lines give (1080 + 15) / 16 = 68. The
        // largest size ParseSize accepts, 4080, gives 255, the most a uint8_t holds.
        ch.mb_width = static_cast<uint8_t>((p.width + 15) / 16);
        ch.mb_height = static_cast<uint8_t>((p.height + 15) / 16);
        ch.input = static_cast<uint8_t>(c);
        names[c] = "Camera " + std::to_string(c + 1);
        ch.name = &names[c][0];
    }
    if (o.audio) {
        PSFILE_CHANNEL& ch = channels[AUDIO_CHANNEL];
        ch.stream_type = StreamTypeFor(false, StandardForCodec(false, "pcm_mulaw")->standard);
        ch.input = 0;
        ch.samplerate = AUDIO_RATE;
        // Equal to the payload length of the audio packets WriteSample sends.
        ch.buffersize = AUDIO_PACKET_SAMPLES;
        names[AUDIO_CHANNEL] = "Audio 1";
        ch.name = &names[AUDIO_CHANNEL][0];
    }
    return recording.Open(o.out, header, channels, &error);
}

struct SSampleWritten {
    uint64_t videoPackets = 0;
    // More than a tally: WriteSample works out the next audio packet's time and its place in the
    // tone from this number.
    int64_t audioPackets = 0;
};

// The cameras' pictures, taken in turns so that the packets go out in time order, with the
// tone's packets between them. False with the exit code when interrupted or a write failed.
bool WriteSample(const SMakeSampleOptions& o, const SSamplePlan& p,
                 std::vector<std::unique_ptr<CSampleCamera> >& cameras, COutputRecording& recording,
                 SSampleWritten& w, CCommandOutput& out, int& rcOut)
{
    const std::vector<uint8_t> tone = MakeTone();
    // Rounds up so that the tone covers the whole length: 1010 ms gives (1010 + 39) / 40 = 26
    // packets, the last starting at 1000 ms. Without audio the total is 0 and writeAudioUpTo does
    // nothing.
    const int64_t audioTotal = o.audio ? (p.totalMs + AUDIO_PACKET_MS - 1) / AUDIO_PACKET_MS : 0;
    // Shared by the lambda and the loops. The first failed write stays here and stops them all.
    long writeRc = PSFILE_OK;
    // Writes the audio packets due at or before ms that have not gone out yet. A second call with
    // the same time, as happens with several cameras, finds nothing left to do.
    auto writeAudioUpTo = [&](int64_t ms) {
        for (; w.audioPackets < audioTotal && w.audioPackets * AUDIO_PACKET_MS <= ms && writeRc == PSFILE_OK;
             ++w.audioPackets) {
            // Wraps round the one-second tone: packet 26, counted from 0, starts at sample 26 *
            // 320 = 8320, which is offset 320, the same place as packet 1.
            const size_t offset = static_cast<size_t>(w.audioPackets * AUDIO_PACKET_SAMPLES % AUDIO_RATE);
            writeRc = recording.Write(AUDIO_CHANNEL, 0, p.startMs + w.audioPackets * AUDIO_PACKET_MS, 0, 0,
                                      &tone[offset], AUDIO_PACKET_SAMPLES);
        }
    };
    // Stores the exit code and returns false, so that an error path can be a single return
    // statement. rcOut is left alone on success.
    auto Fail = [&out, &rcOut](int code, const std::string& text) {
        rcOut = out.Fail(code, text);
        return false;
    };
    CProgress progress("make-sample");
    SCodedPicture pic;
    // Each round asks every camera for one picture. The loop ends after a round in which none had
    // any left.
    for (bool more = true; more && writeRc == PSFILE_OK;) {
        // Looked at once a round. Returning false here means that RunMakeSample never reaches
        // Commit.
        if (CInterruptGuard::Requested()) {
            progress.Clear();
            CCommandOutput::EndOpenLine();
            return Fail(EXIT_INTERRUPTED, "interrupted; nothing written");
        }
        more = false;
        for (int c = 0; c < o.cameras && writeRc == PSFILE_OK; ++c) {
            // False means either that the camera has finished or that it failed, and only the
            // error text tells which. A finished camera is passed over while the others go on.
            if (!cameras[c]->Next(&pic)) {
                if (!cameras[c]->Error().empty())
                    return Fail(EXIT_FAILURE_WORK, cameras[c]->Error());
                continue;
            }
            more = true;
            if (pic.data.size() > MAX_PACKET_PAYLOAD)
                return Fail(EXIT_FAILURE_WORK, "a coded picture is too large for the format; try a smaller --size");
            const int64_t t = CSampleCamera::FrameMs(pic.frame, o.fps);
            // Sound goes out first, so a tone packet due at the same time as a picture comes
            // before it.
            writeAudioUpTo(t);
            if (writeRc != PSFILE_OK)
                break;
            // The motion flag is asked for at the offset t, not at the wall-clock time, from the
            // same schedule the cameras were given.
            writeRc = recording.Write(static_cast<unsigned>(c), static_cast<uint8_t>(c), p.startMs + t, pic.key ? 0 : 2,
                                      MotionFlag(p.schedule.IsOn(t)), pic.data.data(),
                                      static_cast<uint32_t>(pic.data.size()));
            ++w.videoPackets;
            // Camera 0 stands for all of them, as they have the same number of pictures.
            if (c == 0)
                progress.Update(double(pic.frame + 1) / p.frames, std::to_string((pic.frame + 1) / o.fps) + " s of " +
                                                                      std::to_string(p.frames / o.fps) + " s");
        }
    }
    // Writes the tone that falls after the last picture. One second at 10 fps ends with a picture
    // at about 900 ms, which leaves the packets at 920 and 960 ms.
    writeAudioUpTo(p.totalMs);
    progress.Clear();
    if (writeRc != PSFILE_OK)
        return Fail(EXIT_FAILURE_WORK, "cannot write " + o.out + ": " + PsErrorText(writeRc) + " (code " +
                                           std::to_string(writeRc) + ")");
    return true;
}

// Reports the recording as finished, so it belongs after a successful Commit.
void ReportSample(const SMakeSampleOptions& o, const SSamplePlan& p, const SSampleWritten& w, CCommandOutput& out)
{
    if (out.IsJson()) {
        Json j = out.Envelope();
        j["out"] = o.out;
        j["index"] = o.out + "i";
        j["cameras"] = o.cameras;
        j["width"] = p.width;
        j["height"] = p.height;
        j["fps"] = o.fps;
        j["codec"] = p.codec;
        j["standard"] = p.standard->standard;
        j["seconds"] = o.seconds;
        j["start"] = CCommandOutput::IsoTime(p.startMs);
        j["video_packets"] = w.videoPackets;
        j["audio_packets"] = w.audioPackets;
        // The key is present either way, and null when there is no audio.
        j["audio"] = o.audio ? Json({{"codec", "pcm_mulaw"}, {"samplerate", AUDIO_RATE}, {"channel", AUDIO_CHANNEL}})
                             : Json(nullptr);
        j["motion"] = o.motion;
        out.Print(j);
        return;
    }
    std::printf("%s: %d camera%s %dx%d at %d fps, %s, %.3f s from %s UTC; %llu video packets", o.out.c_str(),
                o.cameras, o.cameras > 1 ? "s" : "", p.width, p.height, o.fps, p.standard->description, o.seconds,
                FormatUtcTime(p.startMs).c_str(), static_cast<unsigned long long>(w.videoPackets));
    if (o.audio)
        std::printf(", %lld audio packets (G.711 \u00B5-law, 8000 Hz)", static_cast<long long>(w.audioPackets));
    std::printf("; motion %s\n", o.motion.c_str());
}

int RunMakeSample(const SMakeSampleOptions& o, CCommandOutput& out)
{
    SSamplePlan plan;
    std::string error;
    if (!PlanSample(o, plan, error))
        return out.UsageError(error);
    const std::string overIndex = IndexOutputText(o.out);
    if (!overIndex.empty())
        return out.Fail(EXIT_FAILURE_WORK, overIndex);
    // Started before the output is opened, so a codec that cannot be set up fails before there is
    // a recording to abandon.
    std::vector<std::unique_ptr<CSampleCamera> > cameras;
    if (!StartCameras(o, plan, cameras, error))
        return out.Fail(EXIT_FAILURE_WORK, error);
    // Declared before the recording and therefore destroyed after it, so the guard still exists
    // while an uncommitted recording is torn down.
    CInterruptGuard interrupt;
    COutputRecording recording;
    if (!OpenSample(o, plan, recording, error))
        return out.Fail(EXIT_FAILURE_WORK, error);
    SSampleWritten written;
    int failed = EXIT_OK;
    if (!WriteSample(o, plan, cameras, recording, written, out, failed))
        return failed;
    // Reached only once all packets are written. The earlier returns leave without committing.
    if (!recording.Commit(&error))
        return out.Fail(EXIT_FAILURE_WORK, error);
    ReportSample(o, plan, written, out);
    return EXIT_OK;
}

void SetupMakeSample(CLI::App& app, int* exitCode)
{
    // The options are bound to the members' addresses and filled during parsing, after this
    // function has returned. The callback's copy of the pointer keeps them alive until then.
    auto opts = std::make_shared<SMakeSampleOptions>();
    CLI::App* cmd = AddCommand(
        app, "make-sample", "Make a recording of coded test pictures (moving bars, camera number, running clock)", "");
    cmd->add_option("OUT", opts->out, "Media file to write; its index is OUT with \"i\" appended")->required();
    // Only the lower bound is checked here. PlanSample applies the upper one.
    cmd->add_option("--seconds", opts->seconds, "Length of the recording (default 30)")
        ->type_name("N")
        ->check(PositiveNumber("seconds"));
    // The lower limit matters beyond the help text, because WriteSample divides by fps.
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
