/*
 * Turns alarms, fault changes and frame arrivals into timelines of spans per input, and the
 * running frame total into a frame rate series. A span whose endMs is below zero is still open.
 * The frame path works on atomics in a clock per input and takes m_mutex only for a new clock or a
 * gap; the span maps and the series are guarded by that mutex. Extras joins both sides into copies
 * for the caller and adds what can only be told at the time of asking, such as a gap still
 * running.
 */
#include "web_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "host_documents.h"

namespace camreplay {

namespace {

// The whole run in at most this many points, however long it lasts: a state the page gets four
// times a second stays the same size after the first two minutes.
const size_t MAX_FPS_POINTS = 120;
const int64_t SAMPLE_NS = 1000000000LL;
// A pause between frames this many times the usual interval is a gap.
const double GAP_FACTOR = 4.0;
const int64_t MIN_GAP_MS = 300;

// Expands a G.711 mu-law byte, which is stored inverted. 0x84 is the bias added before the shift
// and taken off after it: 0xFF gives 0, and 0x00 gives (252 << 7) - 132 = 32124, negated.
int MulawToLinear(uint8_t u)
{
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? 0x84 - t : t - 0x84;
}

// Expands a G.711 A-law byte, whose even bits are stored inverted. Here a set top bit means
// positive, and there is no zero: 0xD5 gives 8, and 0xAA gives 504 << 6 = 32256.
int AlawToLinear(uint8_t a)
{
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Spans are in order of time, so the search stops at the first one to keep. An open span is kept
// however long ago it began.
void Trim(std::deque<SSpan>& spans, int64_t fromMs)
{
    while (!spans.empty() && spans.front().endMs >= 0 && spans.front().endMs < fromMs)
        spans.pop_front();
}

}  // namespace

// The RMS level of a packet in dB relative to 16-bit full scale, no lower than -100: samples all
// at 16384 give a ratio of 0.5, about -6 dB. For an unknown standard it returns false and leaves
// *db alone.
bool AudioLevelDb(int standard, const char* data, size_t length, double* db)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    double sum = 0;
    size_t n = 0;
    switch (standard) {
    case 0:
        for (; n < length; ++n)
            sum += std::pow(MulawToLinear(p[n]), 2);
        break;
    case 1:
        for (; n < length; ++n)
            sum += std::pow(AlawToLinear(p[n]), 2);
        break;
    case 7:
        // Samples are little-endian pairs of bytes; an odd last byte is ignored, and n counts
        // samples, not bytes.
        for (size_t i = 0; i + 1 < length; i += 2, ++n)
            sum += std::pow(static_cast<int16_t>(p[i] | (p[i + 1] << 8)), 2);
        break;
    default: return false;
    }
    if (n == 0) {
        *db = -100;
        return true;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n)) / 32768.0;
    *db = rms > 1e-5 ? std::max(-100.0, 20 * std::log10(rms)) : -100;
    return true;
}

const size_t CLOCK_INDEX_SIZE = 0x10000;

CWebState::CWebState(int64_t startNs)
    : m_startNs(startNs), m_clockIndex(new std::atomic<SClock*>[CLOCK_INDEX_SIZE]), m_lastSampleNs(startNs), m_sampleNs(SAMPLE_NS)
{
    for (size_t i = 0; i < CLOCK_INDEX_SIZE; ++i)
        m_clockIndex[i] = nullptr;
}

// Finds the input's clock without a lock once it exists. The first call for a slot takes m_mutex,
// so a caller must not already hold it.
CWebState::SClock& CWebState::ClockOf(unsigned long provider)
{
    std::atomic<SClock*>& slot = m_clockIndex[provider & (CLOCK_INDEX_SIZE - 1)];
    SClock* clock = slot.load(std::memory_order_acquire);
    if (clock)
        return *clock;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another thread may have made the clock while this one waited for the mutex.
    clock = slot.load(std::memory_order_acquire);
    if (!clock) {
        m_clocks.emplace_back(new SClock);
        clock = m_clocks.back().get();
        m_inputs[provider].clock = clock;
        // The release store comes last and pairs with the acquire loads above, so a thread that
        // sees the pointer also sees a constructed clock.
        slot.store(clock, std::memory_order_release);
    }
    return *clock;
}

// Does nothing if the last span is still open, so a repeated "on" does not split it.
void CWebState::Open(std::deque<SSpan>& spans, int64_t ms)
{
    if (spans.empty() || spans.back().endMs >= 0) {
        SSpan s;
        s.startMs = ms;
        spans.push_back(s);
    }
}

