// The writing side of CPSFile: creating a recording, appending packets with their
// index entries, and finishing the index at close.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "psfile.h"
#include "psfile_alloc.h"

namespace {

using namespace psformat;

const size_t INDEX_TABLE_SIZE = INDEX_HEADER_SIZE + INDEX_CHANNELS * INDEX_CHANNEL_SIZE;
const uint8_t ZERO_FILL[32] = {};

// Cuts the file back to where its descriptor stands.
void SetFileSizeToCursorPosition(int fd)
{
    const off64_t pos = lseek64(fd, 0, SEEK_CUR);
    if (pos >= 0 && ftruncate64(fd, pos) != 0) {
    }
}

// Allocates the first bytes of a file; false where the file system cannot.
bool Preallocate(int fd, long bytes)
{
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
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes all vectors (which it may adjust), going on after a partial write; returns the bytes written.
ssize_t WriteAllV(int fd, struct iovec* iov, int count)
{
    ssize_t done = 0;
    while (count > 0) {
        if (iov->iov_len == 0) {
            ++iov, --count;
            continue;
        }
        const ssize_t n = writev(fd, iov, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov, --count;
        }
        if (count > 0 && left > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return done;
}

void PutName(uint8_t* field, const char* name)
{
    if (name)
        memcpy(field, name, strnlen(name, 32));
}

void BuildProgramMap(uint8_t map[PROG_MAP_SIZE], const PSFILE_HEADER& hdr, const PSFILE_CHANNEL* info)
{
    memset(map, 0, PROG_MAP_SIZE);
    map[2] = 0x01;
    map[3] = 0xBC;
    PutBE16(map + 4, static_cast<uint16_t>(PROG_MAP_SIZE - 6));
    map[6] = 0xE2;
    map[7] = 0xFF;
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
    PutBE16(map + 104, 32 * 58);
    for (unsigned i = 0; i < PSFILE_CHANNELS; ++i) {
        const PSFILE_CHANNEL& c = info[i];
        uint8_t* d = map + 106 + 58 * i;
        d[0] = c.stream_type;
        d[1] = c.stream_id;
        PutBE16(d + 2, 54);
        if (c.stream_id & 0x30) {
            d[4] = c.mb_width;
            d[5] = c.mb_height;
            d[6] = 0xFF;
            d[7] = 0xFF;
        } else {
            PutBE16(d + 4, c.buffersize);
            d[6] = static_cast<uint8_t>(c.samplerate >> 8);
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
    const int fd = open64(lpPathName, O_RDWR | O_CREAT | O_TRUNC, 0644);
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
    if (!f)
        close(fd);
    return f;
}

long CPSFile::Open(const char* lpPathName, PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info,
                   long allocBytes)
{
    Close();
    if (!lpPathName)
        return PSFILE_EOPEN;
    char indexName[4096];
    snprintf(indexName, sizeof(indexName), "%si", lpPathName);
    if (allocBytes != 0) {
        const FileAllocationSplit s = split_alloc_space(allocBytes);
        m_nMedia = OpenWithAlloc(lpPathName, s.Media);
        if (m_nMedia >= 0)
            m_pIndex = FOpenWithAlloc(indexName, s.Index);
    } else {
        m_nMedia = open64(lpPathName, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (m_nMedia >= 0)
            m_pIndex = fopen64(indexName, "w+b");
    }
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
    m_nMedia = psHandle;
    if (!psi) {
        Close();
        return PSFILE_EOPEN;
    }
    m_pIndex = psi;
    m_posIndex = 0;
    m_indexPos = -1;
    m_bWriting = true;
    const long rc = OpenWrite(hdr, count, info);
    if (rc != PSFILE_OK)
        Close();
    return rc;
}

long CPSFile::OpenWrite(PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info)
{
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
    long rc = Header();
    if (rc != PSFILE_OK)
        return rc;

    memcpy(m_byPackHdr, PACK_HEADER, PACK_HEADER_SIZE);
    if (WriteMedia(m_byPackHdr, PACK_HEADER_SIZE) != static_cast<int>(PACK_HEADER_SIZE))
        return PSFILE_EWRITE;
    BuildProgramMap(m_byProgMap, hdr, info);
    if (WriteMedia(m_byProgMap, PROG_MAP_SIZE) != static_cast<int>(PROG_MAP_SIZE))
        return PSFILE_EWRITE;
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
    m_eofMedia += n;
    return static_cast<int>(n);
}

long CPSFile::WriteIndex(unsigned char* packet, unsigned long length, long long position)
{
    if (!m_bWriting || !packet || length < PACKET_HEADER_SIZE || (length & 0xFFC0001FUL) != 0)
        return PSFILE_EINVAL;
    // Entry number 0xFFFFFFFF is the link value for "none".
    if (m_Header.total >= NO_ENTRY - 1)
        return PSFILE_EINVAL;

    index_entry e;
    memset(&e, 0, sizeof(e));
    const unsigned ch = ChannelOfStreamId(packet[3]);
    e.channel = static_cast<uint8_t>(ch);
    e.byte27 = packet[27];
    e.byte28 = packet[28];
    e.len32 = static_cast<uint16_t>((length >> 5) & 0xFFFF);
    e.len22 = static_cast<uint8_t>(length >> 21);
    e.time = static_cast<uint32_t>(DecodeTimestamp(packet + 14) / 90);
    e.date = GetLE16(packet + 30);

    if (position < 0) {
        const off64_t at = lseek64(m_nMedia, m_eofMedia, SEEK_SET);
        if (at < 0)
            return PSFILE_ESEEK;
        position = at - m_posMedia;
    }
    // off32 counts 32-byte units in 32 bits: the packet area ends at 128 GiB.
    if (position < 0 || (position >> 5) > 0xFFFFFFFFLL)
        return PSFILE_EINVAL;
    e.off32 = static_cast<uint32_t>(position >> 5);

    const uint8_t type = packet[27] & 3;
    uint16_t gop = type <= 1 ? 0 : static_cast<uint16_t>(m_wGOPsize[ch] + 1);

    if (DecodeLength22(packet + 21) != m_dwPreviousLen)
        EncodeLength22(static_cast<uint32_t>(m_dwPreviousLen), packet + 21);

    index_channel& c = m_Channel[ch];
    const uint32_t n = m_Header.total;
    if (c.count == 0) {
        e.prev = NO_ENTRY;
    } else {
        // The channel's last entry is the one this writer wrote last for it.
        index_entry last;
        long rc = PSFILE_OK;
        if (m_EntryLoaded[ch] && m_EntryIdx[ch] == c.last)
            last = m_Entry[ch];
        else
            rc = Entry(c.last, last, false);
        if (rc == PSFILE_OK) {
            last.next = n;
            rc = Entry(c.last, last, true);
        }
        if (rc != PSFILE_OK)
            return rc;
        e.prev = c.last;
    }
    e.next = NO_ENTRY;
    e.gopsize = gop;
    const long rc = Entry(n, e, true);
    if (rc != PSFILE_OK)
        return rc;

    // The in-memory state follows only once the entry is on disk.
    m_Entry[ch] = e;
    m_EntryIdx[ch] = n;
    m_EntryLoaded[ch] = true;
    m_wGOPsize[ch] = gop;
    if (c.count == 0) {
        c.first = n;
        c.first_date = e.date;
        c.first_time = e.time;
        c.flags = e.byte27 & 0xE0;
    }
    c.count += 1;
    c.flags |= e.byte27 & 0xE0;
    c.last = n;
    c.last_date = e.date;
    c.last_time = e.time;
    m_Header.total = n + 1;
    if (n == 0) {
        m_Header.first_date = e.date;
        m_Header.first_time = e.time;
    }
    m_Header.last_date = e.date;
    m_Header.last_time = e.time;
    m_dwPreviousLen = length;
    UpdateClip(e);
    return PSFILE_OK;
}

long CPSFile::WritePacket(unsigned char* header, unsigned long length, struct iovec* iov, int count)
{
    if (!m_preAllocated) {
        // The entry comes first: a reader recovering the index takes an entry only when its
        // packet lies wholly inside the media file.
        const long rc = WriteIndex(header, length, -1);
        if (rc != PSFILE_OK)
            return rc;
        const ssize_t n = WriteAllV(m_nMedia, iov, count);
        m_eofMedia += n;
        return static_cast<unsigned long>(n) == length ? PSFILE_OK : PSFILE_EWRITE;
    }
    // Preallocated media reads as zeros where nothing was written yet, so no entry may come
    // before its packet's bytes: the bytes first, then the entry.
    if (!m_bWriting || length < PACKET_HEADER_SIZE || (length & 0xFFC0001FUL) != 0 || m_Header.total >= NO_ENTRY - 1)
        return PSFILE_EINVAL;
    const int64_t position = m_eofMedia - m_posMedia;
    if ((position >> 5) > 0xFFFFFFFFLL)
        return PSFILE_EINVAL;
    if (lseek64(m_nMedia, m_eofMedia, SEEK_SET) < 0)
        return PSFILE_ESEEK;
    EncodeLength22(static_cast<uint32_t>(m_dwPreviousLen), header + 21);
    const ssize_t n = WriteAllV(m_nMedia, iov, count);
    m_eofMedia += n;
    if (static_cast<unsigned long>(n) != length)
        return PSFILE_EWRITE;
    return WriteIndex(header, length, position);
}

long CPSFile::Write(const void* buffer, unsigned long length)
{
    if (!buffer)
        return PSFILE_EINVAL;
    // The previous-length field is brought up to date in the caller's bytes.
    unsigned char* packet = static_cast<unsigned char*>(const_cast<void*>(buffer));
    struct iovec iov = {packet, length};
    return WritePacket(packet, length, &iov, 1);
}

long CPSFile::Write(const PSFILE_PACKET& info)
{
    if (!m_bWriting || info.channel >= PSFILE_CHANNELS)
        return PSFILE_EINVAL;
    const unsigned ch = info.channel;

    if (info.buffer && info.length != 0) {
        if (info.length < PACKET_HEADER_SIZE)
            return PSFILE_EINVAL;
        const uint8_t* src = static_cast<const uint8_t*>(info.buffer);
        uint8_t hdr[PACKET_HEADER_SIZE];
        memcpy(hdr, src, sizeof(hdr));
        hdr[3] = m_stream_id[ch];
        hdr[27] |= info.flags & 0xE0;
        hdr[28] = static_cast<uint8_t>((m_Channel[ch].input & 0x0F) | 0xC0 | ((m_Channel[ch].encoder & 3) << 4));
        const uint32_t z = (hdr[29] & 0xE0) == 0xC0 ? (hdr[29] & 0x1F) : 0;
        const uint64_t total = uint64_t(info.length) + z;
        if (total > MAX_PACKET_LENGTH)
            return PSFILE_EINVAL;
        struct iovec iov[3] = {{hdr, sizeof(hdr)},
                               {const_cast<uint8_t*>(src) + PACKET_HEADER_SIZE, info.length - PACKET_HEADER_SIZE},
                               {const_cast<uint8_t*>(ZERO_FILL), z}};
        return WritePacket(hdr, static_cast<unsigned long>(total), iov, 3);
    }

    const uint64_t m = uint64_t(info.motion_len) * 4 / 3;
    if (11 + m > 127)
        return PSFILE_EINVAL;
    const uint64_t p = info.packet_len;
    if (p && !info.packet)
        return PSFILE_EINVAL;
    const uint32_t z = static_cast<uint32_t>((32 - (m + p) % 32) % 32);
    const uint64_t pesLength = 32 + m + p + z;
    if (pesLength > MAX_PACKET_LENGTH)
        return PSFILE_EINVAL;
    const unsigned int hdrLength = static_cast<unsigned int>(32 + m);

    const uint64_t ms = ((uint64_t(info.hour) * 60 + info.minute) * 60 + info.second) * 1000 + info.milliseconds;
    const uint16_t date = static_cast<uint16_t>((static_cast<unsigned>(info.year - 2000) << 9) |
                                                ((info.month << 5) & 0x1E0) | (info.day & 0x1F));
    const uint8_t encoder = m_byProgMap[18] >= 128 ? info.encoder : m_byProgMap[18];

    uint8_t hdr[32 + 116] = {};
    hdr[2] = 0x01;
    hdr[3] = m_stream_id[ch];
    // PES_packet_length has 16 bits; longer packets carry it wrapped (their true length is in bytes 24-26).
    PutBE16(hdr + 4, static_cast<uint16_t>(pesLength - 6));
    hdr[6] = 0x80;
    hdr[7] = 0xC1;
    hdr[8] = static_cast<uint8_t>(23 + m);
    EncodeTimestamp((ms + info.presentation) * 90, 0x3, hdr + 9);
    EncodeTimestamp(ms * 90, 0x1, hdr + 14);
    hdr[19] = 0x0F;
    hdr[20] = static_cast<uint8_t>(0x80 | (11 + m));
    EncodeLength22(static_cast<uint32_t>(pesLength), hdr + 24);
    hdr[27] = static_cast<uint8_t>((info.type & 3) | 0x1C | (info.flags & 0xE0));
    hdr[28] = static_cast<uint8_t>((info.input & 0x0F) | 0xC0 | ((encoder & 3) << 4));
    hdr[29] = static_cast<uint8_t>(0xC0 | z);
    PutLE16(hdr + 30, date);
    if (info.motion) {
        const uint8_t* r = static_cast<const uint8_t*>(info.motion);
        for (uint32_t i = 0; i < info.motion_len / 3; ++i)
            EncodeMotion(r + 3 * i, hdr + 32 + 4 * i);
    }

    struct iovec iov[3] = {{hdr, hdrLength},
                           {const_cast<void*>(static_cast<const void*>(info.packet)), static_cast<size_t>(p)},
                           {const_cast<uint8_t*>(ZERO_FILL), z}};
    return WritePacket(hdr, static_cast<unsigned long>(pesLength), iov, 3);
}

void CPSFile::CloseWriter()
{
    if (!m_bWriting)
        return;
    CloseClips();
    uint32_t clipsWritten = 0;
    if (m_pIndex && !m_clips.empty()) {
        m_Header.clips = static_cast<uint32_t>(m_clips.size());
        if (Seek(m_Header.total, 0) == PSFILE_OK) {
            for (const index_clip& clip : m_clips) {
                uint8_t rec[INDEX_CLIP_SIZE];
                EncodeIndexClip(clip, rec);
                if (fwrite(rec, 1, sizeof(rec), m_pIndex) != sizeof(rec) || fflush(m_pIndex) != 0)
                    break;
                ++clipsWritten;
            }
        }
        m_indexPos = -1;
    }
    if (m_pIndex && m_preAllocated) {
        // Cut just after the last record written, wherever the stream was left.
        if (fflush(m_pIndex) == 0 && Seek(m_Header.total, clipsWritten) == PSFILE_OK)
            SetFileSizeToCursorPosition(fileno(m_pIndex));
        m_indexPos = -1;
    }
    if (m_pIndex) {
        Header();
        fclose(m_pIndex);
        m_pIndex = nullptr;
        m_indexPos = -1;
    }
    if (m_nMedia >= 0) {
        if (m_preAllocated && lseek64(m_nMedia, m_eofMedia, SEEK_SET) >= 0)
            SetFileSizeToCursorPosition(m_nMedia);
        close(m_nMedia);
        m_nMedia = -1;
    }
}
