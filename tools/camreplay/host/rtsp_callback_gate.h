// What stands between GLib's threads and the RTSP server's objects. GLib calls a signal's handler
// on whichever of its threads emits it, possibly after the handler was disconnected elsewhere, and
// its own locks are invisible to a race detector. Every handler that reaches our objects is
// connected through a gate and passes it on the way in: the server closes the gate before its
// objects go, which waits for the handlers inside, and turns away every one that comes later.
// The gate itself lives as long as the last handler connected through it.
#ifndef CAMREPLAY_RTSP_CALLBACK_GATE_H
#define CAMREPLAY_RTSP_CALLBACK_GATE_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include <glib-object.h>

namespace camreplay {

class CCallbackGate {
public:
    // False once closed; otherwise Leave must follow.
    bool Enter();
    void Leave();
    // Waits for the handlers inside; none enters after.
    void Close();
    // Opens it again for a server started anew.
    void Open();

private:
    std::mutex m_mutex;
    std::condition_variable m_left;
    int m_inside = 0;
    bool m_closed = false;
};

// A handler's data: the gate and the object it reaches.
struct SGatedTarget {
    std::shared_ptr<CCallbackGate> gate;
    void* target = nullptr;
};

// g_signal_connect with the handler's data passed through the gate.
gulong ConnectGated(gpointer instance, const char* signal, GCallback handler, const std::shared_ptr<CCallbackGate>& gate,
                    void* target);

// In a handler: the object, while the gate lets it in (null after it closed).
template <typename T>
class CGatedEntry {
public:
    explicit CGatedEntry(gpointer data)
        : m_gated(static_cast<SGatedTarget*>(data)), m_in(m_gated && m_gated->gate->Enter())
    {
    }
    ~CGatedEntry()
    {
        if (m_in)
            m_gated->gate->Leave();
    }
    CGatedEntry(const CGatedEntry&) = delete;
    CGatedEntry& operator=(const CGatedEntry&) = delete;
    T* Target() const { return m_in ? static_cast<T*>(m_gated->target) : nullptr; }

private:
    SGatedTarget* m_gated;
    bool m_in;
};

}  // namespace camreplay

#endif
