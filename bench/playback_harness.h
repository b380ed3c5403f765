// What the playback benchmarks and the soak share: recordings at camera rates,
// a configuration that puts devices on them, lateness statistics gathered in
// the host's callback, the machine's own sleep floor, and process gauges.
#ifndef CAMREPLAYER_PLAYBACK_HARNESS_H
#define CAMREPLAYER_PLAYBACK_HARNESS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <functional>
#include <map>
#include <pthread.h>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hoststandin.h"
#include "playback_config.h"
#include "pluginIF.h"
#include "psfile.h"
#include "recording_builder.h"
#include "tempdir.h"

namespace harness {

inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double ProcessCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

inline long ResidentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// The recorded times (ms from the start) of a camera that records video at
// videoFps and audio packets at audioPps for the given seconds.
struct CameraRates {
    unsigned seconds = 6;
    unsigned videoFps = 30;
    unsigned audioPps = 50;
    size_t payloadBytes = 1024;
    unsigned VideoPackets() const { return seconds * videoFps; }
    unsigned AudioPackets() const { return seconds * audioPps; }
};

const uint32_t RECORDING_START_MS = 36000000;  // 10:00:00.000

// A recording with one video channel (standard 0) and one audio channel.
inline long WriteCameraRecording(const std::string& path, const CameraRates& r)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 352, 288, "Cam", 0).Audio(16, 8000, false, 640, "Mic", 0);
    const unsigned nv = r.VideoPackets(), na = r.AudioPackets();
    unsigned v = 0, a = 0;
    while (v < nv || a < na) {
        const uint32_t tv = v < nv ? v * 1000u / r.videoFps : UINT32_MAX;
        const uint32_t ta = a < na ? a * 1000u / r.audioPps : UINT32_MAX;
        if (tv <= ta) {
            b.Packet(fixtures::VideoFrame(0, RECORDING_START_MS + tv, v % 30 == 0 ? 1 : 2, r.payloadBytes));
            ++v;
        } else {
            b.Packet(fixtures::AudioFrame(16, RECORDING_START_MS + ta, r.payloadBytes));
            ++a;
        }
    }
    return b.Write(path);
}

// count devices spread over the given recordings, host devices 1..n (one per
// recording) and the rest made by cloning; one video and one audio input each.
inline std::string SpreadDevices(const std::vector<std::string>& recordings, int count)
{
    std::vector<fixtures::DeviceConfig> devices;
    const int n = static_cast<int>(recordings.size());
    for (int k = 0; k < n; ++k) {
        const int share = count / n + (k < count % n ? 1 : 0);
        devices.push_back(fixtures::DeviceConfig(k + 1, recordings[k] + "#" + std::to_string(share) + ".1.1"));
    }
    return fixtures::ConfigText(devices);
}

// Histogram of frame lateness in microseconds, early frames negative.
class LatenessHistogram {
public:
    static const int MIN_US = -20000, MAX_US = 200000;
    LatenessHistogram() : m_buckets(new std::atomic<uint64_t>[MAX_US - MIN_US + 1]) { Reset(); }
    void Reset()
    {
        for (int i = 0; i <= MAX_US - MIN_US; ++i)
            m_buckets[i].store(0, std::memory_order_relaxed);
        m_count = 0;
        m_minNs = INT64_MAX;
        m_maxNs = INT64_MIN;
    }
    void Add(int64_t ns)
    {
        const int64_t us = std::max<int64_t>(MIN_US, std::min<int64_t>(MAX_US, ns / 1000));
        m_buckets[us - MIN_US].fetch_add(1, std::memory_order_relaxed);
        m_count.fetch_add(1, std::memory_order_relaxed);
        int64_t cur = m_maxNs.load(std::memory_order_relaxed);
        while (ns > cur && !m_maxNs.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
        }
        cur = m_minNs.load(std::memory_order_relaxed);
        while (ns < cur && !m_minNs.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
        }
    }
    uint64_t Count() const { return m_count.load(); }
    // The lateness (us) below which the fraction q of the frames lies.
    double QuantileUs(double q) const
    {
        const uint64_t total = Count();
        if (total == 0)
            return 0;
        const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
        uint64_t seen = 0;
        for (int i = 0; i <= MAX_US - MIN_US; ++i) {
            seen += m_buckets[i].load(std::memory_order_relaxed);
            if (seen > rank)
                return i + MIN_US;
        }
        return MAX_US;
    }
    double MaxUs() const { return Count() ? m_maxNs.load() / 1000.0 : 0; }
    double MinUs() const { return Count() ? m_minNs.load() / 1000.0 : 0; }

private:
    std::unique_ptr<std::atomic<uint64_t>[]> m_buckets;
    std::atomic<uint64_t> m_count;
    std::atomic<int64_t> m_minNs;
    std::atomic<int64_t> m_maxNs;
};