void CWebState::CloseSpan(std::deque<SSpan>& spans, int64_t ms)
{
    // An end without a start is ignored, and a time before the start gives a span of no length.
    if (!spans.empty() && spans.back().endMs < 0)
        spans.back().endMs = std::max(ms, spans.back().startMs);
}

// With a mean of 40 ms, four intervals are only 160 ms, so the 300 ms minimum holds; with 200 ms
// the threshold is 800 ms.
int64_t CWebState::GapThresholdMs(double meanIntervalMs)
{
    return std::max<int64_t>(MIN_GAP_MS, static_cast<int64_t>(GAP_FACTOR * meanIntervalMs));
}

void CWebState::OnAlarm(const SAlarm& alarm, int64_t arrivalNs)
{
    const int64_t ms = MsOf(arrivalNs);
    std::lock_guard<std::mutex> lock(m_mutex);
    SInputExtra& x = m_inputs[alarm.Provider()].extra;
    std::deque<SSpan>& spans = alarm.kind == SAlarm::CONNECTION ? x.timeline.connected : x.timeline.motion;
    if (alarm.on)
        Open(spans, ms);
    else
        CloseSpan(spans, ms);
    if (alarm.kind == SAlarm::MOTION)
        x.motionChangedWallMs = WallMs();
    // A lost connection ends the motion too, which would otherwise stay open until a motion alarm
    // closed it.
    if (alarm.kind == SAlarm::CONNECTION && !alarm.on)
        CloseSpan(x.timeline.motion, ms);
    // What the view no longer shows is dropped here, not only from the copies it is given.
    Trim(x.timeline.connected, ms - KEPT_MS);
    Trim(x.timeline.motion, ms - KEPT_MS);
}

