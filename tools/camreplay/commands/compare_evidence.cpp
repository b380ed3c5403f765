/*
 * Finds where a recording's index and its media disagree: packets the media holds past the end of
 * the index, and listed packets that the media does not hold whole.
 */
#include "compare_evidence.h"

#include <fcntl.h>
#include <unistd.h>

namespace camreplay {

bool IndexRecovered(const CPSFile& indexed)
{
    return indexed.IndexMode() == PSINDEX_RECOVERED || indexed.IndexMode() == PSINDEX_SHORTENED;
}

bool ScanPastIndex(const std::string& path, CPSFile& indexed, CPSFile& scan)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // scan owns fd from here, also when the open fails.
    if (scan.Open(fd, nullptr, 0, 0) != PSFILE_OK)
        return false;
    const unsigned long listed = indexed.Count(PSFILE_ALL_CHANNELS);
    if (scan.Count(PSFILE_ALL_CHANNELS) <= listed)
        return false;
    if (listed == 0)
        return true;
    // The last listed packet must have the same extent in both, or the scan's numbers could not be
    // carried on from the index's.
    int64_t a = 0, b = 0, c = 0, d = 0;
    return indexed.PacketExtent(listed - 1, a, b) == PSFILE_OK && scan.PacketExtent(listed - 1, c, d) == PSFILE_OK &&
           a == c && b == d;
}

bool MediaCutShort(CPSFile& f, unsigned long& first)
{
    const unsigned long total = f.Count(PSFILE_ALL_CHANNELS);
    const long long media = f.MediaBytes();
    int64_t begin = 0, end = 0;
    if (total == 0 || media < 0 || f.PacketExtent(total - 1, begin, end) != PSFILE_OK || end <= media)
        return false;
    // The last packet is known to end past the media, so an answer exists. With ends 100, 200,
    // 300, 400 and 250 media bytes, the search stops at packet 2.
    unsigned long lo = 0, hi = total - 1;  // the answer lies in [lo, hi]
    while (lo < hi) {
        const unsigned long mid = lo + (hi - lo) / 2;
        if (f.PacketExtent(mid, begin, end) == PSFILE_OK && end <= media)
            lo = mid + 1;
        else
            hi = mid;
    }
    first = lo;
    return true;
}

}  // namespace camreplay
