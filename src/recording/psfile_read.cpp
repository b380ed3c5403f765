// The reading side of CPSFile: opening, validating and recovering the index, and
// positioned access to index records.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "psfile.h"

using namespace psformat;

namespace {

// Reads count bytes from the descriptor's position, going on after partial reads.
bool ReadFull(int fd, void* buffer, size_t count)
{
    // A count of zero succeeds without a read. End of file before count bytes counts as failure,
    // the same as an error, so callers never work on a half-filled buffer.
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t n = read(fd, p, count);
        // A signal that interrupts the read before any byte arrives is no failure, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Opens a regular file for reading; -1 for anything else. A named pipe would
// keep the opening thread waiting for a writer, so it is opened without waiting
// and refused. Processes the host starts do not inherit it.
int OpenRegular(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    // The type is checked on the open descriptor, not the path, so the answer is about the very
    // file that will be read. O_NONBLOCK was needed only for the open and is taken off again here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CPSFile::CPSFile() { Reset(); }

CPSFile::~CPSFile() { Close(); }

// Overwrites the handles without closing them, so on an open object Close must release them first.
// The constructor can call it directly because it holds nothing yet.
void CPSFile::Reset()
{
    m_pIndex = nullptr;
    m_nMedia = -1;
    m_posMedia = 0;
    m_posIndex = 0;
    m_eofMedia = 0;
    m_bWriting = false;
    memset(&m_Header, 0, sizeof(m_Header));
    memset(m_Channel, 0, sizeof(m_Channel));
    memset(m_Entry, 0, sizeof(m_Entry));
    memset(m_EntryNum, 0, sizeof(m_EntryNum));
    memset(m_EntryLoaded, 0, sizeof(m_EntryLoaded));
    memset(m_EntryIdx, 0, sizeof(m_EntryIdx));
    memset(m_wGOPsize, 0, sizeof(m_wGOPsize));
    memset(m_byPackHdr, 0, sizeof(m_byPackHdr));
    memset(m_byProgMap, 0, sizeof(m_byProgMap));
    m_dwPreviousLen = 0xFFFFFFFF;
    m_wSeekChan = PSFILE_ALL_CHANNELS;
    m_dwSeekEntry = 0;
    memset(m_dwSeekCount, 0, sizeof(m_dwSeekCount));
    m_vEntries.clear();
    // Swapping with a temporary gives the memory back, where clear() would keep the capacity for
    // the next recording.
    for (v_entry_number& v : m_vChanEntries)
        v_entry_number().swap(v);
    m_chanListed = false;
    memset(m_scanCount, 0, sizeof(m_scanCount));
    memset(m_scanFirst, 0, sizeof(m_scanFirst));
    memset(m_scanLast, 0, sizeof(m_scanLast));
    memset(m_stream_id, 0, sizeof(m_stream_id));
    memset(m_clip, 0, sizeof(m_clip));
    v_index_clip().swap(m_clips);
    m_preAllocated = false;
    memset(m_fileName, 0, sizeof(m_fileName));
    memset(m_chanName, 0, sizeof(m_chanName));
    memset(&m_SeekRec, 0, sizeof(m_SeekRec));
    // -1 means the stream's position is unknown, which makes the next Seek really move it.
    m_indexPos = -1;
    m_indexMode = PSINDEX_NONE;
    m_blockFirst = 0;
    m_blockCount = 0;
    // Pointed back at the member buffer before the long block is freed, so that it never refers to
    // released memory.
    m_blockData = m_entryBlock;
    m_longBlock.reset();
}

// Every Open starts with this and runs it again on failure. With nothing open it only resets. The
// result is CloseWriter's when writing, otherwise PSFILE_OK.
long CPSFile::Close()
{
    // The writer finishes first, while m_pIndex, m_nMedia and the counts are still in place.
    const long rc = m_bWriting ? CloseWriter() : long(PSFILE_OK);
    if (m_pIndex)
        fclose(m_pIndex);
    if (m_nMedia >= 0)
        close(m_nMedia);
    Reset();
    return rc;
}

bool CPSFile::IsOpen() const { return m_nMedia >= 0; }

bool CPSFile::IsOpenWrite() const { return m_bWriting; }

long CPSFile::Open(const char* lpPathName) { return Open(lpPathName, 0, 0); }

long CPSFile::Open(const char* lpPathName, long long nMedia, long long nIndex)
{
    Close();
    if (!lpPathName)
        return PSFILE_EOPEN;
    // An embedded index lies in the media's own file.
    char indexName[4096];
    // With nIndex 0 the index is a file of its own: "a.ps" gives "a.psi". With any other value the
    // same path is opened a second time, and the index gets its own descriptor and position.
    snprintf(indexName, sizeof(indexName), nIndex == 0 ? "%si" : "%s", lpPathName);
    long rc = OpenCommon(lpPathName, indexName, false, 0);
    if (rc == PSFILE_OK)
        rc = OpenRead(nMedia, nIndex);
    if (rc != PSFILE_OK)
        Close();
    return rc;
}

// Takes over both handles: Close releases them later, or at once when OpenRead fails. With a
// psHandle of -1 it returns before taking either, so psi stays with the caller. A null psi leads
// to the media scan.
long CPSFile::Open(int psHandle, FILE* psi, long long nMedia, long long nIndex)
{
    Close();
    if (psHandle == -1)
        return PSFILE_EOPEN;
    m_nMedia = psHandle;
    m_pIndex = psi;
    m_bWriting = false;
    const long rc = OpenRead(nMedia, nIndex);
    if (rc != PSFILE_OK)
        Close();
    return rc;
}

// Only the media file is required. An index that cannot be opened leaves m_pIndex null and still
// returns PSFILE_OK, and OpenRead then scans the media instead.
long CPSFile::OpenCommon(const char* lpPathName, const char* lpIndex, bool bWrite, long)
{
    // The writer opens its own files.
    if (bWrite)
        return PSFILE_EINVAL;
    m_nMedia = OpenRegular(lpPathName);
    if (m_nMedia < 0)
        return PSFILE_EOPEN;
    const int index = OpenRegular(lpIndex);
    m_pIndex = index >= 0 ? fdopen(index, "rb") : nullptr;
    // After a successful fdopen the stream owns the descriptor and fclose closes it; only when
    // fdopen fails must it be closed by hand.
    if (index >= 0 && !m_pIndex)
        close(index);
    m_indexPos = -1;
    m_bWriting = false;
    return PSFILE_OK;
}

long CPSFile::OpenRead(long long nMedia, long long nIndex)
{
    // An empty index file says nothing about the media: it is read as if it were absent.
    struct stat is;
    // The size in is may be used only when this is true; for a stream that is no regular file,
    // both the empty and the cut-short checks are skipped.
    const bool indexSized = m_pIndex && fstat(fileno(m_pIndex), &is) == 0 && S_ISREG(is.st_mode);
    if (indexSized && is.st_size == 0) {
        fclose(m_pIndex);
        m_pIndex = nullptr;
    }
    bool shortened = false;
    if (m_pIndex) {
        m_posIndex = nIndex;
        m_indexPos = -1;
        long rc = Seek(nIndex);
        if (rc != PSFILE_OK)
            return rc;
        uint8_t hdr[INDEX_HEADER_SIZE];
        if (fread(hdr, 1, sizeof(hdr), m_pIndex) != sizeof(hdr))
            return PSFILE_EREAD;
        // Reads move the stream without passing through Seek, so m_indexPos is advanced by hand to
        // stay in step with it.
        m_indexPos += sizeof(hdr);
        DecodeIndexHeader(hdr, m_Header);
        // The records are decoded at fixed sizes, so an index with other sizes is refused. The
        // limit on channels keeps the loop below inside m_Channel.
        if (m_Header.header_version == 0 || m_Header.header_size != INDEX_HEADER_SIZE ||
            m_Header.channel_size != INDEX_CHANNEL_SIZE || m_Header.entry_size != INDEX_ENTRY_SIZE ||
            m_Header.channels > INDEX_CHANNELS)
            return PSFILE_EINVAL;
        for (uint32_t c = 0; c < m_Header.channels; ++c) {
            uint8_t rec[INDEX_CHANNEL_SIZE];
            if (fread(rec, 1, sizeof(rec), m_pIndex) != sizeof(rec)) {
                m_indexPos = -1;
                return PSFILE_EREAD;
            }
            m_indexPos += sizeof(rec);
            DecodeIndexChannel(rec, m_Channel[c]);
        }
        // A finished index cut short is recovered as an unfinished one is, from the entries it holds.
        const int64_t entriesEnd = m_posIndex + int64_t(INDEX_HEADER_SIZE) +
                                   int64_t(m_Header.channels) * int64_t(INDEX_CHANNEL_SIZE) +
                                   int64_t(m_Header.total) * int64_t(INDEX_ENTRY_SIZE);
        // If the header claims 100 entries but the file ends after 60, entriesEnd lies 40 entries
        // past the file size. The counts are dropped, and the total of 0 then leads to Recover
        // below.
        if (m_Header.total > 0 && indexSized && entriesEnd > is.st_size) {
            shortened = true;
            ForgetCounts();
        }
    }

    // The media part comes before recovery, which checks entries against the media.
    const off_t start = lseek(m_nMedia, nMedia, SEEK_SET);
    if (start < 0)
        return PSFILE_ESEEK;
    m_posMedia = start;
    if (!ReadFull(m_nMedia, m_byPackHdr, sizeof(m_byPackHdr)))
        return PSFILE_EREAD;
    // 0xBA as the fourth byte is the MPEG start code of a pack header. Without it m_posMedia stays
    // at start, and the bytes just read count as the beginning of the first packet.
    if (m_byPackHdr[3] == 0xBA) {
        if (!ReadFull(m_nMedia, m_byProgMap, 6))
            return PSFILE_EREAD;
        // The length field counts the bytes after itself and is checked before the body is read
        // into m_byProgMap. For example, 00 1A means 26 more bytes, so m_posMedia becomes start +
        // PACK_HEADER_SIZE + 32. Entry offsets are counted from there.
        const size_t body = GetBE16(m_byProgMap + 4);
        if (body > PROG_MAP_BODY_SIZE)
            return PSFILE_EINVAL;
        if (!ReadFull(m_nMedia, m_byProgMap + 6, body))
            return PSFILE_EREAD;
        m_posMedia = start + static_cast<int64_t>(PACK_HEADER_SIZE + 6 + body);
    }

    // ScanMedia starts at m_posMedia, so it can run only now. It sets the seek state itself, which
    // is why the steps below are passed over.
    if (!m_pIndex) {
        m_indexMode = PSINDEX_SCANNED;
        return ScanMedia();
    }
    m_indexMode = PSINDEX_READ;
    if (m_Header.total == 0) {
        m_indexMode = shortened ? PSINDEX_SHORTENED : PSINDEX_RECOVERED;
        Recover(start);
    }
    m_dwSeekEntry = 0;
    memset(m_dwSeekCount, 0, sizeof(m_dwSeekCount));
    // If the total is still 0 after recovery, no entry is read and the open succeeds all the same.
    if (m_Header.total > 0) {
        const long rc = Entry(0, m_SeekRec, false);
        if (rc != PSFILE_OK)
            return rc;
        // Entry refuses channels above 31, so the channel can serve as an array index here.
        m_dwSeekCount[m_SeekRec.channel] = 1;
        m_wSeekChan = m_SeekRec.channel;
    }
    return PSFILE_OK;
}

// Leaves the header as an unfinished recording would have it. Input and encoder are kept because
// Recover sets them again only for channels in which it finds an entry.
void CPSFile::ForgetCounts()
{
    m_Header.total = 0;
    m_Header.first_date = m_Header.last_date = 0;
    m_Header.first_time = m_Header.last_time = 0;
    m_Header.clips = 0;
    for (index_channel& c : m_Channel) {
        const uint8_t input = c.input, encoder = c.encoder;
        memset(&c, 0, sizeof(c));
        c.input = input;
        c.encoder = encoder;
    }
}

// Walks the entries from number 0 and stops at the first that cannot be read, is refused by Entry
// or reaches outside its bounds; nothing after that one is counted. Needs m_posIndex, m_posMedia
// and the header sizes to be set.
long CPSFile::Recover(int64_t mediaStart)
{
    memset(m_clip, 0, sizeof(m_clip));
    // Entries are trusted only for packets wholly inside the media (a writer killed between
    // its index and media writes leaves one that is not); an index sharing the media's file
    // ends where the media begins, and media placed before it ends at the index.
    int64_t mediaEnd = INT64_MAX;
    int64_t indexEnd = INT64_MAX;
    struct stat ms;
    if (fstat(m_nMedia, &ms) == 0 && S_ISREG(ms.st_mode)) {
        mediaEnd = ms.st_size;
        struct stat is;
        // The same device and inode mean that index and media share one file, even though they
        // were opened separately.
        if (fstat(fileno(m_pIndex), &is) == 0 && is.st_dev == ms.st_dev && is.st_ino == ms.st_ino) {
            if (m_posIndex < mediaStart)
                indexEnd = mediaStart;
            else if (m_posIndex > mediaStart)
                mediaEnd = m_posIndex;
        }
    }
    const int64_t entryBase =
        m_posIndex + m_Header.header_size + int64_t(m_Header.channels) * m_Header.channel_size;
    index_entry e;
    for (uint32_t n = 0; n < NO_ENTRY; ++n) {
        if (entryBase + (int64_t(n) + 1) * int64_t(INDEX_ENTRY_SIZE) > indexEnd)
            break;
        if (Entry(n, e, false) != PSFILE_OK)
            break;
        // len32 counts units of 32 bytes and the low bit of len22 supplies bit 21: a len32 of 3
        // with that bit set gives 96 + 2097152 = 2097248 bytes.
        const int64_t length = (int64_t(e.len32) << 5) | (int64_t(e.len22 & 1) << 21);
        // With m_posMedia 0 and mediaEnd 1000000, an off32 of 31249 starts at 999968; a length of
        // 64 would end at 1000032, so the walk stops there.
        if (m_posMedia + int64_t(e.off32) * 32 + length > mediaEnd)
            break;
        index_channel& c = m_Channel[e.channel];
        // The channel's first entry names its source: a byte28 of 0x25 gives input 5 and encoder
        // 2.
        if (c.count == 0) {
            c.input = e.byte28 & 0x0F;
            c.encoder = (e.byte28 >> 4) & 3;
        }
        CountEntry(n, e);
    }
    CloseClips();
    return PSFILE_OK;
}

long CPSFile::Seek(long long position)
{
    // Entries read in order need no seek; a writer's stream is always positioned anew.
    if (!m_bWriting && position >= 0 && m_indexPos == position)
        return PSFILE_OK;
    if (position < 0 || fseeko(m_pIndex, position, SEEK_SET) != 0) {
        m_indexPos = -1;
        return PSFILE_ESEEK;
    }
    m_indexPos = position;
    return PSFILE_OK;
}

// The entry and clip offsets add up, so Entry passes 0 for clip. Each factor is widened before
// multiplying so that large numbers do not overflow 32 bits.
long CPSFile::Seek(unsigned long entry, unsigned long clip)
{
    const long long position = m_posIndex + m_Header.header_size +
                               static_cast<long long>(m_Header.channels) * m_Header.channel_size +
                               static_cast<long long>(entry) * m_Header.entry_size +
                               static_cast<long long>(clip) * m_Header.clip_size;
    return Seek(position);
}

// Reads or writes one record by number. When reading, entry is changed only on success.
long CPSFile::Entry(unsigned long num, index_entry& entry, bool bWrite)
{
    if (!m_pIndex)
        return PSFILE_EINVAL;
    if (bWrite) {
        if (!m_bWriting)
            return PSFILE_EINVAL;
        long rc = Seek(num, 0);
        if (rc != PSFILE_OK)
            return rc;
        uint8_t rec[INDEX_ENTRY_SIZE];
        EncodeIndexEntry(entry, rec);
        // Stdio requires repositioning between a write and a following read, so the position is
        // marked unknown whether or not the write succeeds.
        m_indexPos = -1;
        if (fwrite(rec, 1, sizeof(rec), m_pIndex) != sizeof(rec) || fflush(m_pIndex) != 0)
            return PSFILE_EWRITE;
        return PSFILE_OK;
    }
    if (num == NO_ENTRY)
        return PSFILE_EINVAL;
    const uint8_t* rec = CachedEntry(num);
    if (rec) {
    } else if (m_bWriting) {
        long rc = Seek(num, 0);
        if (rc != PSFILE_OK)
            return rc;
        // While writing, one record is read with no read-ahead, and it is not recorded as a block.
        if (fread(m_entryBlock, 1, INDEX_ENTRY_SIZE, m_pIndex) != INDEX_ENTRY_SIZE) {
            m_indexPos = -1;
            return PSFILE_EREAD;
        }
        m_indexPos += INDEX_ENTRY_SIZE;
        rec = m_entryBlock;
    } else {
        // Readers mostly go forward: the entries after this one come in the same read, and
        // more of them while the reads keep following on.
        const bool follows = m_blockCount > 0 && num == uint64_t(m_blockFirst) + m_blockCount;
        // After a block of 50 entries from 100, a request for 150 follows on and asks for 100
        // entries, or LONG_BLOCK if that is less. A request for 151 goes back to ENTRY_BLOCK.
        size_t want = follows ? std::min<size_t>(size_t(m_blockCount) * 2, LONG_BLOCK) : ENTRY_BLOCK;
        // The buffer is about to be overwritten; if the seek or read fails, no stale block may
        // still be described as loaded.
        m_blockCount = 0;
        long rc = Seek(num, 0);
        if (rc != PSFILE_OK)
            return rc;
        uint8_t* block = m_entryBlock;
        if (want > ENTRY_BLOCK) {
            // Allocated at the first long read and kept until Reset. If memory is short, reading
            // goes on with the small block.
            if (!m_longBlock)
                m_longBlock.reset(new (std::nothrow) uint8_t[LONG_BLOCK * INDEX_ENTRY_SIZE]);
            if (m_longBlock)
                block = m_longBlock.get();
            else
                want = ENTRY_BLOCK;
        }
        // Counts whole records only. Fewer than wanted is normal near the end of the file; only
        // none at all is an error.
        const size_t n = fread(block, INDEX_ENTRY_SIZE, want, m_pIndex);
        if (n == 0) {
            m_indexPos = -1;
            return PSFILE_EREAD;
        }
        // Past a short read the stream stands at its end; seek again next time, since the file may grow.
        m_indexPos = n == want ? m_indexPos + int64_t(n * INDEX_ENTRY_SIZE) : -1;
        m_blockFirst = static_cast<uint32_t>(num);
        m_blockCount = static_cast<uint32_t>(n);
        m_blockData = block;
        rec = block;
    }
    index_entry e;
    DecodeIndexEntry(rec, e);
    // Callers use the channel as an index into their arrays. A record of zeros fails on prev and
    // next, which ends Recover's walk at unwritten space.
    if (e.channel > 31 || (e.prev == 0 && e.next == 0))
        return PSFILE_EINVAL;
    entry = e;
    return PSFILE_OK;
}
