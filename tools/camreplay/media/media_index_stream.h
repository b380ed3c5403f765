// The index stream handed to the writer while a recording is made: the index
// lives in memory pages, written to the file when a page is evicted and when the
// stream closes. The writer's flushed 32-byte writes then cost no system calls;
// the index is not crash-safe meanwhile, which a recording under a temporary
// name does not need.
#ifndef CAMREPLAY_MEDIA_INDEX_STREAM_H
#define CAMREPLAY_MEDIA_INDEX_STREAM_H

#include <cstdio>

namespace camreplay {

// Takes over fd (closed with the stream). *failed is set when a write to the
// file fails; it must outlive the stream.
FILE* OpenPagedIndexStream(int fd, bool* failed);

}  // namespace camreplay

#endif
