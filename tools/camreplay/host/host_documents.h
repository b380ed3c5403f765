// The XML documents of `camreplay host`: the configuration it sends, and the
// reports and alarms the plug-in posts back.
#ifndef CAMREPLAY_HOST_DOCUMENTS_H
#define CAMREPLAY_HOST_DOCUMENTS_H

#include <string>
#include <vector>

#include "vocabulary.h"

namespace camreplay {

// The recording path of an address value: the text before the first '#'.
std::string AddressRecordingPath(const std::string& address);
// The number of devices an address value asks for (1 without "#d.v.a").
long AddressDeviceCount(const std::string& address);
// The address value with a relative recording path made absolute against base.
std::string ResolveAddress(const std::string& address, const std::string& base);

// One "Device" element per address value; numbers start at 1 and leave room for
// the clones an address asks for, so the cameras of one recording are numbered
// together (lobby.ps#4.1.1 door.ps gives 1-4 and 5).
std::string BuildConfigDocument(const std::vector<std::string>& addresses);

struct SReportedInput {
    int device = 0;
    bool audio = false;
    int input = 0;
    std::string name;           // the input's "Name"
    std::string address;        // the device's "ipAddress"
    bool deviceEnabled = true;
    bool channelEnabled = true; // the encoder channel's "Enabled"
    bool hasStandard = false;
    int standard = 0;
    int sampleRate = 0;         // audio
    int width = 0, height = 0;  // video, in pixels
    int bufferSamples = 0;      // audio
    // The provider identifier under which the plug-in posts this input's frames.
    unsigned long Provider() const
    {
        return InputProviderId(SDeviceNumber(device), SInputNumber(input), audio ? MediaKind::AUDIO : MediaKind::VIDEO);
    }
};

// The inputs of a configuration report, in document order. False when the text
// is no report of this plug-in (the version document, say).
bool ParseReport(const std::string& text, std::vector<SReportedInput>& inputs);

struct SAlarm {
    enum Kind { CONNECTION, MOTION } kind = CONNECTION;
    int device = 0;
    int input = 0;
    bool on = false;
    long time = 0;              // seconds since 1970, and milliseconds, as posted
    int milliseconds = 0;
    // Alarms are of video inputs.
    unsigned long Provider() const { return InputProviderId(SDeviceNumber(device), SInputNumber(input), MediaKind::VIDEO); }
};
bool ParseAlarm(const std::string& text, SAlarm& alarm);

// The document indented for people; the text unchanged when it does not parse.
std::string PrettyXml(const std::string& text);

}  // namespace camreplay

#endif
