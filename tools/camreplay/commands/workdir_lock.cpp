/*
 * Keeps one process per directory by an flock on the directory's own descriptor, so no lock file
 * is left behind and the kernel drops the lock when the process ends. Take tries once without
 * waiting and, when refused, asks LockHolder whom to name. On success the descriptor stays in m_fd
 * until the destructor closes it.
 */
#include "workdir_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace camreplay {

CWorkdirLock::~CWorkdirLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CWorkdirLock::Take(const std::string& dir, std::string* error)
{
    // Close-on-exec keeps a program started from this process from inheriting the descriptor and
    // with it the lock.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + dir + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because the calls below may overwrite errno before it is tested and printed.
        const int err = errno;
        struct stat st;
        const long holder = err == EWOULDBLOCK && fstat(fd, &st) == 0 ? LockHolder(st.st_dev, st.st_ino) : 0;
        close(fd);
        if (err != EWOULDBLOCK) {
            *error = "cannot lock " + dir + ": " + strerror(err);
            return false;
        }
        *error = "another camreplay host (" + (holder > 0 ? "process " + std::to_string(holder) : "a process") +
                 ") runs in " + dir + " and saves its camreplayer.xml there; give another --workdir";
        return false;
    }
    m_fd = fd;
    return true;
}

long LockHolder(unsigned long dev, unsigned long ino)
{
    FILE* f = fopen("/proc/locks", "re");
    if (!f)
        return 0;
    char line[256];
    long found = 0, byInode = 0;
    while (!found && fgets(line, sizeof(line), f)) {
        char kind[16], mode[16], access[16];
        long pid;
        unsigned maj, min;
        unsigned long inode;
        // The device numbers are hexadecimal and the inode decimal, as in "1: FLOCK ADVISORY WRITE
        // 1234 08:02:5678 0 EOF". Lines for waiting processes have "->" in place of the kind and
        // are skipped.
        if (sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &maj, &min, &inode) != 7 ||
            strcmp(kind, "FLOCK") != 0 || inode != ino)
            continue;
        // An exact match ends the loop. The first entry with the right inode but another device is
        // kept as a second choice, since some file systems show a different device number here
        // than in stat.
        if (maj == major(dev) && min == minor(dev))
            found = pid;
        else if (!byInode)
            byInode = pid;
    }
    fclose(f);
    return found ? found : byInode;
}

}  // namespace camreplay
