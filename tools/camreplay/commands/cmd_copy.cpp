// camreplay copy: rewrites a recording through the reader and the writer, trimmed by
// time and channels; a recording with an unfinished or missing index comes out closed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command.h"
#include "compare_evidence.h"
#include "copy_selection.h"
#include "media_output.h"
#include "media_progress.h"
#include "media_time.h"
#include "output_guard.h"
#include "recording_open.h"
#include "psexecreator.h"
#include "psfile.h"
#include "psfile_move.h"

namespace camreplay {
namespace {

int64_t AbsoluteMs(const PSFILE_PACKET& p)
{
    return PacketUtcMs(p);
}

// Packets of older writers keep their time elsewhere (bytes 28-31 all 0xFF, or seconds since 1970
// there); they are given the date and time the reader found, in this format's header fields.
void NormaliseHeader(uint8_t* packet, const PSFILE_PACKET& info)
{
    const bool allFF = packet[28] == 0xFF && packet[29] == 0xFF && packet[30] == 0xFF && packet[31] == 0xFF;
    if (!allFF && (packet[28] & 0x80))
        return;
    const uint64_t dts = psformat::DecodeTimestamp(packet + 14), pts = psformat::DecodeTimestamp(packet + 9);
    const uint64_t newDts = uint64_t(info.time) * 90;
    psformat::EncodeTimestamp(newDts, 0x1, packet + 14);
    psformat::EncodeTimestamp(newDts + (pts >= dts ? pts - dts : 0), 0x3, packet + 9);
    packet[29] = 0xC0;  // no trailing zero count known: the length read is the whole packet
    psformat::PutLE16(packet + 30, info.date);
}

struct CopyArgs {
    std::string in, out, from, to, channels;
    bool exact = false;
    bool json = false;
};

bool IsKeyFrame(const PSFILE_PACKET& p)
{
    return IsVideoChannel(p.channel) && IsKeyFrameType(p.type);
}

// Where each kept channel's copy starts: from itself, or for a video channel with packets in
// [from, to) its last key frame at or before from, so that the copy decodes from its first picture.
std::map<unsigned, int64_t> ChannelStarts(CPSFile& in, int64_t from, int64_t to, bool exact)
{
    std::map<unsigned, int64_t> keys;
    std::set<unsigned> selected;
    const unsigned long total = in.Count(PSFILE_ALL_CHANNELS);
    for (unsigned long n = 0; n < total && !exact && from != INT64_MIN; ++n) {
        PSFILE_PACKET info;
        memset(&info, 0, sizeof(info));
        info.channel = PSFILE_ALL_CHANNELS;
        info.num = static_cast<uint32_t>(n);
        if (in.Read(info) != PSFILE_OK || !IsVideoChannel(info.channel))
            continue;
        const int64_t t = AbsoluteMs(info);
        if (t >= from && t < to)
            selected.insert(info.channel);
        if (IsKeyFrame(info) && t <= from && (!keys.count(info.channel) || keys[info.channel] < t))
            keys[info.channel] = t;
    }
    std::map<unsigned, int64_t> starts;
    for (const auto& kv : keys)
        if (selected.count(kv.first))
            starts.insert(kv);
    return starts;
}

struct SChannelCopy {
    unsigned long packets = 0;
    int64_t firstMs = 0;
};

unsigned long KeptPackets(CPSFile& in, const std::set<unsigned>& keep)
{
    unsigned long n = 0;
    for (unsigned c : keep)
        n += in.Count(static_cast<unsigned short>(c));
    return n;
}

// The page cache of an output about to be replaced, which is dropped with it at the rename,
// is given back first: the copy beside it then takes pages just freed rather than fresh
// ones, which on a virtual machine that returns free memory to its host cost a fault each.
// The file itself is left as it is until the rename, so a copy that fails replaces nothing.
void DropCachedPages(const std::string& out, const std::string& in)
{
    struct stat os, is;
    if (stat(out.c_str(), &os) != 0 || !S_ISREG(os.st_mode) || stat(in.c_str(), &is) != 0)
        return;
    for (const std::string& path : {out, out + "i"}) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat fs;
        // Pages not yet written out stay: forcing them out would cost more than they save.
        if (fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) && !(fs.st_dev == is.st_dev && fs.st_ino == is.st_ino))
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// OUT may be IN itself (written aside and renamed once the result reads back, so the input stays
// whole until then); any other output that is an input is refused, as is replacing a packed file.
bool CanWrite(const CopyArgs& a, bool packed, CCommandOutput& out)
{
    std::vector<std::string> inputs{a.in};
    if (!packed)
        inputs.push_back(a.in + "i");
    for (const SClash& c : FindClashes({a.out, a.out + "i"}, inputs)) {
        if (!packed && (c.input == a.in ? c.output == a.out : c.output == a.out + "i"))
            continue;
        out.Fail(EXIT_FAILURE_WORK, ClashText(c));
        return false;
    }
    const std::string overIndex = IndexOutputText(a.out);
    if (!overIndex.empty()) {
        out.Fail(EXIT_FAILURE_WORK, overIndex);
        return false;
    }
    return true;
}

void RemoveRecording(const std::string& path)
{
    unlink(path.c_str());
    unlink((path + "i").c_str());
}

// What to copy: the channels kept (empty: all) and [from, to) in UTC milliseconds.
struct SCopyPlan {
    std::set<unsigned> keep;
    int64_t from = INT64_MIN, to = INT64_MAX;
    std::map<unsigned, int64_t> keyStarts;  // video channels that start at an earlier key frame
    bool Filtered() const { return !keep.empty() || from != INT64_MIN || to != INT64_MAX; }
};

// Usage first, whatever the files hold: bad values are usage errors.
SCopyPlan ParsePlan(const CopyArgs& a)
{
    SCopyPlan plan;
    if (!a.channels.empty() && !ParseChannels(a.channels, plan.keep))
        throw CLI::ValidationError("--channels", "must be channel numbers 0-31 such as 0,1,16-17, got " + a.channels);
    const std::string timeForms = "must be +SECONDS, HH:MM:SS[.mmm] or YYYY-MM-DD HH:MM:SS[.mmm], got ";
    if (!a.from.empty() && !ParseTime(a.from, 0, plan.from))
        throw CLI::ValidationError("--from", timeForms + a.from);
    if (!a.to.empty() && !ParseTime(a.to, 0, plan.to))
        throw CLI::ValidationError("--to", timeForms + a.to);
    return plan;
}

// Times relative to the recording ("+5") count from its first packet.
void ResolveTimes(const CopyArgs& a, CPSFile& in, SCopyPlan& plan)
{
    if (!a.from.empty() || !a.to.empty()) {
        PSFILE_PACKET first, last;
        memset(&first, 0, sizeof(first));
        memset(&last, 0, sizeof(last));
        const int64_t firstMs = in.PacketTimes(PSFILE_ALL_CHANNELS, first, last) == PSFILE_OK ? AbsoluteMs(first) : 0;
        if (!a.from.empty())
            ParseTime(a.from, firstMs, plan.from);
        if (!a.to.empty())
            ParseTime(a.to, firstMs, plan.to);
    }
    plan.keyStarts = ChannelStarts(in, plan.from, plan.to, a.exact);
}

// The copy's header and channel descriptions, from the input's.
void DescribeCopy(CPSFile& in, const SCopyPlan& plan, PSFILE_HEADER& hdr, PSFILE_CHANNEL (&chans)[PSFILE_CHANNELS])
{
    memset(&hdr, 0, sizeof(hdr));
    if (in.FileInfo(hdr) != PSFILE_OK)
        memset(&hdr, 0, sizeof(hdr));
    hdr.key_len = 0;
    memset(chans, 0, sizeof(chans));
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c) {
        chans[c].stream_id = psformat::StreamIdOfChannel(c);
        // A dropped channel leaves no description in the map, and an unused one stays blank there;
        // the index keeps every channel's input and encoder.
        PSFILE_CHANNEL ci = chans[c];
        in.ChannelInfo(static_cast<unsigned short>(c), ci);
        chans[c].input = ci.input;
        chans[c].encoder = ci.encoder;
        if ((!plan.keep.empty() && !plan.keep.count(c)) ||
            (in.Count(static_cast<unsigned short>(c)) == 0 && ci.stream_type == 0 && (!ci.name || !*ci.name)))
            continue;
        chans[c] = ci;
    }
}

bool CreateCopy(const CopyArgs& a, CPSFile& in, const SCopyPlan& plan, const std::string& tmp, CPSFile& written,
                CCommandOutput& out, int& rcOut)
{
    PSFILE_HEADER hdr;
    PSFILE_CHANNEL chans[PSFILE_CHANNELS];
    DescribeCopy(in, plan, hdr, chans);
    const long rc = written.Open(tmp.c_str(), hdr, PSFILE_CHANNELS, chans, 0);
    if (rc == PSFILE_OK)
        return true;
    const int err = errno;
    std::string why = PsErrorText(rc);
    if (rc == PSFILE_EOPEN)
        why = err == ENOENT ? "no such directory" : strerror(err);
    RemoveRecording(tmp);
    rcOut = out.Fail(EXIT_FAILURE_WORK, "cannot create " + a.out + ": " + why, rc);
    return false;
}

struct SCopied {
    unsigned long total = 0, copied = 0, unreadable = 0;
    unsigned long listed = 0, added = 0;  // packets the index lists; copied from a scan past them
    bool scanned = false;
    std::map<unsigned, SChannelCopy> channels;
};

// Every selected packet, read and written (those of past, the media scanned, beyond the
// ones in's index lists); false (and the exit code) when interrupted or a write failed.
bool CopyPackets(const CopyArgs& a, CPSFile& in, CPSFile* past, const SCopyPlan& plan, CPSFile& written,
                 SCopied& done, CCommandOutput& out, int& rcOut)
{
    std::vector<uint8_t> buffer(psformat::MAX_PACKET_LENGTH);
    done.listed = in.Count(PSFILE_ALL_CHANNELS);
    done.scanned = past != nullptr;
    done.total = past ? past->Count(PSFILE_ALL_CHANNELS) : done.listed;
    CInterruptGuard interrupt;
    CProgress progress("copy");
    for (unsigned long n = 0; n < done.total; ++n) {
        if (CInterruptGuard::Requested()) {
            CCommandOutput::EndOpenLine();
            rcOut = out.Fail(EXIT_INTERRUPTED, "interrupted; nothing written");
            return false;
        }
        if (n % 256 == 0)
            progress.Update(double(n) / done.total, std::to_string(n) + "/" + std::to_string(done.total) + " packets");
        CPSFile& source = n < done.listed ? in : *past;
        PSFILE_PACKET info;
        memset(&info, 0, sizeof(info));
        info.channel = PSFILE_ALL_CHANNELS;
        info.num = static_cast<uint32_t>(n);
        if (plan.Filtered()) {
            if (source.Read(info) != PSFILE_OK) {
                ++done.unreadable;
                continue;
            }
            const int64_t t = AbsoluteMs(info);
            auto key = plan.keyStarts.find(info.channel);
            const int64_t start = key == plan.keyStarts.end() ? plan.from : key->second;
            if ((!plan.keep.empty() && !plan.keep.count(info.channel)) || t < start || t >= plan.to)
                continue;
        }
        info.channel = PSFILE_ALL_CHANNELS;
        info.num = static_cast<uint32_t>(n);
        info.buffer = buffer.data();
        info.length = static_cast<uint32_t>(buffer.size());
        info.motion = nullptr;
        info.motion_len = 0;
        if (source.Read(info) != PSFILE_OK || info.length < psformat::PACKET_HEADER_SIZE) {
            ++done.unreadable;
            continue;
        }
        NormaliseHeader(buffer.data(), info);
        const long rc = written.Write(info);
        if (rc != PSFILE_OK) {
            rcOut = out.Fail(EXIT_FAILURE_WORK, "cannot write " + a.out + ": " + PsErrorText(rc), rc);
            return false;
        }
        ++done.copied;
        done.added += n < done.listed ? 0 : 1;
        SChannelCopy& c = done.channels[info.channel];
        const int64_t t = AbsoluteMs(info);
        if (c.packets++ == 0 || t < c.firstMs)
            c.firstMs = t;
    }
    return true;
}

// The result replaces nothing unless it is a recording that holds what was copied.
bool ReplaceOutput(const CopyArgs& a, const std::string& tmp, const SCopied& done, CCommandOutput& out, int& rcOut)
{
    if (done.copied == 0) {
        RemoveRecording(tmp);
        rcOut = out.Fail(EXIT_FAILURE_WORK,
                         "nothing to copy: no packet of " + a.in + " lies in the selection given; nothing written");
        return false;
    }
    CPSFile result;
    if (result.Open(tmp.c_str()) != PSFILE_OK || result.IndexMode() != PSINDEX_READ ||
        result.Count(PSFILE_ALL_CHANNELS) != done.copied) {
        result.Close();
        RemoveRecording(tmp);
        rcOut = out.Fail(EXIT_FAILURE_WORK,
                         "cannot write " + a.out + ": the copy does not read back as a recording; nothing replaced");
        return false;
    }
    result.Close();
    if (!MoveRecording(tmp, a.out)) {
        const std::string why = strerror(errno);
        RemoveRecording(tmp);
        rcOut = out.Fail(EXIT_FAILURE_WORK, "cannot rename " + tmp + " to " + a.out + ": " + why);
        return false;
    }
    return true;
}

void ReportCopy(const CopyArgs& a, const SCopyPlan& plan, const SCopied& done, CCommandOutput& out)
{
    if (done.unreadable)
        out.Warn("skipped " + std::to_string(done.unreadable) + " unreadable packet" +
                 (done.unreadable == 1 ? "" : "s") + " of " + a.in);
    if (out.IsJson()) {
        Json j = out.Envelope();
        j.update({{"in", a.in}, {"out", a.out}, {"packets", done.copied}, {"of", done.total},
                  {"skipped", done.unreadable}, {"scanned_past_index", done.added}});
        j["channels"] = Json::array();
        for (const auto& kv : done.channels)
            j["channels"].push_back({{"channel", kv.first},
                                     {"packets", kv.second.packets},
                                     {"first", CCommandOutput::IsoTime(kv.second.firstMs)},
                                     {"key_frame_start", plan.keyStarts.count(kv.first) != 0}});
        out.Print(j);
        return;
    }
    std::cout << "copied " << done.copied << " of " << done.total << " packets from " << a.in << " to " << a.out
              << "\n";
    if (done.scanned)
        std::cout << "  its index was recovered and ends at packet " << done.listed << "; a scan of the media added "
                  << done.added << " packet" << (done.added == 1 ? "" : "s") << " past it\n";
    if (plan.from == INT64_MIN)
        return;
    for (const auto& kv : done.channels) {
        std::cout << "  channel " << std::setw(2) << kv.first << " starts at " << FormatUtcTime(kv.second.firstMs);
        if (plan.keyStarts.count(kv.first) && kv.second.firstMs < plan.from)
            std::cout << ", its key frame " << std::fixed << std::setprecision(3)
                      << (plan.from - kv.second.firstMs) / 1000.0 << " s before --from";
        std::cout << "\n";
    }
}

int RunCopy(const CopyArgs& a, CCommandOutput& out)
{
    SCopyPlan plan = ParsePlan(a);
    // A packed file is read where its location record says; copying it out unpacks it.
    CPSFile in;
    SOpenedRecording how;
    const long rc = OpenForInspection(a.in, in, how);
    if (rc != PSFILE_OK)
        return out.Fail(EXIT_FAILURE_WORK, OpenFailureText(a.in, rc, how));
    if (!CanWrite(a, how.packed, out))
        return EXIT_FAILURE_WORK;
    if (!plan.keep.empty() && KeptPackets(in, plan.keep) == 0)
        return out.Fail(EXIT_FAILURE_WORK, "nothing to copy: " + a.in + " has no packets on channel" +
                                               (plan.keep.size() == 1 ? " " : "s ") + a.channels + "; nothing written");
    ResolveTimes(a, in, plan);

    // Written beside the target and renamed at the end, so that OUT may be IN itself.
    DropCachedPages(a.out, a.in);
    const std::string tmp = a.out + ".partial";
    CPSFile written;
    SCopied done;
    int failed = EXIT_OK;
    if (!CreateCopy(a, in, plan, tmp, written, out, failed))
        return failed;
    // An index recovered from its entries may end before the media does: the packets a scan
    // finds past its last entry are copied too, those that read whole.
    CPSFile scan;
    const bool scanned = !how.packed && IndexRecovered(in) && ScanPastIndex(a.in, in, scan);
    if (!CopyPackets(a, in, scanned ? &scan : nullptr, plan, written, done, out, failed)) {
        written.Close();
        RemoveRecording(tmp);
        return failed;
    }
    in.Close();
    scan.Close();
    if (written.Close() != PSFILE_OK) {
        const std::string why = strerror(errno);
        RemoveRecording(tmp);
        return out.Fail(EXIT_FAILURE_WORK, "cannot write " + a.out + ": " + why + "; nothing replaced");
    }
    if (!ReplaceOutput(a, tmp, done, out, failed))
        return failed;
    ReportCopy(a, plan, done, out);
    return EXIT_OK;
}

const Registrar registrar("copy", 60, [](CLI::App& app, int* exitCode) {
    auto args = std::make_shared<CopyArgs>();
    CLI::App* cmd = AddCommand(app, "copy", "Rewrite a recording: trim it by time, drop channels, close its index",
        "TIME is +SECONDS from the first packet, HH:MM:SS[.mmm] on the first packet's day, or\n"
        "YYYY-MM-DD HH:MM:SS[.mmm]; --from is inclusive, --to exclusive. Each video channel starts at\n"
        "its last key frame at or before --from, so that the copy decodes from its first picture\n"
        "(--exact: at --from itself); the summary says where each channel starts. OUT may be IN\n"
        "itself: it is replaced only by a copy that reads back whole and holds packets. IN may be a\n"
        "file made by camreplay pack (OUT then must be another file).\n\n"
        "Examples:\n"
        "  camreplay copy lobby.ps lobby-fixed.ps                       # rebuild a missing or unfinished index\n"
        "  camreplay copy lobby.ps door.ps --from +10 --to +40 --channels 0,16");
    cmd->add_option("IN", args->in, "Recording to read")->required();
    cmd->add_option("OUT", args->out, "Recording to write (and OUT + \"i\")")->required();
    cmd->add_option("--from", args->from, "First time to keep (video from the key frame before it)")->type_name("TIME");
    cmd->add_option("--to", args->to, "Time at which to stop")->type_name("TIME");
    cmd->add_flag("--exact", args->exact, "Start every channel at --from itself, key frame or not");
    cmd->add_option("--channels", args->channels, "Channels to keep, e.g. 0,1,16-17 (default: all)")
        ->type_name("LIST");
    AddJsonFlag(cmd, &args->json);
    cmd->callback([args, exitCode]() {
        CCommandOutput out("copy", args->json);
        *exitCode = RunCopy(*args, out);
    });
});

}  // namespace
}  // namespace camreplay
