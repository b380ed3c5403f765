// Configuration texts through the depth-limited parse, the reader (at startup,
// then again later), cloning and pruning, the sort and the report; the report
// must parse back and reproduce the devices when it is read at startup.
// A NUL byte splits the input: the text before it is the startup document, the
// text after it a later update (without one, the same text is applied twice).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "devicemgr.h"
#include "xmlparse.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        abort();
}

bool ApplyText(ox::CDeviceMgr& mgr, const std::string& text, bool startup)
{
    TiXmlDocument doc;
    if (!ox::ParseXml(doc, text) || !doc.FirstChild())
        return false;
    return mgr.FromXml(doc, startup);
}

void Reshape(ox::CDeviceMgr& mgr)
{
    mgr.CloneAndPruneDevices();
    std::sort(mgr.Devices().begin(), mgr.Devices().end(), ox::SortByDevNum);
    // Stream descriptions are made only for inputs 0 .. the bounded count.
    for (const boost::shared_ptr<ox::CDevice>& dev : mgr.Devices()) {
        Check(dev->GetInputs(true).size() <= ox::MAX_INPUTS);
        Check(dev->GetInputs(false).size() <= ox::MAX_INPUTS);
    }
}

std::string ReportText(const ox::CDeviceMgr& mgr)
{
    TiXmlDocument report;
    mgr.BuildReport(report);
    std::string text;
    text << report;
    return text;
}

// What a startup pass reads back from a report: devices, their inputs' names,
// default names, channel states and fragment names (video inputs always gain a DigPTZ).
std::string Readable(const ox::CDeviceMgr& mgr)
{
    std::string text;
    for (const boost::shared_ptr<ox::CDevice>& dev : mgr.Devices()) {
        text += std::to_string(dev->GetDeviceNumber()) + '\x01' + dev->GetCfgPath().GetUserPsPath() + '\x01' +
                (dev->GetIsEnabled() ? "1" : "0") + '\x02';
        for (bool video : {true, false}) {
            for (const auto& entry : dev->GetXmlInfos(video)) {
                text += std::to_string(entry.first) + '\x01' + entry.second.CustomName + '\x01' +
                        entry.second.DefaultName + '\x01' + (entry.second.Enabled ? "1" : "0");
                if (video && !entry.second.Fragments.count("DigPTZ"))
                    text += "\x01" "DigPTZ";
                for (const auto& fragment : entry.second.Fragments)
                    text += '\x01' + fragment.first;
                text += '\x02';
            }
        }
    }
    return text;
}

bool IsUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2)
                return false;
        }
        i += length;
    }
    return true;
}

// The largest shapes (255 devices of 255 video and 255 audio inputs) take
// seconds per report under the sanitizers; they get one report and no round trip.
bool IsLarge(const ox::CDeviceMgr& mgr)
{
    size_t inputs = 0;
    for (const boost::shared_ptr<ox::CDevice>& dev : mgr.Devices())
        inputs += dev->GetXmlInfos(true).size() + dev->GetXmlInfos(false).size();
    return inputs > 8192;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string::size_type split = input.find('\0');
    const std::string first = input.substr(0, split);
    const std::string later = split == std::string::npos ? first : input.substr(split + 1);

    ox::CDeviceMgr mgr;
    ApplyText(mgr, first, true);
    Reshape(mgr);
    if (!IsLarge(mgr))
        ReportText(mgr);
    if (ApplyText(mgr, later, false))
        Reshape(mgr);
    const std::string report = ReportText(mgr);
    if (IsLarge(mgr))
        return 0;

    // The report declares no encoding, which TinyXML reads as UTF-8: bytes from a
    // host document that are not UTF-8 can make it unreadable that way (a known
    // limit of the startup file). What the report records is checked byte for byte.
    TiXmlDocument parsed;
    if (IsUtf8(report))
        Check(ox::ParseXml(parsed, report));
    else
        parsed.Parse(report.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    Check(!parsed.Error());
    // TinyXML itself does not round-trip every text (a literal "&#x" is printed
    // as an entity); the reader is held to the texts that do.
    std::string reprinted;
    reprinted << parsed;
    if (reprinted != report)
        return 0;
    ox::CDeviceMgr restarted;
    restarted.FromXml(parsed, true);
    Check(Readable(restarted) == Readable(mgr));
    return 0;
}
