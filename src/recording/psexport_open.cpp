/*
 * Sorts a path with ClassifyPath and opens it through CPSFile, either at the offsets of an
 * export's location record or as an ordinary recording.
 */
#include "psexport_open.h"

#include "pspath.h"

long OpenRecordingOrExport(CPSFile& ps, const char* path, PSSingleBinEx* location, bool* packed)
{
    // Cleared first, so a null path or a plain recording reports false; location stays untouched
    // then.
    if (packed)
        *packed = false;
    if (path) {
        const SPathKind what = ClassifyPath(path);
        if (what.kind == PATH_PACKED) {
            if (packed)
                *packed = true;
            if (location)
                *location = what.location;
            return ps.Open(path, what.location.psIndex, what.location.psiIndex);
        }
    }
    return ps.Open(path);
}
