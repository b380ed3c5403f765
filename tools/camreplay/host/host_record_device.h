// One device's recording for `camreplay host --record`: its media and index files,
// written through the recording writer, and its alarms as JSON lines. Used by the
// recorder's writing thread only.
#ifndef CAMREPLAY_HOST_RECORD_DEVICE_H
#define CAMREPLAY_HOST_RECORD_DEVICE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host_documents.h"
#include "psfile.h"

namespace camreplay {

// "dev-007": the stem of a device's files.
std::string DeviceFileStem(int device);

class CDeviceRecording {
public:
    CDeviceRecording(int device, const std::string& dir, long preallocation);
    ~CDeviceRecording();

    // The latest report's inputs of this device: the channel descriptions of the
    // recording, taken when its first frame comes.
    void Describe(const std::vector<SReportedInput>& inputs);
    // Stores one frame; false when the recording cannot be created or written (the
    // reason in error; a frame the writer refuses is counted, not an error).
    bool Frame(bool audio, int input, unsigned long timeStamp, unsigned milliSeconds, uint8_t imageType,
               uint8_t imageFlags, const std::string& payload, std::string* error);
    // Keeps the motion state for the packets' flags, and writes the alarm's line.
    bool OnAlarm(const SAlarm& alarm, std::string* error);
    // Finishes the files; false when a write failed.
    bool Close(std::string* error);

    int device() const { return m_device; }
    const std::string& path() const { return m_path; }
    std::string alarmsPath() const { return m_alarmsCreated ? m_alarmsPath : ""; }
    uint64_t packets() const { return m_packets; }
    uint64_t bytes() const { return m_bytes; }
    uint64_t refused() const { return m_refused; }

private:
    CDeviceRecording(const CDeviceRecording&) = delete;
    CDeviceRecording& operator=(const CDeviceRecording&) = delete;
    bool Create(std::string* error);

    int m_device;
    std::string m_path;
    std::string m_alarmsPath;
    long m_preallocation;
    CPSFile m_file;
    bool m_open = false;
    bool m_failed = false;
    FILE* m_alarms = nullptr;
    bool m_alarmsCreated = false;
    std::vector<SReportedInput> m_inputs;
    bool m_motion[16] = {};
    uint64_t m_packets = 0, m_bytes = 0, m_refused = 0;
};

}  // namespace camreplay

#endif
