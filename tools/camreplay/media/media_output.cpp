/*
 * Builds a recording packet by packet: Open creates the media and index files under temporary
 * names, Write puts a 32-byte header and zero fill around each payload, and Commit moves the
 * finished pair into place. Packet bytes gather in m_buffer and go out through m_mediaFd, while
 * m_file makes the index entries from m_position, so the two must stay in step. Write and Commit
 * need a successful Open first, and Commit and Discard both end the recording. The signal guard
 * stands apart: it just raises a flag to be polled through Requested.
 */
#include "media_output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "pserror.h"
#include "media_index_stream.h"
#include "psfile_move.h"
#include "media_time.h"

namespace camreplay {

namespace {

const size_t MEDIA_BUFFER_BYTES = 1 << 20;

std::atomic<bool> g_interrupted(false);
struct sigaction g_oldInt, g_oldTerm;

// A signal handler may do very little, so this one just stores to an atomic and leaves the cleanup
// to whoever polls Requested.
extern "C" void OnInterrupt(int)
{
    g_interrupted.store(true);
}

}  // namespace

CInterruptGuard::CInterruptGuard()
{
    // Cleared before the handlers go in, so a signal arriving right after sigaction is not wiped
    // out. The previous handlers are kept in globals, so two guards must not overlap: the second
    // would save OnInterrupt as the handler to restore.
    g_interrupted.store(false);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_oldInt);
    sigaction(SIGTERM, &sa, &g_oldTerm);
}

CInterruptGuard::~CInterruptGuard()
{
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
}

bool CInterruptGuard::Requested()
{
    return g_interrupted.load();
}

COutputRecording::COutputRecording()
    : m_mediaFd(-1), m_areaStart(0), m_position(0), m_flushed(0), m_encoder(0), m_open(false), m_indexFailed(false),
      m_packets(0), m_bytes(0)
{
    std::memset(m_streamId, 0, sizeof(m_streamId));
}

COutputRecording::~COutputRecording()
{
    Discard();
}

