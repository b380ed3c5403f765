// The stamps of a recording's open files, by which callers tell whether it changed.
#include <cstring>
#include <sys/stat.h>

#include "psfile.h"

namespace {

bool StampOf(int fd, SPSFileStamp& stamp)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

}  // namespace

bool CPSFile::Stamps(SPSFileStamp& media, SPSFileStamp& index) const
{
    memset(&media, 0, sizeof(media));
    memset(&index, 0, sizeof(index));
    if (m_nMedia < 0 || !StampOf(m_nMedia, media))
        return false;
    return !m_pIndex || StampOf(fileno(m_pIndex), index);
}

void CPSFile::DropReadBuffers()
{
    if (!m_pIndex || m_bWriting)
        return;
    // On a stream open for reading this drops what stdio read ahead.
    fflush(m_pIndex);
    m_indexPos = -1;
    m_blockCount = 0;
    memset(m_EntryLoaded, 0, sizeof(m_EntryLoaded));
}
