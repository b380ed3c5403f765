/*
 * Counts the handlers inside under one mutex, so that Close can refuse new ones and wait until the
 * count is zero.
 */
#include "rtsp_callback_gate.h"

namespace camreplay {

bool CCallbackGate::Enter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return false;
    ++m_inside;
    return true;
}

void CCallbackGate::Leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_inside == 0)
        m_left.notify_all();
}

void CCallbackGate::Close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    // The wait releases the mutex so that Leave can run. A handler calling Close from inside would
    // wait for itself.
    m_left.wait(lock, [this] { return m_inside == 0; });
}

void CCallbackGate::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = false;
}

gulong ConnectGated(gpointer instance, const char* signal, GCallback handler, const std::shared_ptr<CCallbackGate>& gate,
                    void* target)
{
    // GLib runs the deleter when it drops the closure, which releases that handler's share of the
    // gate.
    return g_signal_connect_data(
        instance, signal, handler, new SGatedTarget{gate, target},
        [](gpointer data, GClosure*) { delete static_cast<SGatedTarget*>(data); }, static_cast<GConnectFlags>(0));
}

}  // namespace camreplay