// Follows every input's passes from the frames that the host receives: a
// pass starts after a silence of half a second; a frame is late by its
// arrival minus (the arrival of its pass's first frame + its recorded offset).
// Each input's state is touched only by the one playback thread that posts it.
class PassTracker {
public:
    PassTracker(unsigned videoPerPass, unsigned audioPerPass)
        : m_videoPerPass(videoPerPass), m_audioPerPass(audioPerPass), m_inputs(new Input[65536])
    {
    }

    void OnFrame(unsigned long provider, int64_t arrivalNs, unsigned long ts, unsigned ms)
    {
        Input& in = m_inputs[provider & 0xFFFF];
        const bool video = (provider & 0xFF) < 16;
        if (in.lastNs == 0 || arrivalNs - in.lastNs > 500000000) {
            if (in.lastNs != 0) {
                FinishPass(in, video);
                int64_t cur = m_maxPauseNs.load(std::memory_order_relaxed);
                const int64_t pause = arrivalNs - in.lastNs;
                while (pause > cur && !m_maxPauseNs.compare_exchange_weak(cur, pause, std::memory_order_relaxed)) {
                }
            } else
                m_inputsSeen.fetch_add(1, std::memory_order_relaxed);
            in.passStartNs = arrivalNs;
            in.ts0 = static_cast<int64_t>(ts);
            in.ms0 = ms;
            in.inPass = 0;
        }
        const int64_t offsetMs = (static_cast<int64_t>(ts) - in.ts0) * 1000 + static_cast<int64_t>(ms) - in.ms0;
        if (m_recording.load(std::memory_order_relaxed))
            m_lateness.Add(arrivalNs - (in.passStartNs + offsetMs * 1000000));
        ++in.inPass;
        in.lastNs = arrivalNs;
        m_frames.fetch_add(1, std::memory_order_relaxed);
    }

    void SetRecordingLateness(bool on) { m_recording = on; }
    LatenessHistogram& Lateness() { return m_lateness; }
    uint64_t Frames() const { return m_frames.load(); }
    uint64_t CompletePasses() const { return m_passes.load(); }
    uint64_t ShortPasses() const { return m_shortPasses.load(); }
    uint64_t Missing() const { return m_missing.load(); }
    uint64_t Expected() const { return m_expectedDone.load(); }
    unsigned InputsSeen() const { return m_inputsSeen.load(); }
    // The longest silence of an input between two of its passes (the end-of-pass sleep
    // and the next pass's start).
    double MaxPauseMs() const { return m_maxPauseNs.load() / 1e6; }

private:
    struct Input {
        int64_t lastNs = 0;
        int64_t passStartNs = 0;
        int64_t ts0 = 0;
        int64_t ms0 = 0;
        unsigned inPass = 0;
    };
    void FinishPass(const Input& in, bool video)
    {
        const unsigned want = video ? m_videoPerPass : m_audioPerPass;
        m_passes.fetch_add(1, std::memory_order_relaxed);
        m_expectedDone.fetch_add(want, std::memory_order_relaxed);
        if (in.inPass < want) {
            m_shortPasses.fetch_add(1, std::memory_order_relaxed);
            m_missing.fetch_add(want - in.inPass, std::memory_order_relaxed);
        }
    }

    const unsigned m_videoPerPass, m_audioPerPass;
    std::unique_ptr<Input[]> m_inputs;
    LatenessHistogram m_lateness;
    std::atomic<bool> m_recording{true};
    std::atomic<uint64_t> m_frames{0}, m_passes{0}, m_shortPasses{0}, m_missing{0}, m_expectedDone{0};
    std::atomic<int64_t> m_maxPauseNs{0};
    std::atomic<unsigned> m_inputsSeen{0};
};

