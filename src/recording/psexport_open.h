// Opening what a path names: a recording (its media, with or without the index beside
// it), or a single-file export, whose embedded recording is read in place.
#ifndef CAMREPLAYER_PSEXPORT_OPEN_H
#define CAMREPLAYER_PSEXPORT_OPEN_H

#include "psexecreator.h"
#include "psfile.h"

// Opens path for reading. A path that ClassifyPath finds packed (no media start, a location
// record at its end, whatever index lies beside it) is an export: its recording is opened at
// the record's offsets, and *packed (when given) is set and *location filled. Anything else
// opens as CPSFile::Open(path).
long OpenRecordingOrExport(CPSFile& ps, const char* path, PSSingleBinEx* location = nullptr,
                           bool* packed = nullptr);

#endif
