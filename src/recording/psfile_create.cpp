// The writing side of CPSFile, creating and finishing: opening a recording for writing
// with optional preallocation, the pack header, program stream map and index table, and
// the close that writes clips and the final header and cuts preallocated files back.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "psfile.h"
#include "psfile_alloc.h"

namespace {

using namespace psformat;

// The fixed front of the index file: the header, then one record per channel. Header writes the
// whole of it each time, and entries and clips come after it.
const size_t INDEX_TABLE_SIZE = INDEX_HEADER_SIZE + INDEX_CHANNELS * INDEX_CHANNEL_SIZE;

// Cuts the file back to where its descriptor stands.
bool SetFileSizeToCursorPosition(int fd)
{
    // The cut follows the descriptor and not a stream's own position, so a stream over it must be
    // flushed and placed first. A failed seek cuts nothing.
    const off64_t pos = lseek64(fd, 0, SEEK_CUR);
    return pos >= 0 && ftruncate64(fd, pos) == 0;
}

// Allocates the first bytes of a file; false where the file system cannot.
bool Preallocate(int fd, long bytes)
{
    // fallocate refuses a length of zero, and false here leaves the file out of the cutting at
    // close.
    if (bytes <= 0)
        return false;
    // Mode 0 also extends the file to the allocated length.
    return syscall(SYS_fallocate, fd, 0, static_cast<off64_t>(0), static_cast<off64_t>(bytes)) == 0;
}

// Writes all bytes, going on after a partial write; returns how many were written.
ssize_t WriteAll(int fd, const void* data, size_t count)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Ends the loop on an error, or on a write that takes nothing and would otherwise repeat
        // for ever. The caller sees the failure as a count below the one it asked for.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
void PutName(uint8_t* field, const char* name)
{
    // Copies no terminator: a name of 32 bytes or more fills the field, and a shorter or null one
    // relies on the field having been zeroed before.
    if (name)
        memcpy(field, name, strnlen(name, 32));
}

void BuildProgramMap(uint8_t map[PROG_MAP_SIZE], const PSFILE_HEADER& hdr, const PSFILE_CHANNEL* info)
{
    memset(map, 0, PROG_MAP_SIZE);
    map[2] = 0x01;
    map[3] = 0xBC;
    // The length counts what follows the length field itself, so the first six bytes are left out.
    // FileInfo and ChannelInfo add them back.
    PutBE16(map + 4, static_cast<uint16_t>(PROG_MAP_SIZE - 6));
    map[6] = 0xE2;
    map[7] = 0xFF;
    // These 94 bytes start at offset 10 and end at 104, where the length of the channel
    // descriptions stands.
    PutBE16(map + 8, 94);
    memset(map + 10, 0xFF, 8);
    map[18] = hdr.encoder;
    map[19] = hdr.ref_mode;
    map[20] = hdr.wm_enable;
    map[21] = hdr.wm_strength;
    memcpy(map + 22, hdr.wm_key, 16);
    PutName(map + 38, hdr.name);
    map[70] = 0x02;
    map[71] = 0;
    // Room for 32 descriptions of 58 bytes, 1856 in all, from offset 106 on.
    PutBE16(map + 104, 32 * 58);
    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i) {
        const PSFILE_CHANNEL& c = info[i];
        uint8_t* d = map + 106 + 58 * i;
        d[0] = c.stream_type;
        d[1] = c.stream_id;
        // The bytes after this length field: 58 less the 4 of type, id and length. ChannelInfo
        // adds the 4 again to step from one description to the next.
        PutBE16(d + 2, 54);
        // Bytes 4 to 7 have two layouts. An id such as 0xE0 has a bit of 0x30 set and stores its
        // picture size; 0xC0 has none and stores buffer size and sample rate.
        if (c.stream_id & 0x30) {
            d[4] = c.mb_width;
            d[5] = c.mb_height;
            d[6] = 0xFF;
            d[7] = 0xFF;
        } else {
            PutBE16(d + 4, c.buffersize);
            d[6] = static_cast<uint8_t>(c.samplerate >> 8);
            // Bit 3 of the low byte carries the stereo flag. A rate of 8000 is 0x1F40, so it is
            // stored as 0x1F 0x40, or as 0x1F 0x48 in stereo.
            d[7] = static_cast<uint8_t>((c.samplerate & 0xFF) | (c.stereo ? 0x08 : 0));
        }
        d[8] = c.wm_enable;
        d[9] = c.wm_strength;
        memcpy(d + 10, c.wm_key, 16);
        PutName(d + 26, c.name);
    }
}

}  // namespace

