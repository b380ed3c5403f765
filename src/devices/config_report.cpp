// The configuration report: every device with its inputs and encoder channels,
// posted to the host and kept as the startup file.
#include "devicemgr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <signal.h>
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

// Maps a "Number" value to its element. The pointers are borrowed from the document tree.
typedef std::map<int, TiXmlElement*> NUMBERED;

// The child of parent named name with "Number" n, found or created. The report's
// own elements are the only ones under these parents, so the memo sees every
// such child and the linear search through them is not needed.
TiXmlElement* GetNumbered(NUMBERED& memo, TiXmlElement* parent, const char* name, int n)
{
    // The memo is keyed by number alone, so each memo must serve a single parent and a single
    // element name; sharing one between Channel and AudioChannel would return the wrong kind.
    NUMBERED::iterator found = memo.find(n);
    if (found != memo.end())
        return found->second;
    TiXmlElement* elem = new TiXmlElement(name);
    elem->SetAttribute("Number", n);
    parent->LinkEndChild(elem);
    memo.emplace(n, elem);
    return elem;
}

// One device's part of the report; containers are created at their first use.
class CDeviceReport {
public:
    explicit CDeviceReport(TiXmlElement* pdevice) : m_pDevice(pdevice) {}

    TiXmlElement* Input(bool isVideo, int n)
    {
        // A reference to the member pointer lets the same lines fill either container. A device
        // without audio entries thus gets no Audio element.
        TiXmlElement*& pkind = isVideo ? m_pVideo : m_pAudio;
        if (!pkind)
            pkind = getTiXmlElement(m_pDevice, isVideo ? "Video" : "Audio");
        return GetNumbered(isVideo ? m_VideoInputs : m_AudioInputs, pkind, "Input", n);
    }

    TiXmlElement* Channel(bool isVideo, int n)
    {
        // Video and audio channels share encoder 0 of a single codec, which gives the
        // Codec/Encoder paths that the configuration reader looks up.
        if (!m_pEncoder)
            m_pEncoder = getTiXmlElement(getTiXmlElement(m_pDevice, "Codec", "Encoders", 1), "Encoder", "Number", 0);
        TiXmlElement* pchannel = GetNumbered(isVideo ? m_VideoChannels : m_AudioChannels, m_pEncoder,
                                             isVideo ? "Channel" : "AudioChannel", n);
        // AddStreams and AddSettings may both reach the same channel, and the set keeps it once.
        // It is ordered by address, not channel number, which does no harm because each channel is
        // then changed on its own.
        if (isVideo)
            m_MotionChannels.insert(pchannel);
        return pchannel;
    }

    // Every video channel, once however often it was reached.
    const std::set<TiXmlElement*>& VideoChannels() const { return m_MotionChannels; }

private:
    TiXmlElement* m_pDevice;
    TiXmlElement* m_pVideo = nullptr;
    TiXmlElement* m_pAudio = nullptr;
    TiXmlElement* m_pEncoder = nullptr;
    NUMBERED m_VideoInputs, m_AudioInputs, m_VideoChannels, m_AudioChannels;
    std::set<TiXmlElement*> m_MotionChannels;
};

// A stream's number names both its Input and its Channel. For device 2, audio input 3, the ID is
// 0x480000 | 0x200 | 0x13 = 0x480213.
void AddStreams(CDeviceReport& report, int devnum, bool isVideo, const STREAMMAP& streams)
{
    for (const STREAMMAP::value_type& entry : streams) {
        const int n = entry.first;
        const SStream& stream = entry.second;
        const int streamid = static_cast<int>(InputProviderId(SDeviceNumber(devnum), SInputNumber(n), isVideo ? MediaKind::VIDEO : MediaKind::AUDIO));
        report.Input(isVideo, n)->SetAttribute("Name", stream.Name);
        TiXmlElement* pchannel = report.Channel(isVideo, n);
        if (isVideo) {
            pchannel->SetAttribute("Height", stream.Height);
            pchannel->SetAttribute("Width", stream.Width);
            pchannel->SetAttribute("Standard", stream.Standard);
            // Quality and Framerate are constants here, not values taken from the stream.
            pchannel->SetAttribute("Quality", -1);
            pchannel->SetAttribute("Framerate", 30);
        } else {
            pchannel->SetAttribute("Standard", stream.Standard);
            pchannel->SetAttribute("SampleRate", stream.Samplerate);
            pchannel->SetAttribute("BufSizeSamples", stream.Bufsize);
        }
        pchannel->SetAttribute("ID", streamid);
    }
}

