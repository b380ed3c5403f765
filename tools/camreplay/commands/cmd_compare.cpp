// camreplay compare: did a recorder store every frame the plug-in sent, in order,
// unaltered, with continuous time stamps and the motion where it was?
#include <iostream>
#include <memory>
#include <sys/stat.h>

#include "command.h"
#include "compare.h"
#include "recording_check.h"

namespace camreplay {
namespace {

// Compares device and inode numbers, so two spellings of one path, such as sample.ps and
// ./sample.ps, or a link and its target, count as the same file. If either path cannot be
// examined, only identical text counts as a match.
bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct CompareArgs {
    std::string source;
    std::vector<std::string> recorded;
    std::string scenario;
    // -1 means that no device was given; the option accepts only 0 to 65535, so the command line
    // cannot produce it.
    int device = -1;
    std::string match = "auto";
    bool json = false;
};

// Checks the usage, loads the scenario if one is named, compares the files and prints the result
// as JSON or text. Each failure on the way returns at once through out.Fail, so a report is
// printed only for a comparison that ran to its end.
int RunCompare(const CompareArgs& a, CCommandOutput& out)
{
    std::unique_ptr<SCompareScenario> scenario;
    // This comes before any file is touched, so the wrong combination of options is reported as a
    // usage error even when the files are unreadable too.
    if (a.device >= 0 && a.scenario.empty())
        return out.Fail(EXIT_USAGE, "--device says which device of a scenario a recording holds; give --scenario "
                                    "FILE with it (see camreplay compare --help)");
    // The pointer stays null without --scenario, and CompareFiles receives it that way. When it is
    // set, it owns the scenario until this function returns.
    if (!a.scenario.empty()) {
        scenario.reset(new SCompareScenario);
        scenario->device = a.device;
        std::string reason;
        // A problem with the path itself is reported first, in its own words; only a scenario that
        // then fails to load carries the PSFILE_EINVAL code.
        const std::string problem = ScenarioPathProblem(a.scenario);
        if (!problem.empty())
            return out.Fail(EXIT_FAILURE_WORK, problem);
        if (!ox::LoadScenario(a.scenario, scenario->scenario, reason))
            return out.Fail(EXIT_FAILURE_WORK, a.scenario + ": " + reason, PSFILE_EINVAL);
        // A scenario written for another recording is only warned about, and the comparison goes
        // on with it.
        if (!SameFile(scenario->scenario.Recording, a.source))
            out.Warn(a.scenario + " is a scenario for " + scenario->scenario.Recording + ", not for " + a.source +
                     "; its windows may not match these recordings");
    }
    ECompareMatching matching = MATCH_AUTO;
    // The result of the conversion is not looked at: the option check has already limited the word
    // to the four choices, and matching starts out as MATCH_AUTO.
    CompareMatchingFromWord(a.match, matching);
    SCompareResult result;
    SCompareFailure failure;
    if (!CompareFiles(a.source, a.recorded, result, &failure, true, scenario.get(), matching))
        return out.Fail(EXIT_FAILURE_WORK, failure.message);
    if (a.json) {
        Json j = out.Envelope();
        const nlohmann::json fields = CompareJson(result);
        // The fields are merged one by one into the envelope, so they sit beside its own keys
        // instead of in a nested object. A field with the name of an envelope key would replace
        // it.
        for (auto it = fields.begin(); it != fields.end(); ++it)
            j[it.key()] = it.value();
        out.Print(j);
    } else {
        PrintCompareText(result, std::cout);
    }
    // The exit code follows the result in both output forms. Differences found and files that
    // could not be compared both give EXIT_FAILURE_WORK, so a script has to read the output to
    // tell them apart.
    return result.Ok() ? EXIT_OK : EXIT_FAILURE_WORK;
}

// Shown as the help text of the command. It states the exit codes, the matching modes and the
// scenario rules, so it has to change together with RunCompare and the options registered below.
const char* const COMPARE_FOOTER = R"(
Each channel of a RECORDED recording (or packed export) is matched to the SOURCE
channel whose payloads it carries, whatever its number: clones and inputs mapped
onto other channels are found by themselves. The source is played through the
plug-in's own order code, so compare expects what the plug-in sends (a pass ends
at a packet that does not read, as the plug-in's does). Frames are matched by
payload and time together: a recorded frame is the source frame with its payload
that the pass puts at its time stamp, so a repeated payload (a looped tone,
silence, a still picture) counts as the frame due then, and a lost run of them
is missing. Over the recorded span it counts the frames delivered, missing
(source frames skipped), duplicated, reordered and corrupted (a payload that is
no source frame), with the recorded times of the first of each; checks every
time step against the source's (to the millisecond), time running backwards and
the seams between passes; and compares the motion flags and spans with the
source's. A recording whose writer died is compared up to where it ends.

Where a network hop changed a frame's bytes but not its pictures, frames still
match (each channel's row says how: "matching" in --json). H.264 and H.265
frames match by their NAL units with start codes, parameter sets, access-unit
delimiters and filler set aside (h264-nal, h265-nal); JPEG frames by their scan
data (jpeg-scan). A video channel whose frames stay corrupted is then decoded on
both sides, in order, and its frames match by a hash of each decoded picture
(picture): a frame is delivered when its picture is the same, whatever its
headers, user data or framing, and corrupted when the picture differs; a frame
that gives no picture is matched by its bytes alone and counted. --match says
which of these may be used: auto (all, the fewest corrupted wins), bytes,
content (no decoding) or picture (every decodable video channel by its
pictures).

Damaged evidence is said under the table and in --json (recorded[].evidence),
and fails the compare: an index cut short (the media past its last entry is
scanned and compared too), media cut short under its index ("media ends at
packet N; M indexed packets are missing").

With --scenario FILE, the recordings were played through that scenario: a gap
inside a disconnect or stall window of the recording's device (dev-NNN.ps, or
--device N), frames lost while a drop fault applies, key frames lost in a
drop_key_frames window and time steps at a clock window's edges are marked
explained by it and do not count (steps-off and back included). Windows count
from the device's first frame as the recorder received it; frames inside a
clock window are matched at their shifted times. Its fleet settings count too,
as the plug-in plans each device (camreplay scenario lists the same): with
"loop": "seamless" a seam is no gap; a device with an offset plays each pass
from its key frame at or before the offset, through the end, on to where it
began; a drifting device's steps are right at the source's or at its rate.
"spread" spreads over the devices of the recordings compared: give them all.
Without --scenario, a seamless recording's passes follow each other (seams of
one step) with every frame delivered.

Exit code 0 when nothing is missing, duplicated, reordered or corrupted (or
all of it is explained by the scenario) and no recording is damaged evidence; 1
otherwise, or when a file cannot be read; 2 for bad usage.

Examples:
  camreplay host sample.ps#2.1.1 --seconds 10 --record rec
  camreplay compare sample.ps rec/dev-001.ps rec/dev-002.ps
  camreplay compare sample.ps rec/dev-001.ps --json
  camreplay compare gate.ps captured.ps --match picture
  camreplay compare sample.ps rec/dev-002.ps --scenario flaky.json
)";

// A namespace-scope object, so the command is registered during static initialisation, without a
// call from elsewhere in this file.
const Registrar registrar("compare", 75, [](CLI::App& app, int* exitCode) {
    // The options write into this object during parsing, after the lambda has returned. The
    // callback holds a copy of the shared pointer, which keeps the object alive until then.
    auto args = std::make_shared<CompareArgs>();
    CLI::App* cmd = AddCommand(app, "compare", "Check what a recorder stored against the recording replayed",
                               COMPARE_FOOTER);
    cmd->add_option("SOURCE", args->source, "the recording the plug-in replayed")->required();
    // Being a vector, this positional takes one or more recordings.
    cmd->add_option("RECORDED", args->recorded, "recordings the recorder stored (or packed exports of them)")
        ->required();
    cmd->add_option("--scenario", args->scenario, "scenario file the recordings were played through")
        ->type_name("FILE");
    cmd->add_option("--device", args->device, "device a recording holds when its name is not dev-NNN.ps")
        ->type_name("N")
        ->check(WholeNumber(0, 65535));
    // The words listed here must stay in step with those that CompareMatchingFromWord understands,
    // since a word it did not know would not be reported.
    cmd->add_option("--match", args->match,
                    "how frames whose bytes differ may match: auto (default), bytes, content, picture")
        ->type_name("HOW")
        ->check(CLI::IsMember({"auto", "bytes", "content", "picture"}));
    AddJsonFlag(cmd, &args->json);
    // Runs once parsing has filled args, so the output object is created here, when it is known
    // whether --json was given. The result leaves through exitCode because the callback itself
    // returns nothing.
    cmd->callback([args, exitCode]() {
        CCommandOutput out("compare", args->json);
        *exitCode = RunCompare(*args, out);
    });
});

}  // namespace
}  // namespace camreplay
