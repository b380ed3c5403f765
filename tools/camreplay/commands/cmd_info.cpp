// camreplay info: what a recording holds: its description, channels, packet counts and
// times, clips, file sizes, and how its index was used.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "command.h"
#include "compare_evidence.h"
#include "media_encoder.h"
#include "media_probe.h"
#include "media_time.h"
#include "output_guard.h"
#include "recording_open.h"
#include "recording_picture.h"
#include "standards.h"

namespace camreplay {
namespace {

// Opens a recording for inspection, gathers what it holds into one SInfo, and prints that as text
// or JSON. ReadInfo does the gathering through a single open CPSFile, and builds the channel rows
// with Channels, which also looks into the first video payloads for the real picture size. Both
// printers work from the same SInfo, so the two forms agree. RunInfo warns about media cut short,
// then draws the optional SVG, and prints last, so a picture that fails leaves no report behind
// it.
struct InfoArgs {
    std::string file;
    bool json = false;
    std::string picture;
};

// Clips listed in the text output; --json lists them all.
const unsigned long TEXT_CLIPS = 20;

std::string TmText(const struct tm& t)
{
    char buf[40];
    // struct tm counts years from 1900 and months from 0, so tm_year 126 with tm_mon 11 prints as
    // 2026-12.
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return buf;
}

// Columns a UTF-8 text takes on a terminal (one per character).
size_t Columns(const std::string& s)
{
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. "µ" is C2 B5: C2
    // counts, B5 masks to 0x80 and does not, which gives one column.
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Appends Z without converting anything, so the fields must already be in UTC. struct tm has no
// milliseconds, hence the fixed .000.
std::string TmIso(const struct tm& t)
{
    char buf[80];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.000Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string Hex(unsigned v)
{
    // Room for "0x", five digits and the terminator. Values below 0x10 are padded to two digits,
    // so 5 becomes 0x05.
    char buf[8];
    snprintf(buf, sizeof(buf), "0x%02X", v);
    return buf;
}

// One listed channel. info holds a description only when described is true, and first and last
// hold packets only when timed is true. Channels clears a row with memset, so the members must
// stay plain data: a std::string here would be corrupted.
struct ChannelRow {
    unsigned channel;
    PSFILE_CHANNEL info;
    bool described;
    unsigned long packets;
    PSFILE_PACKET first, last;
    bool timed;
    int pictureWidth, pictureHeight;  // as the stream carries it; 0 when unknown
};

// Gets the table row by taking the base off stream_type: a video type of 0x84 is standard 4. The
// cast to int makes a type below the base negative instead of wrapping to a huge number. The
// result may be null, which callers show as an unknown codec.
const SStandard* StandardOf(const ChannelRow& r)
{
    const bool video = r.channel < 16;
    return StandardByNumber(video, int(r.info.stream_type) - (video ? VIDEO_STREAM_TYPE_BASE : AUDIO_STREAM_TYPE_BASE));
}

// The picture size the channel's first pictures carry.
void ProbePicture(CPSFile& f, ChannelRow& r)
{
    // Audio, undescribed and empty channels leave here with the picture size still 0, which the
    // printers read as unknown. The test of described comes first because stream_type means
    // nothing without it.
    const SStandard* s = r.described && r.channel < 16 ? StandardOf(r) : nullptr;
    if (!s || r.packets == 0)
        return;
    // Sized for the largest packet and reused for each read; the payload is copied out of it
    // before the next one.
    std::vector<uint8_t> buffer(psformat::MAX_PACKET_LENGTH);
    // Hands the prober payload number n of this channel, counted from 0. False ends the supply,
    // whether the packets ran out or a read failed.
    PayloadSource next = [&](unsigned long n, std::vector<uint8_t>* payload) {
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = static_cast<uint16_t>(r.channel);
        p.num = static_cast<uint32_t>(n);
        p.buffer = buffer.data();
        // Goes in as the room in the buffer and comes back as the packet's size. The packet struct
        // is built anew on each call, so a short packet does not shrink the room for the next.
        p.length = static_cast<uint32_t>(buffer.size());
        if (n >= r.packets || f.Read(p) != PSFILE_OK)
            return false;
        // Starts at 0, so if the call sets no offset the packet is passed on whole.
        uint32_t offset = 0;
        PesPayloadOffset(buffer.data(), p.length, &offset);
        payload->assign(buffer.begin() + offset, buffer.begin() + p.length);
        return true;
    };
    int w = 0, h = 0;
    // The row is touched only on success, so a failed probe cannot leave half a size in it.
    if (ProbePictureSize(s->codec, next, &w, &h)) {
        r.pictureWidth = w;
        r.pictureHeight = h;
    }
}

std::vector<ChannelRow> Channels(CPSFile& f)
{
    std::vector<ChannelRow> rows;
    for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c) {
        ChannelRow r;
        // Zeroes the row so that a failed query below leaves zeros and null pointers, which later
        // code tests for, and not leftovers from the stack.
        memset(&r, 0, sizeof(r));
        r.channel = c;
        r.described = f.ChannelInfo(c, r.info) == PSFILE_OK;
        r.packets = f.Count(c);
        r.timed = f.PacketTimes(c, r.first, r.last) == PSFILE_OK;
        const PSFILE_CHANNEL& i = r.info;
        // Tells a real description from a blank one: a type, a name, either video dimension, or an
        // audio buffer size is enough. A video channel with no type, no name and a size of 0x0 is
        // blank; the same channel with mb_width 44 is not.
        const bool meaningful = i.stream_type != 0 || (i.name && *i.name) ||
                                (IsVideoChannel(c) ? (i.mb_width | i.mb_height) != 0 : i.buffersize != 0);
        // Packets alone are enough to list a channel, described or not. Without packets, it takes
        // a description that says something.
        if (r.packets > 0 || (r.described && meaningful)) {
            // Must follow the queries above, since it reads described, info and packets, and come
            // before push_back, which copies the row.
            ProbePicture(f, r);
            rows.push_back(r);
        }
    }
    return rows;
}

std::string FormatText(const ChannelRow& r)
{
    char buf[64];
    if (!r.described)
        return "-";
    // The description counts in blocks of 16 pixels, so it cannot express every size. A 1920x1080
    // stream is described as 120 by 68 blocks, or 1920x1088; the heights differ, so the text
    // becomes "1920x1080 (map 1920x1088)". With 44 by 36 blocks and a matching stream it is
    // plainly "704x576".
    const unsigned w = r.info.mb_width * 16u, h = r.info.mb_height * 16u;
    if (r.channel < 16 && r.pictureWidth > 0 && (unsigned(r.pictureWidth) != w || unsigned(r.pictureHeight) != h))
        snprintf(buf, sizeof(buf), "%dx%d (map %ux%u)", r.pictureWidth, r.pictureHeight, w, h);
    else if (r.channel < 16)
        snprintf(buf, sizeof(buf), "%ux%u", w, h);
    else
        snprintf(buf, sizeof(buf), "%u Hz %s, buffer %u", r.info.samplerate, r.info.stereo ? "stereo" : "mono",
                 r.info.buffersize);
    return buf;
}

// The coding standard the playback reads from stream_type, with its codec when known.
nlohmann::ordered_json Standard(const ChannelRow& r)
{
    const bool video = r.channel < 16;
    // Reported even when the table has no such standard, in which case both codec fields are null.
    // A type below the base gives a negative number.
    const int standard = int(r.info.stream_type) - (video ? VIDEO_STREAM_TYPE_BASE : AUDIO_STREAM_TYPE_BASE);
    const SStandard* s = StandardOf(r);
    return {{"standard", standard},
            {"codec", s ? nlohmann::ordered_json(s->codec) : nlohmann::ordered_json(nullptr)},
            {"codec_name", s ? nlohmann::ordered_json(s->name) : nlohmann::ordered_json(nullptr)}};
}

// Writes the recording's picture to out through a temporary file; "" or the reason.
std::string WritePicture(CPSFile& f, const InfoArgs& a, const SOpenedRecording& how)
{
    // The picture must not replace the media, nor the index when one was used, so both count as
    // inputs in the clash test.
    std::vector<std::string> inputs = {a.file};
    if (!how.indexPath.empty())
        inputs.push_back(how.indexPath);
    const std::vector<SClash> clashes = FindClashes({a.picture}, inputs);
    if (!clashes.empty())
        return ClashText(clashes.front());
    std::string svg, error;
    // Drawn fully in memory before a file is created, so a drawing error leaves nothing on disk.
    // The title is the name after the last slash; without a slash, rfind gives npos, and adding 1
    // wraps to 0, which keeps the whole name.
    if (!RecordingPictureSvg(f, a.file.substr(a.file.rfind('/') + 1), &svg, &error))
        return "no picture of " + a.file + ": " + error;
    // Sits beside the target so that rename stays within one file system and replaces an older
    // picture in one step. The process id keeps two runs at the same time from sharing a temporary
    // file.
    const std::string tmp = a.picture + ".tmp-" + std::to_string(getpid());
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << svg;
    // Closed before the test because buffered data may fail to reach the disk only now, and the
    // stream's state then shows it.
    out.close();
    if (!out || rename(tmp.c_str(), a.picture.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        const std::string reason = strerror(errno);
        unlink(tmp.c_str());
        return "cannot write " + a.picture + ": " + reason;
    }
    return "";
}

std::string CodecText(const ChannelRow& r)
{
    const SStandard* s = r.described ? StandardOf(r) : nullptr;
    return s ? s->name : "-";
}

nlohmann::ordered_json TimeJson(bool timed, const PSFILE_PACKET& p)
{
    // p is read only when timed is true; otherwise it may hold no time at all.
    return timed ? nlohmann::ordered_json(CCommandOutput::IsoTime(PacketUtcMs(p))) : nlohmann::ordered_json(nullptr);
}

// What info tells of a recording, read once for either form of the answer.
struct SInfo {
    PSFILE_HEADER hdr;
    bool described = false;
    std::vector<ChannelRow> rows;
    unsigned long total = 0;
    // Valid only when timed is true.
    PSFILE_PACKET first, last;
    bool timed = false;
    std::vector<PSClip> clips;
    long long size = 0;
    bool cut = false;          // the media ends before the packets the index lists
    unsigned long cutAt = 0;   // the first listed packet it does not hold whole
};

void ReadInfo(CPSFile& f, const SOpenedRecording& how, SInfo& info)
{
    // Cleared so that a recording without a description has a null name and zero fields.
    memset(&info.hdr, 0, sizeof(info.hdr));
    info.described = f.FileInfo(info.hdr) == PSFILE_OK;
    info.rows = Channels(f);
    info.total = f.Count(PSFILE_ALL_CHANNELS);
    info.timed = f.PacketTimes(PSFILE_ALL_CHANNELS, info.first, info.last) == PSFILE_OK;
    // Stops at the first clip that cannot be read. The printed count is taken from the list, so it
    // matches the clips shown.
    for (unsigned long i = 0; i < f.Clips(); ++i) {
        PSClip c;
        if (f.Clip(i, c) != PSFILE_OK)
            break;
        info.clips.push_back(c);
    }
    // For a packed file this is the size of the whole container, not just of the recording inside
    // it.
    info.size = how.packed ? how.fileBytes : f.Size();
    // Packed files are not tested, so they report no cut and cutAt keeps its 0.
    info.cut = !how.packed && MediaCutShort(f, info.cutAt);
}

nlohmann::ordered_json ChannelJson(const ChannelRow& r)
{
    // These keys are present for undescribed channels too, with zeros from the cleared row. Those
    // that need a description are added below only when there is one.
    nlohmann::ordered_json c = {{"channel", r.channel}, {"kind", ChannelKind(r.channel)}, {"packets", r.packets},
                                {"input", r.info.input}, {"encoder", r.info.encoder}, {"flags", r.info.flags}};
    if (r.described) {
        c["stream_type"] = r.info.stream_type;
        c["stream_id"] = r.info.stream_id;
        c.update(Standard(r));
        // The name may be a null pointer, from which a JSON string cannot be built.
        c["name"] = r.info.name ? r.info.name : "";
        if (IsVideoChannel(r.channel)) {
            // Width and height are the described size in whole blocks; picture holds the size
            // found in the stream, or null when it was not found.
            c["width"] = r.info.mb_width * 16;
            c["height"] = r.info.mb_height * 16;
            c["picture"] = r.pictureWidth > 0
                               ? nlohmann::ordered_json({{"width", r.pictureWidth}, {"height", r.pictureHeight}})
                               : nlohmann::ordered_json(nullptr);
        } else {
            c["samplerate"] = r.info.samplerate;
            c["stereo"] = r.info.stereo != 0;
            c["buffersize"] = r.info.buffersize;
        }
    }
    c["first"] = TimeJson(r.timed, r.first);
    c["last"] = TimeJson(r.timed, r.last);
    return c;
}

void PrintInfoJson(const InfoArgs& a, const SOpenedRecording& how, PSIndexMode mode, const SInfo& info,
                   CCommandOutput& out)
{
    const PSFILE_HEADER& hdr = info.hdr;
    nlohmann::ordered_json j = out.Envelope();
    j["file"] = a.file;
    j["packed"] = how.packed;
    j["index"] = IndexModeWord(mode);
    j["index_file"] = how.indexPath.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(how.indexPath);
    // A missing description becomes null, so the key exists in both cases and a reader can test
    // its value.
    if (info.described)
        j["recording"] = {{"name", hdr.name ? hdr.name : ""}, {"encoder", hdr.encoder},
                          {"ref_mode", hdr.ref_mode},        {"wm_enable", hdr.wm_enable},
                          {"wm_strength", hdr.wm_strength}};
    else
        j["recording"] = nullptr;
    j["channels"] = nlohmann::ordered_json::array();
    for (const ChannelRow& r : info.rows)
        j["channels"].push_back(ChannelJson(r));
    j["packets"] = info.total;
    j["media_cut"] = info.cut ? nlohmann::ordered_json({{"ends_at_packet", info.cutAt},
                                                        {"packets_missing", info.total - info.cutAt}})
                              : nlohmann::ordered_json(nullptr);
    j["first"] = TimeJson(info.timed, info.first);
    j["last"] = TimeJson(info.timed, info.last);
    j["clips"] = nlohmann::ordered_json::array();
    for (const PSClip& c : info.clips)
        j["clips"].push_back(
            {{"channel", c.channel}, {"flags", c.flags}, {"first", TmIso(c.first)}, {"last", TmIso(c.last)}});
    j["size"] = {{"total", info.size}, {"media", how.mediaBytes}, {"index", how.indexBytes}};
    // Unlike the keys that turn null, this one is left out altogether for a recording that is not
    // packed.
    if (how.packed)
        j["location"] = {{"index_offset", how.location.psiIndex}, {"index_size", how.location.psiSize},
                         {"media_offset", how.location.psIndex}, {"media_size", how.location.psSize}};
    out.Print(j);
}

void PrintInfoText(const InfoArgs& a, const SOpenedRecording& how, PSIndexMode mode, const SInfo& info)
{
    const PSFILE_HEADER& hdr = info.hdr;
    std::cout << a.file << "\n";
    if (info.described)
        std::cout << "  recording  \"" << (hdr.name ? hdr.name : "") << "\", encoder " << unsigned(hdr.encoder) << "\n";
    else
        std::cout << "  recording  no description (the media has no program stream map)\n";
    switch (mode) {
    case PSINDEX_READ: std::cout << "  index      read from " << how.indexPath << "\n"; break;
    case PSINDEX_RECOVERED:
        std::cout << "  index      recovered from the unfinished index " << how.indexPath << "\n";
        break;
    case PSINDEX_SHORTENED:
        std::cout << "  index      recovered (the index is shorter than its header says) from " << how.indexPath << "\n";
        break;
    default: std::cout << "  index      absent: the media was scanned\n"; break;
    }
    std::cout << "  packets    " << info.total;
    if (info.timed)
        std::cout << ", " << PacketTimeText(info.first) << " to " << PacketTimeText(info.last);
    std::cout << "\n  size       " << info.size << " bytes" << (how.packed ? " (packed file)" : "")
              << ": media " << how.mediaBytes;
    if (how.indexBytes)
        std::cout << ", index " << how.indexBytes;
    std::cout << "\n";
    if (how.packed)
        std::cout << "  packed     index at " << how.location.psiIndex << " (" << how.location.psiSize
                  << " bytes), media at " << how.location.psIndex << " (" << how.location.psSize << " bytes)\n";

    std::cout << "channels\n";
    // The widths here repeat those of the row format below, so change both together. printf and
    // std::cout are mixed in this function, and their output keeps its order because the two are
    // synchronised by default.
    printf("  %2s  %-5s  %-4s  %-4s  %-13s  %-26s  %5s  %3s  %8s  %-23s  %-23s  %s\n", "ch", "kind", "id", "type",
           "codec", "format", "input", "enc", "packets", "first", "last", "name");
    for (const ChannelRow& r : info.rows) {
        // "µ" takes two bytes and one column.
        const std::string codec = CodecText(r);
        // printf pads by bytes, so each byte that takes no column is added to the width. A name of
        // 10 characters with one "µ" has 11 bytes: the width becomes 14, three spaces follow, and
        // the column is 13 wide on screen.
        const int codecWidth = 13 + int(codec.size()) - int(Columns(codec));
        // The strings behind these c_str() calls are temporaries that live until the end of the
        // statement, long enough for printf. A dash stands for what is not known.
        printf("  %2u  %-5s  %-4s  %-4s  %-*s  %-26s  %5u  %3u  %8lu  %-23s  %-23s  %s\n", r.channel,
               ChannelKind(r.channel), r.described ? Hex(r.info.stream_id).c_str() : "-",
               r.described ? Hex(r.info.stream_type).c_str() : "-", codecWidth, codec.c_str(), FormatText(r).c_str(),
               unsigned(r.info.input), unsigned(r.info.encoder), r.packets,
               r.timed ? PacketTimeText(r.first).c_str() : "-", r.timed ? PacketTimeText(r.last).c_str() : "-",
               r.info.name ? r.info.name : "");
    }
    std::cout << "clips (" << info.clips.size() << ")\n";
    // With 25 clips this lists numbers 0 to 19, and the line after the loop says 5 more.
    for (unsigned long i = 0; i < info.clips.size() && i < TEXT_CLIPS; ++i) {
        const PSClip& c = info.clips[i];
        printf("  %4lu  ch %2u  flags %s  %s - %s\n", i, unsigned(c.channel), Hex(c.flags).c_str(),
               TmText(c.first).c_str(), TmText(c.last).c_str());
    }
    if (info.clips.size() > TEXT_CLIPS)
        printf("  ... %lu more (--json lists them all)\n", static_cast<unsigned long>(info.clips.size() - TEXT_CLIPS));
}

int RunInfo(const InfoArgs& a, CCommandOutput& out)
{
    QuietLibavLog();
    CPSFile f;
    SOpenedRecording how;
    // Fills how as well as f. On failure how still goes into the message, along with the return
    // code.
    const long rc = OpenForInspection(a.file, f, how);
    if (rc != PSFILE_OK)
        return out.Fail(EXIT_FAILURE_WORK, OpenFailureText(a.file, rc, how));
    SInfo info;
    ReadInfo(f, how, info);
    if (info.cut) {
        // cutAt counts from 0, so it is also the number of packets held whole. With 1000 listed
        // and a cut at 990, packets 990 to 999 are missing, which is 10. This is a warning only;
        // the command goes on and can still succeed.
        const unsigned long missing = info.total - info.cutAt;
        out.Warn("the media ends at packet " + std::to_string(info.cutAt) + "; " + std::to_string(missing) +
                 " indexed packet" + (missing == 1 ? " is" : "s are") + " missing (file cut short)");
    }
    const PSIndexMode mode = f.IndexMode();
    if (!a.picture.empty()) {
        const std::string failure = WritePicture(f, a, how);
        if (!failure.empty())
            return out.Fail(EXIT_FAILURE_WORK, failure);
    }
    if (a.json)
        PrintInfoJson(a, how, mode, info, out);
    else
        PrintInfoText(a, how, mode, info);
    return EXIT_OK;
}

const Registrar registrar("info", 20, [](CLI::App& app, int* exitCode) {
    // The options are bound by reference and filled during parsing, after this function has
    // returned. The callback holds a copy of the pointer, which keeps them alive until then.
    auto args = std::make_shared<InfoArgs>();
    CLI::App* cmd = AddCommand(app, "info", "Describe a recording: channels, packets, times, clips, index",
        "FILE is a media file (its index FILE + \"i\" is used when present; without it the media is\n"
        "scanned) or a packed single file.\n\n"
        "Examples:\n"
        "  camreplay info lobby.ps\n"
        "  camreplay info lobby.ps --json | jq '.channels[] | {channel, packets}'\n"
        "  camreplay info lobby.ps --picture lobby.svg   one lane per channel over the recording's time");
    cmd->add_option("FILE", args->file, "Recording to describe")->required();
    AddJsonFlag(cmd, &args->json);
    cmd->add_option("--picture", args->picture,
                    "also draw the recording as SVG: per channel its packets, key frames, motion, clips, gaps "
                    "and time jumps")
        ->type_name("OUT.svg");
    cmd->callback([args, exitCode]() {
        // Built inside the callback because args->json has its final value only after parsing.
        CCommandOutput out("info", args->json);
        *exitCode = RunInfo(*args, out);
    });
});

}  // namespace
}  // namespace camreplay
