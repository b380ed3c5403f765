/*
 * Compares recordings with the source they replay, channel by channel, and gathers one row per
 * recorded channel. The source is read once in playback order and indexed by payload hash; the
 * recordings follow one after another in file order. A channel is matched by bytes first, and the
 * matching mode decides whether content hashes and decoded pictures may then replace that result.
 * For a device that starts at an offset the comparison runs against a turned copy of the source,
 * and frame numbers are mapped back at the end. What is built from the unturned source is kept for
 * later recordings.
 */
#include "compare.h"

#include <memory>

#include "compare_evidence.h"
#include "compare_pictures.h"
#include "media_picture_hash.h"
#include "media_progress.h"
#include "recording_open.h"

namespace camreplay {

namespace {

// Fills input and frames from one file. A file that opens but holds no packets is a failure too,
// so a caller that gets true has at least one packet. failure is written without a check and must
// not be null; progress may be null.
bool ReadRecording(const std::string& path, ECompareOrder order, SCompareInput& input, SCompareRecording& frames,
                   SCompareFailure* failure, CProgress* progress)
{
    CPSFile file;
    SOpenedRecording how;
    long rc = OpenForInspection(path, file, how);
    // What a recorder stored past the last entry of an index recovered from its entries is
    // stored all the same: the media is scanned for it.
    CPSFile scan;
    // The extra scan is for recorded files alone: the source is read in playback order and never
    // gets one. When the scan finds nothing more, a null pointer goes to ReadCompareFrames.
    const bool scanned = rc == PSFILE_OK && order == COMPARE_FILE_ORDER && !how.packed && IndexRecovered(file) &&
                         ScanPastIndex(path, file, scan);
    if (rc == PSFILE_OK)
        rc = ReadCompareFrames(
            file, order, frames,
            [progress, &path](unsigned long done, unsigned long total) {
                // A total of 0 reports -1 instead of dividing by zero.
                if (progress)
                    progress->Update(total ? double(done) / double(total) : -1, path);
            },
            scanned ? &scan : nullptr);
    if (rc != PSFILE_OK) {
        failure->message = OpenFailureText(path, rc, how);
        failure->code = rc;
        return false;
    }
    input.path = path;
    input.packed = how.packed;
    input.indexMode = frames.indexMode;
    input.packets = frames.packets;
    input.evidence = frames.evidence;
    if (frames.packets == 0) {
        failure->message = path + " holds no packets: not a recording, or an empty one (code -1)";
        failure->code = PSFILE_EINVAL;
        return false;
    }
    return true;
}

// The recording with every frame's hash replaced by its content hash, where it has one.
SCompareRecording ByContent(const SCompareRecording& r)
{
    // Works on a copy, since the byte hashes of the original are still needed for the comparison
    // by bytes. A frame whose content is 0 keeps its byte hash and can still match by it.
    SCompareRecording out = r;
    for (SCompareChannel& c : out.channels)
        for (SCompareFrame& f : c.frames)
            if (f.content != 0)
                f.hash = f.content;
    return out;
}

// Must replace hashes by the same rule as the overload for a whole recording, or the two sides
// would not meet in the content index.
SCompareChannel ByContent(const SCompareChannel& c)
{
    SCompareChannel out = c;
    for (SCompareFrame& f : out.frames)
        if (f.content != 0)
            f.hash = f.content;
    return out;
}

}  // namespace

// The word must match exactly, case included; for an unknown word matching keeps its value.
bool CompareMatchingFromWord(const std::string& word, ECompareMatching& matching)
{
    static const struct {
        const char* word;
        ECompareMatching matching;
    } words[] = {{"auto", MATCH_AUTO}, {"bytes", MATCH_BYTES}, {"content", MATCH_CONTENT}, {"picture", MATCH_PICTURE}};
    for (const auto& w : words)
        if (word == w.word) {
            matching = w.matching;
            return true;
        }
    return false;
}

// No rows at all is not a success. Damage found in a recorded file fails the result even when its
// channels match; the source's own evidence is not looked at here.
bool SCompareResult::Ok() const
{
    if (rows.empty())
        return false;
    for (const SCompareInput& r : recorded)
        if (r.evidence.Damaged())
            return false;
    for (const SCompareRow& r : rows)
        if (!r.channel.Ok())
            return false;
    return true;
}

// Clears result first and adds rows a whole recording at a time, so after a failure result may
// still hold the recordings finished before it.
bool CompareFiles(const std::string& source, const std::vector<std::string>& recorded, SCompareResult& result,
                  SCompareFailure* failure, bool showProgress, const SCompareScenario* scenario,
                  ECompareMatching matching)
{
    result = SCompareResult();
    std::unique_ptr<CProgress> progress(showProgress ? new CProgress("reading") : nullptr);
    SCompareRecording src;
    if (!ReadRecording(source, COMPARE_PLAYBACK_ORDER, result.source, src, failure, progress.get()))
        return false;
    const CSourceIndex index(src);
    // A fleet's devices: each plays the source from its own place, at its own rate.
    std::map<int, SComparePlan> plans;
    if (scenario && scenario->scenario.Fleet.Used()) {
        // A fleet given with the scenario is taken as it is. Otherwise the recordings make up the
        // list, by the device number in the name or else the scenario's device.
        std::vector<int> fleet(scenario->fleet);
        for (const std::string& path : recorded)
            if (scenario->fleet.empty())
                fleet.push_back(RecordedDevice(path) >= 0 ? RecordedDevice(path) : scenario->device);
        std::string reason;
        if (!ComparePlans(source, scenario->scenario, fleet, plans, reason)) {
            failure->message = reason + " (code -1)";
            failure->code = PSFILE_EINVAL;
            return false;
        }
    }
    // Frames that went through a network hop match by content, built when first needed.
    std::unique_ptr<SCompareRecording> srcContent;
    std::unique_ptr<CSourceIndex> contentIndex;
    bool contentTurned = false;  // built from a source turned for one device
    // Frames whose bytes cannot be compared match by their decoded pictures, decoded when first needed.
    if (matching == MATCH_AUTO || matching == MATCH_PICTURE)
        SilenceLibavLog();
    std::unique_ptr<CSourcePictures> srcPictures;
    for (const std::string& path : recorded) {
        // The number in the file name wins over the scenario's device, which is a fallback.
        // Without a scenario an unknown device is accepted, as nothing then depends on it.
        int dev = RecordedDevice(path);
        if (scenario && dev < 0)
            dev = scenario->device;
        if (scenario && dev < 0) {
            failure->message = "cannot tell which device " + path +
                               " recorded: its name is not dev-NNN.ps; name the device with --device N (code -1)";
            failure->code = PSFILE_EINVAL;
            return false;
        }
        SCompareInput input;
        SCompareRecording rec;
        if (progress)
            progress->SetLabel("reading");
        if (!ReadRecording(path, COMPARE_FILE_ORDER, input, rec, failure, progress.get()))
            return false;
        // Only the last packet can be half written: one thread writes a recording in order.
        const int64_t cutOff = input.indexMode == PSINDEX_RECOVERED ? static_cast<int64_t>(rec.packets) - 1 : -1;
        result.recorded.push_back(input);
        // A device without a plan keeps the default one and is compared with the source unturned.
        const auto planned = plans.find(dev);
        SComparePlan plan;
        if (planned != plans.end())
            plan = planned->second;
        // A device that starts into the recording is compared with the source turned to start there.
        std::map<unsigned, size_t> start;
        std::unique_ptr<SCompareRecording> turned;
        std::unique_ptr<CSourceIndex> turnedIndex;
        // PassFromOffset also fills start, which SourceFramesBack needs later; for an unturned
        // source start stays empty and the frame numbers are left alone.
        if (plan.offsetMs > 0) {
            turned.reset(new SCompareRecording(PassFromOffset(src, plan, start)));
            turnedIndex.reset(new CSourceIndex(*turned));
        }
        const SCompareRecording& played = turned ? *turned : src;
        const CSourceIndex& playedIndex = turnedIndex ? *turnedIndex : index;
        bool contentFresh = false;   // built for this recording
        // A turned source's pictures are this recording's alone.
        std::unique_ptr<CSourcePictures> turnedPictures;
        std::vector<SCompareRow> rows;
        for (const SCompareChannel& channel : rec.channels) {
            SCompareRow row;
            row.recording = result.recorded.size() - 1;
            // The unturned index serves here for turned sources too: turning moves frames and
            // times but keeps channels and hashes.
            const int matched = index.MatchChannel(channel);
            const SCompareChannel* from = matched >= 0 ? played.Channel(static_cast<unsigned>(matched)) : nullptr;
            const std::vector<SClockShift> shifts =
                scenario ? ScenarioClockShifts(scenario->scenario, dev, rec, channel.channel)
                         : std::vector<SClockShift>();
            if (from)
                row.channel = CompareChannel(playedIndex, *from, channel, cutOff, shifts, plan.played);
            // Bytes come first in every mode; content is tried when they found no source channel
            // or left corrupted frames. MATCH_CONTENT goes through the same steps as MATCH_AUTO
            // but stops before pictures.
            if (matching != MATCH_BYTES && (!from || row.channel.corrupted > 0) && channel.content != CONTENT_BYTES) {
                // The source as this device played it: a turned source is this recording's alone.
                if (!contentIndex || (turned ? !contentFresh : contentTurned)) {
                    // Built once per recording for a turned source, otherwise reused until a
                    // turned one has replaced it. With offsets 0, 5000, 0, 0 the first three
                    // recordings can each cause a build, and the fourth reuses the third's.
                    srcContent.reset(new SCompareRecording(ByContent(played)));
                    contentIndex.reset(new CSourceIndex(*srcContent));
                    contentTurned = static_cast<bool>(turned);
                    contentFresh = true;
                }
                const SCompareChannel content = ByContent(channel);
                const int byContent = contentIndex->MatchChannel(content);
                const SCompareChannel* cfrom =
                    byContent >= 0 ? srcContent->Channel(static_cast<unsigned>(byContent)) : nullptr;
                // Content hashes of different kinds cannot be compared, so both channels must
                // carry the same kind.
                if (cfrom && cfrom->content == channel.content) {
                    SChannelComparison c = CompareChannel(*contentIndex, *cfrom, content, cutOff, shifts, plan.played);
                    // A tie keeps the result by bytes: 40 corrupted frames against 40 changes
                    // nothing, 3 against 40 does.
                    if (!from || c.corrupted < row.channel.corrupted) {
                        row.channel = c;
                        row.matching = channel.content;
                        from = cfrom;
                    }
                }
            }
            // Looks at the row as the content step left it, so in MATCH_AUTO a channel that
            // content has fully matched is not decoded.
            const bool byPictures = matching == MATCH_PICTURE ||
                                    (matching == MATCH_AUTO && (!from || row.channel.corrupted > 0));
            if (byPictures && DecodableStandard(channel) >= 0) {
                std::unique_ptr<CSourcePictures>& pictures = turned ? turnedPictures : srcPictures;
                if (!pictures)
                    pictures.reset(new CSourcePictures(source, played, progress.get()));
                const SPictureComparison p =
                    pictures->Compare(path, channel, from ? static_cast<int>(from->channel) : -1, cutOff, shifts,
                                      plan.played);
                // MATCH_PICTURE takes the picture result even when it counts more corrupted
                // frames; MATCH_AUTO wants strictly fewer, or no source channel so far.
                if (p.compared && (matching == MATCH_PICTURE || !from || p.channel.corrupted < row.channel.corrupted)) {
                    row.channel = p.channel;
                    row.matching = CONTENT_PICTURE;
                    row.undecoded = p.undecoded;
                    row.sourceUndecoded = p.sourceUndecoded;
                    from = played.Channel(static_cast<unsigned>(p.channel.sourceChannel));
                }
            }
            // With no source channel the whole channel becomes one corrupted run, e.g. 1200 frames
            // give one issue with count 1200, from which Recount takes the corrupted total. The
            // channel must hold at least one frame, as the run takes its time from the first.
            if (!from) {
                row.channel.channel = channel.channel;
                row.channel.frames = channel.frames.size();
                SIssue all;
                all.kind = ISSUE_CORRUPTED;
                all.count = channel.frames.size();
                all.timeMs = channel.frames.front().timeMs;
                all.recordedFrame = 0;
                row.channel.issues.push_back(all);
                row.channel.Recount();
            }
            rows.push_back(std::move(row));
        }
        if (scenario)
            ExplainByScenario(scenario->scenario, dev, played, rec, rows);
        // Comes after ExplainByScenario, which is handed played and rows still numbered in it. If
        // a channel of 10 frames was turned by 4, frame 7 goes back to (7 + 4) % 10 = 1.
        SourceFramesBack(src, start, rows);
        for (SCompareRow& row : rows)
            result.rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace camreplay
