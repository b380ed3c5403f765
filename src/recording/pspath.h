// What a path names, as both the plug-in and the tool read it: a recording's media
// (with or without its index beside it), a packed single-file export, a scenario file,
// or nothing playable. The plug-in opens by this answer and the tool describes by it,
// so the two cannot disagree about a file.
#ifndef CAMREPLAYER_PSPATH_H
#define CAMREPLAYER_PSPATH_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "psexecreator.h"

enum EPathKind {
    PATH_MEDIA,     // starts as a recording's media: a pack header and its map, or a packet header
    PATH_PACKED,    // an export: no media start, a location record at its end
    PATH_SCENARIO,  // a scenario file (its first non-blank character is '{')
    PATH_NONE       // none of these, or not a regular file that can be read
};

struct SPathKind {
    EPathKind kind = PATH_NONE;
    bool readable = false;          // a regular file that could be opened
    bool mapTooLong = false;        // starts as media, but its map is longer than a recording's
    off_t packetArea = -1;          // media: where the first packet starts
    bool indexBeside = false;       // a non-empty path + "i" exists (a packed file ignores it)
    PSSingleBinEx location{};       // packed: where its parts lie
    std::vector<uint8_t> head;      // the first bytes looked at (up to 4 KiB)
};

// Looks at path (and whether path + "i" exists) without changing either, and without
// waiting on a pipe.
SPathKind ClassifyPath(const std::string& path);

// Whether path names a regular file whose first non-blank character is '{'.
bool IsScenarioFile(const std::string& path);

// A packet header as recordings hold them: start code, a video or audio stream id, the
// MPEG-2 marker bits and a length code holding a whole number of 32-byte units.
bool IsPacketHeader(const uint8_t* h, size_t n);

#endif
