/*
 * Carries posted events from the plug-in's threads to one recording per device. OnEvent copies a
 * frame, alarm or report into a queue under the mutex; Run swaps the queue out and gives each item
 * to Write, which passes it to the device's recording. Start must succeed first, since OnEvent
 * discards what comes earlier. Close lets the thread drain the queue, joins it and only then
 * closes the recordings, so the two threads do not touch them at once. PrintRecorded and
 * RecordedJson present what Files lists afterwards.
 */
#include "host_record.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_documents.h"
#include "host_dirs.h"
#include "host_record_device.h"

namespace camreplay {

namespace {

const auto WRITE_INTERVAL = std::chrono::milliseconds(20);
const size_t WAKE_AT_ITEMS = 512;
const int WRITER_NICE = 10;
const size_t WAKE_AT_BYTES = 4u << 20;

// A file this recorder would write: dev-NNN.ps, its index, or its alarms.
bool IsRecorderFile(const std::string& name)
{
    // The shortest match, dev-000.ps, has 10 characters, so the digit test and the substr below
    // stay inside the name.
    if (name.size() < 10 || name.compare(0, 4, "dev-") != 0)
        return false;
    for (size_t i = 4; i < 7; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    const std::string rest = name.substr(7);
    return rest == ".ps" || rest == ".psi" || rest == ".alarms.jsonl";
}

}  // namespace

CHostRecorder::CHostRecorder(const std::string& dir, size_t queueLimit) : m_dir(dir), m_queueLimit(queueLimit) {}

size_t CHostRecorder::QueuedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queuedBytes;
}

// Dropping a recorder without Close still drains the queue and joins the thread, as a std::thread
// must not be destroyed while joinable. After an earlier Close this does nothing.
CHostRecorder::~CHostRecorder()
{
    std::string ignored;
    Close(&ignored);
}

bool CHostRecorder::Start(std::string* error)
{
    if (!MakeDirectories(m_dir, error))
        return false;
    DIR* d = opendir(m_dir.c_str());
    if (!d) {
        *error = "cannot read " + m_dir + ": " + strerror(errno);
        return false;
    }
    // readdir gives no particular order, so the smallest name is kept and the message names the
    // same file on each try.
    std::string earlier;
    while (dirent* e = readdir(d))
        if (IsRecorderFile(e->d_name) && (earlier.empty() || earlier > e->d_name))
            earlier = e->d_name;
    closedir(d);
    // Recordings of an earlier run may be the very ones being replayed.
    if (!earlier.empty()) {
        *error = m_dir + " already holds recordings (" + m_dir + "/" + earlier +
                 "); give --record a new or empty directory";
        return false;
    }
    // A recorder serves one run: Close leaves m_stopping set, so OnEvent would discard the events
    // after a second Start.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thread = std::thread([this] { Run(); });
    m_started = true;
    return true;
}

void CHostRecorder::OnEvent(const SHostEvent& e)
{
    const bool frame = e.kind == SHostEvent::FRAME;
    if (!frame && e.kind != SHostEvent::ALARM && e.kind != SHostEvent::REPORT)
        return;
    // The event is copied before the lock is taken, so threads posting at the same time wait for
    // each other's push but not for each other's payload copy.
    Item item;
    item.kind = e.kind;
    if (frame) {
        item.input = e.input;
        item.timeStamp = e.raw->commonInfo.timeStamp;
        item.milliSeconds = e.raw->commonInfo.milliSeconds;
        item.imageType = e.raw->commonInfo.imageType;
        item.imageFlags = e.raw->commonInfo.imageFlags;
        // A frame without data is still queued, with an empty payload.
        if (e.data && e.length > 0)
            item.bytes.assign(e.data, e.length);
    } else if (e.kind == SHostEvent::ALARM) {
        item.alarm = e.alarm;
    } else {
        item.inputs = e.inputs;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || !m_started)
            return;
        // Alarms and reports carry no bytes and are queued even when the limit is reached. With
        // 255 MiB waiting under the default limit, a frame of 1 MiB is still taken and one of 2
        // MiB is dropped and counted for its device.
        if (frame && m_queuedBytes + item.bytes.size() > m_queueLimit) {
            ++m_dropped[e.input.device];
            return;
        }
        m_queuedBytes += item.bytes.size();
        m_queue.push_back(std::move(item));
        // The writer wakes on its own every WRITE_INTERVAL; a wake-up per frame would cost
        // the posting thread a system call.
        if (m_queue.size() < WAKE_AT_ITEMS && m_queuedBytes < WAKE_AT_BYTES)
            return;
    }
    // Notified after the lock is released, so the woken writer does not run straight into a held
    // mutex.
    m_wake.notify_one();
}

