/*
 * Holds a device's inputs as maps by input index, one of streams and one of settings records for
 * each kind, and copies or resizes them. The settings records own the XML elements they point to,
 * so copying a device goes through the record's assignment, which clones each element. Resizing
 * cuts the maps to the address value's counts, then fills gaps from the lowest-numbered entry.
 */
#include "device.h"

#include <cstdint>
#include <iterator>
#include <memory>

#include <tinyxml.h>

namespace ox {

namespace {

// Decimal, padded on the left with "0" to at least three characters.
std::string Padded3(int value)
{
    std::string text = std::to_string(value);
    // 7 becomes "007" and 1234 stays as it is; the test also keeps the unsigned subtraction from
    // wrapping.
    if (text.size() < 3)
        text.insert(0, 3 - text.size(), '0');
    return text;
}

TiXmlElement* CloneElement(const TiXmlElement& src)
{
    // Clone hands over ownership, so the holder frees a copy that is no element; otherwise release
    // passes it to the caller.
    std::unique_ptr<TiXmlNode> copy(src.Clone());
    TiXmlElement* elem = copy ? copy->ToElement() : nullptr;
    if (elem)
        copy.release();
    return elem;
}

}  // namespace

CDevice::SXmlInfo::SXmlInfo() : Enabled(true), IsMotion(-1), IsConnected(-1) {}

CDevice::SXmlInfo::~SXmlInfo()
{
    ClearFragments();
}

void CDevice::SXmlInfo::ClearFragments()
{
    // The map holds raw pointers and would not free them itself.
    for (XMLFRAGMENTS::value_type& entry : Fragments)
        delete entry.second;
    Fragments.clear();
}

void CDevice::SXmlInfo::operator=(const SXmlInfo& rhs)
{
    // Inputs are cloned from the first input, which may be this very record.
    if (&rhs == this)
        return;
    // CustomName is left out on purpose of the copy, so that a cloned input gets a name with its
    // own number in ClonePruneHelper.
    DefaultName = rhs.DefaultName;
    Enabled = rhs.Enabled;
    IsMotion = rhs.IsMotion;
    IsConnected = rhs.IsConnected;
    ClearFragments();
    for (const XMLFRAGMENTS::value_type& entry : rhs.Fragments) {
        if (entry.second)
            UpdateFragment(entry.second);
    }
}

bool CDevice::SXmlInfo::UpdateFragment(const TiXmlElement* pSrcElem)
{
    if (!pSrcElem)
        return false;
    // Copied before the old one goes: the source may be the stored element itself.
    TiXmlElement* copy = CloneElement(*pSrcElem);
    // The key is the element's name, so a second fragment of that name replaces the first. A new
    // slot starts null, which delete accepts.
    TiXmlElement*& slot = Fragments[pSrcElem->ValueStr()];
    delete slot;
    slot = copy;
    return true;
}

CDevice::CDevice(int devnum, const CCfgPath& cfgpath)
    : m_IsEnabled(true), m_CfgPath(cfgpath), m_DeviceNumber(devnum)
{
}

CDevice::CDevice(int devnum, const CDevice* psrcdev) : m_IsEnabled(true), m_DeviceNumber(devnum)
{
    if (psrcdev) {
        m_CfgPath = psrcdev->m_CfgPath;
        *this = *psrcdev;
    }
    // The assignment above also copied the source's number, so the requested one is put back.
    m_DeviceNumber = devnum;
}

void CDevice::operator=(const CDevice& rhs)
{
    if (&rhs == this)
        return;
    m_IsEnabled = rhs.m_IsEnabled;
    m_DeviceNumber = rhs.m_DeviceNumber;
    m_CfgPath = rhs.m_CfgPath;
    m_VideoStreams = rhs.m_VideoStreams;
    m_AudioStreams = rhs.m_AudioStreams;
    // Records are built empty and then assigned, so each fragment gets one owner.
    const XMLINFOS* sources[2] = {&rhs.m_VideoXmlInfos, &rhs.m_AudioXmlInfos};
    XMLINFOS* targets[2] = {&m_VideoXmlInfos, &m_AudioXmlInfos};
    for (int kind = 0; kind < 2; ++kind) {
        // Cleared first, so that inputs the source lacks do not linger and the new records start
        // without a custom name.
        targets[kind]->clear();
        for (const XMLINFOS::value_type& entry : *sources[kind])
            (*targets[kind])[entry.first] = entry.second;
    }
}

void CDevice::ClonePruneInputs()
{
    ClonePruneHelper(m_DeviceNumber, m_CfgPath.GetNumVids(), m_VideoStreams, m_VideoXmlInfos);
    ClonePruneHelper(m_DeviceNumber, m_CfgPath.GetNumAuds(), m_AudioStreams, m_AudioXmlInfos);
}

void CDevice::ClonePruneHelper(int devnum, size_t count, STREAMMAP& stmvec, XMLINFOS& xmlvec)
{
    // Drops the highest indexes first: with a count of 2, inputs 0, 1 and 2 lose input 2.
    while (xmlvec.size() > count)
        xmlvec.erase(std::prev(xmlvec.end()));
    while (stmvec.size() > count)
        stmvec.erase(std::prev(stmvec.end()));

    const int bounded = static_cast<int>(BoundedInputCount(count));
    for (int inpidx = 0; inpidx < bounded; ++inpidx) {
        if (xmlvec.find(inpidx) == xmlvec.end()) {
            // In an empty map the new record is itself the first, so the assignment returns at
            // once and the defaults stay.
            SXmlInfo& created = xmlvec[inpidx];
            created = xmlvec.begin()->second;
        }
        if (stmvec.find(inpidx) == stmvec.end()) {
            SStream& stream = stmvec[inpidx];
            stream = stmvec.begin()->second;
        }
        SXmlInfo& info = xmlvec[inpidx];
        // Device 7, input 0 and default name "Cam" give "007-000-Cam"; a name already set is kept.
        if (info.CustomName.empty())
            info.CustomName = Padded3(devnum) + "-" + Padded3(inpidx) + "-" + info.DefaultName;
    }
}

}  // namespace ox
