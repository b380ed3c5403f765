/*
 * Repeats pread until count bytes have arrived, retrying after EINTR; end of file or another error
 * returns the bytes gathered so far.
 */
#include "fileio.h"

#include <cerrno>
#include <unistd.h>

size_t PreadUpTo(int fd, uint8_t* buffer, size_t count, int64_t position)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, buffer + done, count - done, position + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}
