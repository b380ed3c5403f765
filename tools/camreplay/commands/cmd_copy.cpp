// camreplay copy: rewrites a recording through the reader and the writer, trimmed by
// time and channels; a recording with an unfinished or missing index comes out closed.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command.h"
#include "media_time.h"
#include "output_guard.h"
#include "recording_open.h"
#include "psexecreator.h"
#include "psfile.h"

namespace camreplay {
namespace {

const int64_t MS_PER_DAY = 86400000;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    return FromCivil(SCivilTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), 0, 0, 0, 0}) /
           MS_PER_DAY;
}

int64_t AbsoluteMs(const PSFILE_PACKET& p)
{
    return DaysFromCivil(p.year, p.month, p.day) * MS_PER_DAY + p.time;
}

// Reads "HH:MM:SS[.mmm]" into ms since midnight; false when it is not such a time.
bool ParseClock(const std::string& s, int64_t& ms)
{
    unsigned h, m, sec, n = 0;
    char tail[8] = "";
    if (sscanf(s.c_str(), "%2u:%2u:%2u%n", &h, &m, &sec, &n) != 3 || h > 23 || m > 59 || sec > 59)
        return false;
    int64_t frac = 0;
    const std::string rest = s.substr(n);
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 4 || sscanf(rest.c_str(), ".%3[0-9]", tail) != 1 ||
            strlen(tail) != rest.size() - 1)
            return false;
        std::string digits = tail;
        digits.resize(3, '0');
        frac = std::stoi(digits);
    }
    ms = ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + frac;
    return true;
}

// A time given on the command line, made absolute against the recording's first packet:
// "+SECONDS" or "SECONDS" from the first packet, "HH:MM:SS[.mmm]" on the first packet's day
// (the next day when earlier than the first packet), or "YYYY-MM-DD HH:MM:SS[.mmm]" (also with 'T').
bool ParseTime(const std::string& text, int64_t firstMs, int64_t& out)
{
    if (text.empty())
        return false;
    if (text.find(':') == std::string::npos) {
        const char* s = text.c_str() + (text[0] == '+');
        char* end = nullptr;
        errno = 0;
        const double seconds = strtod(s, &end);
        if (end == s || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 1e9)
            return false;
        out = firstMs + static_cast<int64_t>(seconds * 1000 + 0.5);
        return true;
    }
    unsigned y, mo, d;
    int n = 0;
    if (sscanf(text.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &n) == 3 && n == 10 && text.size() > 11 &&
        (text[10] == ' ' || text[10] == 'T')) {
        int64_t ms;
        if (mo < 1 || mo > 12 || d < 1 || d > 31 || !ParseClock(text.substr(11), ms))
            return false;
        out = DaysFromCivil(y, mo, d) * MS_PER_DAY + ms;
        return true;
    }
    int64_t ms;
    if (!ParseClock(text, ms))
        return false;
    const int64_t day = firstMs - firstMs % MS_PER_DAY;
    out = day + ms < firstMs ? day + MS_PER_DAY + ms : day + ms;
    return true;
}

// "0,1,16-17" into channel numbers 0-31.
bool ParseChannels(const std::string& text, std::set<unsigned>& out)
{
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        unsigned a, b;
        int n = 0;
        if (sscanf(item.c_str(), "%2u-%2u%n", &a, &b, &n) == 2 && size_t(n) == item.size()) {
        } else if (sscanf(item.c_str(), "%2u%n", &a, &n) == 1 && size_t(n) == item.size()) {
            b = a;
        } else {
            return false;
        }
        if (a > b || b > 31)
            return false;
        for (unsigned c = a; c <= b; ++c)
            out.insert(c);
        pos = comma + 1;
    }
    return !out.empty();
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
    bool json = false;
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
bool CanWrite(const CopyArgs& a, bool packed)
{
    std::vector<std::string> inputs{a.in};
    if (!packed)
        inputs.push_back(a.in + "i");
    for (const SClash& c : FindClashes({a.out, a.out + "i"}, inputs)) {
        if (!packed && (c.input == a.in ? c.output == a.out : c.output == a.out + "i"))
            continue;
        std::cerr << ClashText(c) << "\n";
        return false;
    }
    return true;
}

void RemoveRecording(const std::string& path)
{
    unlink(path.c_str());
    unlink((path + "i").c_str());
}

