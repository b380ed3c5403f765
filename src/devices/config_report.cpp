// The configuration report: every device with its inputs and encoder channels,
// posted to the host and kept as the startup file.
#include "devicemgr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include <tinyxml.h>

#include "posting.h"
#include "xmlutils.h"

namespace ox {

namespace {

using CXMLUtils::getTiXmlElement;

TiXmlElement* AppendElement(TiXmlElement* parent, const char* name)
{
    TiXmlElement* elem = new TiXmlElement(name);
    parent->LinkEndChild(elem);
    return elem;
}

TiXmlElement* GetEncoder(TiXmlElement* pdevice)
{
    return getTiXmlElement(getTiXmlElement(pdevice, "Codec", "Encoders", 1), "Encoder", "Number", 0);
}

TiXmlElement* GetInput(TiXmlElement* pdevice, bool isVideo, int n)
{
    return getTiXmlElement(getTiXmlElement(pdevice, isVideo ? "Video" : "Audio"), "Input", "Number", n);
}

void AddStreams(TiXmlElement* pdevice, int devnum, bool isVideo, const STREAMMAP& streams,
                std::set<TiXmlElement*>& videochannels)
{
    for (const STREAMMAP::value_type& entry : streams) {
        const int n = entry.first;
        const SStream& stream = entry.second;
        const int streamid = static_cast<int>(InputProviderId(devnum, n, isVideo));
        GetInput(pdevice, isVideo, n)->SetAttribute("Name", stream.Name);
        TiXmlElement* pencoder = GetEncoder(pdevice);
        if (isVideo) {
            TiXmlElement* pchannel = getTiXmlElement(pencoder, "Channel", "Number", n);
            videochannels.insert(pchannel);
            pchannel->SetAttribute("Height", stream.Height);
            pchannel->SetAttribute("Width", stream.Width);
            pchannel->SetAttribute("Standard", stream.Standard);
            pchannel->SetAttribute("Quality", -1);
            pchannel->SetAttribute("Framerate", 30);
            pchannel->SetAttribute("ID", streamid);
        } else {
            TiXmlElement* pchannel = getTiXmlElement(pencoder, "AudioChannel", "Number", n);
            pchannel->SetAttribute("Standard", stream.Standard);
            pchannel->SetAttribute("SampleRate", stream.Samplerate);
            pchannel->SetAttribute("BufSizeSamples", stream.Bufsize);
            pchannel->SetAttribute("ID", streamid);
        }
    }
}

void AddSettings(TiXmlElement* pdevice, bool isVideo, const CDevice::XMLINFOS& infos,
                 std::set<TiXmlElement*>& videochannels)
{
    for (const CDevice::XMLINFOS::value_type& entry : infos) {
        const int n = entry.first;
        const CDevice::SXmlInfo& info = entry.second;
        TiXmlElement* pinput = GetInput(pdevice, isVideo, n);
        if (!info.CustomName.empty())
            pinput->SetAttribute("Name", info.CustomName);
        getTiXmlElement(pinput, "Private", "DefaultName", info.DefaultName.c_str());
        bool hasDigPtz = false;
        for (const CDevice::XMLFRAGMENTS::value_type& fragment : info.Fragments) {
            if (!fragment.second)
                continue;
            pinput->LinkEndChild(fragment.second->Clone());
            hasDigPtz = hasDigPtz || fragment.first == "DigPTZ";
        }
        if (isVideo && !hasDigPtz)
            AppendElement(AppendElement(pinput, "DigPTZ"), "Presets")->SetAttribute("MaxPresets", 16);
        TiXmlElement* pchannel = getTiXmlElement(GetEncoder(pdevice), isVideo ? "Channel" : "AudioChannel", "Number", n);
        if (isVideo)
            videochannels.insert(pchannel);
        pchannel->SetAttribute("Enabled", info.Enabled ? 1 : 0);
    }
}

void AddMotionWindow(TiXmlElement* pchannel)
{
    pchannel->SetAttribute("MotionWindows", 1);
    TiXmlElement* pmotion = AppendElement(pchannel, "Motion");
    pmotion->SetAttribute("Left", 1);
    pmotion->SetAttribute("Right", 2);
    pmotion->SetAttribute("Top", 1);
    pmotion->SetAttribute("Bottom", 2);
    pmotion->SetAttribute("Exclude", 0);
    pmotion->SetAttribute("Sensitivity", 1);
    pmotion->SetAttribute("Percentage", 1);
}

// Written beside the file and renamed over it, so that a failed save leaves the
// previous file whole.
bool SaveAtomically(const TiXmlDocument& doc, const std::string& path)
{
    static std::atomic<unsigned> sequence(0);
    const std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(sequence++);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    bool ok = doc.SaveFile(fp);
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        fsync(dirfd);
        close(dirfd);
    }
    return true;
}

}  // namespace

void CDeviceMgr::BuildReport(TiXmlDocument& doc) const
{
    doc.Clear();
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Quol");
    doc.LinkEndChild(root);
    root->SetAttribute("Delta", 0);
    TiXmlElement* pdevices = getTiXmlElement(root, "Devices", "ID", static_cast<int>(SYSTEM_ID));
    pdevices->SetAttribute("Description", "CamReplay");

    for (const boost::shared_ptr<CDevice>& pdev : m_Devices) {
        if (!pdev)
            continue;
        const int devnum = pdev->GetDeviceNumber();
        TiXmlElement* pdevice = getTiXmlElement(pdevices, "Device", "Number", devnum);
        pdevice->SetAttribute("Enabled", pdev->GetIsEnabled() ? 1 : 0);
        pdevice->SetAttribute("ipAddress", pdev->GetCfgPath().GetUserPsPath());
        pdevice->SetAttribute("Name", pdev->GetCfgPath().GetUserPsPath());

        std::set<TiXmlElement*> videochannels;
        AddStreams(pdevice, devnum, true, pdev->GetInputs(true), videochannels);
        AddStreams(pdevice, devnum, false, pdev->GetInputs(false), videochannels);
        AddSettings(pdevice, true, pdev->GetXmlInfos(true), videochannels);
        AddSettings(pdevice, false, pdev->GetXmlInfos(false), videochannels);
        for (TiXmlElement* pchannel : videochannels)
            AddMotionWindow(pchannel);
    }
}

void CDeviceMgr::PostConfig()
{
    TiXmlDocument doc;
    BuildReport(doc);
    PostDocument(doc, EVENT_CONFIG);
    // A failed save leaves the previous startup file in place.
    SaveAtomically(doc, STARTUP_FILE);
}

}  // namespace ox