// Must run after AddStreams, because a non-empty CustomName overwrites the Name taken from the
// stream. Settings for a number without a stream still produce an Input and a Channel.
void AddSettings(CDeviceReport& report, bool isVideo, const CDevice::XMLINFOS& infos)
{
    for (const CDevice::XMLINFOS::value_type& entry : infos) {
        const int n = entry.first;
        const CDevice::SXmlInfo& info = entry.second;
        TiXmlElement* pinput = report.Input(isVideo, n);
        if (!info.CustomName.empty())
            pinput->SetAttribute("Name", info.CustomName);
        getTiXmlElement(pinput, "Private", "DefaultName", info.DefaultName.c_str());
        bool hasDigPtz = false;
        for (const CDevice::XMLFRAGMENTS::value_type& fragment : info.Fragments) {
            if (!fragment.second)
                continue;
            // LinkEndChild takes ownership, so a copy is linked; the device's own fragment would
            // otherwise be destroyed along with the document.
            pinput->LinkEndChild(fragment.second->Clone());
            hasDigPtz = hasDigPtz || fragment.first == "DigPTZ";
        }
        // A video input without a stored DigPTZ fragment gets a default one. Null fragments were
        // skipped above and do not count as stored.
        if (isVideo && !hasDigPtz)
            AppendElement(AppendElement(pinput, "DigPTZ"), "Presets")->SetAttribute("MaxPresets", 16);
        report.Channel(isVideo, n)->SetAttribute("Enabled", info.Enabled ? 1 : 0);
    }
}

// The window is the same for each channel. Each call appends another Motion element, so it must be
// called once per channel.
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

// Saves of path are written to path + ".tmp-<pid>-<sequence>".
std::string TempPrefix(const std::string& path) { return path + ".tmp-"; }

// A process killed while saving leaves its temporary file behind; those of
// processes that are gone are removed, so that they do not pile up.
void RemoveStaleSaves(const std::string& path)
{
    // The directory keeps its slash so that a name can be appended: "cfg/a.xml" gives "cfg/" and
    // prefix "a.xml.tmp-", while plain "a.xml" gives "." and the same prefix.
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = TempPrefix(slash == std::string::npos ? path : path.substr(slash + 1));
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        // For "a.xml.tmp-123-0" this reads 123 and stops at the dash. Names without a positive
        // number and a dash are not ours to delete, and our own pid is skipped because another
        // thread may be writing that file.
        const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || *end != '-' || pid == static_cast<long>(getpid()))
            continue;
        // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH means it
        // is gone; a failure such as EPERM means it is alive under another user, so its file
        // stays.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink((slash == std::string::npos ? name : dir + name).c_str());
    }
    closedir(d);
}

// Written beside the file and renamed over it, so that a failed save leaves the
// previous file whole.
bool SaveAtomically(const TiXmlDocument& doc, const std::string& path)
{
    // The counter separates saves by threads of this process, as the pid separates processes, so
    // no two running saves share a temporary file.
    static std::atomic<unsigned> sequence(0);
    static std::once_flag staleRemoved;
    // The cleanup runs once per process, for the first path saved.
    std::call_once(staleRemoved, RemoveStaleSaves, path);
    const std::string tmp = TempPrefix(path) + std::to_string(getpid()) + "-" + std::to_string(sequence++);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        // Until fdopen succeeds the descriptor has to be closed by hand; afterwards fclose closes
        // it with the stream.
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    // Each step stands left of && so that it runs even after a failure, above all fclose. fflush
    // must precede fsync, which only covers what has left the stdio buffer, and both precede the
    // rename so that a crash cannot leave the final name on half-written content.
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
    // Syncing the directory makes the rename itself last through a crash. Its outcome does not
    // change the result, as the new file is already in place.
    const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        fsync(dirfd);
        close(dirfd);
    }
    return true;
}

}  // namespace

// Fills doc afresh, dropping earlier content. Number, Enabled and ipAddress are written under the
// names ApplyDevice reads, which lets the saved file restore the devices at startup.
void CDeviceMgr::BuildReport(TiXmlDocument& doc) const
{
    doc.Clear();
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Quol");
    doc.LinkEndChild(root);
    root->SetAttribute("Delta", 0);
    TiXmlElement* pdevices = getTiXmlElement(root, "Devices", "ID", static_cast<int>(SYSTEM_ID));
    pdevices->SetAttribute("Description", "CamReplay");

    NUMBERED devices;
    for (const boost::shared_ptr<CDevice>& pdev : m_Devices) {
        if (!pdev)
            continue;
        const int devnum = pdev->GetDeviceNumber();
        TiXmlElement* pdevice = GetNumbered(devices, pdevices, "Device", devnum);
        pdevice->SetAttribute("Enabled", pdev->GetIsEnabled() ? 1 : 0);
        pdevice->SetAttribute("ipAddress", pdev->GetCfgPath().GetUserPsPath());
        pdevice->SetAttribute("Name", pdev->GetCfgPath().GetUserPsPath());

        // A new helper for each device, because its memos and containers belong to one Device
        // element.
        CDeviceReport report(pdevice);
        AddStreams(report, devnum, true, pdev->GetInputs(true));
        AddStreams(report, devnum, false, pdev->GetInputs(false));
        AddSettings(report, true, pdev->GetXmlInfos(true));
        AddSettings(report, false, pdev->GetXmlInfos(false));
        // Motion windows come last, when streams and settings have both added their channels.
        for (TiXmlElement* pchannel : report.VideoChannels())
            AddMotionWindow(pchannel);
    }
}

// The same tree is posted and then saved, so the host gets the report even if the save fails.
void CDeviceMgr::PostConfig()
{
    TiXmlDocument doc;
    BuildReport(doc);
    PostDocument(doc, EVENT_CONFIG);
    // A failed save leaves the previous startup file in place.
    SaveAtomically(doc, STARTUP_FILE);
}

}  // namespace ox