int CPSFile::OpenWithAlloc(const char* lpPathName, long allocBytes)
{
    // A file already under this name is emptied. Failing to preallocate is no error: the file is
    // still returned, and m_preAllocated stays set once either the media or the index was
    // allocated.
    const int fd = open64(lpPathName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        m_preAllocated = Preallocate(fd, allocBytes) || m_preAllocated;
    return fd;
}

FILE* CPSFile::FOpenWithAlloc(const char* lpPathName, long allocBytes)
{
    const int fd = OpenWithAlloc(lpPathName, allocBytes);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w+b");
    // A failed fdopen leaves the descriptor open, and nobody else knows of it.
    if (!f)
        close(fd);
    return f;
}

long CPSFile::Open(const char* lpPathName, PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info,
                   long allocBytes)
{
    // Finishes whatever this object had open before its members are set anew.
    Close();
    if (!lpPathName)
        return PSFILE_EOPEN;
    char indexName[4096];
    // The index lies beside the media under the same name with an i added: a.ps has a.psi.
    snprintf(indexName, sizeof(indexName), "%si", lpPathName);
    if (allocBytes != 0) {
        const FileAllocationSplit s = split_alloc_space(allocBytes);
        m_nMedia = OpenWithAlloc(lpPathName, s.Media);
        if (m_nMedia >= 0)
            m_pIndex = FOpenWithAlloc(indexName, s.Index);
    } else {
        m_nMedia = open64(lpPathName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_nMedia >= 0)
            m_pIndex = fopen64(indexName, "w+be");
    }
    // The index is opened only after the media, so one test covers both, and Close gives up a
    // media file left without its index.
    if (m_nMedia < 0 || !m_pIndex) {
        Close();
        return PSFILE_EOPEN;
    }
    // Every index write is flushed at once anyway; unbuffered, a seek does not read back the block it lands in.
    setvbuf(m_pIndex, nullptr, _IONBF, 0);
    m_posIndex = 0;
    m_indexPos = 0;
    m_bWriting = true;
    const long rc = OpenWrite(hdr, count, info);
    if (rc != PSFILE_OK)
        Close();
    return rc;
}

long CPSFile::Open(int psHandle, FILE* psi, PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info)
{
    Close();
    if (psHandle == -1)
        return PSFILE_EOPEN;
    // Stored before psi is looked at, so that Close finds the handle when there is no index
    // stream. Once the open has succeeded, CloseWriter closes both the handle and the stream.
    m_nMedia = psHandle;
    if (!psi) {
        Close();
        return PSFILE_EOPEN;
    }
    m_pIndex = psi;
    m_posIndex = 0;
    // The caller's stream may stand anywhere, so its position is marked unknown, where the open by
    // name can start from a known 0.
    m_indexPos = -1;
    m_bWriting = true;
    const long rc = OpenWrite(hdr, count, info);
    if (rc != PSFILE_OK)
        Close();
    return rc;
}

long CPSFile::OpenWrite(PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info)
{
    // The channel table must be given whole, and a header that asks for a key is refused before
    // anything is written.
    if (count != PSFILE_CHANNELS || !info || hdr.key_len != 0)
        return PSFILE_EINVAL;
    memset(&m_Header, 0, sizeof(m_Header));
    m_Header.header_version = 1;
    m_Header.header_size = sizeof(index_header);
    m_Header.channel_size = sizeof(index_channel);
    m_Header.entry_size = sizeof(index_entry);
    m_Header.clip_size = sizeof(index_clip);
    m_Header.channels = PSFILE_CHANNELS;
    memset(m_Channel, 0, sizeof(m_Channel));
    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i) {
        m_Channel[i].input = info[i].input;
        m_Channel[i].encoder = info[i].encoder;
    }
    // Written now with zero totals to hold the place of the table; CloseWriter writes it again
    // with the final ones.
    long rc = Header();
    if (rc != PSFILE_OK)
        return rc;

    memcpy(m_byPackHdr, PACK_HEADER, PACK_HEADER_SIZE);
    if (WriteMedia(m_byPackHdr, PACK_HEADER_SIZE) != static_cast<int>(PACK_HEADER_SIZE))
        return PSFILE_EWRITE;
    BuildProgramMap(m_byProgMap, hdr, info);
    if (WriteMedia(m_byProgMap, PROG_MAP_SIZE) != static_cast<int>(PROG_MAP_SIZE))
        return PSFILE_EWRITE;
    // A handle passed in need not have started at offset 0, so the base is taken from the
    // descriptor after both headers. Offsets in index entries count from m_posMedia, and this also
    // replaces the running count WriteMedia kept.
    const off64_t pos = lseek64(m_nMedia, 0, SEEK_CUR);
    if (pos < 0)
        return PSFILE_ESEEK;
    m_posMedia = m_eofMedia = pos;

    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i)
        m_stream_id[i] = info[i].stream_id;
    memset(m_clip, 0, sizeof(m_clip));
    memset(m_wGOPsize, 0, sizeof(m_wGOPsize));
    m_clips.clear();
    m_dwPreviousLen = 0xFFFFFFFF;
    return PSFILE_OK;
}