// The floor: threads that sleep with usleep until each due time of the same
// schedule a recording has, measuring how late they wake and, from their own
// thread clocks, what a wake-up costs.
struct SleepFloor {
    double p99Us = 0, maxUs = 0, cpuUsPerWake = 0;
    // wakes: due times come to (one per packet of the schedule); sleeps: those slept for
    // (due times shared by a video and an audio packet are slept for once).
    uint64_t wakes = 0, sleeps = 0;
    double cpuUsPerSleep = 0;
};

// Where each playing recording's current pass started (steady clock, ns), taken
// from the frames the host receives: a pass starts after a silence of half a second.
class PassStarts {
public:
    explicit PassStarts(unsigned recordings) : m_n(recordings), m_start(new Slot[recordings]) {}
    // A frame of recording k arrived at arrivalNs; its first frame is due at the pass's start.
    void OnFrame(unsigned k, int64_t arrivalNs)
    {
        if (k >= m_n)
            return;
        Slot& s = m_start[k];
        const int64_t last = s.lastNs.exchange(arrivalNs, std::memory_order_relaxed);
        if (last == 0 || arrivalNs - last > 500000000)
            s.passNs.store(arrivalNs, std::memory_order_release);
    }
    int64_t Of(unsigned k) const { return k < m_n ? m_start[k].passNs.load(std::memory_order_acquire) : 0; }
    unsigned Count() const { return m_n; }

private:
    struct Slot {
        std::atomic<int64_t> lastNs{0};
        std::atomic<int64_t> passNs{0};
    };
    const unsigned m_n;
    std::unique_ptr<Slot[]> m_start;
};

// threads sleepers, each on the recording's schedule. Without passes they all
// start together; with passes, sleeper t follows recording t's passes, so that it
// is due exactly when that recording's packets are (and, between two passes,
// waits for the next: the CPU of that wait is not counted, nor are its wake-ups).
// With files, sleeper t also reads r.payloadBytes of files[t] with one pread at each due
// time, going through the file, as a player reads each packet's bytes.
inline SleepFloor MeasureSleepFloor(unsigned threads, const CameraRates& r, double seconds,
                                    const PassStarts* passes = nullptr, const std::vector<std::string>* files = nullptr)
{
    std::vector<int64_t> dueOffsetsNs;
    for (unsigned v = 0; v < r.VideoPackets(); ++v)
        dueOffsetsNs.push_back(static_cast<int64_t>(v * 1000u / r.videoFps) * 1000000);
    for (unsigned a = 0; a < r.AudioPackets(); ++a)
        dueOffsetsNs.push_back(static_cast<int64_t>(a * 1000u / r.audioPps) * 1000000);
    std::sort(dueOffsetsNs.begin(), dueOffsetsNs.end());

    LatenessHistogram hist;
    std::atomic<uint64_t> wakes{0}, sleeps{0}, cpuNs{0};
    const int64_t endNs = NowNs() + static_cast<int64_t>(seconds * 1e9);
    const auto threadCpuNs = [] {
        timespec c;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
        return static_cast<int64_t>(c.tv_sec) * 1000000000ll + c.tv_nsec;
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), "floor");
            const bool follows = passes && t < passes->Count();
            const int fd = files && t < files->size() ? open((*files)[t].c_str(), O_RDONLY | O_CLOEXEC) : -1;
            const off_t fileBytes = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
            std::vector<char> bytes(r.payloadBytes);
            off_t at = 0;
            int64_t idleCpuNs = 0;
            const int64_t cpu0 = threadCpuNs();
            int64_t start = follows ? passes->Of(t) : NowNs();
            int64_t caughtUp = follows ? NowNs() : INT64_MIN;
            for (size_t i = 0;;) {
                if (follows) {
                    const int64_t p = passes->Of(t);
                    if (p != start) {
                        start = p;
                        caughtUp = NowNs();
                        i = 0;
                    }
                    if (i >= dueOffsetsNs.size()) {
                        // The recording pauses between passes: wait for the next, uncounted.
                        const int64_t c = threadCpuNs();
                        while (passes->Of(t) == start && NowNs() < endNs)
                            usleep(20000);
                        idleCpuNs += threadCpuNs() - c;
                        if (NowNs() >= endNs)
                            break;
                        continue;
                    }
                }
                const int64_t due = start + dueOffsetsNs[i % dueOffsetsNs.size()] +
                                    static_cast<int64_t>(i / dueOffsetsNs.size()) * r.seconds * 1000000000ll;
                ++i;
                if (due > endNs)
                    break;
                const int64_t now = NowNs();
                // The due times of a pass that had begun before this sleeper saw it are not its own.
                if (due < caughtUp)
                    continue;
                if (due > now) {
                    usleep(static_cast<useconds_t>((due - now) / 1000));
                    sleeps.fetch_add(1, std::memory_order_relaxed);
                }
                hist.Add(NowNs() - due);
                wakes.fetch_add(1, std::memory_order_relaxed);
                if (fd >= 0 && fileBytes >= static_cast<off_t>(bytes.size())) {
                    if (at + static_cast<off_t>(bytes.size()) > fileBytes)
                        at = 0;
                    if (pread(fd, bytes.data(), bytes.size(), at) > 0)
                        at += static_cast<off_t>(bytes.size());
                }
            }
            if (fd >= 0)
                close(fd);
            cpuNs.fetch_add(static_cast<uint64_t>(threadCpuNs() - cpu0 - idleCpuNs));
        });
    for (std::thread& t : pool)
        t.join();
    SleepFloor f;
    f.wakes = wakes.load();
    f.sleeps = sleeps.load();
    f.cpuUsPerWake = f.wakes ? static_cast<double>(cpuNs.load()) / 1e3 / static_cast<double>(f.wakes) : 0;
    f.cpuUsPerSleep = f.sleeps ? static_cast<double>(cpuNs.load()) / 1e3 / static_cast<double>(f.sleeps) : 0;
    f.p99Us = hist.QuantileUs(0.99);
    f.maxUs = hist.MaxUs();
    return f;
}

