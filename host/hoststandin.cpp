/*
 * Loads a plug-in library, drives its entry points and gathers the events it posts. Load must come
 * first, since it fills the table of entry points that the other calls go through; Close and
 * Unload end the session, and the destructor makes whichever of them is still due. Events return
 * through one static callback, which finds the loaded Host in g_host and hands the record to
 * OnEvent on the posting thread. There the listeners run first, then the event is stored under
 * m_mutex, and m_cond wakes StartWorker and WaitFor.
 */
#include "hoststandin.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace camhost {

int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


namespace {
// Claimed by Load and given back by Unload or a failed Load; atomic because plug-in threads read
// it while posting.
std::atomic<Host*> g_host{nullptr};
// Set only on the thread StartWorker creates, so OnEvent can tell that thread's posts from others.
thread_local bool t_isWorker = false;
}  // namespace

// The exclusive-or comes before the multiply, which wraps modulo 2^64. With length 0 the pointer
// is not read, so it may be null.
uint64_t Fnv1a(const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// Only one zero is dropped, and only from a log event: the three bytes of "ok" and its zero give
// "ok".
std::string Event::Text() const
{
    if (eventType == EVENT_LOG && !payload.empty() && payload.back() == '\0')
        return payload.substr(0, payload.size() - 1);
    return payload;
}

Host::Host(const std::string& pluginPath) : m_pluginPath(pluginPath) {}

Host::~Host()
{
    if (m_handle && !m_closed)
        Close();
    Unload();
}

bool Host::Load(std::string* error)
{
    Host* expected = nullptr;
    // Claimed before the library is opened, so that events posted from inside the plug-in's Load
    // already find this Host. A second Load on a loaded Host fails here too.
    if (!g_host.compare_exchange_strong(expected, this)) {
        if (error)
            *error = "another host has a plug-in loaded in this process";
        return false;
    }
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps
    // general names such as Open and Read out of the global symbol scope.
    m_handle = dlopen(m_pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        if (error)
            *error = std::string("cannot load ") + m_pluginPath + ": " + dlerror();
        g_host = nullptr;
        return false;
    }
    struct Sym {
        const char* name;
        void** slot;
    } syms[] = {
        {"Load", reinterpret_cast<void**>(&m_entries.Load)},
        {"Unload", reinterpret_cast<void**>(&m_entries.Unload)},
        {"Open", reinterpret_cast<void**>(&m_entries.Open)},
        {"Close", reinterpret_cast<void**>(&m_entries.Close)},
        {"Read", reinterpret_cast<void**>(&m_entries.Read)},
        {"Write", reinterpret_cast<void**>(&m_entries.Write)},
        {"Seek", reinterpret_cast<void**>(&m_entries.Seek)},
        {"IOCTL", reinterpret_cast<void**>(&m_entries.IOCTL)},
    };
    for (const Sym& s : syms) {
        *s.slot = dlsym(m_handle, s.name);
        // All eight names are required, even Read, Write and Seek, which the Host only exposes
        // through Entries().
        if (!*s.slot) {
            if (error)
                *error = std::string("plug-in lacks the entry point ") + s.name;
            dlclose(m_handle);
            m_handle = nullptr;
            g_host = nullptr;
            return false;
        }
    }
    LOADPARMSIN in = {};
    in.length = sizeof(in);
    in.version = 1;
    in.pfnEventCallBack = &Host::Callback;
    memset(&m_loadOut, 0, sizeof(m_loadOut));
    m_loadOut.length = sizeof(m_loadOut);
    m_loadOut.version = 1;
    m_entries.Load(&in, &m_loadOut);
    m_closed = false;
    // True means that the plug-in's Load was called; the errorcode it reported is in LoadResult().
    return true;
}

int Host::Open()
{
    OPENPARMSIN in = {};
    in.length = sizeof(in);
    in.version = 1;
    OPENPARMSOUT out = {};
    out.length = sizeof(out);
    out.version = 1;
    m_entries.Open(&in, &out);
    return out.errorcode;
}

// A timeout returns false but leaves the thread running inside the plug-in; Close joins it. While
// a worker is running, a further call returns true at once.
bool Host::StartWorker(std::chrono::milliseconds timeout)
{
    if (m_workerRunning)
        return true;
    m_workerRunning = true;
    std::mutex startMutex;
    std::condition_variable started;
    bool idSet = false;
    m_worker = std::thread([this, &startMutex, &started, &idSet] {
        t_isWorker = true;
        {
            std::lock_guard<std::mutex> lock(startMutex);
            idSet = true;
        }
        started.notify_one();
        // The thread belongs to the plug-in until this call returns.
        Ioctl(IOCTL_PROVIDE_THREAD, nullptr, 0);
    });
    {
        std::unique_lock<std::mutex> lock(startMutex);
        started.wait(lock, [&] { return idSet; });
    }
    // OnEvent sets the flag under this mutex, so a report posted before the wait begins is not
    // missed.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [this] { return m_workerReported; });
}

int Host::SendConfig(const std::string& text)
{
    return Ioctl(IOCTL_UPDATE_CONFIG, text.data(), static_cast<int>(text.size()));
}

int Host::Ioctl(int type, const char* buffer, int length, int* incdataref)
{
    IOCTLPARMSIN in;
    memset(&in, 0, sizeof(in));
    in.length = sizeof(in);
    in.version = 1;
    in.type = type;
    // The request type picks the union member; every type other than IOCTL_PROVIDE_THREAD is sent
    // as UpdateConfig.
    if (type == IOCTL_PROVIDE_THREAD) {
        in.ts.ProvideThread.length = sizeof(in.ts.ProvideThread);
        in.ts.ProvideThread.version = 1;
    } else {
        in.ts.UpdateConfig.length = sizeof(in.ts.UpdateConfig);
        in.ts.UpdateConfig.version = 1;
        in.ts.UpdateConfig.datalength = length;
        in.ts.UpdateConfig.databuffer = const_cast<char*>(buffer);
    }
    IOCTLPARMSOUT out;
    memset(&out, 0, sizeof(out));
    out.length = sizeof(out);
    out.version = 1;
    out.type = type;
    // A plug-in that leaves a result unset thus returns 12345, which differs from a reported 0.
    out.errorcode = 12345;
    out.incdataref = 12345;
    m_entries.IOCTL(&in, &out);
    if (incdataref)
        *incdataref = out.incdataref;
    return out.errorcode;
}

std::chrono::milliseconds Host::Close()
{
    auto start = std::chrono::steady_clock::now();
    if (m_handle && !m_closed) {
        CLOSEPARMSIN in = {};
        in.length = sizeof(in);
        in.version = 1;
        CLOSEPARMSOUT out = {};
        out.length = sizeof(out);
        out.version = 1;
        m_entries.Close(&in, &out);
        m_closed = true;
    }
    // Taken before the join, so the result covers the entry point alone.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The join follows Close because the lent thread is still inside IOCTL until the plug-in lets
    // it go.
    if (m_worker.joinable())
        m_worker.join();
    m_workerRunning = false;
    return took;
}

// Does nothing when no library is loaded, so repeated calls are harmless.
void Host::Unload()
{
    if (!m_handle)
        return;
    if (!m_closed)
        Close();
    UNLOADPARMSIN in = {};
    in.length = sizeof(in);
    in.version = 1;
    UNLOADPARMSOUT out = {};
    out.length = sizeof(out);
    out.version = 1;
    m_entries.Unload(&in, &out);
    dlclose(m_handle);
    m_handle = nullptr;
    m_entries = EntryPoints();
    Host* self = this;
    // Released last, so events posted during the plug-in's Unload still arrive.
    g_host.compare_exchange_strong(self, nullptr);
}

std::vector<Event> Host::Events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

size_t Host::EventCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

void Host::ClearEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    // Tells WaitFor that its copy is stale even when the sizes match, as when three events are
    // cleared and three new ones arrive.
    ++m_clears;
    m_workerReported = false;
}

