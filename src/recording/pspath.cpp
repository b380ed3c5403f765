/*
 * Decides what a path names from its first 4 KiB, read once into head. ClassifyPath tests the
 * kinds in a fixed order, and the first match wins: a pack header with its map, a bare packet
 * header, scenario text, and last a location record sought by FindSingleBinEx. A regular file that
 * matches nothing keeps PATH_NONE with readable set. The descriptor is closed before the tests, so
 * the scenario and packed checks go back to the path itself.
 */
#include "pspath.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "psformat.h"

using namespace psformat;

namespace {

const size_t HEAD_BYTES = 4096;
// A scenario is a few lines; a file that is blank this far is none.
const size_t MAX_SCENARIO_BLANKS = 1 << 20;

// The size test comes first, so a head shorter than at + count never matches and is not read past
// its end.
bool StartsWith(const std::vector<uint8_t>& h, const char* bytes, size_t count, size_t at = 0)
{
    return h.size() >= at + count && memcmp(h.data() + at, bytes, count) == 0;
}

}  // namespace

bool IsPacketHeader(const uint8_t* h, size_t n)
{
    // Checking n first keeps the reads up to h[26] in bounds; an empty head ends here.
    if (n < PACKET_HEADER_SIZE || h[0] != 0 || h[1] != 0 || h[2] != 1)
        return false;
    const uint8_t id = h[3] & 0xF0;
    if (id != 0xC0 && id != 0xE0)
        return false;
    const uint32_t length = DecodeLength22(h + 24);
    // For example, length bytes 80 08 40 carry both marker bits and decode to 64, two units, so
    // they pass; 48 would fail.
    return (h[6] & 0xC0) == 0x80 && (h[24] & 0x80) && (h[25] & 0x08) && length >= PACKET_HEADER_SIZE &&
           length % 32 == 0;
}

bool IsScenarioFile(const std::string& path)
{
    // Opened without waiting, so that a pipe in the path cannot hold the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool scenario = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[512];
        size_t seen = 0;
        bool decided = false;
        // A file of blanks alone is given up after 1 MiB; an empty one ends at the first read.
        // Both count as no scenario.
        while (!decided && seen < MAX_SCENARIO_BLANKS) {
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n && !decided; ++i) {
                if (!std::isspace(static_cast<unsigned char>(buf[i]))) {
                    decided = true;
                    scenario = buf[i] == '{';
                }
            }
            seen += static_cast<size_t>(n);
        }
    }
    close(fd);
    return scenario;
}

SPathKind ClassifyPath(const std::string& path)
{
    SPathKind k;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return k;
    }
    k.readable = true;
    k.head.resize(HEAD_BYTES);
    // Cut to the bytes really read, so that the later size checks measure file content and not
    // zero fill.
    k.head.resize(PreadUpTo(fd, k.head.data(), k.head.size(), 0));
    close(fd);
    struct stat is;
    k.indexBeside = stat((path + "i").c_str(), &is) == 0 && is.st_size > 0;

    if (StartsWith(k.head, "\x00\x00\x01\xBA", 4) && StartsWith(k.head, "\x00\x00\x01\xBC", 4, PACK_HEADER_SIZE)) {
        const size_t body = GetBE16(k.head.data() + PACK_HEADER_SIZE + 4);
        if (body > PROG_MAP_BODY_SIZE) {
            // kind stays PATH_NONE, and the scenario and packed tests are not tried.
            k.mapTooLong = true;
            return k;
        }
        k.kind = PATH_MEDIA;
        // A full map has body 1956, giving 16 + 6 + 1956 = 1978, which is MEDIA_HEADER_SIZE; a
        // shorter map moves the packets forward.
        k.packetArea = static_cast<off_t>(PACK_HEADER_SIZE + 6 + body);
        return k;
    }
    if (IsPacketHeader(k.head.data(), k.head.size())) {
        k.kind = PATH_MEDIA;
        k.packetArea = 0;
        return k;
    }
    if (IsScenarioFile(path)) {
        k.kind = PATH_SCENARIO;
        return k;
    }
    // A packed file starts with its executable; an index beside it, left over, changes nothing.
    if (FindSingleBinEx(path.c_str(), k.location))
        k.kind = PATH_PACKED;
    return k;
}