// One thread's name, CPU (ns) and the times it was put on a CPU (its wake-ups, near enough).
struct ThreadSample {
    std::string name;
    uint64_t cpuNs = 0;
    uint64_t runs = 0;
};

// ThreadSample of every thread of the process, by thread id.
inline std::map<long, ThreadSample> ThreadSamples()
{
    std::map<long, ThreadSample> out;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        ThreadSample s;
        unsigned long long ns = 0, waitNs = 0, runs = 0;
        FILE* f = fopen((dir + "/schedstat").c_str(), "r");
        if (!f)
            continue;
        const bool ok = fscanf(f, "%llu %llu %llu", &ns, &waitNs, &runs) == 3;
        fclose(f);
        if (!ok)
            continue;
        s.cpuNs = ns;
        s.runs = runs;
        char name[64] = "";
        if (FILE* c = fopen((dir + "/comm").c_str(), "r")) {
            if (fgets(name, sizeof(name), c))
                name[strcspn(name, "\n")] = 0;
            fclose(c);
        }
        s.name = name;
        out[atol(e->d_name)] = s;
    }
    closedir(d);
    return out;
}

// Nanoseconds on the CPU of every thread of the process, by thread id.
inline std::map<long, uint64_t> ThreadRuntimesNs()
{
    std::map<long, uint64_t> out;
    for (const auto& t : ThreadSamples())
        out[t.first] = t.second.cpuNs;
    return out;
}

// CPU and runs between two samples, summed by thread name over the threads present in both.
struct ThreadGroup {
    unsigned threads = 0;
    uint64_t cpuNs = 0;
    uint64_t runs = 0;
};
inline std::map<std::string, ThreadGroup> GroupByName(const std::map<long, ThreadSample>& before,
                                                      const std::map<long, ThreadSample>& after)
{
    std::map<std::string, ThreadGroup> out;
    for (const auto& a : after) {
        auto b = before.find(a.first);
        if (b == before.end())
            continue;
        ThreadGroup& g = out[a.second.name];
        ++g.threads;
        g.cpuNs += a.second.cpuNs > b->second.cpuNs ? a.second.cpuNs - b->second.cpuNs : 0;
        g.runs += a.second.runs > b->second.runs ? a.second.runs - b->second.runs : 0;
    }
    return out;
}

