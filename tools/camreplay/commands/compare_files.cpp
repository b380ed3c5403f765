#include "compare.h"

#include <memory>

#include "compare_evidence.h"
#include "media_progress.h"
#include "recording_open.h"

namespace camreplay {

namespace {

bool ReadRecording(const std::string& path, ECompareOrder order, SCompareInput& input, SCompareRecording& frames,
                   SCompareFailure* failure, CProgress* progress)
{
    CPSFile file;
    SOpenedRecording how;
    long rc = OpenForInspection(path, file, how);
    // What a recorder stored past the last entry of an index recovered from its entries is
    // stored all the same: the media is scanned for it.
    CPSFile scan;
    const bool scanned = rc == PSFILE_OK && order == COMPARE_FILE_ORDER && !how.packed && IndexRecovered(file) &&
                         ScanPastIndex(path, file, scan);
    if (rc == PSFILE_OK)
        rc = ReadCompareFrames(
            file, order, frames,
            [progress, &path](unsigned long done, unsigned long total) {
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

}  // namespace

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

bool CompareFiles(const std::string& source, const std::vector<std::string>& recorded, SCompareResult& result,
                  SCompareFailure* failure, bool showProgress, const SCompareScenario* scenario)
{
    result = SCompareResult();
    std::unique_ptr<CProgress> progress(showProgress ? new CProgress("reading") : nullptr);
    SCompareRecording src;
    if (!ReadRecording(source, COMPARE_PLAYBACK_ORDER, result.source, src, failure, progress.get()))
        return false;
    const CSourceIndex index(src);
    for (const std::string& path : recorded) {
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
        if (!ReadRecording(path, COMPARE_FILE_ORDER, input, rec, failure, progress.get()))
            return false;
        // Only the last packet can be half written: one thread writes a recording in order.
        const int64_t cutOff = input.indexMode == PSINDEX_RECOVERED ? static_cast<int64_t>(rec.packets) - 1 : -1;
        result.recorded.push_back(input);
        std::vector<SCompareRow> rows;
        for (const SCompareChannel& channel : rec.channels) {
            SCompareRow row;
            row.recording = result.recorded.size() - 1;
            const int matched = index.MatchChannel(channel);
            const SCompareChannel* from = matched >= 0 ? src.Channel(static_cast<unsigned>(matched)) : nullptr;
            if (from) {
                const std::vector<SClockShift> shifts =
                    scenario ? ScenarioClockShifts(scenario->scenario, dev, rec, channel.channel)
                             : std::vector<SClockShift>();
                row.channel = CompareChannel(index, *from, channel, cutOff, shifts);
            } else {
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
            ExplainByScenario(scenario->scenario, dev, src, rec, rows);
        for (SCompareRow& row : rows)
            result.rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace camreplay
