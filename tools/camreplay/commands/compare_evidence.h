// The packets of a recording whose index was recovered that lie past its last entry:
// its media scanned on its own, as if it had no index.
#ifndef CAMREPLAY_COMPARE_EVIDENCE_H
#define CAMREPLAY_COMPARE_EVIDENCE_H

#include <string>

#include "psfile.h"

namespace camreplay {

// Whether indexed was opened from an index recovered from its entries (unfinished or cut short).
bool IndexRecovered(const CPSFile& indexed);

// Opens the media file at path alone into scan. True when the scan lists more packets
// than indexed does and agrees with it on where its last listed packet lies, so that
// packets Count(indexed) .. Count(scan) - 1 of scan follow those of indexed.
bool ScanPastIndex(const std::string& path, CPSFile& indexed, CPSFile& scan);

// Whether the media of f ends before the last packet its index lists does; first is then
// the first listed packet it does not hold whole (packets lie in the media in list order).
bool MediaCutShort(CPSFile& f, unsigned long& first);

}  // namespace camreplay

#endif