// CPU spent between two samples by the threads present in both.
inline uint64_t CpuBetween(const std::map<long, ThreadSample>& before, const std::map<long, ThreadSample>& after)
{
    uint64_t sum = 0;
    for (const auto& g : GroupByName(before, after))
        sum += g.second.cpuNs;
    return sum;
}

// CPU spent between two snapshots by the threads present in both.
inline uint64_t RuntimeBetween(const std::map<long, uint64_t>& before, const std::map<long, uint64_t>& after)
{
    uint64_t sum = 0;
    for (const auto& a : after) {
        auto b = before.find(a.first);
        if (b != before.end() && a.second > b->second)
            sum += a.second - b->second;
    }
    return sum;
}

// CPU spent between two snapshots by the given threads, of those present in both.
inline uint64_t CpuOfThreads(const std::set<long>& tids, const std::map<long, uint64_t>& before,
                             const std::map<long, uint64_t>& after)
{
    std::map<long, uint64_t> a, b;
    for (long t : tids) {
        if (after.count(t) && before.count(t)) {
            a[t] = after.at(t);
            b[t] = before.at(t);
        }
    }
    return RuntimeBetween(b, a);
}

// A recording of n packets (no payload) across two channels, one every 10 ms,
// written straight through the writer: the size where the index pass counts.
inline long WriteLongRecording(const std::string& path, unsigned long n)
{
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    PSFILE_CHANNEL info[32];
    memset(info, 0, sizeof(info));
    for (unsigned c = 0; c < 32; ++c)
        info[c].stream_id = psformat::StreamIdOfChannel(c);
    info[0].stream_type = 0x80;
    info[16].stream_type = 0x90;
    CPSFile file;
    long rc = file.Open(path.c_str(), hdr, 32, info, 0);
    for (unsigned long i = 0; rc == 0 && i < n; ++i) {
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        const uint64_t ms = RECORDING_START_MS + i * 10;
        p.channel = i % 2 ? 16 : 0;
        p.type = 1;
        p.year = 2017;
        p.month = 3;
        p.day = static_cast<uint16_t>(14 + ms / 86400000);
        p.hour = static_cast<uint32_t>(ms / 3600000 % 24);
        p.minute = static_cast<uint32_t>(ms / 60000 % 60);
        p.second = static_cast<uint32_t>(ms / 1000 % 60);
        p.milliseconds = static_cast<uint32_t>(ms % 1000);
        rc = file.Write(p);
    }
    file.Close();
    return rc;
}

// The floor of an index pass: every packet's description read, nothing kept.
inline unsigned long ReadEveryDescription(CPSFile& ps)
{
    const unsigned long total = ps.Count(PSFILE_ALL_CHANNELS);
    unsigned long sum = 0;
    for (unsigned long i = 0; i < total; ++i) {
        PSFILE_PACKET p;
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(i);
        ps.Read(p);
        sum += p.milliseconds;
    }
    return sum;
}

