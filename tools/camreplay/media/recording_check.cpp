/*
 * Decides whether a path is a recording and, if not, says why in words. CheckRecording has the
 * path classified and answers at once for packed files, scenarios and media without an index;
 * media with an index beside it goes on to CheckIndex, which compares the index's first entry with
 * the header bytes in the media. NotRecordingText turns a refusal into a message, and
 * CheckAddressPath follows a scenario to the recording it names. The signatures in Unrecognised
 * only choose the wording of a refusal already decided.
 */
#include "recording_check.h"

#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "psfile.h"
#include "psformat.h"
#include "recording_open.h"
#include "pspath.h"
#include "scenario.h"
#include <nlohmann/json.hpp>

using namespace psformat;

namespace camreplay {

namespace {

// The explicit count lets a signature contain zero bytes, and the length test makes a short file a
// mismatch instead of a read past its head.
bool StartsWith(const uint8_t* h, size_t n, const char* bytes, size_t count, size_t at = 0)
{
    return n >= at + count && memcmp(h + at, bytes, count) == 0;
}

// "movie.mp4" gives "movie.ps", never the name of the input itself.
std::string RecordingNameFor(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot in a directory name, or the one that starts a hidden file's name after a slash, is no
    // extension: "/a.b/movie" and "/tmp/.clip" keep their whole path as the stem.
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                                 ? path.substr(0, dot)
                                 : path;
    const std::string name = stem + ".ps";
    // "movie.ps" would name itself, so it becomes "movie-recording.ps".
    return name == path ? stem + "-recording.ps" : name;
}

SRecordingCheck NotRecording(const std::string& reason, const std::string& hint = std::string())
{
    SRecordingCheck c;
    c.kind = RECORDING_NONE;
    c.code = PSFILE_EINVAL;
    c.reason = reason;
    c.hint = hint;
    return c;
}

// What a file that is no recording is, when its first bytes tell.
SRecordingCheck Unrecognised(const std::string& path, const uint8_t* h, size_t n)
{
    const std::string import = "to replay a video file, make a recording of it first: camreplay import " + path +
                               " " + RecordingNameFor(path);
    // Has to come first, as the transport stream test below reads h[0] without looking at n.
    if (n == 0)
        return NotRecording("the file is empty");
    if (StartsWith(h, n, "ftyp", 4, 4))
        return NotRecording("starts with an MP4 header, not a program stream", import);
    if (StartsWith(h, n, "\x1A\x45\xDF\xA3", 4))
        return NotRecording("starts with a Matroska header, not a program stream", import);
    // RIFF holds other formats too, so the form type at offset 8 must also match.
    if (StartsWith(h, n, "RIFF", 4) && StartsWith(h, n, "AVI ", 4, 8))
        return NotRecording("starts with an AVI header, not a program stream", import);
    // 0x47 is also the letter G, so a second sync byte is asked for one 188-byte packet later,
    // when the head reaches that far.
    if (h[0] == 0x47 && (n <= 188 || h[188] == 0x47))
        return NotRecording("starts as an MPEG transport stream, not a program stream", import);
    if (StartsWith(h, n, "\x00\x00\x01\xBA", 4))
        return NotRecording("an MPEG program stream without a recording's program stream map", import);
    if (StartsWith(h, n, "\x7F" "ELF", 4))
        return NotRecording("an executable without a packed recording in it");
    return NotRecording("no packet header found in the first " + std::to_string(PACKET_HEADER_SIZE) + " bytes");
}

// The index's first entry must describe the media's first packet: an index that belongs to
// another recording lists other channels, lengths or times.
SRecordingCheck CheckIndex(const std::string& path, int fd, off_t packetArea)
{
    SRecordingCheck ok;
    ok.kind = RECORDING_MEDIA;
    ok.indexed = true;
    CPSFile f;
    const long rc = f.Open(path.c_str());
    // The reason stays empty here, which makes NotRecordingText fall back on OpenFailureText for
    // the code.
    if (rc != PSFILE_OK) {
        ok.kind = RECORDING_NONE;
        ok.code = rc;
        return ok;
    }
    // A scanned index was made from this media and an empty one lists nothing, so there is nothing
    // to compare.
    if (f.IndexMode() == PSINDEX_SCANNED || f.Count(PSFILE_ALL_CHANNELS) == 0)
        return ok;
    PSFILE_PACKET first;
    memset(&first, 0, sizeof(first));
    // Goes in as a request for any channel; Read replaces it with the packet's own, which is
    // compared with the stream id below.
    first.channel = PSFILE_ALL_CHANNELS;
    if (f.Read(first) != PSFILE_OK)
        return NotRecording("its index's first entry cannot be read");
    uint8_t h[PACKET_HEADER_SIZE];
    // The header is read straight from the media, independently of the index, or the comparison
    // would prove nothing.
    if (PreadUpTo(fd, h, sizeof(h), packetArea) < sizeof(h))
        return NotRecording("the media ends before its first packet, which its index lists");
    const std::string other = "the index file belongs to another recording";
    const std::string move = "to read the media alone, move " + path + "i away (the media is then scanned)";
    if (!IsPacketHeader(h, sizeof(h)) || ChannelOfStreamId(h[3]) != first.channel ||
        DecodeLength22(h + 24) != first.length)
        return NotRecording(other, move);
    // Times are compared where this format keeps them (the other layouts are older writers').
    const bool ownLayout = (h[28] & 0x80) && !(h[28] == 0xFF && h[29] == 0xFF && h[30] == 0xFF && h[31] == 0xFF);
    // The timestamp runs at 90 ticks a millisecond: 900000 is 10000 ms, ten seconds into the day.
    // Values of a whole day or more are not compared.
    const uint64_t ms = DecodeTimestamp(h + 14) / 90;
    if (ownLayout && ms < MS_PER_DAY && (ms != first.time || GetLE16(h + 30) != first.date))
        return NotRecording(other, move);
    return ok;
}

}  // namespace

SRecordingCheck CheckRecording(const std::string& path)
{
    SRecordingCheck check;
    const SPathKind what = ClassifyPath(path);
    switch (what.kind) {
    case PATH_NONE:
        // Only the code is set: with no reason given, the message is built from what the system
        // says about the path.
        if (!what.readable) {
            check.code = PSFILE_EOPEN;
            return check;
        }
        if (what.mapTooLong)
            return NotRecording("its program stream map is longer than a recording's");
        return Unrecognised(path, what.head.data(), what.head.size());
    case PATH_SCENARIO:
        // JSON lines start with "{" as a scenario does, so they are told apart before the scenario
        // hint is offered.
        if (IsJsonLinesFile(path))
            return NotRecording("JSON lines, such as the alarms file a recorder (camreplay host --record) writes "
                                "beside each dev-NNN.ps");
        return NotRecording("a scenario file, which names a recording",
                            "to check it and list its faults: camreplay scenario " + path);
    case PATH_PACKED:
        check.kind = RECORDING_PACKED;
        check.location = what.location;
        check.ignoredIndex = what.indexBeside;
        return check;
    case PATH_MEDIA:
        break;
    }
    // Media alone is accepted without being opened here, and indexed stays false.
    if (!what.indexBeside) {
        check.kind = RECORDING_MEDIA;
        return check;
    }
    // O_NONBLOCK keeps the open from hanging should the path be a pipe without a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        check.code = PSFILE_EOPEN;
        return check;
    }
    // CheckIndex opens its own reader by path and only borrows fd, which is closed here whatever
    // the result.
    check = CheckIndex(path, fd, what.packetArea);
    close(fd);
    return check;
}

