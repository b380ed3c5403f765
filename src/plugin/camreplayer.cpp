// The eight entry points through which the host drives the plug-in.
#include <new>

#include "coresharedroutines.h"
#include "devicemgr.h"
#include "pluginIF.h"
#include "portability.h"
#include "posting.h"

#define CAMREPLAYER_EXPORT extern "C" __attribute__((visibility("default")))

// Created by Load and destroyed by Close; null before and after, so the other entry points test it
// before each use.
ox::CDeviceMgr* g_pDeviceMgr = nullptr;

namespace {
const unsigned long VIDEO_SERVICES = 0x1000068;
const unsigned long AUDIO_SERVICES = 0x1000004;
const unsigned long ALARM_SERVICES = 0x3000010;
const unsigned long LOG_SERVICES = 0x1000010;
}  // namespace

CAMREPLAYER_EXPORT int Load(LOADPARMSIN* pParmsIn, LOADPARMSOUT* pParmsOut)
{
    ox::CDeviceMgr* mgr = new ox::CDeviceMgr();
    // A missing input block leaves the callback null instead of failing the load.
    m_pfnEventCallBack = pParmsIn ? pParmsIn->pfnEventCallBack : nullptr;
    if (pParmsOut) {
        pParmsOut->systemID = SYSTEM_ID;
        pParmsOut->videoServices = VIDEO_SERVICES;
        pParmsOut->audioServices = AUDIO_SERVICES;
        pParmsOut->alarmServices = ALARM_SERVICES;
        pParmsOut->PTZServices = 0;
        pParmsOut->serialServices = 0;
        pParmsOut->watchdogServices = 0;
        pParmsOut->logServices = LOG_SERVICES;
        pParmsOut->miscServices = 0;
        // IOCTL with IOCTL_PROVIDE_THREAD is where a thread comes in and is lent to the device
        // manager.
        pParmsOut->needWorkerThread = true;
        pParmsOut->syncReadOK = false;
        pParmsOut->asyncReadOK = false;
        // These flags must agree with the entry points below: Write answers 0, while Read and Seek
        // answer -1 in errorcode.
        pParmsOut->syncWriteOK = true;
        pParmsOut->asyncWriteOK = false;
        pParmsOut->seekOK = false;
        pParmsOut->errorcode = 0;
    }
    g_pDeviceMgr = mgr;
    return 0;
}

CAMREPLAYER_EXPORT int Unload(UNLOADPARMSIN*, UNLOADPARMSOUT* pParmsOut)
{
    if (pParmsOut)
        pParmsOut->errorcode = 0;
    return 0;
}

CAMREPLAYER_EXPORT int Open(OPENPARMSIN*, OPENPARMSOUT* pParmsOut)
{
    BroadcastVersion();
    if (pParmsOut) {
        pParmsOut->descriptor = 0;
        pParmsOut->errorcode = 0;
    }
    return 0;
}

// Undoes Load: the manager is shut down and freed here, not in Unload. Clearing the pointer lets a
// second Close pass over this step and makes IOCTL skip the manager.
CAMREPLAYER_EXPORT int Close(CLOSEPARMSIN*, CLOSEPARMSOUT* pParmsOut)
{
    if (g_pDeviceMgr) {
        g_pDeviceMgr->Close();
        delete g_pDeviceMgr;
        g_pDeviceMgr = nullptr;
    }
    if (pParmsOut)
        pParmsOut->errorcode = 0;
    return 0;
}

CAMREPLAYER_EXPORT int Read(READPARMSIN*, READPARMSOUT* pParmsOut)
{
    // The refusal travels in errorcode; the return value stays 0, as in the other entry points.
    if (pParmsOut)
        pParmsOut->errorcode = -1;
    return 0;
}

// Reports success without looking at the data, and a zero incdataref.
CAMREPLAYER_EXPORT int Write(WRITEPARMSIN*, WRITEPARMSOUT* pParmsOut)
{
    if (pParmsOut) {
        pParmsOut->incdataref = 0;
        pParmsOut->errorcode = 0;
    }
    return 0;
}

CAMREPLAYER_EXPORT int Seek(SEEKPARMSIN*, SEEKPARMSOUT* pParmsOut)
{
    if (pParmsOut)
        pParmsOut->errorcode = -1;
    return 0;
}

CAMREPLAYER_EXPORT int IOCTL(IOCTLPARMSIN* pParmsIn, IOCTLPARMSOUT* pParmsOut)
{
    // A null request counts as type 0. The config branch dereferences pParmsIn, so this relies on
    // IOCTL_UPDATE_CONFIG not being 0.
    int type = pParmsIn ? pParmsIn->type : 0;
    int errorcode = 0;
    if (type == IOCTL_PROVIDE_THREAD) {
        // Runs on the caller's own thread, so this call returns only once ThreadBody does. Without
        // a manager it returns at once with errorcode 0.
        if (g_pDeviceMgr)
            g_pDeviceMgr->ThreadBody();
    } else if (type == IOCTL_UPDATE_CONFIG) {
        int length = pParmsIn->ts.UpdateConfig.datalength;
        // A negative length lies outside the interface: refuse it rather than
        // widen it into a huge byte count.
        if (length < 0)
            errorcode = -1;
        else if (g_pDeviceMgr)
            g_pDeviceMgr->HandleConfig(pParmsIn->ts.UpdateConfig.databuffer,
                                       static_cast<size_t>(static_cast<unsigned long>(length)));
    } else {
        errorcode = -1;
    }
    if (pParmsOut) {
        pParmsOut->errorcode = errorcode;
        pParmsOut->incdataref = 0;
    }
    return 0;
}
