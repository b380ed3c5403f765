/*
 * Feeds configuration texts through a queue into one worker loop, which applies them, posts a
 * report after a change and then reconciles the playback threads. HandleConfig touches just the
 * queue, under its mutex; the devices and threads have no lock of their own here, so Close touches
 * them after the loop has acknowledged its signal. The same flag carries both the request and,
 * once reset, the acknowledgement.
 */
#include "devicemgr.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include <tinyxml.h>

#include "coresharedroutines.h"
#include "posting.h"
#include "psthread.h"
#include "xmlparse.h"

namespace ox {

const char* const STARTUP_FILE = "camreplayer.xml";
const char* const REJECTED_STARTUP_FILE = "camreplayer.xml.rejected";

namespace {
const useconds_t PASS_PAUSE_US = 100000;
}

bool SortByDevNum(boost::shared_ptr<CDevice> plhs, boost::shared_ptr<CDevice> prhs)
{
    return plhs->GetDeviceNumber() < prhs->GetDeviceNumber();
}

bool SFindByPs::operator()(const boost::shared_ptr<CPSThread>& pthread) const
{
    // Compares the recording path without its counts, so "lobby.ps#2.1.1" and "lobby.ps" find the
    // same thread.
    if (!pthread || pthread->GetCfgPath().GetPsPath() != PsPath)
        return false;
    if (DoStop)
        pthread->Stop();
    return true;
}

CDeviceMgr::CDeviceMgr() : m_IsSignaled(false), m_LoopStarted(false) {}

CDeviceMgr::~CDeviceMgr()
{
    m_ConfigIn.clear();
    m_PSThreads.clear();
    m_Devices.clear();
}

void CDeviceMgr::HandleConfig(const char* pxml, size_t length)
{
    if (!pxml || length == 0)
        return;
    // Copied before the lock is taken, so other callers wait only for the push.
    std::string text(pxml, length);
    boost::mutex::scoped_lock lock(m_ConfigMutex);
    m_ConfigIn.push_back(std::move(text));
}

std::vector<std::string> CDeviceMgr::TakeQueued()
{
    std::vector<std::string> updates;
    boost::mutex::scoped_lock lock(m_ConfigMutex);
    // The swap empties the queue in one step; texts that arrive during a pass wait for the next
    // one.
    updates.swap(m_ConfigIn);
    return updates;
}

void CDeviceMgr::ThreadBody()
{
    m_LoopStarted = true;
    TiXmlDocument doc;
    std::string error;
    if (LoadXmlFile(doc, STARTUP_FILE, &error)) {
        std::string xmlstr = PrintWithoutDeclaration(doc);
        // Queued like a host text, so the first pass applies it while startup is still true.
        HandleConfig(xmlstr.data(), xmlstr.size());
    } else {
        KeepRejectedStartupFile(error);
    }

    bool startup = true;
    while (!m_IsSignaled) {
        std::vector<std::string> updates = TakeQueued();
        bool didUpdates = false;
        for (const std::string& text : updates) {
            // FromXml stands left of the ||, so a text is applied even when an earlier one already
            // reported a change.
            if (ParseXml(doc, text) && doc.FirstChild())
                didUpdates = FromXml(doc, startup) || didUpdates;
        }
        if (startup || didUpdates) {
            CloneAndPruneDevices();
            std::sort(m_Devices.begin(), m_Devices.end(), SortByDevNum);
            PostConfig();
        }
        // Runs on every pass, changed or not, so a recording that failed to open is tried again
        // after the pause.
        ReconcileThreads();
        updates.clear();
        doc.Clear();
        usleep(PASS_PAUSE_US);
        startup = false;
    }
    // Last access to the manager: Close may go on from here.
    m_IsSignaled = false;
}

void CDeviceMgr::KeepRejectedStartupFile(const std::string& error)
{
    // The first save would replace it, and its devices with it: it is set aside for the user.
    if (access(STARTUP_FILE, F_OK) != 0)
        return;
    if (rename(STARTUP_FILE, REJECTED_STARTUP_FILE) == 0)
        ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_ERROR,
                      "The startup file %s was refused (%s); it is kept as %s.", STARTUP_FILE, error.c_str(),
                      REJECTED_STARTUP_FILE);
    else
        ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_ERROR,
                      "The startup file %s was refused (%s) and could not be kept as %s.", STARTUP_FILE,
                      error.c_str(), REJECTED_STARTUP_FILE);
}

void CDeviceMgr::Close()
{
    m_IsSignaled = true;
    // Wait for the loop's acknowledgement; a loop that never started cannot give one.
    while (m_IsSignaled && m_LoopStarted)
        usleep(PASS_PAUSE_US);
    // The loop must be over by now, because a running pass could add or start threads during this
    // walk.
    StopThreads();
    m_PSThreads.clear();
    m_Devices.clear();
}

}  // namespace ox
