// Applies one configuration document to the device list: creates, re-addresses,
// enables, disables and removes devices and records the host's input settings.
#include "devicemgr.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tinyxml.h>

#include "posting.h"
#include "psthread.h"
#include "xmlutils.h"

namespace ox {

namespace {

// A missing attribute and one that is not a number both give false. Callers preset value and use
// it only after true.
bool QueryInt(const TiXmlElement* elem, const char* name, int& value)
{
    return elem->QueryIntAttribute(name, &value) == TIXML_SUCCESS;
}

// The attribute's text, or null when it is absent (an empty value is present).
const std::string* QueryText(const TiXmlElement* elem, const char* name)
{
    // The std::string argument picks the TinyXML overload that returns a pointer to the stored
    // text. It belongs to the element and lasts only as long as the attribute does.
    return elem->Attribute(std::string(name));
}

// The device and thread lists as one document sees them, indexed so that a
// document with many devices costs time in proportion to its size. Removals are
// marked and taken out of the lists once the document is done; the relative
// order of what stays is the same as if each had been removed at once.
class CListIndex {
public:
    // The lists are held by reference and must outlive the index. Null entries are not indexed and
    // stay in the lists.
    CListIndex(DEVICES& devices, THREADS& threads) : m_Devices(devices), m_Threads(threads)
    {
        for (const boost::shared_ptr<CDevice>& pdev : devices) {
            if (pdev)
                Add(pdev.get());
        }
        for (const boost::shared_ptr<CPSThread>& pthread : threads) {
            if (pthread)
                m_ThreadsByPath[pthread->GetCfgPath().GetPsPath()].push_back(pthread);
        }
    }

    // Removal takes effect here, when the index goes out of scope at the end of FromXml. Until
    // then the lists still own the marked objects, which keeps the raw pointers in the maps valid.
    ~CListIndex()
    {
        if (!m_RemovedDevices.empty()) {
            m_Devices.erase(std::remove_if(m_Devices.begin(), m_Devices.end(),
                                           [this](const boost::shared_ptr<CDevice>& pdev) {
                                               return m_RemovedDevices.count(pdev.get()) != 0;
                                           }),
                            m_Devices.end());
        }
        if (!m_RemovedThreads.empty()) {
            m_Threads.erase(std::remove_if(m_Threads.begin(), m_Threads.end(),
                                           [this](const boost::shared_ptr<CPSThread>& pthread) {
                                               return m_RemovedThreads.count(pthread.get()) != 0;
                                           }),
                            m_Threads.end());
        }
    }

    // The first device in the list with that number.
    CDevice* Find(int number) const
    {
        // Remove takes devices out of this map at once, though they are still in the list. A later
        // Device element with the same number thus finds nothing and can create a new device
        // within the same document.
        std::unordered_map<int, std::vector<CDevice*> >::const_iterator found = m_ByNumber.find(number);
        return found == m_ByNumber.end() || found->second.empty() ? nullptr : found->second.front();
    }

    CDevice* Create(int number, const std::string& address)
    {
        boost::shared_ptr<CDevice> pdev(new CDevice(number, CCfgPath(address)));
        // The list holds shared pointers, so its growth moves those but not the devices, and raw
        // pointers handed out earlier stay good.
        m_Devices.push_back(pdev);
        Add(pdev.get());
        return pdev.get();
    }

