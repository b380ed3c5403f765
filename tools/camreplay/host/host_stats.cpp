/*
 * Keeps running figures for each provider from the posted events and hands out copies of them.
 * CBoard sorts events by kind; a frame's lateness comes from the input's CLatenessTracker and goes
 * into that input's CHistogram and into one for the whole run. The board's mutex covers all of
 * this, as trackers and histograms have no lock of their own. CInputRates stands apart: its caller
 * feeds it successive snapshots of the inputs, and it derives rates from how far the counters
 * grew.
 */
#include "host_stats.h"

#include <algorithm>
#include <cmath>

#include "host_documents.h"

namespace camreplay {

namespace {

// The plug-in sleeps a second between passes; a pause that long starts a new reference.
const int64_t PASS_PAUSE_NS = 950 * 1000000LL;
const int64_t FAR_STAMP_JUMP_MS = 2000;
const size_t KEPT_LOG_LINES = 500;

// A magnitude of 2^63 does not fit int64_t as a positive number, so it is answered with INT64_MIN
// instead of being cast and negated.
int64_t Negated(uint64_t magnitude)
{
    return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(magnitude);
}
const int64_t RATE_WINDOW_NS = 1000000000LL;

}  // namespace

// Values below 32 have a bucket each; above, every power of two is cut into 32.
size_t CHistogram::Bucket(uint64_t value)
{
    if (value < 32)
        return static_cast<size_t>(value);
    // The value is at least 32 here, which matters because __builtin_clzll is undefined for 0. For
    // 1000 the top bit is 9 and the shift 4; 1000 >> 4 is 62, so the bucket is 32 + 128 + 30 =
    // 190.
    int msb = 63 - __builtin_clzll(value);
    int shift = msb - 5;
    return 32 + static_cast<size_t>(shift) * 32 + static_cast<size_t>((value >> shift) - 32);
}

// The largest value that Bucket puts here. Bucket 190 has shift 4 and sub 30, so it runs from 62
// << 4 = 992 to 992 + 15 = 1007.
uint64_t CHistogram::BucketTop(size_t bucket)
{
    if (bucket < 32)
        return bucket;
    size_t shift = (bucket - 32) / 32;
    uint64_t sub = (bucket - 32) % 32;
    return ((32 + sub) << shift) + ((uint64_t(1) << shift) - 1);
}

uint64_t CHistogram::BucketBottom(size_t bucket)
{
    if (bucket < 32)
        return bucket;
    size_t shift = (bucket - 32) / 32;
    uint64_t sub = (bucket - 32) % 32;
    return (32 + sub) << shift;
}

// Adding 1 before the negation keeps INT64_MIN in range, and the 1 is given back in unsigned
// arithmetic, so the magnitude is exact: -1000 gives 999, then 1000.
void CHistogram::Add(int64_t value)
{
    // The magnitude of INT64_MIN does not fit; one microsecond less changes nothing.
    const uint64_t magnitude = value >= 0 ? static_cast<uint64_t>(value)
                                          : static_cast<uint64_t>(-(value + 1)) + 1;
    std::vector<uint32_t>& side = value >= 0 ? m_buckets : m_below;
    size_t b = Bucket(magnitude);
    // Each side grows to the highest bucket used, and the bucket formula keeps it within 1920
    // entries.
    if (b >= side.size())
        side.resize(b + 1, 0);
    ++side[b];
    // The first value sets both extremes, so a histogram of negative values alone has a negative
    // maximum.
    if (m_count == 0) {
        m_max = m_min = value;
    } else {
        m_max = std::max(m_max, value);
        m_min = std::min(m_min, value);
    }
    ++m_count;
}

int64_t CHistogram::Percentile(double q) const
{
    if (m_count == 0)
        return 0;
    q = std::min(1.0, std::max(0.0, q));
    // The rank counts from 1: the median of 5 values is the third, as 2.5 rounds up. A q of 0
    // would give rank 0 and is raised to the first value.
    uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(m_count)));
    rank = std::max<uint64_t>(rank, 1);
    uint64_t seen = 0;
    // Walks upward from the most negative value, so the largest magnitudes come first. For a
    // negative bucket the bottom magnitude is its highest value, as the top is for a positive one.
    // The clamp keeps the answer within what was seen: -1000 alone falls in bucket 190, which
    // gives -992, and m_max brings it back to -1000.
    for (size_t b = m_below.size(); b-- > 0;) {
        seen += m_below[b];
        if (seen >= rank)
            return std::max(std::min(Negated(BucketBottom(b)), m_max), m_min);
    }
    for (size_t b = 0; b < m_buckets.size(); ++b) {
        seen += m_buckets[b];
        if (seen >= rank)
            return std::max(std::min(static_cast<int64_t>(BucketTop(b)), m_max), m_min);
    }
    return m_max;
}

