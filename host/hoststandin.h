// A small stand-in for the recorder server: loads the plug-in with dlopen, hands
// it a callback that records every event (payloads copied), lends it a worker
// thread, sends it configuration texts and closes it.
#ifndef CAMHOST_HOSTSTANDIN_H
#define CAMHOST_HOSTSTANDIN_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "pluginIF.h"
#include "vocabulary.h"

namespace camhost {

struct Event {
    int64_t arrivalNs = 0;            // steady clock, taken first thing in the callback
    unsigned long eventType = 0;
    unsigned long dataType = 0;
    unsigned long providerID = 0;
    unsigned long consumerID = 0;
    int datalength = 0;
    std::string payload;              // copied; empty for frames unless frame payloads are kept
    uint64_t payloadHash = 0;         // FNV-1a of the posted bytes
    COMMONINFO commonInfo = {};
    bool fromWorker = false;          // posted on the lent worker thread

    bool IsFrame() const { return IsFrameEvent(eventType); }
    // Documents and log lines as text (a log line's terminating zero dropped).
    std::string Text() const;
};

uint64_t Fnv1a(const void* data, size_t length);

// The plug-in built beside this library, unless CAMREPLAYER_PLUGIN names another.
std::string DefaultPluginPath();

// The steady clock that stamps every event's arrivalNs; views compare their own times with it.
int64_t SteadyNowNs();

class Host {
public:
    struct EntryPoints {
        int (*Load)(LOADPARMSIN*, LOADPARMSOUT*) = nullptr;
        int (*Unload)(UNLOADPARMSIN*, UNLOADPARMSOUT*) = nullptr;
        int (*Open)(OPENPARMSIN*, OPENPARMSOUT*) = nullptr;
        int (*Close)(CLOSEPARMSIN*, CLOSEPARMSOUT*) = nullptr;
        int (*Read)(READPARMSIN*, READPARMSOUT*) = nullptr;
        int (*Write)(WRITEPARMSIN*, WRITEPARMSOUT*) = nullptr;
        int (*Seek)(SEEKPARMSIN*, SEEKPARMSOUT*) = nullptr;
        int (*IOCTL)(IOCTLPARMSIN*, IOCTLPARMSOUT*) = nullptr;
    };

    explicit Host(const std::string& pluginPath = DefaultPluginPath());
    ~Host();

    // dlopen and resolve the entry points, then call Load. One Host at a time
    // may be loaded in a process (the callback has no context pointer).
    bool Load(std::string* error = nullptr);
    const LOADPARMSOUT& LoadResult() const { return m_loadOut; }
    const EntryPoints& Entries() const { return m_entries; }
    bool IsLoaded() const { return m_handle != nullptr; }

    int Open();
    // Lends a thread to the plug-in (IOCTL type 1) and waits until its worker
    // loop has posted its first configuration report (or timeout).
    bool StartWorker(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // IOCTL type 2 with the text; returns the errorcode.
    int SendConfig(const std::string& text);
    int Ioctl(int type, const char* buffer, int length, int* incdataref = nullptr);
    // Close entry point, then joins the lent thread. Returns the time Close took.
    std::chrono::milliseconds Close();
    void Unload();

    // Events, in arrival order.
    std::vector<Event> Events() const;
    size_t EventCount() const;
    void ClearEvents();
    // Waits until pred(events) holds, looking again at each new event; pred runs on a copy of the
    // events, without the lock the posting threads take.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout);
    void SetKeepFramePayloads(bool keep) { m_keepFramePayloads = keep; }
    void SetRecordEvents(bool record) { m_recordEvents = record; }
    // Called for every event on the posting thread, before it is recorded; set
    // it before Load (it is read without a lock while the plug-in posts).
    void SetListener(std::function<void(const Event&)> listener);
    // Like the listener, with the posted bytes themselves (valid only during the
    // call), so that frames can be used without being copied.
    typedef std::function<void(const Event&, const char* data, size_t length)> PayloadListener;
    void SetPayloadListener(PayloadListener listener);

private:
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    static int Callback(void* in, void* out);
    void OnEvent(const EVENTPARMSIN& in);

    std::string m_pluginPath;
    void* m_handle = nullptr;
    EntryPoints m_entries;
    LOADPARMSOUT m_loadOut = {};
    bool m_closed = false;
    std::thread m_worker;
    std::atomic<bool> m_workerRunning{false};
    std::thread::id m_workerId;
    std::atomic<bool> m_keepFramePayloads{false};
    std::atomic<bool> m_recordEvents{true};
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Event> m_events;
    std::function<void(const Event&)> m_listener;
    PayloadListener m_payloadListener;
    bool m_workerReported = false;    // under m_mutex; seen even when events are not recorded
    uint64_t m_clears = 0;            // under m_mutex: how often the events were cleared
};

}  // namespace camhost

#endif
