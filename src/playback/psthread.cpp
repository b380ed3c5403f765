/*
 * Opens a recording, deals its streams out to the inputs of the devices that name it, and starts
 * and stops the thread that plays them. Open reads the channel headers into a video and an audio
 * stream list, and Fill ties each (device, input) pair to a stream by its input number. SyncVideo
 * and SyncAudio look those ties up to copy a stream's description to a device, so they find
 * nothing until an Open has filled the tables. Start, RequestStop and Stop share two stop signals,
 * a flag and a futex word, which are set and cleared together.
 */
#include "psthread.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "coresharedroutines.h"
#include "posting.h"

namespace ox {

namespace {


SStream DescribeStream(unsigned short channel, const PSFILE_CHANNEL& info)
{
    const bool isVideo = IsVideoChannel(channel);
    SStream stream;
    // The header counts the picture in units of 16 pixels: 80 by 45 becomes 1280 by 720.
    stream.Height = info.mb_height * 16;
    stream.Width = info.mb_width * 16;
    stream.Standard = StandardOfStreamType(isVideo, info.stream_type);
    stream.PSInputNumber = info.input;
    stream.Bufsize = info.buffersize;
    stream.Samplerate = info.samplerate;
    // A std::string must not be built from a null pointer, so an unnamed channel keeps the default
    // Name.
    if (info.name)
        stream.Name = info.name;
    return stream;
}

}  // namespace

CPSThread::CPSThread(const CCfgPath& cfgpath)
    : m_SecondsPerOpen(1), m_IsSignaled(false), m_IsStarted(false), m_CfgPath(cfgpath), m_StopWord(0),
      m_HasScenario(false)
{
    // m_LastOpen holds the earliest time the next Open may run, not the time of the last one. It
    // is set in the body because it is declared before m_SecondsPerOpen and would otherwise be
    // initialised before that value exists.
    m_LastOpen = std::chrono::steady_clock::now() + std::chrono::seconds(m_SecondsPerOpen);
}

CPSThread::~CPSThread()
{
    RequestStop();
    if (m_ThreadObj.joinable() && m_ThreadObj.get_id() != boost::this_thread::get_id())
        m_ThreadObj.join();
}

bool CPSThread::Open(const CCfgPath& cfgpath, std::set<int> devnums)
{
    const TIMEPOINT now = std::chrono::steady_clock::now();
    // An early call changes nothing and returns false, so the caller has to try again. For an
    // object made at 0 s, an Open at 0.4 s is refused; one at 1.2 s runs and blocks others until
    // 2.2 s, whether it succeeds or not.
    if (now < m_LastOpen)
        return false;
    m_LastOpen = now + std::chrono::seconds(m_SecondsPerOpen);

    m_VideoPsStreams.clear();
    m_AudioPsStreams.clear();
    // Taken over before anything can fail, so GetCfgPath names the new path even after a failed
    // open.
    m_CfgPath = cfgpath;
    const char* path = m_CfgPath.GetPsPath().c_str();

    bool failed = false;
    const long opened = OpenPlayable();
    if (opened != 0) {
        failed = true;
    } else {
        for (unsigned short c = 0; c < PSFILE_CHANNELS; ++c) {
            PSFILE_CHANNEL info;
            memset(&info, 0, sizeof(info));
            const long described = m_PS.ChannelInfo(c, info);
            if (described != 0) {
                ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Failed to read headers in %s (error %d).",
                              path, static_cast<int>(described));
                failed = true;
                break;
            }
            // A channel with a count of 0 gets no stream, so no input is mapped onto it.
            if (m_PS.Count(c) == 0)
                continue;
            (IsVideoChannel(c) ? m_VideoPsStreams : m_AudioPsStreams).push_back(DescribeStream(c, info));
        }
    }

    // The tables are filled after a failure too: Disconnect walks m_VidFlags, so inputs added by
    // this call are also reported as disconnected.
    Fill(m_VidFlags, m_VideoPsStreams, devnums, BoundedInputCount(m_CfgPath.GetNumVids()));
    Fill(m_AudFlags, m_AudioPsStreams, devnums, BoundedInputCount(m_CfgPath.GetNumAuds()));
    ArmFaults();
    if (failed) {
        Disconnect();
        return false;
    }
    ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Opened %s.", path);
    return true;
}