    // Removes the device and every device with its address value, and drops the
    // first playback thread of its recording (stopped).
    void Remove(CDevice* pdev)
    {
        const CCfgPath cfgpath = pdev->GetCfgPath();
        std::vector<boost::shared_ptr<CPSThread> >& threads = m_ThreadsByPath[cfgpath.GetPsPath()];
        SFindByPs stopper(cfgpath.GetPsPath(), true);
        for (std::vector<boost::shared_ptr<CPSThread> >::iterator it = threads.begin(); it != threads.end(); ++it) {
            if (stopper(*it)) {
                // The thread is marked before the erase invalidates the iterator, and the loop
                // ends right after it. With two threads on one recording, the first Remove takes
                // the first and a later Remove for that recording takes the second.
                m_RemovedThreads.insert(it->get());
                threads.erase(it);
                break;
            }
        }
        std::vector<CDevice*> sharers;
        // Swapping the vector out empties the index entry, so none of these devices can be reached
        // by address again.
        sharers.swap(m_ByValue[cfgpath.GetUserPsPath()]);
        for (CDevice* sharer : sharers) {
            std::vector<CDevice*>& numbered = m_ByNumber[sharer->GetDeviceNumber()];
            // The search is by pointer because several devices may share a number. It counts on
            // Add having entered each device in both maps, and on the number staying the same
            // while the index exists.
            numbered.erase(std::find(numbered.begin(), numbered.end(), sharer));
            m_RemovedDevices.insert(sharer);
        }
    }

    // Gives every device with the old address value the new one, after stopping
    // every thread of the old recording.
    void Readdress(CDevice* pdev, const std::string& address)
    {
        const CCfgPath newcfg(address);
        const CCfgPath oldcfg = pdev->GetCfgPath();
        // ApplyDevice compared the address text; here the parsed paths are compared, and if they
        // are equal the threads keep running.
        if (newcfg == oldcfg)
            return;
        StopThreads(oldcfg.GetPsPath());
        std::vector<CDevice*> sharers;
        // The sharers are taken out before the target entry is looked up, so the loop never
        // appends to the vector it walks, even if both addresses lead to the same key.
        sharers.swap(m_ByValue[oldcfg.GetUserPsPath()]);
        std::vector<CDevice*>& moved = m_ByValue[newcfg.GetUserPsPath()];
        for (CDevice* sharer : sharers) {
            sharer->SetCfgPath(newcfg);
            moved.push_back(sharer);
        }
    }

    // Every thread of the recording is stopped; all stay in the list.
    void StopThreads(const std::string& pspath)
    {
        // find is used rather than operator[], which would add an empty entry for each recording
        // without threads.
        std::unordered_map<std::string, std::vector<boost::shared_ptr<CPSThread> > >::iterator found =
            m_ThreadsByPath.find(pspath);
        if (found == m_ThreadsByPath.end())
            return;
        SFindByPs stopper(pspath, true);
        for (const boost::shared_ptr<CPSThread>& pthread : found->second)
            stopper(pthread);
    }

private:
    void Add(CDevice* pdev)
    {
        m_ByNumber[pdev->GetDeviceNumber()].push_back(pdev);
        m_ByValue[pdev->GetCfgPath().GetUserPsPath()].push_back(pdev);
    }

