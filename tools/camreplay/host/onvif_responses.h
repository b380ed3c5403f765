// The bodies of the ONVIF devices' answers, in the element order of ONVIF's
// device, media and event WSDLs, from templates whose every inserted value is
// escaped. What a device is, and where its services are, come from the caller.
#ifndef CAMREPLAY_ONVIF_RESPONSES_H
#define CAMREPLAY_ONVIF_RESPONSES_H

#include <string>
#include <vector>


namespace camreplay {

struct SOnvifVideo {
    int input = 0;
    std::string name;
    bool hasStandard = false;
    int standard = 0;
    int width = 0, height = 0;
    int fps = 0;                 // 0 while unknown
    std::string streamUrl;       // rtsp://...
    std::string snapshotUrl;     // http://.../onvif/snapshot/K
};

struct SOnvifDevice {
    int number = 0;
    std::string name;            // the camera's name as scopes and the device information give it
    std::string location;        // the recording it replays
    std::string firmware;        // the tool's version
    std::string base;            // "http://HOST:PORT", this device's own
    std::string hostAddress;     // the address its services answer on
    std::vector<SOnvifVideo> videos;
    // The pieces of the answers that name it.
    std::string Serial() const;
    std::string EndpointUuid(int port) const;
    std::vector<std::string> Scopes() const;
};

// The profile, source and configuration tokens of a video input.
std::string ProfileToken(int input);
std::string SourceToken(int input);
// The input a profile token names; false for none.
bool InputOfProfileToken(const std::string& token, int* input);
// "rtsp://10.0.0.1:8554/dev-001/video-0" with its host replaced by host ("[::1]" bracketed as given).
std::string WithHost(const std::string& url, const std::string& host);
// ONVIF's name of a standard's encoding ("H264"); Media1 names only JPEG, MPEG4 and H264.
std::string EncodingName(bool hasStandard, int standard);

std::string DeviceInformationBody(const SOnvifDevice& d);
std::string ServicesBody(const SOnvifDevice& d, bool withCapabilities);
std::string CapabilitiesBody(const SOnvifDevice& d);
std::string SystemDateAndTimeBody(long long utcMs);
std::string ScopesBody(const SOnvifDevice& d);
std::string NetworkInterfacesBody(const SOnvifDevice& d);
std::string ServiceCapabilitiesBody(const std::string& service);
std::string ProfilesBody(const SOnvifDevice& d, const std::string& wrapper, int onlyInput = -1);
std::string VideoSourcesBody(const SOnvifDevice& d);
std::string VideoSourceConfigurationsBody(const SOnvifDevice& d);
std::string VideoEncoderConfigurationsBody(const SOnvifDevice& d);
std::string MediaUriBody(const std::string& response, const std::string& uri);
// The same in Media2's forms, for clients that ask the Media2 service.
std::string Media2ProfilesBody(const SOnvifDevice& d, int onlyInput = -1);
std::string Media2SourceConfigurationsBody(const SOnvifDevice& d);
std::string Media2EncoderConfigurationsBody(const SOnvifDevice& d);
std::string Media2UriBody(const std::string& response, const std::string& uri);

}  // namespace camreplay

#endif
