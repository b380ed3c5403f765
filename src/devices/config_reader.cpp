// Applies one configuration document to the device list: creates, re-addresses,
// enables, disables and removes devices and records the host's input settings.
#include "devicemgr.h"

#include <algorithm>

#include <tinyxml.h>

#include "posting.h"
#include "psthread.h"
#include "xmlutils.h"

namespace ox {

namespace {

bool QueryInt(const TiXmlElement* elem, const char* name, int& value)
{
    return elem->QueryIntAttribute(name, &value) == TIXML_SUCCESS;
}

// The attribute's text, or null when it is absent (an empty value is present).
const std::string* QueryText(const TiXmlElement* elem, const char* name)
{
    return elem->Attribute(std::string(name));
}

void StopThreadsOf(THREADS& threads, const std::string& pspath)
{
    SFindByPs stopper(pspath, true);
    for (const boost::shared_ptr<CPSThread>& pthread : threads)
        stopper(pthread);
}

void RemoveDevices(DEVICES& devices, THREADS& threads, const CCfgPath& cfgpath)
{
    THREADS::iterator thread = std::find_if(threads.begin(), threads.end(), SFindByPs(cfgpath.GetPsPath(), true));
    if (thread != threads.end())
        threads.erase(thread);
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [&cfgpath](const boost::shared_ptr<CDevice>& pdev) {
                                     return pdev && pdev->GetCfgPath() == cfgpath;
                                 }),
                  devices.end());
}

void Readdress(DEVICES& devices, THREADS& threads, const CCfgPath& oldcfg, const CCfgPath& newcfg)
{
    if (newcfg == oldcfg)
        return;
    StopThreadsOf(threads, oldcfg.GetPsPath());
    // A device and its clones move together.
    for (const boost::shared_ptr<CDevice>& pdev : devices) {
        if (pdev && pdev->GetCfgPath() == oldcfg)
            pdev->SetCfgPath(newcfg);
    }
}

bool ApplyInputs(const TiXmlElement* pdevelem, const char* xpath, bool isVideo, CDevice::XMLINFOS& infos)
{
    bool didUpdates = false;
    CONSTELEMENTVECTOR inputs;
    CXMLUtils::ProcessXPath(pdevelem, xpath, inputs);
    for (const TiXmlElement* input : inputs) {
        int n = 0;
        if (!QueryInt(input, "Number", n))
            continue;
        CDevice::SXmlInfo& info = infos[n];
        if (const std::string* name = QueryText(input, "Name")) {
            info.CustomName = *name;
            didUpdates = true;
        }
        if (const TiXmlElement* priv = input->FirstChildElement("Private")) {
            if (const std::string* defname = QueryText(priv, "DefaultName")) {
                info.DefaultName = *defname;
                didUpdates = true;
            }
        }
        if (isVideo) {
            didUpdates = info.UpdateFragment(input->FirstChildElement("OSD")) || didUpdates;
            didUpdates = info.UpdateFragment(input->FirstChildElement("DigPTZ")) || didUpdates;
        }
        didUpdates = info.UpdateFragment(input->FirstChildElement("Schedule")) || didUpdates;
    }
    return didUpdates;
}

bool ApplyChannels(const TiXmlElement* pdevelem, const char* xpath, CDevice::XMLINFOS& infos)
{
    bool didUpdates = false;
    CONSTELEMENTVECTOR channels;
    CXMLUtils::ProcessXPath(pdevelem, xpath, channels);
    for (const TiXmlElement* channel : channels) {
        int n = 0, enabled = 0;
        if (!QueryInt(channel, "Number", n) || !QueryInt(channel, "Enabled", enabled))
            continue;
        infos[n].Enabled = enabled != 0;
        didUpdates = true;
    }
    return didUpdates;
}

bool ApplyDevice(DEVICES& devices, THREADS& threads, const TiXmlElement* pdevelem)
{
    int number = 0;
    if (!QueryInt(pdevelem, "Number", number))
        return false;
    const std::string* ipaddress = QueryText(pdevelem, "ipAddress");

    bool didUpdates = false;
    boost::shared_ptr<CDevice> pdev;
    DEVICES::iterator found = std::find_if(devices.begin(), devices.end(), SFindByDevNum(number, false));
    if (found == devices.end()) {
        if (!ipaddress || ipaddress->empty())
            return false;
        pdev.reset(new CDevice(number, CCfgPath(*ipaddress)));
        devices.push_back(pdev);
        didUpdates = true;
    } else {
        pdev = *found;
        if (ipaddress && ipaddress->empty()) {
            const CCfgPath oldcfg = pdev->GetCfgPath();
            RemoveDevices(devices, threads, oldcfg);
            return true;
        }
        if (ipaddress && *ipaddress != pdev->GetCfgPath().GetUserPsPath()) {
            const CCfgPath oldcfg = pdev->GetCfgPath();
            Readdress(devices, threads, oldcfg, CCfgPath(*ipaddress));
            didUpdates = true;
        }
    }

    int enabled = 0;
    if (QueryInt(pdevelem, "Enabled", enabled) && (enabled != 0) != pdev->GetIsEnabled()) {
        StopThreadsOf(threads, pdev->GetCfgPath().GetPsPath());
        pdev->SetIsEnabled(enabled != 0);
        didUpdates = true;
    }

    didUpdates = ApplyInputs(pdevelem, "Video/Input", true, pdev->GetXmlInfos(true)) || didUpdates;
    didUpdates = ApplyInputs(pdevelem, "Audio/Input", false, pdev->GetXmlInfos(false)) || didUpdates;
    didUpdates = ApplyChannels(pdevelem, "Codec/Encoder/Channel", pdev->GetXmlInfos(true)) || didUpdates;
    didUpdates = ApplyChannels(pdevelem, "Codec/Encoder/AudioChannel", pdev->GetXmlInfos(false)) || didUpdates;
    return didUpdates;
}

}  // namespace

bool CDeviceMgr::FromXml(const TiXmlDocument& doc, bool startup)
{
    const TiXmlElement* root = doc.FirstChildElement("Quol");
    if (!root)
        return false;
    const TiXmlElement* block = root->FirstChildElement("Devices");
    if (!block)
        return false;

    bool didUpdates = false;
    for (; block; block = block->NextSiblingElement("Devices")) {
        int id = 0;
        if (!QueryInt(block, "ID", id) || static_cast<unsigned long>(id) != SYSTEM_ID)
            continue;
        // The saved report carries Delta 0, so it is applied only at startup.
        int delta = 0;
        if (!startup && (!QueryInt(root, "Delta", delta) || delta == 0))
            continue;
        for (const TiXmlElement* pdevelem = block->FirstChildElement("Device"); pdevelem;
             pdevelem = pdevelem->NextSiblingElement("Device"))
            didUpdates = ApplyDevice(m_Devices, m_PSThreads, pdevelem) || didUpdates;
    }
    return didUpdates;
}

}  // namespace ox