bool Host::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout)
{
    // The predicate runs on a copy outside the lock, so the posting threads never wait for it;
    // the copy takes only what arrived since the last look.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Event> seen;
    uint64_t clears = 0;
    // The first pass does not wait, so pred runs at least once, even with a zero timeout.
    for (bool first = true;; first = false) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto changed = [&] { return m_clears != clears || m_events.size() != seen.size(); };
            if (!first && !m_cond.wait_until(lock, deadline, changed))
                return false;
            if (m_clears != clears || m_events.size() < seen.size()) {
                seen.clear();
                clears = m_clears;
            }
            // With 5 events seen and 8 stored, only the last 3 are copied.
            seen.insert(seen.end(), m_events.begin() + static_cast<std::ptrdiff_t>(seen.size()), m_events.end());
        }
        if (pred(seen))
            return true;
        // Without this check a steady stream of events could keep the loop going past the
        // deadline.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

void Host::SetListener(std::function<void(const Event&)> listener)
{
    m_listener = std::move(listener);
}

void Host::SetPayloadListener(PayloadListener listener)
{
    m_payloadListener = std::move(listener);
}

int Host::Callback(void* in, void* out)
{
    Host* host = g_host.load();
    if (host && in)
        host->OnEvent(*static_cast<const EVENTPARMSIN*>(in));
    if (out)
        static_cast<EVENTPARMSOUT*>(out)->errorcode = 0;
    return 0;
}

void Host::OnEvent(const EVENTPARMSIN& in)
{
    Event e;
    e.arrivalNs = SteadyNowNs();
    e.eventType = in.eventType;
    e.dataType = in.dataType;
    e.providerID = in.providerID;
    e.consumerID = in.consumerID;
    e.datalength = in.datalength;
    e.commonInfo = in.commonInfo;
    e.fromWorker = t_isWorker;
    // A null buffer or a length of zero or less counts as no payload; e.datalength still keeps the
    // posted value.
    size_t n = in.datalength > 0 && in.databuffer ? static_cast<size_t>(in.datalength) : 0;
    // Hashed for frames too, so they can be compared when their bytes are not kept.
    e.payloadHash = Fnv1a(in.databuffer, n);
    bool frame = e.IsFrame();
    if (n > 0 && (!frame || m_keepFramePayloads))
        e.payload.assign(in.databuffer, n);
    if (m_listener)
        m_listener(e);
    if (m_payloadListener)
        m_payloadListener(e, n > 0 ? in.databuffer : nullptr, n);
    // Worked out before the event is moved into the list. StartWorker needs this report even with
    // recording off.
    const bool workerReport = e.fromWorker && e.eventType == EVENT_CONFIG;
    if (!m_recordEvents && !workerReport)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (workerReport)
            m_workerReported = true;
        if (m_recordEvents)
            m_events.push_back(std::move(e));
    }
    // Wakes all, since StartWorker and WaitFor wait on the same variable for different conditions.
    m_cond.notify_all();
}

}  // namespace camhost