    DEVICES& m_Devices;
    THREADS& m_Threads;
    std::unordered_map<int, std::vector<CDevice*> > m_ByNumber;       // in list order
    // Not in list order: Readdress appends moved devices behind those that already had the
    // address. The key is the user path that ApplyDevice compares with ipAddress, while threads
    // are keyed by GetPsPath.
    std::unordered_map<std::string, std::vector<CDevice*> > m_ByValue;
    std::unordered_map<std::string, std::vector<boost::shared_ptr<CPSThread> > > m_ThreadsByPath;  // in list order
    // The removed sets serve only for membership tests by address and own nothing.
    std::unordered_set<const CDevice*> m_RemovedDevices;
    std::unordered_set<const CPSThread*> m_RemovedThreads;
};

// The result tells that the document supplied something, not that it differed: a Name equal to the
// stored one still counts as an update. An input without a readable Number is skipped and the rest
// go on.
bool ApplyInputs(const TiXmlElement* pdevelem, const char* xpath, bool isVideo, CDevice::XMLINFOS& infos)
{
    bool didUpdates = false;
    CONSTELEMENTVECTOR inputs;
    CXMLUtils::ProcessXPath(pdevelem, xpath, inputs);
    for (const TiXmlElement* input : inputs) {
        int n = 0;
        if (!QueryInt(input, "Number", n))
            continue;
        // operator[] creates the entry for a number seen for the first time, even if the element
        // holds nothing else.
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
            // The call stands left of || so that it runs even when didUpdates is already true; the
            // other way round, later fragments would be skipped.
            didUpdates = info.UpdateFragment(input->FirstChildElement("OSD")) || didUpdates;
            didUpdates = info.UpdateFragment(input->FirstChildElement("DigPTZ")) || didUpdates;
        }
        didUpdates = info.UpdateFragment(input->FirstChildElement("Schedule")) || didUpdates;
    }
    return didUpdates;
}

// Writes to the same map as ApplyInputs, so Video/Input 3 and Channel 3 share entry 3. An element
// lacking Number or Enabled creates no entry.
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

// The address decides the case. An unknown number needs a non-empty ipAddress to be created, and
// is otherwise ignored. For a known number an empty one removes, a different one re-addresses, and
// an absent or equal one leaves the address alone, so that only settings are applied.
bool ApplyDevice(CListIndex& index, const TiXmlElement* pdevelem)
{
    int number = 0;
    if (!QueryInt(pdevelem, "Number", number))
        return false;
    const std::string* ipaddress = QueryText(pdevelem, "ipAddress");

    bool didUpdates = false;
    CDevice* pdev = index.Find(number);
    if (!pdev) {
        if (!ipaddress || ipaddress->empty())
            return false;
        pdev = index.Create(number, *ipaddress);
        didUpdates = true;
    } else if (ipaddress && ipaddress->empty()) {
        index.Remove(pdev);
        // Returns at once because pdev is now marked for removal and settings applied to it would
        // be lost.
        return true;
    } else if (ipaddress && *ipaddress != pdev->GetCfgPath().GetUserPsPath()) {
        index.Readdress(pdev, *ipaddress);
        didUpdates = true;
    }

    int enabled = 0;
    // Acts only on a change, and an absent Enabled keeps the current state. The threads are
    // stopped before the flag flips, using the path as it stands after any re-addressing above.
    if (QueryInt(pdevelem, "Enabled", enabled) && (enabled != 0) != pdev->GetIsEnabled()) {
        index.StopThreads(pdev->GetCfgPath().GetPsPath());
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

// Returns false and leaves the lists alone when there is no Quol root or no Devices block.
// Otherwise one index serves all blocks, so a later block sees what an earlier one created or
// removed.
bool CDeviceMgr::FromXml(const TiXmlDocument& doc, bool startup)
{
    const TiXmlElement* root = doc.FirstChildElement("Quol");
    if (!root)
        return false;
    const TiXmlElement* block = root->FirstChildElement("Devices");
    if (!block)
        return false;

    bool didUpdates = false;
    CListIndex index(m_Devices, m_PSThreads);
    for (; block; block = block->NextSiblingElement("Devices")) {
        int id = 0;
        // Blocks addressed to another system are passed over; SYSTEM_ID 0x480000 appears in the
        // document as decimal 4718592.
        if (!QueryInt(block, "ID", id) || static_cast<unsigned long>(id) != SYSTEM_ID)
            continue;
        // The saved report carries Delta 0, so it is applied only at startup.
        int delta = 0;
        // Delta is read from the root, so the answer is the same for each block, and a missing one
        // counts as 0. At startup it is not looked at.
        if (!startup && (!QueryInt(root, "Delta", delta) || delta == 0))
            continue;
        for (const TiXmlElement* pdevelem = block->FirstChildElement("Device"); pdevelem;
             pdevelem = pdevelem->NextSiblingElement("Device"))
            didUpdates = ApplyDevice(index, pdevelem) || didUpdates;
    }
    return didUpdates;
}

}  // namespace ox