// On Linux setpriority with a thread id changes that thread alone, so it has to be called from
// here and leaves the posting threads as they were.
void CHostRecorder::Run()
{
    // The disk work gives way to the plug-in's playback threads.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), WRITER_NICE);
    std::vector<Item> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Whether the wait ends by a threshold, by m_stopping or by its time does not matter:
            // what is queued is taken, and an empty batch just goes round again.
            m_wake.wait_for(lock, WRITE_INTERVAL, [this] {
                return m_stopping || m_queue.size() >= WAKE_AT_ITEMS || m_queuedBytes >= WAKE_AT_BYTES;
            });
            // Leaving needs both conditions. While stopping, items still queued are written first,
            // and OnEvent adds no more, so the loop comes to an end.
            if (m_queue.empty() && m_stopping)
                return;
            batch.swap(m_queue);
            // The bytes are given back when the batch is taken, not when it is written. The batch
            // on its way to disk and a full new queue can thus hold up to twice the limit in
            // payload.
            for (const Item& item : batch)
                m_queuedBytes -= item.bytes.size();
        }
        // Written without the lock, so that a slow disk does not hold up OnEvent.
        for (Item& item : batch)
            Write(item);
        batch.clear();
    }
}

// Finds the device's recording or makes it on first use. A new one gets the latest report's inputs
// at once, as that report may have come before the device's first event.
CDeviceRecording& CHostRecorder::Device(int device)
{
    std::unique_ptr<CDeviceRecording>& d = m_devices[device];
    if (!d) {
        d.reset(new CDeviceRecording(device, m_dir, PREALLOCATION));
        if (!m_reported.empty()) {
            std::vector<SReportedInput> own;
            for (const SReportedInput& r : m_reported)
                if (r.device == device)
                    own.push_back(r);
            d->Describe(own);
        }
    }
    return *d;
}

void CHostRecorder::Write(Item& item)
{
    std::string error;
    bool ok = true;
    if (item.kind == SHostEvent::REPORT) {
        m_reported = item.inputs;
        // Recordings not yet created take the newest descriptions.
        for (auto& kv : m_devices) {
            // A device missing from the new report gets an empty list, which replaces its older
            // descriptions.
            std::vector<SReportedInput> own;
            for (const SReportedInput& r : m_reported)
                if (r.device == kv.first)
                    own.push_back(r);
            kv.second->Describe(own);
        }
    } else if (item.kind == SHostEvent::ALARM) {
        ok = Device(item.alarm.device).OnAlarm(item.alarm, &error);
    } else {
        ok = Device(item.input.device).Frame(item.input.IsAudio(), item.input.input, item.timeStamp, item.milliSeconds,
                                             item.imageType, item.imageFlags, item.bytes, &error);
    }
    // The first failure is kept as the reason Close gives; later items are still tried, so one
    // device's failure does not stop the others.
    if (!ok && m_error.empty())
        m_error = error;
}

// On a recorder that is not running, this returns the earlier verdict and leaves error untouched.
bool CHostRecorder::Close(std::string* error)
{
    if (!m_started)
        return m_error.empty();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    // After the join this thread alone uses the recordings, so no lock is needed. One that fails
    // to close does not keep the rest from being closed.
    for (auto& kv : m_devices) {
        std::string closing;
        if (!kv.second->Close(&closing) && m_error.empty())
            m_error = closing;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = false;
    }
    if (!m_error.empty()) {
        *error = m_error;
        return false;
    }
    return true;
}

std::vector<CHostRecorder::Written> CHostRecorder::Files() const
{
    std::vector<Written> files;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& kv : m_devices) {
        const CDeviceRecording& d = *kv.second;
        // A device that raised alarms but had no frame stored or refused has no media file to
        // list.
        if (d.packets() == 0 && d.refused() == 0)
            continue;
        Written w;
        w.device = d.device();
        w.path = d.path();
        w.alarmsPath = d.alarmsPath();
        w.packets = d.packets();
        w.bytes = d.bytes();
        w.refused = d.refused();
        auto dropped = m_dropped.find(kv.first);
        w.dropped = dropped == m_dropped.end() ? 0 : dropped->second;
        files.push_back(w);
    }
    return files;
}

void PrintRecorded(const CHostRecorder& recorder, const std::string& dirName, std::ostream& out)
{
    const std::vector<CHostRecorder::Written> files = recorder.Files();
    out << "recorded in " << dirName << ":\n";
    for (const CHostRecorder::Written& w : files) {
        const std::string name = w.path.substr(w.path.rfind('/') + 1);
        char line[160];
        snprintf(line, sizeof(line), "  %-12s %8llu packets %12llu bytes", name.c_str(),
                 static_cast<unsigned long long>(w.packets), static_cast<unsigned long long>(w.bytes));
        out << line;
        if (!w.alarmsPath.empty())
            out << "   alarms: " << w.alarmsPath.substr(w.alarmsPath.rfind('/') + 1);
        if (w.refused)
            out << "   " << w.refused << " frames refused (no recordable time, or too long for a packet)";
        if (w.dropped)
            out << "   " << w.dropped << " frames dropped: the disk fell behind";
        out << "\n";
    }
    if (files.empty())
        out << "  (nothing arrived)\n";
}

// The keys come out in the order written here, as ordered_json does not sort them. A device
// without an alarms file gets null, not an empty path.
nlohmann::ordered_json RecordedJson(const CHostRecorder& recorder)
{
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const CHostRecorder::Written& w : recorder.Files())
        files.push_back({{"device", w.device},
                         {"path", w.path},
                         {"packets", w.packets},
                         {"bytes", w.bytes},
                         {"alarms", w.alarmsPath.empty() ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(w.alarmsPath)},
                         {"refused", w.refused},
                         {"dropped", w.dropped}});
    return {{"dir", recorder.Dir()}, {"recordings", files}};
}

}  // namespace camreplay