long CPSFile::Header()
{
    if (!m_bWriting || !m_pIndex)
        return PSFILE_EINVAL;
    const long rc = Seek(m_posIndex);
    if (rc != PSFILE_OK)
        return rc;
    // Unknown from here on, whether the writes below succeed or not, so that no later seek trusts
    // a stale position.
    m_indexPos = -1;
    uint8_t table[INDEX_TABLE_SIZE];
    EncodeIndexHeader(m_Header, table);
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c)
        EncodeIndexChannel(m_Channel[c], table + INDEX_HEADER_SIZE + INDEX_CHANNEL_SIZE * c);
    if (fwrite(table, 1, INDEX_HEADER_SIZE, m_pIndex) != INDEX_HEADER_SIZE ||
        fwrite(table + INDEX_HEADER_SIZE, 1, sizeof(table) - INDEX_HEADER_SIZE, m_pIndex) !=
            sizeof(table) - INDEX_HEADER_SIZE ||
        fflush(m_pIndex) != 0)
        return PSFILE_EWRITE;
    return PSFILE_OK;
}

int CPSFile::WriteMedia(const unsigned char* buffer, unsigned int count)
{
    // Media writes follow one another from m_eofMedia, where WriteIndex places the descriptor.
    const ssize_t n = WriteAll(m_nMedia, buffer, count);
    // Advances by what reached the file even when the write fell short, so m_eofMedia stays the
    // end of the bytes written.
    m_eofMedia += n;
    return static_cast<int>(n);
}

// Works in a fixed order: clips after the last entry, the cuts, then the table with its final
// totals. A failed step is remembered but does not stop the later ones, so both files are closed
// in any case and the caller gets one PSFILE_EWRITE.
long CPSFile::CloseWriter()
{
    if (!m_bWriting)
        return PSFILE_OK;
    bool ok = true;
    // Clips still open on a channel join m_clips here; without this the last run of each channel
    // would be missing from the index.
    CloseClips();
    uint32_t clipsWritten = 0;
    if (m_pIndex && !m_clips.empty()) {
        m_Header.clips = static_cast<uint32_t>(m_clips.size());
        ok = Seek(m_Header.total, 0) == PSFILE_OK;
        for (size_t i = 0; ok && i < m_clips.size(); ++i) {
            uint8_t rec[INDEX_CLIP_SIZE];
            EncodeIndexClip(m_clips[i], rec);
            ok = fwrite(rec, 1, sizeof(rec), m_pIndex) == sizeof(rec) && fflush(m_pIndex) == 0;
            // Counts only clips written whole. If the third of five fails, this is 2, and the cut
            // below falls right after the second.
            clipsWritten += ok;
        }
        m_indexPos = -1;
    }
    if (m_pIndex && m_preAllocated) {
        // Cut just after the last record written, wherever the stream was left.
        if (!(fflush(m_pIndex) == 0 && Seek(m_Header.total, clipsWritten) == PSFILE_OK &&
              SetFileSizeToCursorPosition(fileno(m_pIndex))))
            ok = false;
        m_indexPos = -1;
    }
    if (m_pIndex) {
        if (Header() != PSFILE_OK)
            ok = false;
        // fclose releases the stream even when it reports an error, so the pointer is dropped
        // either way and never closed twice.
        if (fclose(m_pIndex) != 0)
            ok = false;
        m_pIndex = nullptr;
        m_indexPos = -1;
    }
    if (m_nMedia >= 0) {
        // The cut falls where the descriptor stands, so it is first moved to the end of the
        // written media.
        if (m_preAllocated &&
            !(lseek64(m_nMedia, m_eofMedia, SEEK_SET) >= 0 && SetFileSizeToCursorPosition(m_nMedia)))
            ok = false;
        if (close(m_nMedia) != 0)
            ok = false;
        m_nMedia = -1;
    }
    return ok ? PSFILE_OK : PSFILE_EWRITE;
}