inline bool WaitUntil(const std::function<bool()>& done, double seconds)
{
    const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
    while (!done()) {
        if (NowNs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::vector<std::string> WriteRecordings(const fixtures::TempDir& dir, int count, const CameraRates& r)
{
    std::vector<std::string> names;
    for (int k = 0; k < count; ++k) {
        names.push_back("rec" + std::to_string(k) + ".ps");
        if (WriteCameraRecording(dir.file(names.back()), r) != 0)
            names.clear();
    }
    return names;
}

// Plays devices on recordings through the host stand-in, following every pass;
// also, when given, hands every event with its bytes to a second listener.
struct StandInRun {
    StandInRun(int recordings, int devices, const CameraRates& rates, camhost::Host::PayloadListener also = nullptr)
        : cwd(dir.path()), tracker(rates.VideoPackets(), rates.AudioPackets()), inputs(2 * devices)
    {
        names = WriteRecordings(dir, recordings, rates);
        host.SetListener([this](const camhost::Event& e) {
            if (e.IsFrame())
                tracker.OnFrame(e.providerID, e.arrivalNs, e.commonInfo.timeStamp, e.commonInfo.milliSeconds);
        });
        if (also)
            host.SetPayloadListener(also);
        ok = !names.empty() && host.Load() && host.SendConfig(SpreadDevices(names, devices)) == 0 &&
             host.StartWorker();
        host.SetRecordEvents(false);
        host.ClearEvents();
        ok = ok && WaitUntil([this] { return tracker.InputsSeen() >= static_cast<unsigned>(inputs); }, 20);
    }
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd;
    PassTracker tracker;
    camhost::Host host;
    std::vector<std::string> names;
    int inputs;
    bool ok = false;
};

// A host whose callback only counts: what the plug-in costs, and when its
// worker loop acknowledges Close, without the stand-in's recording.
class MiniHost {
public:
    typedef void (*FrameHook)(unsigned long provider);

    explicit MiniHost(FrameHook hook)
    {
        Hook() = hook;
        m_handle = dlopen(camhost::DefaultPluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle)
            return;
        m_load = reinterpret_cast<int (*)(LOADPARMSIN*, LOADPARMSOUT*)>(dlsym(m_handle, "Load"));
        m_close = reinterpret_cast<int (*)(CLOSEPARMSIN*, CLOSEPARMSOUT*)>(dlsym(m_handle, "Close"));
        m_ioctl = reinterpret_cast<int (*)(IOCTLPARMSIN*, IOCTLPARMSOUT*)>(dlsym(m_handle, "IOCTL"));
        LOADPARMSIN in = {};
        in.length = sizeof(in);
        in.version = 1;
        in.pfnEventCallBack = &MiniHost::Callback;
        LOADPARMSOUT out = {};
        if (m_load && m_close && m_ioctl)
            m_load(&in, &out);
    }
    ~MiniHost()
    {
        Close();
        if (m_handle)
            dlclose(m_handle);
    }
    bool Loaded() const { return m_handle && m_load && m_close && m_ioctl; }
    void SendConfig(const std::string& text)
    {
        IOCTLPARMSIN in;
        memset(&in, 0, sizeof(in));
        in.type = IOCTL_UPDATE_CONFIG;
        in.ts.UpdateConfig.datalength = static_cast<int>(text.size());
        in.ts.UpdateConfig.databuffer = const_cast<char*>(text.data());
        IOCTLPARMSOUT out = {};
        m_ioctl(&in, &out);
    }
    void StartWorker()
    {
        m_worker = std::thread([this] {
            pthread_setname_np(pthread_self(), "host-worker");
            IOCTLPARMSIN in;
            memset(&in, 0, sizeof(in));
            in.type = IOCTL_PROVIDE_THREAD;
            IOCTLPARMSOUT out = {};
            m_ioctl(&in, &out);
            m_ackNs = NowNs();
        });
    }
    // Returns the nanoseconds from the worker loop's acknowledgement to Close's return.
    int64_t Close()
    {
        if (!Loaded() || m_closed)
            return 0;
        m_closed = true;
        CLOSEPARMSIN in = {};
        CLOSEPARMSOUT out = {};
        m_close(&in, &out);
        const int64_t returned = NowNs();
        if (m_worker.joinable())
            m_worker.join();
        return returned - m_ackNs.load();
    }

private:
    static int Callback(void* in, void*)
    {
        const EVENTPARMSIN* e = static_cast<const EVENTPARMSIN*>(in);
        if (IsFrameEvent(e->eventType) && Hook())
            Hook()(e->providerID);
        return 0;
    }
    static FrameHook& Hook()
    {
        static FrameHook hook = nullptr;
        return hook;
    }
    void* m_handle = nullptr;
    int (*m_load)(LOADPARMSIN*, LOADPARMSOUT*) = nullptr;
    int (*m_close)(CLOSEPARMSIN*, CLOSEPARMSOUT*) = nullptr;
    int (*m_ioctl)(IOCTLPARMSIN*, IOCTLPARMSOUT*) = nullptr;
    std::thread m_worker;
    std::atomic<int64_t> m_ackNs{0};
    bool m_closed = false;
};

// Gives a loaded counting host its devices and waits until playing() holds;
// the reason when it does not, else nullptr.
inline const char* StartPlaying(MiniHost& host, const std::vector<fixtures::DeviceConfig>& devices,
                                const std::function<bool()>& playing)
{
    if (!host.Loaded() || devices.empty())
        return "cannot load the plug-in or write recordings";
    host.SendConfig(fixtures::ConfigText(devices));
    host.StartWorker();
    return WaitUntil(playing, 20) ? nullptr : "the devices did not start playing";
}

}  // namespace harness

#endif
