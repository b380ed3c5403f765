// `camreplay host --record DIR`: what a recorder server would store of the plug-in's
// devices. One recording per device (DIR/dev-NNN.ps and its index): video input k as
// channel k, audio input k as channel 16 + k, each frame a packet with the posted
// bytes, time, picture type and flags, the motion flag taken from the motion alarms.
// Connection and motion alarms also go as JSON lines to DIR/dev-NNN.alarms.jsonl.
//
// The posting threads only copy each event into a queue; one thread of the
// recorder's own writes the files, so a callback never waits for the disk.
#ifndef CAMREPLAY_HOST_RECORD_H
#define CAMREPLAY_HOST_RECORD_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_event.h"
#include "hoststandin.h"

namespace camreplay {

class CDeviceRecording;

class CHostRecorder : public IEventSink {
public:
    struct Written {
        int device = 0;
        std::string path;        // DIR/dev-NNN.ps
        std::string alarmsPath;  // DIR/dev-NNN.alarms.jsonl, empty when no alarm came
        uint64_t packets = 0;
        uint64_t bytes = 0;      // payload bytes stored
        uint64_t refused = 0;    // frames the writer refused (too long for a packet)
        uint64_t dropped = 0;    // frames dropped because the disk fell behind
    };

    // Preallocation of each recording's files, as a recorder does for its own.
    static const long PREALLOCATION = 16L << 20;
    // Frames waiting for the disk beyond this many bytes are dropped, and counted.
    static const size_t QUEUE_LIMIT = 256u << 20;

    // queueLimit: QUEUE_LIMIT but in tests.
    explicit CHostRecorder(const std::string& dir, size_t queueLimit = QUEUE_LIMIT);
    ~CHostRecorder();

    // Creates the directory and starts the writing thread. False with the reason when
    // the directory cannot be made, or already holds recordings of an earlier run.
    bool Start(std::string* error);
    // Every event the plug-in posts, on its posting thread.
    void OnEvent(const SHostEvent& e) override;
    // Writes what is queued, finishes every recording and stops the thread. False with
    // the reason when a file could not be written.
    bool Close(std::string* error);
    // The recordings written, after Close.
    std::vector<Written> Files() const;
    const std::string& Dir() const { return m_dir; }
    // Bytes of frames queued for the writing thread now.
    size_t QueuedBytes() const;

private:
    // One event as the writing thread takes it.
    struct Item {
        SHostEvent::EKind kind = SHostEvent::OTHER;
        SProviderInput input;                 // FRAME
        unsigned long timeStamp = 0;
        unsigned milliSeconds = 0;
        uint8_t imageType = 0;
        uint8_t imageFlags = 0;
        std::string bytes;                    // FRAME: the payload
        SAlarm alarm;                          // ALARM
        std::vector<SReportedInput> inputs;    // REPORT
    };
    void Run();
    void Write(Item& item);
    CDeviceRecording& Device(int device);

    std::string m_dir;
    const size_t m_queueLimit;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // Under m_mutex. A vector that the writing thread swaps with its own emptied batch, so that
    // the posting threads push into room already there rather than allocate under the lock.
    std::vector<Item> m_queue;
    size_t m_queuedBytes = 0;          // under m_mutex
    std::map<int, uint64_t> m_dropped; // under m_mutex, by device
    bool m_stopping = false;           // under m_mutex
    bool m_started = false;
    // Touched by the writing thread only, until it has stopped.
    std::map<int, std::unique_ptr<CDeviceRecording>> m_devices;
    std::vector<SReportedInput> m_reported;  // the latest configuration report's inputs
    std::string m_error;
};

// The files of a closed recorder, for people: one line per device, under the directory's
// name as given.
void PrintRecorded(const CHostRecorder& recorder, const std::string& dirName, std::ostream& out);
// The same for --json: the directory and one object per recording.
nlohmann::ordered_json RecordedJson(const CHostRecorder& recorder);

}  // namespace camreplay

#endif
