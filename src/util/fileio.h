// Positioned reads that go on after partial reads and interruptions.
#ifndef CAMREPLAYER_FILEIO_H
#define CAMREPLAYER_FILEIO_H

#include <cstddef>
#include <cstdint>

// Reads up to count bytes at position; returns how many were read (fewer at the end of the file).
size_t PreadUpTo(int fd, uint8_t* buffer, size_t count, int64_t position);

#endif
