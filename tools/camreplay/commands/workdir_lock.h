// The host's hold on its working directory: one run per directory, since each run saves the
// plug-in's startup file there.
#ifndef CAMREPLAY_WORKDIR_LOCK_H
#define CAMREPLAY_WORKDIR_LOCK_H

#include <string>

namespace camreplay {

class CWorkdirLock {
public:
    CWorkdirLock() = default;
    ~CWorkdirLock();
    CWorkdirLock(const CWorkdirLock&) = delete;
    CWorkdirLock& operator=(const CWorkdirLock&) = delete;

    // Takes an advisory lock on dir, held until destruction; false at once when another
    // process holds it, with error naming that process.
    bool Take(const std::string& dir, std::string* error);

private:
    int m_fd = -1;
};

// The process that holds a flock on the file with this device and inode, from /proc/locks; 0 unknown.
long LockHolder(unsigned long dev, unsigned long ino);

}  // namespace camreplay

#endif
