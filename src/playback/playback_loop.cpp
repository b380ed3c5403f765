#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posting.h"
#include "psthread.h"

namespace ox {

namespace {

const std::chrono::milliseconds PASS_PAUSE(1000);

// The video data type of a stream standard; 0 for a standard that is not posted.
unsigned long VideoDataType(int standard)
{
    switch (standard) {
    case 0:
        return DATA_VIDEO_STD0;
    case 4:
        return DATA_VIDEO_STD4;
    case 5:
    case 6:
        return DATA_VIDEO_STD5;
    default:
        return 0;
    }
}

}  // namespace

void CPSThread::ThreadBody()
{
    // Named so that the host's tools (top -H, perf) tell the playback threads apart.
    pthread_setname_np(pthread_self(), "camrp-play");
    bool failed = false;
    if (m_HasScenario && m_Scenario.Fleet.Used())
        failed = !PlayFleet();
    while (!m_IsSignaled && !failed) {
        const EFrameMapResult indexed = m_Order.Begin(m_PS, m_IsSignaled);
        const time_t refwallsecs = time(nullptr);
        if (indexed == FRAMEMAP_READ_ERROR)
            failed = true;
        else if (indexed == FRAMEMAP_DONE)
            failed = !PlayPass(refwallsecs);
        m_Order.End();
        WaitUntil(std::chrono::steady_clock::now() + PASS_PAUSE);
    }
    m_Order.Release();
    Disconnect();
    // A read error ends this run only: the next reconciliation opens the
    // recording again and plays it from the start.
    m_IsStarted = false;
}

bool CPSThread::PlayPass(time_t refwallsecs)
{
    CRecordedClock clock;
    bool haveRef = false;
    TIMEPOINT refticks;
    time_t firstSecs = 0;
    unsigned int firstMs = 0;
    PSFILE_PACKET packet;
    for (;;) {
        if (m_IsSignaled)
            return true;
        memset(&packet, 0, sizeof(packet));
        packet.channel = PSFILE_ALL_CHANNELS;
        packet.length = FRAME_BUFFER_SIZE;
        packet.buffer = m_FrameBuffer;
        const ENextPacket next = m_Order.Next(m_PS, packet);
        if (next == NEXT_END)
            return true;
        if (next == NEXT_READ_ERROR)
            return false;
        const time_t secs = clock.Seconds(packet);
        if (secs == -1)
            continue;
        if (!haveRef) {
            haveRef = true;
            refticks = std::chrono::steady_clock::now();
            firstSecs = secs;
            firstMs = packet.milliseconds;
        }
        // The deadline counts from the pass's reference, so a late wake-up is
        // not carried into the next packet; a packet already due goes at once.
        const long long offsetMs = static_cast<long long>(secs - firstSecs) * 1000 +
                                   static_cast<long long>(packet.milliseconds) - static_cast<long long>(firstMs);
        const TIMEPOINT due = refticks + std::chrono::milliseconds(std::max(0LL, offsetMs));
        if (offsetMs > 0 && !WaitUntil(due))
            return true;
        if (m_IsSignaled)
            return true;
        // The time it was due at stands for now: a scenario's fault windows are in milliseconds
        // of playing time, and a second clock read per packet would be its largest cost.
        PostPacket(packet, static_cast<unsigned int>(secs + refwallsecs - firstSecs),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count());
    }
    return true;
}

bool CPSThread::WaitUntil(TIMEPOINT deadline)
{
    // A deadline already passed (packets that share a due time, a late wake-up) costs no
    // system call: the clock is read without entering the kernel.
    if (std::chrono::steady_clock::now() >= deadline)
        return !m_IsSignaled;
    // The steady clock is CLOCK_MONOTONIC, the futex's clock for absolute waits.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    struct timespec abs;
    abs.tv_sec = static_cast<time_t>(ns / 1000000000);
    abs.tv_nsec = static_cast<long>(ns % 1000000000);
    while (!m_IsSignaled) {
        long rc = syscall(SYS_futex, reinterpret_cast<int32_t*>(&m_StopWord), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                          0, &abs, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (rc == -1 && errno == ETIMEDOUT)
            break;
    }
    return !m_IsSignaled;
}

void CPSThread::PostPacket(const PSFILE_PACKET& packet, unsigned int newts, int64_t dueNs)
{
    PostToEntries(nullptr, nullptr, packet, newts, dueNs);
}

void CPSThread::PostToEntries(const std::vector<size_t>* video, const std::vector<size_t>* audio,
                              const PSFILE_PACKET& packet, unsigned int newts, int64_t dueNs)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    PostToEntriesHeld(video, audio, packet, newts, dueNs);
}

void CPSThread::PostToEntriesHeld(const std::vector<size_t>* video, const std::vector<size_t>* audio,
                                  const PSFILE_PACKET& packet, unsigned int newts, int64_t dueNs)
{
    const bool isVideo = IsVideoChannel(packet.channel);
    const STREAMS& streams = isVideo ? m_VideoPsStreams : m_AudioPsStreams;
    INPFLAGS& flags = isVideo ? m_VidFlags : m_AudFlags;
    const std::vector<size_t>* listed = isVideo ? video : audio;
    const int input = packet.input;
    const bool decides = m_Faults.Decides();
    const int64_t nowNs = !decides ? 0 : dueNs >= 0 ? dueNs : CScenarioFaults::NowNs();
    for (const SStream& stream : streams) {
        if (stream.PSInputNumber != input)
            continue;
        const size_t count = listed ? listed->size() : flags.size();
        for (size_t k = 0; k < count; ++k) {
            const size_t i = listed ? (*listed)[k] : k;
            SInputFlags& entry = flags[i];
            if (entry.PsInp != input || !entry.Enabled)
                continue;
            unsigned int ts = newts;
            if (!decides || m_Faults.Admit(isVideo, i, packet, nowNs, ts))
                ProcessFrame(isVideo, stream, entry, packet, ts);
        }
    }
}

void CPSThread::ProcessFrame(bool isVideo, const SStream& streamobj, SInputFlags& flagsobj,
                             const PSFILE_PACKET& currpacket, unsigned int newts)
{
    // The PES header's own length byte comes from the file: a payload that
    // would start past the packet's end is not posted.
    uint32_t skip = 0;
    if (!PesPayloadOffset(currpacket.buffer, currpacket.length, &skip))
        return;
    char* payload = static_cast<char*>(currpacket.buffer) + skip;
    const unsigned long length = currpacket.length - skip;
    const unsigned int ms = currpacket.milliseconds;

    if (!isVideo) {
        PostAudio(InputProviderId(SDeviceNumber(flagsobj.Dev), SInputNumber(flagsobj.Inp), MediaKind::AUDIO), payload, length, newts, ms, DATA_AUDIO);
        return;
    }
    const unsigned long dataType = VideoDataType(streamobj.Standard);
    if (dataType == 0)
        return;
    if (flagsobj.Connected != 1) {
        flagsobj.Connected = 1;
        PostConnectionAlarm(flagsobj.Dev, flagsobj.Inp, 0, true, newts, ms);
    }
    const int motion = HasMotionFlag(currpacket.flags) ? 1 : 0;
    if (flagsobj.Motion != motion) {
        flagsobj.Motion = motion;
        PostMotionAlarm(flagsobj.Dev, flagsobj.Inp, 0, motion != 0, newts, ms);
    }
    PostVideo(InputProviderId(SDeviceNumber(flagsobj.Dev), SInputNumber(flagsobj.Inp), MediaKind::VIDEO), payload, length, newts, ms, dataType,
              static_cast<unsigned char>(currpacket.type & 0xFF), currpacket.flags, 0, nullptr);
}

}  // namespace ox