bool COutputRecording::Open(const std::string& out, PSFILE_HEADER& header, PSFILE_CHANNEL* channels,
                            std::string* error)
{
    Discard();
    m_out = out;
    m_tmp = out + ".tmp" + std::to_string(static_cast<long>(getpid()));
    const std::string index = m_tmp + "i";
    const int media = open(m_tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int indexFd = media < 0 ? -1 : open(index.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* indexStream = indexFd < 0 ? nullptr : OpenPagedIndexStream(indexFd, &m_indexFailed);
    long rc = PSFILE_EOPEN;
    const int openErrno = errno;
    if (indexStream) {
        // A duplicate shares its file offset with the original descriptor, so after m_file.Open
        // the current offset of m_mediaFd shows where the writer stopped.
        m_mediaFd = dup(media);
        rc = m_mediaFd < 0 ? long(PSFILE_EOPEN) : m_file.Open(media, indexStream, header, PSFILE_CHANNELS, channels);
        // Without the duplicate, m_file.Open was not called, so the stream and descriptor still
        // belong to this function.
        if (rc != PSFILE_OK && m_mediaFd < 0) {
            fclose(indexStream);
            close(media);
        }
    } else {
        if (indexFd >= 0)
            close(indexFd);
        if (media >= 0)
            close(media);
    }
    if (rc != PSFILE_OK) {
        *error = "cannot create " + out + ": " + (rc == PSFILE_EOPEN ? std::strerror(openErrno) : PsErrorText(rc)) +
                 " (code " + std::to_string(rc) + ")";
        // m_open is still false here, so Discard would return at once; the cleanup has to be done
        // on the spot.
        m_file.Close();
        CloseMedia();
        std::remove(m_tmp.c_str());
        std::remove(index.c_str());
        return false;
    }
    // The writer has put the pack header and map before the packet area.
    m_areaStart = lseek(m_mediaFd, 0, SEEK_CUR);
    m_encoder = header.encoder & 3;
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c)
        m_streamId[c] = channels[c].stream_id;
    m_position = 0;
    m_flushed = 0;
    m_buffer.clear();
    m_buffer.reserve(MEDIA_BUFFER_BYTES);
    m_open = true;
    m_packets = 0;
    m_bytes = 0;
    return true;
}

long COutputRecording::Write(unsigned channel, uint8_t input, int64_t utcMs, uint16_t type, uint8_t flags,
                             const void* payload, uint32_t length, uint16_t presentationMs)
{
    using namespace psformat;
    if (!m_open || channel >= PSFILE_CHANNELS || !IsRecordableTime(utcMs) || length > MAX_PACKET_PAYLOAD ||
        (length && !payload))
        return PSFILE_EINVAL;
    const SCivilTime c = ToCivil(utcMs);
    // Milliseconds since midnight UTC: 01:02:03.004 gives 3723004. Times 90 this is a 90 kHz
    // timestamp, and a whole day of it, 7776000000, still fits 33 bits; the date travels
    // separately in bytes 30 and 31.
    const uint64_t ms = ((uint64_t(c.hour) * 60 + c.minute) * 60 + c.second) * 1000 + c.millisecond;
    // Fills the packet to a multiple of 32: 100 bytes of payload need 28 zeros, which makes 160
    // with the header. The outer remainder turns 32 into 0 when the payload already fits.
    const uint32_t zeros = (32 - length % 32) % 32;
    const uint32_t pesLength = 32 + length + zeros;
    // The header of the writer's built form, without motion records.
    uint8_t hdr[PACKET_HEADER_SIZE] = {};
    hdr[2] = 0x01;
    hdr[3] = m_streamId[channel];
    // This field keeps only the low 16 bits of the length; the whole length of a large packet is
    // in the field written at byte 24.
    PutBE16(hdr + 4, static_cast<uint16_t>(pesLength - 6));
    hdr[6] = 0x80;
    hdr[7] = 0xC1;
    hdr[8] = 23;
    EncodeTimestamp((ms + presentationMs) * 90, 0x3, hdr + 9);
    EncodeTimestamp(ms * 90, 0x1, hdr + 14);
    hdr[19] = 0x0F;
    hdr[20] = 0x80 | 11;
    EncodeLength22(pesLength, hdr + 24);
    hdr[27] = static_cast<uint8_t>((type & 3) | 0x1C | (flags & 0xE0));
    hdr[28] = static_cast<uint8_t>((input & 0x0F) | 0xC0 | (m_encoder << 4));
    // The fill count, 0 to 31, lets a reader get the payload length back: 160 - 32 - 28 = 100.
    hdr[29] = static_cast<uint8_t>(0xC0 | zeros);
    PutLE16(hdr + 30, PackDate(static_cast<unsigned>(c.year), static_cast<unsigned>(c.month),
                               static_cast<unsigned>(c.day)));
    // The writer makes the index entry and fills in the previous packet's length.
    const long rc = m_file.WriteIndex(hdr, pesLength, m_position);
    // The index entry comes first, so a refused packet adds nothing to the buffer and m_position
    // stays where it was.
    if (rc != PSFILE_OK)
        return rc;
    static const uint8_t ZEROS[32] = {};
    if (!Append(hdr, sizeof(hdr)) || !Append(payload, length) || !Append(ZEROS, zeros))
        return PSFILE_EWRITE;
    m_position += pesLength;
    ++m_packets;
    m_bytes += length;
    return PSFILE_OK;
}

bool COutputRecording::Append(const void* data, size_t length)
{
    // Flushing first also keeps the order for the direct write below: when length reaches the
    // buffer size, any bytes still waiting make the sum too large and go out before it.
    if (m_buffer.size() + length > MEDIA_BUFFER_BYTES && !Flush())
        return false;
    if (length >= MEDIA_BUFFER_BYTES)
        return PutMedia(static_cast<const uint8_t*>(data), length);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_buffer.insert(m_buffer.end(), p, p + length);
    return true;
}

bool COutputRecording::Flush()
{
    const bool ok = PutMedia(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return ok;
}

bool COutputRecording::PutMedia(const uint8_t* data, size_t length)
{
    while (length > 0) {
        // The explicit offset leaves the file offset shared with the writer untouched.
        const ssize_t n = pwrite(m_mediaFd, data, length, m_areaStart + m_flushed);
        // The guard's handlers are installed without SA_RESTART, so a signal can end pwrite with
        // EINTR. A short write simply continues at the new m_flushed.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
        m_flushed += n;
    }
    return true;
}

void COutputRecording::CloseMedia()
{
    if (m_mediaFd >= 0)
        close(m_mediaFd);
    m_mediaFd = -1;
}

bool COutputRecording::Commit(std::string* error)
{
    if (!m_open) {
        *error = "no recording open";
        return false;
    }
    // Each errno is saved at once, because the steps that follow may overwrite it.
    const bool flushed = Flush();
    const int flushErrno = errno;
    const bool closed = m_file.Close() == PSFILE_OK;
    const int closeErrno = errno;
    CloseMedia();
    m_open = false;
    // m_indexFailed is looked at after Close, so that a failure while the index is being closed
    // counts too.
    if (!flushed || !closed || m_indexFailed) {
        *error = "cannot write " + (flushed ? m_out + "i" : m_out) + ": " +
                 std::strerror(!flushed ? flushErrno : !closed ? closeErrno : errno);
        std::remove(m_tmp.c_str());
        std::remove((m_tmp + "i").c_str());
        return false;
    }
    if (!MoveRecording(m_tmp, m_out)) {
        *error = "cannot write " + m_out + ": " + std::strerror(errno);
        std::remove(m_tmp.c_str());
        std::remove((m_tmp + "i").c_str());
        return false;
    }
    return true;
}

void COutputRecording::Discard()
{
    if (!m_open)
        return;
    m_file.Close();
    CloseMedia();
    m_open = false;
    std::remove(m_tmp.c_str());
    std::remove((m_tmp + "i").c_str());
}

std::string RecordingNameFrom(const std::string& path)
{
    std::string name = path;
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    // Only the last extension goes: "cam.1.mp4" becomes "cam.1". A leading dot is not taken for an
    // extension, so ".cam" stays whole.
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name = name.substr(0, dot);
    return TruncateName(name);
}

std::string TruncateName(const std::string& text)
{
    if (text.size() <= 32)
        return text;
    // text[n] is the first byte dropped. If a two-byte character sits at bytes 31 and 32, text[32]
    // is a continuation byte, so n moves back to 31 and the whole character is left out.
    size_t n = 32;
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

}  // namespace camreplay
