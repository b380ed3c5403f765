/*
 * Writes a recording under a temporary name and moves it to its final name only on commit. Open
 * creates the media file and its index, which has the same name plus "i"; Write adds packets and
 * keeps totals; Commit closes and renames both. Discard, which the destructor also calls, deletes
 * whatever was not committed. Separately, a guard object turns SIGINT and SIGTERM into a flag that
 * a loop can poll, and two helpers derive short recording names from paths.
 */
#include "media_output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "command.h"
#include "media_time.h"

namespace camreplay {

namespace {

std::atomic<bool> g_interrupted(false);
// One saved action per signal, shared by the whole process, so two guards must not be alive at
// once.
struct sigaction g_oldInt, g_oldTerm;

extern "C" void OnInterrupt(int)
{
    g_interrupted.store(true);
}

}  // namespace

CInterruptGuard::CInterruptGuard()
{
    g_interrupted.store(false);
    struct sigaction sa;
    // Zeroed flags leave out SA_RESTART, so a blocking system call may return EINTR when a signal
    // arrives.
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

COutputRecording::COutputRecording() : m_open(false), m_packets(0), m_bytes(0) {}

COutputRecording::~COutputRecording()
{
    Discard();
}

bool COutputRecording::Open(const std::string& out, PSFILE_HEADER& header, PSFILE_CHANNEL* channels,
                            std::string* error)
{
    Discard();
    m_out = out;
    // The process id keeps two processes writing the same output apart, and staying in the same
    // directory lets rename work within one filesystem.
    m_tmp = out + ".tmp" + std::to_string(static_cast<long>(getpid()));
    const long rc = m_file.Open(m_tmp.c_str(), header, PSFILE_CHANNELS, channels, 0);
    if (rc != PSFILE_OK) {
        *error = "cannot create " + out + ": " + (rc == PSFILE_EOPEN ? std::strerror(errno) : PsErrorText(rc)) +
                 " (code " + std::to_string(rc) + ")";
        // Discard would do nothing here because m_open is still false, so leftovers are removed
        // directly.
        std::remove(m_tmp.c_str());
        std::remove((m_tmp + "i").c_str());
        return false;
    }
    m_open = true;
    m_packets = 0;
    m_bytes = 0;
    return true;
}

long COutputRecording::Write(unsigned channel, uint8_t input, int64_t utcMs, uint16_t type, uint8_t flags,
                             const void* payload, uint32_t length, uint16_t presentationMs)
{
    if (!m_open || !IsRecordableTime(utcMs) || length > MAX_PACKET_PAYLOAD)
        return PSFILE_EINVAL;
    PSFILE_PACKET p;
    std::memset(&p, 0, sizeof(p));
    p.channel = static_cast<uint16_t>(channel);
    p.type = type;
    p.input = input;
    p.flags = flags;
    p.presentation = presentationMs;
    p.packet = const_cast<void*>(payload);
    p.packet_len = length;
    SetPacketTime(p, utcMs);
    const long rc = m_file.Write(p);
    if (rc == PSFILE_OK) {
        ++m_packets;
        m_bytes += length;
    }
    return rc;
}

bool COutputRecording::Commit(std::string* error)
{
    if (!m_open) {
        *error = "no recording open";
        return false;
    }
    m_file.Close();
    // Once cleared, the destructor's Discard leaves the renamed files alone.
    m_open = false;
    // The index first: a media file under its final name means a complete pair.
    if (std::rename((m_tmp + "i").c_str(), (m_out + "i").c_str()) != 0 ||
        std::rename(m_tmp.c_str(), m_out.c_str()) != 0) {
        *error = "cannot write " + m_out + ": " + std::strerror(errno);
        std::remove((m_out + "i").c_str());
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
    const size_t dot = name.find_last_of('.');
    // A leading dot is not an extension: "/a/.cam" gives ".cam", while "/a/b.c.d" gives "b.c".
    if (dot != std::string::npos && dot > 0)
        name = name.substr(0, dot);
    return TruncateName(name);
}

std::string TruncateName(const std::string& text)
{
    if (text.size() <= 32)
        return text;
    // The limit is in bytes. If a two-byte character fills bytes 31 and 32, text[32] is a
    // continuation byte, so n drops to 31 and the whole character is left out.
    size_t n = 32;
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

}  // namespace camreplay