// The filled buckets in ascending order, each under its highest value, capped at the maximum seen.
std::vector<std::pair<int64_t, uint64_t>> CHistogram::Buckets() const
{
    std::vector<std::pair<int64_t, uint64_t>> kept;
    for (size_t b = m_below.size(); b-- > 0;)
        if (m_below[b])
            kept.emplace_back(std::min(Negated(BucketBottom(b)), m_max), m_below[b]);
    for (size_t b = 0; b < m_buckets.size(); ++b)
        if (m_buckets[b])
            kept.emplace_back(std::min(static_cast<int64_t>(BucketTop(b)), m_max), m_buckets[b]);
    return kept;
}

// Measures how late a frame is, in microseconds, against the earliest frame of its pass relative
// to the stamps. An arrival gap of 950 ms starts a new pass even when the stamps run on.
int64_t CLatenessTracker::OnFrame(int64_t arrivalNs, int64_t stampMs)
{
    // A pass starts after the plug-in's pause between passes or with a far jump of the stamps;
    // a small step back (a second's stamp taken from the clock a little late) only restarts the reference.
    const bool newPass = !m_hasRef || stampMs < m_lastStampMs - FAR_STAMP_JUMP_MS ||
                         stampMs - m_lastStampMs > FAR_STAMP_JUMP_MS || arrivalNs < m_lastArrivalNs ||
                         arrivalNs - m_lastArrivalNs >= PASS_PAUSE_NS;
    const bool restart = newPass || stampMs < m_lastStampMs;
    m_lastArrivalNs = arrivalNs;
    m_lastStampMs = stampMs;
    if (restart) {
        m_hasRef = true;
        m_firstStampMs = stampMs;
        m_refNs = arrivalNs;
        m_passes += newPass ? 1 : 0;
        return 0;
    }
    // Takes the stamps' progress out of the arrival. If stamp 0 arrives at 0 ms, stamp 40 at 43 ms
    // is 3 ms late. Stamp 80 at 78 ms is 2 ms early and becomes the reference, so stamp 120 at 120
    // ms counts as 2 ms late.
    const int64_t sinceRefNs = arrivalNs - (stampMs - m_firstStampMs) * 1000000LL;
    const int64_t lateNs = sinceRefNs - m_refNs;
    if (lateNs < 0)
        m_refNs = sinceRefNs;
    // Rounded toward minus infinity, so that a frame early by less than a microsecond is not on time.
    return lateNs >= 0 ? lateNs / 1000 : -((-lateNs + 999) / 1000);
}

// The caller must hold m_mutex. A provider not seen before gets an entry with device, kind and
// input split from its id, which a first frame or a report may correct.
CBoard::Input& CBoard::At(unsigned long provider)
{
    auto it = m_inputs.find(provider);
    if (it != m_inputs.end())
        return it->second;
    Input& in = m_inputs[provider];
    in.view.provider = provider;
    const SProviderInput parts = SplitProviderId(provider);
    in.view.device = parts.device;
    in.view.audio = parts.IsAudio();
    in.view.input = parts.input;
    return in;
}

void CBoard::OnEvent(const SHostEvent& e)
{
    switch (e.kind) {
    case SHostEvent::FRAME: OnFrame(e); break;
    case SHostEvent::ALARM: OnAlarm(e.alarm); break;
    case SHostEvent::LOG:
    case SHostEvent::FAULT: OnLog(e); break;
    case SHostEvent::REPORT: OnReport(e); break;
    default: break;
    }
}

void CBoard::OnFrame(const SHostEvent& frame)
{
    const camhost::Event& e = *frame.raw;
    int64_t stampMs = static_cast<int64_t>(e.commonInfo.timeStamp) * 1000 + e.commonInfo.milliSeconds;
    std::lock_guard<std::mutex> lock(m_mutex);
    Input& in = At(e.providerID);
    // A frame tells the kind for certain; the provider's low byte only guesses it.
    if (in.view.frames == 0 && !in.view.reported) {
        // Done for the first frame alone, and not once a report has described the input, as the
        // report's word stands.
        in.view.audio = frame.input.IsAudio();
        in.view.input = frame.input.input;
    }
    ++in.view.frames;
    // A negative length would turn into a huge unsigned number, so it adds nothing.
    in.view.bytes += e.datalength > 0 ? static_cast<uint64_t>(e.datalength) : 0;
    in.view.lastTimeStamp = e.commonInfo.timeStamp;
    in.view.lastMilliseconds = e.commonInfo.milliSeconds;
    const int64_t lateUs = in.lateness.OnFrame(e.arrivalNs, stampMs);
    in.histogram.Add(lateUs);
    m_runLateness.Add(lateUs);
}

void CBoard::OnAlarm(const SAlarm& alarm)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Input& in = At(alarm.Provider());
    ++in.view.alarms;
    if (alarm.kind == SAlarm::CONNECTION)
        in.view.connected = alarm.on ? 1 : 0;
    else
        in.view.motion = alarm.on ? 1 : 0;
}

void CBoard::OnLog(const SHostEvent& e)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SLogLine line;
    // Numbers go on rising while old lines fall off the front, so a reader can pass LogsAfter the
    // last number it saw. One that falls more than 500 lines behind misses the oldest.
    line.seq = ++m_logSeq;
    line.arrivalNs = e.ArrivalNs();
    line.severity = e.raw->commonInfo.severity;
    line.text = e.text;
    m_faults.Apply(e.fault);
    m_logs.push_back(std::move(line));
    while (m_logs.size() > KEPT_LOG_LINES)
        m_logs.pop_front();
}

