/*
 * Translates between the plug-in's XML and the host's own structures: addresses become a
 * configuration document, reports become SReportedInput entries and alarms an SAlarm. Both readers
 * parse the text, let PluginDevices pick the block with the plug-in's ID, and walk down from there
 * with small helpers that accept null. The device numbers given out in BuildConfigDocument use the
 * same attribute that the readers take a device's number from.
 */
#include "host_documents.h"


#include <tinyxml.h>

#include "options.h"
#include "xmlparse.h"

namespace camreplay {

namespace {

// A null parent gives null, so calls can be nested without a check at each level.
const TiXmlElement* Child(const TiXmlNode* parent, const char* name)
{
    return parent ? parent->FirstChildElement(name) : nullptr;
}

// On a null element, a missing attribute or a value that is no number, value stays untouched;
// callers rely on this to keep their defaults.
bool IntAttr(const TiXmlElement* e, const char* name, int* value)
{
    return e && e->QueryIntAttribute(name, value) == TIXML_SUCCESS;
}

// A missing attribute and an empty one look the same to the caller.
std::string TextAttr(const TiXmlElement* e, const char* name)
{
    const char* v = e ? e->Attribute(name) : nullptr;
    return v ? v : "";
}

// The plug-in's "Devices" block of a document, or null.
const TiXmlElement* PluginDevices(const TiXmlDocument& doc)
{
    const TiXmlElement* root = doc.FirstChildElement("Quol");
    for (const TiXmlElement* d = Child(root, "Devices"); d; d = d->NextSiblingElement("Devices")) {
        int id = 0;
        if (IntAttr(d, "ID", &id) && static_cast<unsigned long>(id) == SYSTEM_ID)
            return d;
    }
    return nullptr;
}

void ReadInputs(const TiXmlElement* device, bool audio, const SReportedInput& base,
                std::vector<SReportedInput>& inputs)
{
    const TiXmlElement* kind = Child(device, audio ? "Audio" : "Video");
    for (const TiXmlElement* in = Child(kind, "Input"); in; in = in->NextSiblingElement("Input")) {
        // Starts from a copy of the device's data, so each entry carries its device number,
        // address and enabled state. An input without a number is left out.
        SReportedInput r = base;
        r.audio = audio;
        if (!IntAttr(in, "Number", &r.input))
            continue;
        r.name = TextAttr(in, "Name");
        inputs.push_back(r);
    }
    // Channel settings live under the encoder, matched to inputs by number.
    const TiXmlElement* encoder = Child(Child(device, "Codec"), "Encoder");
    const char* channelName = audio ? "AudioChannel" : "Channel";
    for (const TiXmlElement* ch = Child(encoder, channelName); ch; ch = ch->NextSiblingElement(channelName)) {
        int number = 0;
        if (!IntAttr(ch, "Number", &number))
            continue;
        // The vector also holds inputs of earlier devices and of the other kind, so all three keys
        // are compared. A channel that matches no listed input is dropped, which is why the inputs
        // are read first.
        for (SReportedInput& r : inputs) {
            if (r.device != base.device || r.audio != audio || r.input != number)
                continue;
            int enabled = 1;
            if (IntAttr(ch, "Enabled", &enabled))
                r.channelEnabled = enabled != 0;
            // hasStandard tells a reported standard of 0 from one that was not reported.
            r.hasStandard = IntAttr(ch, "Standard", &r.standard);
            IntAttr(ch, "SampleRate", &r.sampleRate);
            IntAttr(ch, "Width", &r.width);
            IntAttr(ch, "Height", &r.height);
            IntAttr(ch, "BufSizeSamples", &r.bufferSamples);
        }
    }
}

}  // namespace

std::string AddressRecordingPath(const std::string& address)
{
    return ox::CCfgPath(address).GetPsPath();
}

long AddressDeviceCount(const std::string& address)
{
    // A negative count is kept as the plug-in keeps it, widened with its sign.
    return static_cast<long>(ox::CCfgPath(address).GetNumDevs());
}

std::string ResolveAddress(const std::string& address, const std::string& base)
{
    // The parsed path only decides whether a base is needed; the base is put before the whole
    // address, so anything else the address carries is kept. "door.ps" with base "/data" becomes
    // "/data/door.ps".
    std::string path = AddressRecordingPath(address);
    if (path.empty() || path[0] == '/' || base.empty())
        return address;
    std::string prefix = base;
    if (prefix.back() != '/')
        prefix += '/';
    return prefix + address;
}

std::string BuildConfigDocument(const std::vector<std::string>& addresses)
{
    TiXmlDocument doc;
    // LinkEndChild hands each new node to its parent, and the document frees the whole tree, so
    // nothing here is deleted by hand.
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    TiXmlElement* root = new TiXmlElement("Quol");
    root->SetAttribute("Delta", 1);
    doc.LinkEndChild(root);
    TiXmlElement* devices = new TiXmlElement("Devices");
    devices->SetAttribute("ID", static_cast<int>(SYSTEM_ID));
    root->LinkEndChild(devices);
    long number = 1;
    for (const std::string& address : addresses) {
        TiXmlElement* device = new TiXmlElement("Device");
        device->SetAttribute("Number", static_cast<int>(number));
        device->SetAttribute("ipAddress", address);
        devices->LinkEndChild(device);
        // A negative count reads as a huge one in the plug-in; clones stop at 255.
        long count = AddressDeviceCount(address);
        // Leaves room for a device's clones before the next number: counts of 3, 0 and 300 give
        // devices 1, 4 and 5, and a fourth would get 260.
        number += count < 1 ? (count < 0 ? 255 : 1) : (count > 255 ? 255 : count);
    }
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    doc.Accept(&printer);
    return printer.Str();
}

bool ParseReport(const std::string& text, std::vector<SReportedInput>& inputs)
{
    // Cleared before parsing, so a false result leaves no entries from an earlier report. True
    // with an empty list is possible when the block has no usable device.
    inputs.clear();
    TiXmlDocument doc;
    if (!ox::ParseXml(doc, text))
        return false;
    const TiXmlElement* devices = PluginDevices(doc);
    if (!devices)
        return false;
    for (const TiXmlElement* d = Child(devices, "Device"); d; d = d->NextSiblingElement("Device")) {
        SReportedInput base;
        // Without a number the inputs could not be matched to their channels, so the whole device
        // is skipped.
        if (!IntAttr(d, "Number", &base.device))
            continue;
        base.address = TextAttr(d, "ipAddress");
        int enabled = 1;
        if (IntAttr(d, "Enabled", &enabled))
            base.deviceEnabled = enabled != 0;
        ReadInputs(d, false, base, inputs);
        ReadInputs(d, true, base, inputs);
    }
    return true;
}

bool ParseAlarm(const std::string& text, SAlarm& alarm)
{
    TiXmlDocument doc;
    if (!ox::ParseXml(doc, text))
        return false;
    // Only the first device of the block is read.
    const TiXmlElement* device = Child(PluginDevices(doc), "Device");
    if (!IntAttr(device, "Number", &alarm.device))
        return false;
    int on = 0;
    const TiXmlElement* channel = Child(Child(Child(device, "Codec"), "Encoder"), "Channel");
    const TiXmlElement* input = Child(Child(device, "Video"), "Input");
    const TiXmlElement* at = nullptr;
    // A connection change is tried first and wins if both are present. A channel without Connected
    // may already have set alarm.input, but the motion test then writes its own number. After a
    // false result alarm may be partly filled.
    if (IntAttr(channel, "Number", &alarm.input) && IntAttr(channel, "Connected", &on)) {
        alarm.kind = SAlarm::CONNECTION;
        // Remembers the element that carried the event, since the time attributes are read from
        // that same element.
        at = channel;
    } else if (IntAttr(input, "Number", &alarm.input) && IntAttr(input, "Motion", &on)) {
        alarm.kind = SAlarm::MOTION;
        at = input;
    } else {
        return false;
    }
    alarm.on = on != 0;
    // The posted time is an unsigned count of seconds, printed as a signed int.
    int secs = 0;
    // The cast through unsigned int undoes the sign: where long has 64 bits, a printed -2147483648
    // becomes 2147483648. Without a Time attribute alarm.time keeps what the caller had in it.
    if (IntAttr(at, "Time", &secs))
        alarm.time = static_cast<long>(static_cast<unsigned int>(secs));
    IntAttr(at, "Milliseconds", &alarm.milliseconds);
    return true;
}

std::string PrettyXml(const std::string& text)
{
    TiXmlDocument doc;
    // Text that does not parse comes back unchanged, so the caller still has something to show.
    if (!ox::ParseXml(doc, text))
        return text;
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    doc.Accept(&printer);
    return printer.Str();
}

}  // namespace camreplay
