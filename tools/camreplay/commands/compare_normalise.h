// Matching frames by their elementary-stream content: what a network hop (RTP
// and back) may change in a frame's bytes without changing the pictures:
// start-code lengths, parameter sets repeated or moved, access-unit delimiters
// and filler, trailing zero bytes; and the headers RFC 2435 rebuilds around a
// JPEG's scan data.
#ifndef CAMREPLAY_COMPARE_NORMALISE_H
#define CAMREPLAY_COMPARE_NORMALISE_H

#include <cstddef>
#include <cstdint>

namespace camreplay {

enum EContentKind {
    CONTENT_BYTES,  // no normalising known: the payload's own bytes
    CONTENT_H264,
    CONTENT_H265,
    CONTENT_JPEG,
    CONTENT_PICTURE  // by decoded pictures (compare_pictures.h): no hash of the bytes
};

// The kind of content matching for a channel's stream_type.
EContentKind ContentKindOf(uint8_t streamType);

// Hash of a frame's content after normalising as its kind says; 0 for CONTENT_BYTES and CONTENT_PICTURE.
uint64_t ContentHash(EContentKind kind, const uint8_t* data, size_t length);

// What the matching set aside, in words ("" for CONTENT_BYTES).
const char* ContentMatchingText(EContentKind kind);
// A word for --json ("bytes", "h264-nal", "h265-nal", "jpeg-scan", "picture").
const char* ContentMatchingWord(EContentKind kind);

}  // namespace camreplay

#endif
