// PLACEHOLDER: replaced by the playback thread reconciliation.
#include "devicemgr.h"
#include "psthread.h"
namespace ox {
void CDeviceMgr::ReconcileThreads() {}
void CDeviceMgr::StopThreads()
{
    for (auto& t : m_PSThreads)
        t->Stop();
}
}