std::string NotRecordingText(const std::string& path, const SRecordingCheck& check)
{
    if (check.reason.empty())
        return OpenFailureText(path, check.code);
    std::string text = "cannot open " + path + ": not a recording: " + check.reason + " (code " +
                       std::to_string(check.code) + ")";
    if (!check.hint.empty())
        text += "\n" + check.hint;
    return text;
}

bool IsJsonLinesFile(const std::string& path)
{
    const size_t dot = path.rfind('.');
    // With this extension the content need only look like a scenario's start, so a file with a
    // single line passes too.
    if (dot != std::string::npos && path.compare(dot, std::string::npos, ".jsonl") == 0 && ox::IsScenarioFile(path))
        return true;
    // Otherwise: a first line that is a whole JSON object, and a second that starts another.
    std::ifstream in(path, std::ios::binary);
    std::string first, second;
    // Caps each line, so a large file without line breaks is not read into memory.
    const size_t LONGEST = 64 * 1024;
    char c;
    while (first.size() < LONGEST && in.get(c) && c != '\n')
        first += c;
    // The stream has failed if the file ended before a line break, which means there is no second
    // line.
    if (!in || first.size() >= LONGEST)
        return false;
    while (second.size() < LONGEST && in.get(c) && c != '\n')
        second += c;
    const size_t a = first.find_first_not_of(" \t\r"), b = second.find_first_not_of(" \t\r");
    // An indented JSON object stops here: its first line may be a lone "{", but its second starts
    // with a key.
    if (a == std::string::npos || first[a] != '{' || b == std::string::npos || second[b] != '{')
        return false;
    return nlohmann::json::accept(first) && nlohmann::json::accept(second.substr(0, second.find_last_not_of(" \t\r") + 1));
}

std::string ScenarioPathProblem(const std::string& path)
{
    struct stat st;
    // Access problems are reported first, so an unreadable file is not called malformed.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || access(path.c_str(), R_OK) != 0)
        return OpenFailureText(path, PSFILE_EOPEN);
    if (IsJsonLinesFile(path))
        return path + " is not a scenario file: it holds JSON lines, such as the alarms file a recorder writes "
                      "beside each dev-NNN.ps (code " + std::to_string(PSFILE_EINVAL) + ")";
    if (!ox::IsScenarioFile(path))
        return path + " is not a scenario file (a JSON object starting with \"{\") (code " +
               std::to_string(PSFILE_EINVAL) + ")";
    return "";
}

// On failure files may already hold the scenario's path, since it is added before its recording is
// checked.
bool CheckAddressPath(const std::string& path, std::vector<std::string>& files, std::string& error)
{
    std::string recording = path;
    std::string prefix;
    if (ox::IsScenarioFile(path)) {
        ox::SScenario scenario;
        std::string reason;
        if (!ox::LoadScenario(path, scenario, reason)) {
            error = "cannot open " + path + ": not a valid scenario: " + reason + " (code " +
                    std::to_string(PSFILE_EINVAL) + ")";
            return false;
        }
        files.push_back(path);
        recording = scenario.Recording;
        // Tells the user that the recording at fault was named by the scenario, not by the
        // address.
        prefix = "scenario " + path + ": ";
    }
    const SRecordingCheck what = CheckRecording(recording);
    if (what.kind == RECORDING_NONE) {
        error = prefix + NotRecordingText(recording, what);
        return false;
    }
    files.push_back(recording);
    // Added whether or not an index exists.
    files.push_back(recording + "i");
    return true;
}

}  // namespace camreplay
