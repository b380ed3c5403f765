// camreplay copy: rewrites a recording through the reader and the writer, trimmed by
// time and channels; a recording with an unfinished or missing index comes out closed.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command.h"
#include "copy_selection.h"
#include "media_output.h"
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

// Progress on a terminal, once the work has taken a while.
class Progress {
public:
    Progress() : m_tty(isatty(STDERR_FILENO) != 0), m_start(Clock::now()), m_last(m_start), m_shown(false) {}
    void Update(unsigned long done, unsigned long total)
    {
        if (!m_tty)
            return;
        const Clock::time_point now = Clock::now();
        if (now - m_start < std::chrono::seconds(2) || now - m_last < std::chrono::milliseconds(200))
            return;
        m_last = now;
        m_shown = true;
        fprintf(stderr, "\rcopy: %lu/%lu packets (%lu%%)", done, total, total ? done * 100 / total : 100);
        fflush(stderr);
    }
    ~Progress()
    {
        if (m_shown)
            fputs("\r\033[K", stderr);
    }

private:
    typedef std::chrono::steady_clock Clock;
    bool m_tty;
    Clock::time_point m_start, m_last;
    bool m_shown;
};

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

int RunCopy(const CopyArgs& a, CCommandOutput& out)
{
    // Usage first, whatever the files hold.
    std::set<unsigned> keep;
    if (!a.channels.empty() && !ParseChannels(a.channels, keep))
        throw CLI::ValidationError("--channels", "must be channel numbers 0-31 such as 0,1,16-17, got " + a.channels);
    int64_t from = INT64_MIN, to = INT64_MAX;
    const std::string timeForms = "must be +SECONDS, HH:MM:SS[.mmm] or YYYY-MM-DD HH:MM:SS[.mmm], got ";
    if (!a.from.empty() && !ParseTime(a.from, 0, from))
        throw CLI::ValidationError("--from", timeForms + a.from);
    if (!a.to.empty() && !ParseTime(a.to, 0, to))
        throw CLI::ValidationError("--to", timeForms + a.to);

    // A packed file is read where its location record says; copying it out unpacks it.
    CPSFile in;
    SOpenedRecording how;
    long rc = OpenForInspection(a.in, in, how);
    if (rc != PSFILE_OK)
        return out.Fail(EXIT_FAILURE_WORK, OpenFailureText(a.in, rc, how));
    if (!CanWrite(a, how.packed, out))
        return EXIT_FAILURE_WORK;
    if (!keep.empty() && KeptPackets(in, keep) == 0)
        return out.Fail(EXIT_FAILURE_WORK, "nothing to copy: " + a.in + " has no packets on channel" +
                                               (keep.size() == 1 ? " " : "s ") + a.channels + "; nothing written");

    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    if (in.FileInfo(hdr) != PSFILE_OK)
        memset(&hdr, 0, sizeof(hdr));
    hdr.key_len = 0;
    PSFILE_CHANNEL chans[32];
    memset(chans, 0, sizeof(chans));
    for (unsigned c = 0; c < 32; ++c) {
        chans[c].stream_id = psformat::StreamIdOfChannel(c);
        // A dropped channel leaves no description in the map, and an unused one stays blank there;
        // the index keeps every channel's input and encoder.
        PSFILE_CHANNEL ci = chans[c];
        in.ChannelInfo(static_cast<unsigned short>(c), ci);
        chans[c].input = ci.input;
        chans[c].encoder = ci.encoder;
        if ((!keep.empty() && !keep.count(c)) ||
            (in.Count(static_cast<unsigned short>(c)) == 0 && ci.stream_type == 0 && (!ci.name || !*ci.name)))
            continue;
        chans[c] = ci;
    }

    if (!a.from.empty() || !a.to.empty()) {
        PSFILE_PACKET first, last;
        memset(&first, 0, sizeof(first));
        memset(&last, 0, sizeof(last));
        const int64_t firstMs = in.PacketTimes(PSFILE_ALL_CHANNELS, first, last) == PSFILE_OK ? AbsoluteMs(first) : 0;
        if (!a.from.empty())
            ParseTime(a.from, firstMs, from);
        if (!a.to.empty())
            ParseTime(a.to, firstMs, to);
    }
    const bool filtered = !keep.empty() || from != INT64_MIN || to != INT64_MAX;
    const std::map<unsigned, int64_t> keyStarts = ChannelStarts(in, from, to, a.exact);

    // Written beside the target and renamed at the end, so that OUT may be IN itself.
    const std::string tmp = a.out + ".partial";
    CPSFile written;
    rc = written.Open(tmp.c_str(), hdr, 32, chans, 0);
    if (rc != PSFILE_OK) {
        const int err = errno;
        std::string why = PsErrorText(rc);
        if (rc == PSFILE_EOPEN)
            why = err == ENOENT ? "no such directory" : strerror(err);
        RemoveRecording(tmp);
        return out.Fail(EXIT_FAILURE_WORK, "cannot create " + a.out + ": " + why, rc);
    }

    std::vector<uint8_t> buffer(psformat::MAX_PACKET_LENGTH);
    const unsigned long total = in.Count(PSFILE_ALL_CHANNELS);
    unsigned long copied = 0, unreadable = 0;
    std::map<unsigned, SChannelCopy> channelsCopied;
    CInterruptGuard interrupt;
    Progress progress;
    for (unsigned long n = 0; n < total; ++n) {
        if (CInterruptGuard::Requested()) {
            written.Close();
            RemoveRecording(tmp);
            CCommandOutput::EndOpenLine();
            return out.Fail(EXIT_INTERRUPTED, "interrupted; nothing written");
        }
        progress.Update(n, total);
        PSFILE_PACKET info;
        memset(&info, 0, sizeof(info));
        info.channel = PSFILE_ALL_CHANNELS;
        info.num = static_cast<uint32_t>(n);
        if (filtered) {
            if (in.Read(info) != PSFILE_OK) {
                ++unreadable;
                continue;
            }
            const int64_t t = AbsoluteMs(info);
            auto key = keyStarts.find(info.channel);
            const int64_t start = key == keyStarts.end() ? from : key->second;
            if ((!keep.empty() && !keep.count(info.channel)) || t < start || t >= to)
                continue;
        }
        info.channel = PSFILE_ALL_CHANNELS;
        info.num = static_cast<uint32_t>(n);
        info.buffer = buffer.data();
        info.length = static_cast<uint32_t>(buffer.size());
        info.motion = nullptr;
        info.motion_len = 0;
        if (in.Read(info) != PSFILE_OK || info.length < psformat::PACKET_HEADER_SIZE) {
            ++unreadable;
            continue;
        }
        NormaliseHeader(buffer.data(), info);
        rc = written.Write(info);
        if (rc != PSFILE_OK) {
            written.Close();
            RemoveRecording(tmp);
            return out.Fail(EXIT_FAILURE_WORK, "cannot write " + a.out + ": " + PsErrorText(rc), rc);
        }
        ++copied;
        SChannelCopy& c = channelsCopied[info.channel];
        const int64_t t = AbsoluteMs(info);
        if (c.packets++ == 0 || t < c.firstMs)
            c.firstMs = t;
    }
    in.Close();
    rc = written.Close();
    if (rc != PSFILE_OK) {
        const std::string why = strerror(errno);
        RemoveRecording(tmp);
        return out.Fail(EXIT_FAILURE_WORK, "cannot write " + a.out + ": " + why + "; nothing replaced", rc);
    }
    // The result replaces nothing unless it is a recording that holds what was copied.
    if (copied == 0) {
        RemoveRecording(tmp);
        return out.Fail(EXIT_FAILURE_WORK,
                        "nothing to copy: no packet of " + a.in + " lies in the selection given; nothing written");
    }
    CPSFile result;
    if (result.Open(tmp.c_str()) != PSFILE_OK || result.IndexMode() != PSINDEX_READ ||
        result.Count(PSFILE_ALL_CHANNELS) != copied) {
        result.Close();
        RemoveRecording(tmp);
        return out.Fail(EXIT_FAILURE_WORK,
                        "cannot write " + a.out + ": the copy does not read back as a recording; nothing replaced");
    }
    result.Close();
    if (!MoveRecording(tmp, a.out)) {
        const std::string why = strerror(errno);
        RemoveRecording(tmp);
        return out.Fail(EXIT_FAILURE_WORK, "cannot rename " + tmp + " to " + a.out + ": " + why);
    }
    if (unreadable)
        out.Warn("skipped " + std::to_string(unreadable) + " unreadable packet" + (unreadable == 1 ? "" : "s") +
                 " of " + a.in);
    if (out.IsJson()) {
        Json j = out.Envelope();
        j.update({{"in", a.in}, {"out", a.out}, {"packets", copied}, {"of", total}, {"skipped", unreadable}});
        j["channels"] = Json::array();
        for (const auto& kv : channelsCopied)
            j["channels"].push_back({{"channel", kv.first},
                                     {"packets", kv.second.packets},
                                     {"first", CCommandOutput::IsoTime(kv.second.firstMs)},
                                     {"key_frame_start", keyStarts.count(kv.first) != 0}});
        out.Print(j);
    } else {
        std::cout << "copied " << copied << " of " << total << " packets from " << a.in << " to " << a.out << "\n";
        if (from != INT64_MIN)
            for (const auto& kv : channelsCopied) {
                std::cout << "  channel " << std::setw(2) << kv.first << " starts at " << FormatUtcTime(kv.second.firstMs);
                if (keyStarts.count(kv.first) && kv.second.firstMs < from)
                    std::cout << ", its key frame " << std::fixed << std::setprecision(3)
                              << (from - kv.second.firstMs) / 1000.0 << " s before --from";
                std::cout << "\n";
            }
    }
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