// Brings one table in line with the current devices. Pairs that still exist keep their Connected,
// Motion and Enabled values across a reopen, pairs that are gone are dropped, and missing ones are
// appended with the constructor's defaults.
void CPSThread::Fill(INPFLAGS& flagsvec, STREAMS& streamvec, std::set<int> devnums, size_t numinps)
{
    const int count = static_cast<int>(numinps);
    INPFLAGS kept;
    kept.reserve(flagsvec.size());
    for (const SInputFlags& flags : flagsvec)
        if (devnums.count(flags.Dev) && flags.Inp < count)
            kept.push_back(flags);
    flagsvec.swap(kept);

    // Position of each (device, input) entry, so that large tables fill in n log n.
    std::map<std::pair<int, int>, size_t> where;
    for (size_t i = 0; i < flagsvec.size(); ++i)
        where[std::make_pair(flagsvec[i].Dev, flagsvec[i].Inp)] = i;
    for (int dev : devnums) {
        for (int idx = 0; idx < count; ++idx) {
            std::map<std::pair<int, int>, size_t>::iterator found = where.find(std::make_pair(dev, idx));
            size_t pos;
            if (found == where.end()) {
                pos = flagsvec.size();
                flagsvec.push_back(SInputFlags(idx, dev));
            } else {
                pos = found->second;
            }
            // Inputs wrap round the streams: with 3 streams, inputs 0 to 3 take streams 0, 1, 2
            // and 0. The empty test also keeps the remainder from dividing by zero.
            flagsvec[pos].PsInp =
                streamvec.empty() ? -1 : streamvec[static_cast<size_t>(idx) % streamvec.size()].PSInputNumber;
        }
    }
}

void CPSThread::SyncVideo(const CDevice* dev, int inp, CDevice::SXmlInfo& xml, SStream& stream)
{
    SyncHelper(m_VidFlags, m_VideoPsStreams, dev->GetDeviceNumber(), dev->GetIsEnabled(), inp, xml, stream);
}

void CPSThread::SyncAudio(const CDevice* dev, int inp, CDevice::SXmlInfo& xml, SStream& stream)
{
    SyncHelper(m_AudFlags, m_AudioPsStreams, dev->GetDeviceNumber(), dev->GetIsEnabled(), inp, xml, stream);
}

// Two lookups lead from a device input to its stream: the table entry gives PsInp, and the stream
// with that PSInputNumber is the match. If either step finds nothing, the entry, xmlobj and
// streamobj are all left as they were.
void CPSThread::SyncHelper(INPFLAGS& flgvec, STREAMS& stmvec, int devnum, bool devenabled, int inpnum,
                           CDevice::SXmlInfo& xmlobj, SStream& streamobj)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    INPFLAGS::iterator entry = flgvec.begin();
    while (entry != flgvec.end() && !(entry->Dev == devnum && entry->Inp == inpnum))
        ++entry;
    if (entry == flgvec.end())
        return;
    STREAMS::iterator stream = stmvec.begin();
    while (stream != stmvec.end() && stream->PSInputNumber != entry->PsInp)
        ++stream;
    if (stream == stmvec.end())
        return;

    entry->Enabled = devenabled && xmlobj.Enabled;
    // A default name already present is kept, and the custom name with it. Otherwise device 7,
    // input 2 and a stream "Gate" give the custom name "007-002-Gate".
    if (xmlobj.DefaultName.empty()) {
        xmlobj.DefaultName = stream->Name;
        char prefix[32];
        snprintf(prefix, sizeof(prefix), "%03d-%03d-", devnum, inpnum);
        xmlobj.CustomName = prefix + stream->Name;
    }
    streamobj = *stream;
}

void CPSThread::Start()
{
    if (m_IsStarted)
        return;
    // The previous run has lowered its flag as its last act; this only reaps it.
    if (m_ThreadObj.joinable())
        m_ThreadObj.join();
    // Both signals are cleared before the thread is created; a request left over from the last run
    // would otherwise stop the new one at once.
    m_IsSignaled = false;
    m_StopWord.store(0);
    // Raised before the thread exists, so that the worker never takes a thread
    // that is starting for a stopped one.
    m_IsStarted = true;
    try {
        m_ThreadObj = boost::thread(&CPSThread::ThreadBody, this);
    } catch (...) {
        m_IsStarted = false;
        throw;
    }
}

void CPSThread::RequestStop()
{
    m_IsSignaled = true;
    // The word is stored before the wake. A futex wait compares the word before sleeping, so a
    // thread about to wait sees the change instead of missing the wake-up.
    m_StopWord.store(1);
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&m_StopWord), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
            nullptr, 0);
}

void CPSThread::Stop()
{
    if (!m_IsStarted)
        return;
    RequestStop();
    m_ThreadObj.join();
    m_IsStarted = false;
    m_IsSignaled = false;
    m_StopWord.store(0);
}

// Closes the recording and reports each video input not yet marked disconnected. Connected is set
// to 0 here, so a second call posts no further alarms for the same inputs; a new entry's -1 still
// counts as unreported.
void CPSThread::Disconnect()
{
    m_PS.Close();
    ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Closed %s.", m_CfgPath.GetPsPath().c_str());
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned int secs = static_cast<unsigned int>(now.tv_sec);
    const unsigned int ms = static_cast<unsigned int>(now.tv_nsec / 1000000);
    for (SInputFlags& flags : m_VidFlags) {
        if (flags.Connected == 0)
            continue;
        flags.Connected = 0;
        // Motion is ended before the connection is reported lost, both with the same time stamp.
        // An initial Motion of -1 also counts as non-zero here.
        PostMotionAlarm(flags.Dev, flags.Inp, 0, flags.Motion != 0, secs, ms);
        PostConnectionAlarm(flags.Dev, flags.Inp, 0, false, secs, ms);
    }
}

}  // namespace ox
