#include "psexport_open.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A recording's media starts with a start code; a packed file starts with its executable.
bool StartsWithStartCode(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    uint8_t b[3] = {0xFF, 0xFF, 0xFF};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, b, 3, 0) == 3 && b[0] == 0 &&
                    b[1] == 0 && b[2] == 1;
    close(fd);
    return ok;
}

}  // namespace

long OpenRecordingOrExport(CPSFile& ps, const char* path, PSSingleBinEx* location, bool* packed)
{
    if (packed)
        *packed = false;
    // An empty index beside it is as good as none.
    if (path) {
        struct stat st;
        PSSingleBinEx rec;
        if ((stat((std::string(path) + "i").c_str(), &st) != 0 || st.st_size == 0) && !StartsWithStartCode(path) &&
            FindSingleBinEx(path, rec)) {
            if (packed)
                *packed = true;
            if (location)
                *location = rec;
            return ps.Open(path, rec.psIndex, rec.psiIndex);
        }
    }
    return ps.Open(path);
}
