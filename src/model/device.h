// A simulated device: its address value, its inputs' stream descriptions and the
// host's settings for each input.
#ifndef CAMREPLAYER_DEVICE_H
#define CAMREPLAYER_DEVICE_H

#include <map>
#include <string>

#include "options.h"
#include "streamstruct.h"

class TiXmlElement;

namespace ox {

class CDevice {
public:
    typedef std::map<std::string, TiXmlElement*> XMLFRAGMENTS;

    // The host's settings for one input. Owns deep copies of its XML fragments.
    struct SXmlInfo {
        std::string DefaultName;
        std::string CustomName;
        bool Enabled;
        int32_t IsMotion;
        int32_t IsConnected;
        XMLFRAGMENTS Fragments;

        SXmlInfo();
        ~SXmlInfo();
        // Copies everything but CustomName; fragments are deep-copied.
        void operator=(const SXmlInfo& rhs);
        bool UpdateFragment(const TiXmlElement* pSrcElem);

    private:
        SXmlInfo(const SXmlInfo&);  // never copied member by member
        void ClearFragments();
    };
    typedef std::map<int, SXmlInfo> XMLINFOS;

    CDevice(int devnum, const CCfgPath& cfgpath);
    CDevice(int devnum, const CDevice* psrcdev);
    void operator=(const CDevice& rhs);

    const CCfgPath& GetCfgPath() const { return m_CfgPath; }
    void SetCfgPath(const CCfgPath& cfgpath) { m_CfgPath = cfgpath; }
    STREAMMAP& GetInputs(bool isVideo) { return isVideo ? m_VideoStreams : m_AudioStreams; }
    const STREAMMAP& GetInputs(bool isVideo) const { return isVideo ? m_VideoStreams : m_AudioStreams; }
    XMLINFOS& GetXmlInfos(bool isVideo) { return isVideo ? m_VideoXmlInfos : m_AudioXmlInfos; }
    const XMLINFOS& GetXmlInfos(bool isVideo) const { return isVideo ? m_VideoXmlInfos : m_AudioXmlInfos; }
    int GetDeviceNumber() const { return m_DeviceNumber; }
    bool GetIsEnabled() const { return m_IsEnabled; }
    void SetIsEnabled(bool enabled) { m_IsEnabled = enabled; }

    // Brings both input kinds to the counts of the address value.
    void ClonePruneInputs();

private:
    CDevice(const CDevice&);
    void ClonePruneHelper(int devnum, size_t count, STREAMMAP& stmvec, XMLINFOS& xmlvec);

    volatile bool m_IsEnabled;
    CCfgPath m_CfgPath;
    STREAMMAP m_VideoStreams;
    STREAMMAP m_AudioStreams;
    XMLINFOS m_VideoXmlInfos;
    XMLINFOS m_AudioXmlInfos;
    int32_t m_DeviceNumber;
};

}  // namespace ox

#endif