void CBoard::OnReport(const SHostEvent& e)
{
    const std::string& text = e.text;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared for all first, so an input missing from the new report no longer counts as reported.
    // Its counters and lateness stay.
    for (auto& kv : m_inputs)
        kv.second.view.reported = false;
    for (const SReportedInput& r : e.inputs) {
        Input& in = At(r.Provider());
        SInputView& v = in.view;
        v.device = r.device;
        v.audio = r.audio;
        v.input = r.input;
        v.name = r.name;
        v.address = r.address;
        v.reported = true;
        v.enabled = r.deviceEnabled && r.channelEnabled;
        v.hasStandard = r.hasStandard;
        v.standard = r.standard;
        v.sampleRate = r.sampleRate;
        v.bufferSamples = r.bufferSamples;
    }
    ++m_reports;
    m_lastReport = text;
    m_pendingReports.push_back(text);
    // Nobody may be taking them; the newest are the ones worth showing.
    if (m_pendingReports.size() > 64)
        m_pendingReports.erase(m_pendingReports.begin());
}

std::vector<SInputView> CBoard::Inputs() const
{
    return Views(true);
}

std::vector<SInputView> CBoard::Described() const
{
    return Views(false);
}

std::vector<SInputView> CBoard::Views(bool figures) const
{
    std::vector<SInputView> views;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        views.reserve(m_inputs.size());
        for (const auto& kv : m_inputs) {
            SInputView v = kv.second.view;
            // The percentiles walk whole histograms while posting threads wait for the lock.
            // Callers that need descriptions alone skip that work and get no passes, lateness or
            // fault text.
            if (!figures) {
                views.push_back(std::move(v));
                continue;
            }
            v.passes = kv.second.lateness.Passes();
            v.lateP50Us = kv.second.histogram.Percentile(0.50);
            v.lateP99Us = kv.second.histogram.Percentile(0.99);
            v.lateMaxUs = kv.second.histogram.Max();
            v.lateMinUs = kv.second.histogram.Min();
            v.fault = m_faults.Text(v.device);
            views.push_back(std::move(v));
        }
    }
    // Sorted after the lock is released, by device, then video before audio, then input.
    std::sort(views.begin(), views.end(), [](const SInputView& a, const SInputView& b) {
        if (a.device != b.device)
            return a.device < b.device;
        if (a.audio != b.audio)
            return !a.audio;
        return a.input < b.input;
    });
    return views;
}

std::vector<SLogLine> CBoard::LogsAfter(uint64_t seq) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SLogLine> lines;
    for (const SLogLine& l : m_logs)
        if (l.seq > seq)
            lines.push_back(l);
    return lines;
}

// The swap empties the list, so a report goes to one taker only; LastReport still returns the
// newest.
std::vector<std::string> CBoard::TakeReports()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> taken;
    taken.swap(m_pendingReports);
    return taken;
}

size_t CBoard::ReportCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

// False leaves the three outputs untouched. It is the answer for an unknown provider and for one
// whose report named no standard.
bool CBoard::StreamOf(unsigned long provider, bool* audio, int* standard, int* sampleRate) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_inputs.find(provider);
    if (it == m_inputs.end() || !it->second.view.hasStandard)
        return false;
    *audio = it->second.view.audio;
    *standard = it->second.view.standard;
    *sampleRate = it->second.view.sampleRate;
    return true;
}

CHistogram CBoard::RunLateness() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runLateness;
}

// Count and text are read under one lock, so they belong to the same report.
std::string CBoard::LastReport(size_t* count) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *count = m_reports;
    return m_lastReport;
}

// Has no lock, so calls must not overlap. With samples at 0, 0.5, 1.0 and 1.5 s, the last call
// drops the first sample and measures over the second from 0.5 s. Two samples are kept however
// old, so calls 5 s apart still give a rate over those 5 s.
std::map<unsigned long, CInputRates::Rate> CInputRates::Update(const std::vector<SInputView>& inputs, int64_t nowNs)
{
    std::map<unsigned long, Rate> rates;
    for (const SInputView& v : inputs) {
        std::deque<Sample>& h = m_history[v.provider];
        h.push_back(Sample{nowNs, v.frames, v.bytes});
        // Keep one sample at least a window old, to measure against.
        while (h.size() > 2 && h[1].ns <= nowNs - RATE_WINDOW_NS)
            h.pop_front();
        Rate r;
        double span = static_cast<double>(nowNs - h.front().ns) / 1e9;
        // On an input's first call the span is 0, so the rate keeps its defaults; the threshold
        // also keeps two calls in quick succession from giving wild figures.
        if (span > 0.2) {
            r.fps = static_cast<double>(v.frames - h.front().frames) / span;
            // Growth of 125000 bytes in one second gives 1000 kbps.
            r.kbps = static_cast<double>(v.bytes - h.front().bytes) * 8.0 / 1000.0 / span;
        }
        rates[v.provider] = r;
    }
    return rates;
}

}  // namespace camreplay
