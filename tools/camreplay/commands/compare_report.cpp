/*
 * Presents a finished comparison in two forms, a text report and a JSON object, without changing
 * or judging it. The text goes from a table with one line per row to notes on each recording's
 * state, then details for the rows that need them, and last the verdict; the JSON nests the same
 * material under recordings and channels. Both take their evidence notes from one helper, so the
 * wording agrees. A row names its recording by position in result.recorded, so rows and recordings
 * must come from the same result.
 */
#include "compare.h"

#include <cstdio>

#include "command_output.h"
#include "media_time.h"
#include "recording_open.h"

namespace camreplay {

namespace {

// Details listed per channel in the text; --json lists up to JSON_DETAILS of each kind.
const size_t TEXT_DETAILS = 8;
const size_t JSON_DETAILS = 1000;

// These words serve both as the padded column of the text details and, except for "missing", as
// keys in the JSON. The longest has 10 characters, the width PrintDetails pads to.
const char* KindWord(EIssueKind k)
{
    switch (k) {
    case ISSUE_MISSING: return "missing";
    case ISSUE_DUPLICATED: return "duplicated";
    case ISSUE_REORDERED: return "reordered";
    default: return "corrupted";
    }
}

// The blanks after the placeholder pad it, so the columns behind it stay in line with rows that
// have a time.
std::string TimeText(int64_t ms)
{
    return ms == NO_TIME ? "(no valid time)        " : FormatUtcTime(ms);
}

// NO_TIME becomes null, so the sentinel number never reaches a reader of the JSON. Both arms are
// spelled out as json because the conditional needs one common type.
nlohmann::json TimeJson(int64_t ms)
{
    return ms == NO_TIME ? nlohmann::json(nullptr) : nlohmann::json(CCommandOutput::IsoTime(ms));
}

// Gives "3 v" for a video channel 3; a channel that is not video is marked "a".
std::string ChannelText(unsigned c)
{
    return std::to_string(c) + (IsVideoChannel(c) ? " v" : " a");
}

// Only exactly 1 takes the singular, so zero reads "0 frames".
std::string Plural(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Describes one run of frames. A negative frame number means that side has none, and its part is
// left out. A run of 5 from source frame 120 in pass 2 reads "5 frames: source frames 120-124 of
// pass 2".
std::string IssueText(const SIssue& i)
{
    std::string text = Plural(i.count, "frame", "frames");
    if (i.sourceFrame >= 0) {
        text += i.count == 1 ? ": source frame " + std::to_string(i.sourceFrame)
                             : ": source frames " + std::to_string(i.sourceFrame) + "-" +
                                   std::to_string(i.sourceFrame + static_cast<int64_t>(i.count) - 1);
        text += " of pass " + std::to_string(i.pass);
    }
    // The separator depends on whether a source part was written: a comma continues it, a colon
    // opens the text when there is none.
    if (i.recordedFrame >= 0)
        text += (i.sourceFrame >= 0 ? ", " : ": ") + std::string("recorded frame ") + std::to_string(i.recordedFrame);
    if (i.kind == ISSUE_CORRUPTED)
        text += ", matching no source frame";
    // An issue can be marked explained without a named fault; then there is nothing to quote and
    // the text stays as it is.
    if (i.explained && !i.why.fault.empty())
        text += " (explained by the scenario: " + ExplanationText(i.why) + ")";
    return text;
}

// Times go out in seconds. Dividing by 1000.0 keeps the fraction, so 1500 ms becomes 1.5. A
// negative end stands for no end and becomes null.
nlohmann::json WhyJson(const SExplanation& why)
{
    return {{"fault", why.fault}, {"index", why.index}, {"start", why.startMs / 1000.0},
            {"end", why.endMs < 0 ? nlohmann::json(nullptr) : nlohmann::json(why.endMs / 1000.0)}};
}

// The step's own fields, and the fault when a scenario explains it.
nlohmann::json StepJson(const STimeStep& s, nlohmann::json j)
{
    if (s.explained) {
        j["explained"] = true;
        j["fault"] = WhyJson(s.why);
    }
    return j;
}

// Converts at most the first JSON_DETAILS items. Starting from array() matters: an empty vector
// then gives [], where a default json value would give null.
template <typename T, typename F>
nlohmann::json List(const std::vector<T>& items, F toJson)
{
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < items.size() && i < JSON_DETAILS; ++i)
        list.push_back(toJson(items[i]));
    return list;
}

// Builds the object for one row. The frame totals are the comparison's own counters, not the
// lengths of the lists, so they stay complete when a list is capped.
nlohmann::json ChannelJson(const SCompareResult& result, const SCompareRow& row)
{
    const SChannelComparison& c = row.channel;
    nlohmann::json issues = nlohmann::json::object();
    // Each kind gets its list even when it is empty, so a reader finds all four keys. The cap
    // applies to each list separately: a flood of missing frames does not push out the corrupted
    // ones.
    for (EIssueKind kind : {ISSUE_MISSING, ISSUE_DUPLICATED, ISSUE_REORDERED, ISSUE_CORRUPTED}) {
        nlohmann::json list = nlohmann::json::array();
        for (const SIssue& i : c.issues) {
            if (i.kind != kind || list.size() >= JSON_DETAILS)
                continue;
            nlohmann::json j = {{"pass", i.pass}, {"count", i.count}, {"at", TimeJson(i.timeMs)}};
            // Frame numbers that do not apply are left out rather than written as negative values.
            if (i.sourceFrame >= 0)
                j["source_frame"] = i.sourceFrame;
            if (i.recordedFrame >= 0)
                j["recorded_frame"] = i.recordedFrame;
            if (i.explained) {
                j["explained"] = true;
                if (!i.why.fault.empty())
                    j["fault"] = WhyJson(i.why);
            }
            list.push_back(j);
        }
        // Missing runs are filed under "gaps", since "missing" is already the name of the frame
        // count one level up.
        issues[kind == ISSUE_MISSING ? "gaps" : KindWord(kind)] = list;
    }
    auto step = [](const STimeStep& s) {
        return StepJson(s, {{"at", TimeJson(s.atMs)},
                            {"recorded_step_ms", s.recordedStepMs},
                            {"source_step_ms", s.sourceStepMs},
                            {"recorded_frame", s.recordedFrame}});
    };
    nlohmann::json time = {
        {"granularity_ms", STEP_GRANULARITY_MS},
        {"steps", c.steps},
        {"steps_off", c.stepsOff},
        {"backwards", c.backwards},
        {"off", List(c.offSteps, step)},
        {"back", List(c.backSteps, [](const STimeStep& s) {
             // The step keeps its sign here, so a jump back of 40 ms is -40; the text report
             // prints the same step as 40.
             return StepJson(s, {{"at", TimeJson(s.atMs)}, {"step_ms", s.recordedStepMs},
                                 {"recorded_frame", s.recordedFrame}});
         })},
        {"seams", List(c.seams, [](const SSeam& s) {
             return nlohmann::json{{"pass", s.pass}, {"at", TimeJson(s.atMs)}, {"length_ms", s.lengthMs}};
         })}};
    // Each inner brace is a pair led by a string, which is what makes nlohmann build an object
    // here. An entry of another shape would turn the whole list into an array.
    nlohmann::json j = {
        {"recording", result.recorded[row.recording].path},
        {"channel", c.channel},
        {"kind", IsVideoChannel(c.channel) ? "video" : "audio"},
        {"source_channel", c.sourceChannel >= 0 ? nlohmann::json(c.sourceChannel) : nlohmann::json(nullptr)},
        {"matching", ContentMatchingWord(row.matching)},
        {"ok", c.Ok()},
        {"frames", c.frames},
        {"delivered", c.delivered},
        {"missing", c.missing},
        {"duplicated", c.duplicated},
        {"reordered", c.reordered},
        {"corrupted", c.corrupted},
        {"explained", c.explained},
        {"cut_off", c.cutOff},
        {"details", issues},
        {"time", time},
        {"passes", List(c.passes, [](const SPass& p) {
             return nlohmann::json{{"pass", p.number},        {"frames", p.frames},
                                   {"first_source_frame", p.firstSourceFrame},
                                   {"last_source_frame", p.lastSourceFrame},
                                   {"first", TimeJson(p.firstMs)}, {"last", TimeJson(p.lastMs)}};
         })}};
    // Present only for matching by pictures, because the two counts have no meaning for the other
    // kinds.
    if (row.matching == CONTENT_PICTURE)
        j["pictures"] = {{"undecoded", row.undecoded}, {"source_undecoded", row.sourceUndecoded}};
    if (c.motionCompared) {
        int64_t maxDelay = 0;
        // Spans that were not recorded have no delay and are passed over. The maximum starts at 0,
        // so delays of 40 and 120 beside a missed span give 120, and spans that are all missed
        // give 0.
        for (const SMotionSpan& s : c.spans)
            if (s.recordedMs != NO_TIME)
                maxDelay = std::max(maxDelay, s.delayMs);
        j["motion"] = {{"flags_differ", c.flagsDiffer},
                       {"source_spans", c.sourceSpans},
                       {"recorded_spans", c.recordedSpans},
                       {"missed_spans", c.missedSpans},
                       {"extra_spans", c.extraSpans},
                       {"max_delay_ms", maxDelay},
                       {"spans", List(c.spans, [](const SMotionSpan& s) {
                            nlohmann::json span = {{"pass", s.pass},
                                                   {"source_frame", s.sourceFrame},
                                                   {"expected", TimeJson(s.expectedMs)},
                                                   {"recorded", TimeJson(s.recordedMs)}};
                            // A span that was not recorded has a null delay, which keeps it apart
                            // from one recorded with a delay of 0.
                            span["delay_ms"] = s.recordedMs == NO_TIME ? nlohmann::json(nullptr)
                                                                       : nlohmann::json(s.delayMs);
                            return span;
                        })}};
    }
    return j;
}

// With 5 source spans, 1 of them missed and a longest delay of 120, the cell reads "4/5, 120 ms".
// A dash means motion was not compared, which differs from 0/0.
std::string MotionCell(const SChannelComparison& c)
{
    if (!c.motionCompared)
        return "-";
    int64_t maxDelay = 0;
    for (const SMotionSpan& s : c.spans)
        if (s.recordedMs != NO_TIME)
            maxDelay = std::max(maxDelay, s.delayMs);
    return std::to_string(c.sourceSpans - c.missedSpans) + "/" + std::to_string(c.sourceSpans) + ", " +
           std::to_string(maxDelay) + " ms";
}

// Starts with a blank and is empty without an explanation, so callers append it directly.
std::string StepNote(const STimeStep& s)
{
    return s.explained ? " (explained by the scenario: " + ExplanationText(s.why) + ")" : "";
}

// Prints what the table has no room for: how the row was matched, then runs of issues, then time
// steps. The heading has three forms, because matching by plain bytes has no description to add
// and a row without a source channel has nothing to be matched to.
void PrintDetails(const SCompareResult& result, const SCompareRow& row, std::ostream& out)
{
    const SChannelComparison& c = row.channel;
    out << "\n" << result.recorded[row.recording].path << " channel " << c.channel;
    if (c.sourceChannel >= 0 && row.matching != CONTENT_BYTES)
        out << " (source channel " << c.sourceChannel << ", matched " << ContentMatchingText(row.matching) << "):\n";
    else if (c.sourceChannel >= 0)
        out << " (source channel " << c.sourceChannel << "):\n";
    else
        out << ": no channel of " << result.source.path << " carries these payloads\n";
    if (row.matching == CONTENT_PICTURE && (row.undecoded > 0 || row.sourceUndecoded > 0))
        out << "  " << Plural(row.undecoded, "recorded frame", "recorded frames") << " and "
            << Plural(row.sourceUndecoded, "source frame", "source frames")
            << " gave no picture: matched by their bytes alone\n";
    for (size_t i = 0; i < c.issues.size() && i < TEXT_DETAILS; ++i) {
        char kind[16];
        // The kind is padded here so the descriptions line up; 10 characters and the terminator
        // fit the buffer of 16.
        snprintf(kind, sizeof(kind), "%-10s", KindWord(c.issues[i].kind));
        out << "  " << TimeText(c.issues[i].timeMs) << "  " << kind << "  " << IssueText(c.issues[i]) << "\n";
    }
    // The number counts runs, not frames: 11 runs print 8 and then "3 more runs", however many
    // frames each one covers.
    if (c.issues.size() > TEXT_DETAILS)
        out << "  ... and " << c.issues.size() - TEXT_DETAILS << " more runs (--json lists them)\n";
    // Steps off and steps back get half the allowance each, 4 lines, so they cannot crowd out the
    // issues above.
    for (size_t i = 0; i < c.offSteps.size() && i < TEXT_DETAILS / 2; ++i)
        out << "  " << TimeText(c.offSteps[i].atMs) << "  time step   " << c.offSteps[i].recordedStepMs
            << " ms where the source steps " << c.offSteps[i].sourceStepMs << " ms" << StepNote(c.offSteps[i])
            << "\n";
    // Steps back are negative; the minus sign turns -40 into "goes back 40 ms".
    for (size_t i = 0; i < c.backSteps.size() && i < TEXT_DETAILS / 2; ++i)
        out << "  " << TimeText(c.backSteps[i].atMs) << "  time goes back " << -c.backSteps[i].recordedStepMs
            << " ms" << StepNote(c.backSteps[i]) << "\n";
    if (c.cutOff)
        out << "  the last packet was never fully written (the recorder died): left out\n";
}

// What the recording's own state says about it as evidence, one line each.
std::vector<std::string> EvidenceLines(const SCompareInput& r)
{
    const SEvidence& e = r.evidence;
    std::vector<std::string> lines;
    // The two index notes exclude each other, while the notes below are independent and can all
    // appear together. An untouched recording gives an empty list, which callers take as nothing
    // to print.
    if (e.IndexCut())
        lines.push_back("index cut short: recovered from the " + Plural(e.indexed, "entry", "entries") + " it holds");
    else if (e.indexMode == PSINDEX_RECOVERED)
        lines.push_back("index never finished (the recorder did not close it): recovered from its " +
                        Plural(e.indexed, "entry", "entries"));
    if (e.scannedPast > 0)
        lines.push_back(Plural(e.scannedPast, "packet", "packets") +
                        " past the index's last entry found by a scan of the media, and compared");
    // With mediaEndsAt 900 and 3 packets cut this reads "media ends at packet 900; 3 indexed
    // packets are missing (file cut short)".
    if (e.cutPackets > 0)
        lines.push_back("media ends at packet " + std::to_string(e.mediaEndsAt) + "; " +
                        std::to_string(e.cutPackets) + " indexed " + (e.cutPackets == 1 ? "packet is" : "packets are") +
                        " missing (file cut short)");
    if (e.playStops)
        lines.push_back("the plug-in ends every pass at packet " + std::to_string(e.playStopsAt) +
                        ", which does not read: compared as far as it plays");
    return lines;
}

// Holds the state both as fields for programs and as the sentences the text report prints, so the
// two cannot drift apart in wording.
nlohmann::json EvidenceJson(const SCompareInput& r)
{
    const SEvidence& e = r.evidence;
    nlohmann::json j = {{"damaged", e.Damaged()},
                        {"index", IndexModeWord(e.indexMode)},
                        {"index_cut", e.IndexCut()},
                        {"indexed_packets", e.indexed},
                        {"scanned_past_index", e.scannedPast},
                        {"media_cut", e.cutPackets > 0},
                        {"notes", EvidenceLines(r)}};
    // Packet numbers start at 0, so a mediaEndsAt of 0 could be a real packet or just the default.
    // Only a count above 0 gives it meaning, and the fields are written only then.
    if (e.cutPackets > 0) {
        j["media_ends_at_packet"] = e.mediaEndsAt;
        j["packets_cut"] = e.cutPackets;
    }
    return j;
}

}  // namespace

void PrintCompareText(const SCompareResult& result, std::ostream& out)
{
    out << "source " << result.source.path << ": " << result.source.packets << " packets; times UTC\n";
    for (const std::string& note : EvidenceLines(result.source))
        out << "  " << note << "\n";
    char line[256];
    // The column widths here and in the row format below must be changed together, or headings and
    // values part.
    snprintf(line, sizeof(line), "%-24s %5s %6s %8s %9s %7s %5s %5s %7s %6s %8s %5s  %-14s %s\n", "recording", "ch",
             "source", "frames", "delivered", "missing", "dup", "reord", "corrupt", "passes", "steps-off", "back",
             "motion spans", "seams ms");
    out << line;
    for (const SCompareRow& row : result.rows) {
        const SChannelComparison& c = row.channel;
        std::string seams;
        // At most four seam lengths are shown, then dots, which keeps a recording with many passes
        // from filling the line buffer.
        for (size_t i = 0; i < c.seams.size() && i < 4; ++i)
            seams += (i ? " " : "") + std::to_string(c.seams[i].lengthMs);
        if (c.seams.size() > 4)
            seams += " ...";
        std::string path = result.recorded[row.recording].path;
        // Keeps the end of the path, where the file name is: of 30 characters the first 9 go, and
        // three dots plus 21 characters fill the 24 of the column.
        if (path.size() > 24)
            path = "..." + path.substr(path.size() - 21);
        // The casts match %llu whatever type uint64_t is on the platform. The c_str() pointers of
        // the temporaries hold because temporaries live until the whole call is done.
        snprintf(line, sizeof(line), "%-24s %5s %6s %8llu %9llu %7llu %5llu %5llu %7llu %6zu %8llu %5llu  %-14s %s\n",
                 path.c_str(), ChannelText(c.channel).c_str(),
                 c.sourceChannel >= 0 ? ChannelText(static_cast<unsigned>(c.sourceChannel)).c_str() : "none",
                 static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.delivered),
                 static_cast<unsigned long long>(c.missing), static_cast<unsigned long long>(c.duplicated),
                 static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.corrupted),
                 c.passes.size(), static_cast<unsigned long long>(c.stepsOff),
                 static_cast<unsigned long long>(c.backwards), MotionCell(c).c_str(),
                 seams.empty() ? "-" : seams.c_str());
        out << line;
    }
    uint64_t damaged = 0;
    // Goes by recording, not by row, so a damaged recording counts once however many channels it
    // has, and one without rows still has its notes printed.
    for (const SCompareInput& r : result.recorded) {
        const std::vector<std::string> notes = EvidenceLines(r);
        damaged += r.evidence.Damaged() ? 1 : 0;
        if (!notes.empty())
            out << "\n" << r.path << (r.evidence.Damaged() ? ": damaged evidence\n" : ":\n");
        for (const std::string& note : notes)
            out << "  " << note << "\n";
    }
    uint64_t missing = 0, duplicated = 0, reordered = 0, corrupted = 0, explained = 0;
    for (const SCompareRow& row : result.rows) {
        missing += row.channel.missing;
        duplicated += row.channel.duplicated;
        reordered += row.channel.reordered;
        corrupted += row.channel.corrupted;
        explained += row.channel.explained;
        // A row that passes still gets details when its times are off, its last packet was cut
        // off, frames were explained, or it was not matched by plain bytes: the reader should see
        // what the pass rests on.
        if (!row.channel.Ok() || row.channel.stepsOff || row.channel.backwards || row.channel.cutOff ||
            row.channel.explained || row.matching != CONTENT_BYTES)
            PrintDetails(result, row, out);
    }
    // Carries its own separator and is empty when nothing was explained, so it can be pasted into
    // either verdict below.
    const std::string besides =
        explained ? "; " + Plural(explained, "frame", "frames") + " explained by the scenario" : "";
    // The verdict itself comes from result.Ok(); the sums above only fill in the wording.
    if (result.Ok() && explained) {
        out << "\nok: every recorded frame is a source frame, delivered once and in order, none missing but those the "
               "scenario explains ("
            << Plural(result.rows.size(), "channel", "channels") << besides << ")\n";
    } else if (result.Ok()) {
        out << "\nok: every recorded frame is a source frame, delivered once and in order, none missing ("
            << Plural(result.rows.size(), "channel", "channels") << ")\n";
    } else {
        out << "\nnot ok: " << missing << " missing, " << duplicated << " duplicated, " << reordered
            << " reordered, " << corrupted << " corrupted" << besides
            << (damaged ? "; " + Plural(damaged, "recording", "recordings") + " damaged (see above)" : "") << "\n";
    }
}

// Returns the whole result as one object. The lists start as arrays, so a result without
// recordings or channels still gives [] for both.
nlohmann::json CompareJson(const SCompareResult& result)
{
    nlohmann::json recorded = nlohmann::json::array();
    for (const SCompareInput& r : result.recorded)
        recorded.push_back({{"path", r.path}, {"packed", r.packed}, {"packets", r.packets},
                            {"index", IndexModeWord(r.indexMode)}, {"evidence", EvidenceJson(r)}});
    nlohmann::json channels = nlohmann::json::array();
    for (const SCompareRow& row : result.rows)
        channels.push_back(ChannelJson(result, row));
    // pass_ends_at_packet is null unless playback stopped early, because 0 would be a valid packet
    // number.
    return {{"ok", result.Ok()},
            {"source",
             {{"path", result.source.path},
              {"packets", result.source.packets},
              {"pass_ends_at_packet", result.source.evidence.playStops
                                          ? nlohmann::json(result.source.evidence.playStopsAt)
                                          : nlohmann::json(nullptr)},
              {"notes", EvidenceLines(result.source)}}},
            {"recorded", recorded},
            {"channels", channels}};
}

}  // namespace camreplay
