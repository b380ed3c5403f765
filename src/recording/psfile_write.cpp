// The writing side of CPSFile, packets: each packet's index entry, its place in its
// channel's chain, group-of-pictures count and clip, and its bytes in the media file.
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "psfile.h"

namespace {

using namespace psformat;

const uint8_t ZERO_FILL[32] = {};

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

}  // namespace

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
    m_dwPreviousLen = length;
    CountEntry(n, e);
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
