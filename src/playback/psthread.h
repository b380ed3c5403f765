// One playback thread per recording: maps the recording's channels onto the
// inputs of every device that names it, then replays its packets as live frames.
#ifndef CAMREPLAYER_PSTHREAD_H
#define CAMREPLAYER_PSTHREAD_H

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "device.h"
#include "index_order.h"
#include "options.h"
#include "psfile.h"
#include "scenario.h"
#include "scenario_faults.h"
#include "streamstruct.h"

namespace ox {

class CPSThread {
public:
    struct SInputFlags {
        SInputFlags(int inp, int dev) : PsInp(-1), Dev(dev), Inp(inp), Connected(-1), Motion(-1), Enabled(true) {}
        bool operator==(const SInputFlags& rhs) const { return Dev == rhs.Dev && Inp == rhs.Inp; }
        int PsInp;
        int Dev;
        int Inp;
        int Connected;
        int Motion;
        bool Enabled;
    };
    typedef std::vector<SInputFlags> INPFLAGS;

    static const unsigned long FRAME_BUFFER_SIZE = 0x3FFFFF;

    explicit CPSThread(const CCfgPath& cfgpath);
    // Stops and joins a thread that is still running, so that it never outlives the object.
    ~CPSThread();

    bool Open(const CCfgPath& cfgpath, std::set<int> devnums);
    const CCfgPath& GetCfgPath() const { return m_CfgPath; }
    bool GetIsStarted() const { return m_IsStarted.load(); }
    void SyncVideo(const CDevice* dev, int inp, CDevice::SXmlInfo& xml, SStream& stream);
    void SyncAudio(const CDevice* dev, int inp, CDevice::SXmlInfo& xml, SStream& stream);
    void Start();
    void Stop();
    // Raises the stop request without waiting, so that many threads can be
    // asked at once before each is joined.
    void RequestStop();

    // Views for tests (only while the playback thread is not running).
    const INPFLAGS& VideoFlags() const { return m_VidFlags; }
    const INPFLAGS& AudioFlags() const { return m_AudFlags; }

    void ThreadBody();

private:
    friend struct PSThreadTestAccess;
    typedef std::chrono::steady_clock::time_point TIMEPOINT;

    CPSThread(const CPSThread&);
    CPSThread& operator=(const CPSThread&);

    void Fill(INPFLAGS& flagsvec, STREAMS& streamvec, std::set<int> devnums, size_t numinps);
    void SyncHelper(INPFLAGS& flgvec, STREAMS& stmvec, int devnum, bool devenabled, int inpnum,
                    CDevice::SXmlInfo& xmlobj, SStream& streamobj);
    void Disconnect();
    // Opens the recording the address's path names, itself or through a
    // scenario file; logs a failure and returns its code.
    long OpenPlayable();
    // Prepares the scenario's fault decisions for the input tables just filled.
    void ArmFaults();
    // Plays the pass's order once against the clock; false when a packet cannot be read.
    bool PlayPass(time_t refwallsecs);
    // Posts one packet to every enabled device input mapped onto its input; dueNs is the
    // steady-clock time it was due at, which the scenario's faults are decided against.
    void PostPacket(const PSFILE_PACKET& packet, unsigned int newts, int64_t dueNs);
    void ProcessFrame(bool isVideo, const SStream& streamobj, SInputFlags& flagsobj,
                      const PSFILE_PACKET& currpacket, unsigned int newts);
    // Sleeps until the deadline; false (at once) when a stop is requested.
    bool WaitUntil(TIMEPOINT deadline);
    // Plays the recording with a cursor per device that starts elsewhere in it or
    // whose clock drifts, or without a pause between passes, until a stop; false
    // when a packet cannot be read.
    bool PlayFleet();
    // PostPacket for the entries of the video and audio tables listed (null: every entry);
    // dueNs -1: the clock is read when a scenario's faults need it.
    void PostToEntries(const std::vector<size_t>* video, const std::vector<size_t>* audio,
                       const PSFILE_PACKET& packet, unsigned int newts, int64_t dueNs = -1);
    // PostToEntries with m_Mutex already held by the caller.
    void PostToEntriesHeld(const std::vector<size_t>* video, const std::vector<size_t>* audio,
                           const PSFILE_PACKET& packet, unsigned int newts, int64_t dueNs);

    TIMEPOINT m_LastOpen;
    const int m_SecondsPerOpen;
    std::atomic<bool> m_IsSignaled;
    std::atomic<bool> m_IsStarted;
    boost::thread m_ThreadObj;
    CPSFile m_PS;
    char m_FrameBuffer[FRAME_BUFFER_SIZE];
    CCfgPath m_CfgPath;
    STREAMS m_VideoPsStreams;
    STREAMS m_AudioPsStreams;
    boost::mutex m_Mutex;
    INPFLAGS m_VidFlags;
    INPFLAGS m_AudFlags;
    // The playback order of the current pass, and what is known of the recording's own order.
    CIndexOrder m_Order;
    // The futex word RequestStop raises and wakes, so that a waiting playback
    // thread wakes at once. A bare futex wait costs one wake-up per packet; a
    // condition variable's mutex adds a contended unlock to every timed wait.
    std::atomic<int32_t> m_StopWord;
    // The scenario of the last open, when its path named one.
    bool m_HasScenario;
    SScenario m_Scenario;
    CScenarioFaults m_Faults;
};

}  // namespace ox

#endif