int RunCopy(const CopyArgs& a)
{
    // Usage first, whatever the files hold.
    std::set<unsigned> keep;
    if (!a.channels.empty() && !ParseChannels(a.channels, keep))
        throw CLI::ValidationError("--channels", "expects channel numbers 0-31 such as 0,1,16-17: " + a.channels);
    int64_t from = INT64_MIN, to = INT64_MAX;
    const char* timeForms = "expects +SECONDS, HH:MM:SS[.mmm] or YYYY-MM-DD HH:MM:SS[.mmm]: ";
    if (!a.from.empty() && !ParseTime(a.from, 0, from))
        throw CLI::ValidationError("--from", timeForms + a.from);
    if (!a.to.empty() && !ParseTime(a.to, 0, to))
        throw CLI::ValidationError("--to", timeForms + a.to);

    // A packed file is read where its location record says; copying it out unpacks it.
    CPSFile in;
    SOpenedRecording how;
    long rc = OpenForInspection(a.in, in, how);
    if (rc != PSFILE_OK) {
        std::cerr << OpenFailureText(a.in, rc, how) << "\n";
        return EXIT_FAILURE_WORK;
    }
    if (!CanWrite(a, how.packed))
        return EXIT_FAILURE_WORK;
    if (!keep.empty() && KeptPackets(in, keep) == 0) {
        std::cerr << "nothing to copy: " << a.in << " has no packets on channel" << (keep.size() == 1 ? " " : "s ")
                  << a.channels << "; nothing written\n";
        return EXIT_FAILURE_WORK;
    }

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

    // Written beside the target and renamed at the end, so that OUT may be IN itself.
    const std::string tmp = a.out + ".partial";
    CPSFile out;
    rc = out.Open(tmp.c_str(), hdr, 32, chans, 0);
    if (rc != PSFILE_OK) {
        const int err = errno;
        std::string why = PsErrorText(rc);
        if (rc == PSFILE_EOPEN)
            why = err == ENOENT ? "no such directory" : strerror(err);
        std::cerr << "cannot create " << a.out << ": " << why << " (code " << rc << ")\n";
        RemoveRecording(tmp);
        return EXIT_FAILURE_WORK;
    }

    std::vector<uint8_t> buffer(psformat::MAX_PACKET_LENGTH);
    const unsigned long total = in.Count(PSFILE_ALL_CHANNELS);
    unsigned long copied = 0, unreadable = 0;
    std::set<unsigned> channelsCopied;
    Progress progress;
    for (unsigned long n = 0; n < total; ++n) {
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
            if ((!keep.empty() && !keep.count(info.channel)) || t < from || t >= to)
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
        rc = out.Write(info);
        if (rc != PSFILE_OK) {
            std::cerr << "cannot write " << a.out << ": " << PsErrorText(rc) << " (code " << rc << ")\n";
            out.Close();
            RemoveRecording(tmp);
            return EXIT_FAILURE_WORK;
        }
        ++copied;
        channelsCopied.insert(info.channel);
    }
    in.Close();
    out.Close();
    // The result replaces nothing unless it is a recording that holds what was copied.
    if (copied == 0) {
        std::cerr << "nothing to copy: no packet of " << a.in << " lies in the selection given; nothing written\n";
        RemoveRecording(tmp);
        return EXIT_FAILURE_WORK;
    }
    CPSFile result;
    if (result.Open(tmp.c_str()) != PSFILE_OK || result.IndexMode() != PSINDEX_READ ||
        result.Count(PSFILE_ALL_CHANNELS) != copied) {
        result.Close();
        std::cerr << "cannot write " << a.out << ": the copy does not read back as a recording; nothing replaced\n";
        RemoveRecording(tmp);
        return EXIT_FAILURE_WORK;
    }
    result.Close();
    if (rename((tmp + "i").c_str(), (a.out + "i").c_str()) != 0 || rename(tmp.c_str(), a.out.c_str()) != 0) {
        std::cerr << "cannot rename " << tmp << " to " << a.out << ": " << strerror(errno) << "\n";
        RemoveRecording(tmp);
        return EXIT_FAILURE_WORK;
    }
    if (unreadable)
        std::cerr << "copy: skipped " << unreadable << " unreadable packet" << (unreadable == 1 ? "" : "s") << " of "
                  << a.in << "\n";
    if (a.json) {
        nlohmann::json j = {{"in", a.in},          {"out", a.out},
                            {"packets", copied},   {"of", total},
                            {"skipped", unreadable}, {"channels", channelsCopied}};
        std::cout << j.dump() << "\n";
    } else {
        std::cout << "copied " << copied << " of " << total << " packets from " << a.in << " to " << a.out << "\n";
    }
    return EXIT_OK;
}

const Registrar registrar("copy", 60, [](CLI::App& app, int* exitCode) {
    auto args = std::make_shared<CopyArgs>();
    CLI::App* cmd = app.add_subcommand("copy", "Rewrite a recording: trim it by time, drop channels, close its index");
    cmd->footer(
        "TIME is +SECONDS from the first packet, HH:MM:SS[.mmm] on the first packet's day, or\n"
        "YYYY-MM-DD HH:MM:SS[.mmm]; --from is inclusive, --to exclusive. OUT may be IN itself: it is\n"
        "replaced only by a copy that reads back whole and holds packets. IN may be a file made by\n"
        "camreplay pack (OUT then must be another file).\n\n"
        "Examples:\n"
        "  camreplay copy lobby.ps lobby-fixed.ps                       # rebuild a missing or unfinished index\n"
        "  camreplay copy lobby.ps door.ps --from +10 --to +40 --channels 0,16");
    cmd->add_option("IN", args->in, "recording to read")->required();
    cmd->add_option("OUT", args->out, "recording to write (and OUT + \"i\")")->required();
    cmd->add_option("--from", args->from, "first time to keep");
    cmd->add_option("--to", args->to, "time at which to stop");
    cmd->add_option("--channels", args->channels, "channels to keep, e.g. 0,1,16-17 (default: all)");
    cmd->add_flag("--json", args->json, "print the result as one JSON line");
    cmd->callback([args, exitCode]() { *exitCode = RunCopy(*args); });
});

}  // namespace
}  // namespace camreplay
