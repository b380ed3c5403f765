// camreplay import: any file that libavformat reads, its packets copied into a recording.
#include <cstdio>
#include <iostream>
#include <memory>

#include "command.h"
#include "media_encoder.h"
#include "media_import.h"
#include "media_motion.h"
#include "media_output.h"
#include "media_progress.h"
#include "media_schedule.h"
#include "media_time.h"
#include "output_guard.h"
#include "standards.h"

namespace camreplay {

namespace {

// Copies the packets of a media file into a new recording and reports the result as text or JSON.
// SetupImport binds the command line to one shared options object, and its callback hands that to
// RunImport once parsing is done. RunImport checks arguments and output paths before it opens the
// input, then settles the start time and the motion source, because Copy needs both. Commit comes
// last, so a failure before it ends with no finished recording. The start time that was chosen
// feeds both the copy and the report.
struct SImportOptions {
    std::string input;
    std::string out;
    std::string start;
    std::string motion = "none";
    // -1 means the option was not given. The range check on the option starts at 0, so the command
    // line cannot produce it.
    int videoStandard = -1;
    int audioStandard = -1;
    bool json = false;
};

std::string StandardsTableText()
{
    // The rows come from the same table the program looks standards up in, but the closing
    // sentence about the plug-in is fixed text and has to be kept in step by hand.
    std::string text = "Standards written (stream_type = 0x80 + standard for video, 0x90 + standard for audio):\n";
    size_t n = 0;
    const SStandard* t = StandardTable(&n);
    // A row has to fit in 159 characters with its newline, since snprintf cuts off the rest.
    char line[160];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(line, sizeof(line), "  %-5s %2d  %-11s %-7s %s\n", t[i].video ? "video" : "audio",
                      t[i].standard, t[i].codec, t[i].extension, t[i].description);
        text += line;
    }
    text += "The plug-in posts video of standards 0, 4, 5 and 6, and audio of any standard.";
    return text;
}

int RunImport(const SImportOptions& o, CCommandOutput& out)
{
    auto Fail = [&out](int code, const std::string& text) { return out.Fail(code, text); };
    // Installed before the importer opens the input, so that warnings raised while opening reach
    // out as well. It captures out by reference and must not outlive it.
    SetImportWarningSink([&out](const std::string& text) { out.Warn(text); });
    const bool autoMotion = o.motion == "auto";
    CMotionSchedule schedule;
    // "auto" is not a schedule, so it skips the parser and leaves the schedule as constructed; the
    // motion map filled further down takes its place.
    if (!autoMotion && !schedule.Parse(o.motion))
        return out.UsageError("bad --motion \"" + o.motion + "\"; auto, or " + SCHEDULE_SYNTAX_HELP);
    int64_t startMs = 0;
    const bool startGiven = !o.start.empty();
    if (startGiven && !ParseUtcTime(o.start, &startMs))
        return out.UsageError("bad --start \"" + o.start + "\"; " + TIME_SYNTAX_HELP);
    // Tests the option alone. A creation time out of range is turned down by CreationTime instead,
    // with a warning and a fallback.
    if (startGiven && !IsRecordableTime(startMs))
        return out.UsageError("--start must lie within the years 2000 to 2127");

    // The index path counts as an output too: OUT lobby.ps also claims lobby.psi. Both are
    // compared with the input before any file is opened, because writing over the input would
    // destroy what is being read.
    const std::vector<SClash> clashes = FindClashes({o.out, o.out + "i"}, {o.input});
    if (!clashes.empty())
        return Fail(EXIT_FAILURE_WORK, ClashText(clashes.front()));
    const std::string overIndex = IndexOutputText(o.out);
    if (!overIndex.empty())
        return Fail(EXIT_FAILURE_WORK, overIndex);

    QuietLibavLog();
    // Stays in scope to the end of the function, so it covers motion detection, copying and the
    // commit.
    CInterruptGuard interrupt;
    std::string error;
    CImporter importer;
    // The short circuit matters: streams are selected only in an input that opened, and whichever
    // call fails leaves its reason in error.
    if (!importer.Open(o.input, &error) ||
        !importer.SelectStreams(o.videoStandard, o.audioStandard, &error))
        return Fail(EXIT_FAILURE_WORK, error);
    const char* startFrom = "--start";
    // Without the option, the file's creation time is tried first and the current time second. If
    // CreationTime fails and leaves unusable empty, the fallback is silent; with text in it, the
    // user is warned.
    if (!startGiven) {
        startFrom = "the file's creation time";
        std::string unusable;
        if (!importer.CreationTime(&startMs, &unusable)) {
            startFrom = "now";
            startMs = NowUtcMs();
            if (!unusable.empty())
                out.Warn("the file's creation time " + unusable +
                         " lies outside the years 2000 to 2127 that a recording holds; starting now instead");
        }
    }

    CProgress progress("import");
    // SetMotion receives this map's address, so it is declared at function scope, where it
    // outlives the copy.
    std::map<int, SStreamMotion> motion;
    // Detection gets the path and not the importer, so it cannot disturb the importer's place in
    // the file.
    if (autoMotion &&
        !FindMotion(o.input, importer.VideoStreamIndexes(), &motion, &progress, &error))
        return Fail(EXIT_FAILURE_WORK, error);
    importer.SetMotion(schedule, autoMotion ? &motion : nullptr);

    PSFILE_HEADER header;
    PSFILE_CHANNEL channels[PSFILE_CHANNELS];
    // Needs the selected streams, and must come before the recording opens, which takes the header
    // and channel descriptions.
    importer.Describe(header, channels);
    COutputRecording recording;
    if (!recording.Open(o.out, header, channels, &error))
        return Fail(EXIT_FAILURE_WORK, error);
    if (!importer.Copy(recording, startMs, &progress, &error)) {
        // The progress line is cleared first so that the message does not land on top of it. An
        // interrupt also shows up as a failed copy, so the guard is asked which of the two it was.
        progress.Clear();
        if (CInterruptGuard::Requested()) {
            CCommandOutput::EndOpenLine();
            return Fail(EXIT_INTERRUPTED, "interrupted; nothing written");
        }
        return Fail(EXIT_FAILURE_WORK, error + "; nothing written");
    }
    progress.Clear();
    const int64_t duration = importer.DurationMs();
    // Both limits must be passed: over 1 s missing and under 95% reached. With a header of 600 s
    // the warning starts below 570 s; with 10 s, 95% would be 9.5 s, but the first limit moves it
    // to below 9 s. A duration of zero or less gives nothing to compare with.
    if (duration > 0 && importer.LastOffsetMs() + 1000 < duration && importer.LastOffsetMs() < duration * 95 / 100) {
        char text[160];
        std::snprintf(text, sizeof(text), "the input ends early (truncated?): %.3f s of the %.3f s its header gives",
                      importer.LastOffsetMs() / 1000.0, duration / 1000.0);
        out.Warn(text);
    }
    // An input that ends early is still committed, with the warning as the only trace. The reports
    // below come after this call, so they describe a finished recording.
    if (!recording.Commit(&error))
        return Fail(EXIT_FAILURE_WORK, error);

    if (out.IsJson()) {
        Json j = out.Envelope();
        j["in"] = o.input;
        j["out"] = o.out;
        j["index"] = o.out + "i";
        j["start"] = CCommandOutput::IsoTime(startMs);
        // Derived from the display text, so rewording "now" above would turn the value into
        // "creation_time". The conversion to std::string makes this compare text and not
        // addresses.
        j["start_from"] = startGiven ? "option" : std::string(startFrom) == "now" ? "now" : "creation_time";
        // How far the copy got, not the duration the input's header gives.
        j["seconds"] = importer.LastOffsetMs() / 1000.0;
        j["channels"] = Json::array();
        for (const SImportStream& s : importer.Streams())
            j["channels"].push_back({{"channel", s.channel},
                                     {"kind", s.video ? "video" : "audio"},
                                     {"stream_index", s.index},
                                     {"codec", s.codec},
                                     {"format", s.summary},
                                     {"standard", s.standard},
                                     {"packets", s.packets},
                                     {"skipped", s.skipped},
                                     {"clock_breaks", s.breaks},
                                     {"moved", s.moved}});
        out.Print(j);
        return EXIT_OK;
    }

    std::printf("%s: from %s, starting %s UTC (%s), %.3f s\n", o.out.c_str(), o.input.c_str(),
                FormatUtcTime(startMs).c_str(), startFrom, importer.LastOffsetMs() / 1000.0);
    for (const SImportStream& s : importer.Streams()) {
        std::printf("  channel %2u %s %-10s %-16s standard %d, %llu packets", s.channel, s.video ? "video" : "audio",
                    s.codec.c_str(), s.summary.c_str(), s.standard, static_cast<unsigned long long>(s.packets));
        // The text leaves out counters that are zero, while the JSON form carries them regardless.
        if (s.skipped)
            std::printf(", %llu skipped (too large, or a time out of range)", static_cast<unsigned long long>(s.skipped));
        if (s.breaks)
            std::printf(", %llu backward jumps of the time stamps bridged", static_cast<unsigned long long>(s.breaks));
        if (s.moved)
            std::printf(", %llu moved 1 ms later to keep their times apart",
                        static_cast<unsigned long long>(s.moved));
        std::printf("\n");
    }
    return EXIT_OK;
}

void SetupImport(CLI::App& app, int* exitCode)
{
    // The options are bound by reference and filled after this function has returned, so they live
    // on the heap and the callback's copy of the pointer keeps them alive.
    auto opts = std::make_shared<SImportOptions>();
    CLI::App* cmd = AddCommand(app, "import", "Copy the video and audio of any media file into a recording", "");
    cmd->add_option("INPUT", opts->input, "File that libavformat reads (mp4, mkv, ts, ...)")->required();
    cmd->add_option("OUT", opts->out, "Media file to write; its index is OUT with \"i\" appended")->required();
    cmd->add_option("--start", opts->start,
                    "Time of the first packet (default: the file's creation time, else now); see below")
        ->type_name("TIME");
    cmd->add_option("--motion", opts->motion, "auto, none (the default) or a SCHEDULE; see below")
        ->type_name("WHEN");
    cmd->add_option("--video-standard", opts->videoStandard,
                    "Standard for every video channel, instead of the table's")
        ->type_name("N")
        ->check(WholeNumber(0, MAX_VIDEO_STANDARD));
    cmd->add_option("--audio-standard", opts->audioStandard,
                    "Standard for every audio channel, instead of the table's")
        ->type_name("N")
        ->check(WholeNumber(0, MAX_AUDIO_STANDARD));
    AddJsonFlag(cmd, &opts->json);
    // The packet limit and the stream counts are typed into this text, so a change of those limits
    // has to be repeated here.
    cmd->footer(
        std::string("Packets are copied as they are, in the file's order, each at the start time plus its "
                    "decoding time stamp; key frames get frame type 0, other packets 2. H.264 and H.265 from "
                    "MP4 or MKV become Annex B byte streams, and MPEG video whose headers live only in the "
                    "container gets them before each key frame, so the payloads are what a camera sends. "
                    "Packets too large for the format (over 0x3FFFFF bytes with their header) are reported "
                    "and skipped. Up to 16 video and 16 audio streams; video on channels 0-15, audio on 16-31, "
                    "inputs numbered from 0 in each.\n") +
        MOTION_AUTO_HELP + "; " + SCHEDULE_SYNTAX_HELP + " (video packets only).\n" + TIME_SYNTAX_HELP + ".\n" +
        StandardsTableText() +
        "\n\nExample:\n  camreplay import lobby.mp4 lobby.ps --start 2026-12-22T10:00:00 --motion auto");
    cmd->callback([opts, exitCode]() {
        CCommandOutput out("import", opts->json);
        *exitCode = RunImport(*opts, out);
        // out is destroyed when this callback ends, and the sink still refers to it, so the sink
        // is removed first.
        SetImportWarningSink(nullptr);
    });
}

// Constructing this object registers the command during start-up, so the command exists as soon as
// this object file is linked in.
Registrar g_import("import", 50, SetupImport);

}  // namespace

}  // namespace camreplay