void CWebState::OnFaultChange(const SFaultChange& change, int64_t arrivalNs)
{
    if (change.what == SFaultChange::NONE)
        return;
    const int64_t ms = MsOf(arrivalNs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.Apply(change);
    if (change.what == SFaultChange::FAULT)
        m_deviceFaults[change.line.device];
    // A device is read only from a FAULT change, so for the other changes every known device is
    // compared with its current fault text.
    for (auto& kv : m_deviceFaults) {
        if (m_faults.Text(kv.first).empty())
            CloseSpan(kv.second, ms);
        else
            Open(kv.second, ms);
        Trim(kv.second, ms - KEPT_MS);
    }
    if (change.what == SFaultChange::FAULT) {
        const SFaultLine& line = change.line;
        SKindSpans& k = m_deviceFaultKinds[line.device][line.kind];
        // Faults of one kind can overlap: after two starts and one end the count is 1 and the span
        // stays open. The floor at 0 keeps a stray end from cancelling the next start.
        k.active = std::max(0, k.active + (line.started ? 1 : -1));
        if (k.active > 0)
            Open(k.spans, ms);
        else
            CloseSpan(k.spans, ms);
    }
    for (auto& device : m_deviceFaultKinds)
        for (auto& kind : device.second) {
            // Once the device has no fault left, its counts start afresh, so a missed end cannot
            // hold a kind open.
            if (m_faults.Text(device.first).empty()) {
                kind.second.active = 0;
                CloseSpan(kind.second.spans, ms);
            }
            Trim(kind.second.spans, ms - KEPT_MS);
        }
}

void CWebState::OnFrame(const camhost::Event& e, const char* data, size_t length, int audioStandard)
{
    SClock& c = ClockOf(e.providerID);
    double db = 0;
    if (audioStandard >= 0 && AudioLevelDb(audioStandard, data, length, &db)) {
        // Rises at once, falls back over a few packets, as a meter's needle does.
        const bool had = c.hasLevel.load(std::memory_order_relaxed);
        const double before = c.levelDb.load(std::memory_order_relaxed);
        // The fall is at most 3 dB a packet: after -20, a packet at -60 shows -23, while one at
        // -10 shows -10.
        c.levelDb.store(had ? std::max(db, before - 3.0) : db, std::memory_order_relaxed);
        c.hasLevel.store(true, std::memory_order_relaxed);
    }
    // Zero means no frame has come yet, so the first frame only sets the time.
    const int64_t last = c.lastFrameNs.exchange(e.arrivalNs, std::memory_order_relaxed);
    if (!last)
        return;
    const double intervalMs = static_cast<double>(e.arrivalNs - last) / 1e6;
    const double mean = c.meanIntervalMs.load(std::memory_order_relaxed);
    if (mean > 0 && intervalMs > static_cast<double>(GapThresholdMs(mean))) {
        SSpan gap;
        gap.startMs = MsOf(last);
        gap.endMs = MsOf(e.arrivalNs);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::deque<SSpan>& gaps = m_inputs[e.providerID].extra.timeline.gaps;
        gaps.push_back(gap);
        Trim(gaps, gap.endMs - KEPT_MS);
    } else {
        // A moving average: a mean of 40 ms and an interval of 50 ms give 41 ms. Intervals that
        // count as gaps are left out, as they would raise the threshold for the next ones.
        c.meanIntervalMs.store(mean > 0 ? 0.9 * mean + 0.1 * intervalMs : intervalMs, std::memory_order_relaxed);
    }
}

std::map<unsigned long, CWebState::SInputExtra> CWebState::Extras(int64_t nowNs) const
{
    const int64_t nowMs = MsOf(nowNs);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<unsigned long, SInputExtra> extras;
    for (const auto& kv : m_inputs) {
        // Works on a copy, so trimming and the open gap added below do not touch the stored
        // timeline.
        SInputExtra x = kv.second.extra;
        Trim(x.timeline.connected, nowMs - KEPT_MS);
        Trim(x.timeline.motion, nowMs - KEPT_MS);
        Trim(x.timeline.gaps, nowMs - KEPT_MS);
        // Faults are kept by device, so every input of a device gets the same spans.
        auto faults = m_deviceFaults.find(ProviderDevice(kv.first));
        if (faults != m_deviceFaults.end()) {
            x.timeline.faults = faults->second;
            Trim(x.timeline.faults, nowMs - KEPT_MS);
        }
        auto kinds = m_deviceFaultKinds.find(ProviderDevice(kv.first));
        if (kinds != m_deviceFaultKinds.end())
            for (const auto& k : kinds->second) {
                std::deque<SSpan> spans = k.second.spans;
                Trim(spans, nowMs - KEPT_MS);
                if (!spans.empty())
                    x.timeline.faultKinds[k.first] = spans;
            }
        const SClock* c = kv.second.clock;
        const int64_t lastNs = c ? c->lastFrameNs.load(std::memory_order_relaxed) : 0;
        const double mean = c ? c->meanIntervalMs.load(std::memory_order_relaxed) : 0;
        const bool connected = !x.timeline.connected.empty() && x.timeline.connected.back().endMs < 0;
        // OnFrame records a gap only when the next frame arrives, so a pause still running is
        // added here as an open span. An input that is not connected gets none.
        if (connected && lastNs && mean > 0 && nowMs - MsOf(lastNs) > GapThresholdMs(mean)) {
            SSpan open;
            open.startMs = MsOf(lastNs);
            x.timeline.gaps.push_back(open);
        }
        if (c && c->hasLevel.load(std::memory_order_relaxed)) {
            x.hasLevel = true;
            x.levelDb = c->levelDb.load(std::memory_order_relaxed);
        }
        extras[kv.first] = x;
    }
    return extras;
}

void CWebState::SampleFrames(int64_t nowNs, uint64_t totalFrames)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Calls may come more often than samples are due; the early ones change nothing.
    if (nowNs - m_lastSampleNs < m_sampleNs)
        return;
    const double seconds = static_cast<double>(nowNs - m_lastSampleNs) / 1e9;
    // The min makes a total that went down count as 0 frames instead of wrapping round. 150 new
    // frames in 1.5 s give 100.
    const double fps = static_cast<double>(totalFrames - std::min(totalFrames, m_lastSampleFrames)) / seconds;
    m_fps.emplace_back(static_cast<double>(nowNs - m_startNs) / 1e9, fps);
    m_lastSampleNs = nowNs;
    m_lastSampleFrames = totalFrames;
    if (m_fps.size() >= MAX_FPS_POINTS) {
        // A long run keeps its whole length at half the resolution.
        std::vector<std::pair<double, double>> halved;
        // Each pair becomes one point at the later time with the mean rate: (10 s, 20) and (11 s,
        // 30) give (11 s, 25). 120 points become 60, and the sampling interval doubles to match
        // their new spacing.
        for (size_t i = 0; i + 1 < m_fps.size(); i += 2)
            halved.emplace_back(m_fps[i + 1].first, (m_fps[i].second + m_fps[i + 1].second) / 2);
        m_fps.swap(halved);
        m_sampleNs *= 2;
    }
}

std::vector<std::pair<double, double>> CWebState::FrameRateSeries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fps;
}

}  // namespace camreplay
