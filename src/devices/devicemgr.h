// The device manager: owns the simulated devices and the playback threads,
// queues the host's configuration texts and runs the worker loop on the thread
// that the host lends.
#ifndef CAMREPLAYER_DEVICEMGR_H
#define CAMREPLAYER_DEVICEMGR_H

#include <atomic>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "device.h"

class TiXmlDocument;

namespace ox {

class CPSThread;

typedef std::vector<boost::shared_ptr<CDevice> > DEVICES;
typedef std::vector<boost::shared_ptr<CPSThread> > THREADS;

// The startup file: the last configuration report, in the current directory.
extern const char* const STARTUP_FILE;
// Where a startup file refused at start is set aside, so that its devices can be recovered by hand.
extern const char* const REJECTED_STARTUP_FILE;

bool SortByDevNum(boost::shared_ptr<CDevice> plhs, boost::shared_ptr<CDevice> prhs);

struct SFindByPs {
    SFindByPs(const std::string& path, bool doStop) : PsPath(path), DoStop(doStop) {}
    bool operator()(const boost::shared_ptr<CPSThread>& pthread) const;
    std::string PsPath;
    bool DoStop;
};

struct SFindByDevNum {
    explicit SFindByDevNum(int devnum, bool /*dostop*/ = false) : DevNum(devnum) {}
    bool operator()(const boost::shared_ptr<CDevice>& pdev) const
    {
        return pdev && pdev->GetDeviceNumber() == DevNum;
    }
    int DevNum;
};

// The lowest number from 1 to 255 that no device has, or -1.
int GetNewDeviceNumber(DEVICES& devices);

class CDeviceMgr {
public:
    CDeviceMgr();
    ~CDeviceMgr();

    // Queues a copy of the text; called from any host thread.
    void HandleConfig(const char* pxml, size_t length);
    // The worker loop; returns after Close has signalled.
    void ThreadBody();
    // Ends the worker loop, stops the playback threads, releases everything.
    void Close();

    bool FromXml(const TiXmlDocument& doc, bool startup);
    void CloneAndPruneDevices();
    void PostConfig();
    // Builds the configuration report into doc (cleared first); PostConfig posts and saves it.
    void BuildReport(TiXmlDocument& doc) const;
    // Brings the playback threads into line with the devices (one pass).
    void ReconcileThreads();
    // Stops every playback thread (after the worker loop has ended).
    void StopThreads();

    // Read-only views for tests and tools; only safe while the loop is not running.
    const DEVICES& Devices() const { return m_Devices; }
    DEVICES& Devices() { return m_Devices; }
    const THREADS& Threads() const { return m_PSThreads; }
    THREADS& Threads() { return m_PSThreads; }
    // Moves the queued texts out (what a pass does first).
    std::vector<std::string> TakeQueued();

private:
    CDeviceMgr(const CDeviceMgr&);
    // Renames a startup file that did not load to REJECTED_STARTUP_FILE, with a log line.
    void KeepRejectedStartupFile(const std::string& error);
    CDeviceMgr& operator=(const CDeviceMgr&);

    std::atomic<bool> m_IsSignaled;
    boost::mutex m_ConfigMutex;
    DEVICES m_Devices;
    THREADS m_PSThreads;
    std::vector<std::string> m_ConfigIn;
    // Set when ThreadBody starts, so that Close does not wait for a loop that
    // the host never started.
    std::atomic<bool> m_LoopStarted;
};

}  // namespace ox

#endif
