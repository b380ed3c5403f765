// Brings the playback threads into line with the devices, and stops them at shutdown.
#include <algorithm>
#include <set>

#include "devicemgr.h"
#include "psthread.h"

namespace ox {

void CDeviceMgr::ReconcileThreads()
{
    // Devices with the same address text collapse into one entry, so three devices on
    // "lobby.ps#3.1.1" lead to one Open.
    std::set<CCfgPath> uniques;
    for (const boost::shared_ptr<CDevice>& device : m_Devices)
        if (device)
            uniques.insert(device->GetCfgPath());

    for (const CCfgPath& u : uniques) {
        THREADS::iterator found = std::find_if(m_PSThreads.begin(), m_PSThreads.end(), SFindByPs(u.GetPsPath(), false));
        boost::shared_ptr<CPSThread> thread;
        if (found == m_PSThreads.end()) {
            thread.reset(new CPSThread(u));
            m_PSThreads.push_back(thread);
        } else {
            thread = *found;
        }
        // A running thread is left as it is; the steps below are for one that is new or has
        // stopped.
        if (thread->GetIsStarted())
            continue;

        std::set<int> clonedevnums;
        for (const boost::shared_ptr<CDevice>& device : m_Devices)
            if (device && device->GetCfgPath() == u)
                clonedevnums.insert(device->GetDeviceNumber());
        // On failure the thread stays in the list unstarted, so the next pass finds it and retries
        // instead of adding another.
        if (!thread->Open(u, clonedevnums))
            continue;

        // Bounded because the loops below create entries by index: a count of 300 is handled as
        // 255.
        const int vids = static_cast<int>(BoundedInputCount(u.GetNumVids()));
        const int auds = static_cast<int>(BoundedInputCount(u.GetNumAuds()));
        for (const boost::shared_ptr<CDevice>& device : m_Devices) {
            if (!device || device->GetCfgPath() != u)
                continue;
            // Indexing the maps adds a default record or stream for an input that is missing, so
            // SyncVideo gets an existing entry for each index.
            for (int inpidx = 0; inpidx < vids; ++inpidx)
                thread->SyncVideo(device.get(), inpidx, device->GetXmlInfos(true)[inpidx],
                                  device->GetInputs(true)[inpidx]);
            for (int inpidx = 0; inpidx < auds; ++inpidx)
                thread->SyncAudio(device.get(), inpidx, device->GetXmlInfos(false)[inpidx],
                                  device->GetInputs(false)[inpidx]);
        }
        // Comes after all inputs are handed over and before the thread runs, so the report is
        // built before playback starts.
        PostConfig();
        thread->Start();
    }
}

void CDeviceMgr::StopThreads()
{
    // Every thread is asked first, so that they wind down together and the
    // joins that follow take about as long as the slowest one.
    for (const boost::shared_ptr<CPSThread>& thread : m_PSThreads)
        if (thread && thread->GetIsStarted())
            thread->RequestStop();
    for (const boost::shared_ptr<CPSThread>& thread : m_PSThreads)
        if (thread)
            thread->Stop();
}

}  // namespace ox
