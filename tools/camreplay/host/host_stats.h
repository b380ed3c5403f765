// What `camreplay host` has seen of each input: frames, bytes, connection and
// motion, time stamps and lateness; and the plug-in's log lines and reports.
// Fed from the plug-in's posting threads, read by the display.
#ifndef CAMREPLAY_HOST_STATS_H
#define CAMREPLAY_HOST_STATS_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host_event.h"
#include "host_faults.h"
#include "hoststandin.h"

namespace camreplay {

// Counts of values in buckets about 3% wide, so that percentiles of long runs
// take a few kilobytes per input. Negative values (early frames) have buckets of
// their own, mirrored.
class CHistogram {
public:
    void Add(int64_t value);
    uint64_t Count() const { return m_count; }
    int64_t Max() const { return m_count ? m_max : 0; }
    int64_t Min() const { return m_count ? m_min : 0; }
    // The value below which the fraction q (0..1) of the values lie, at bucket precision.
    int64_t Percentile(double q) const;
    // (highest value of the bucket, count) for every bucket holding values, lowest first.
    std::vector<std::pair<int64_t, uint64_t>> Buckets() const;

private:
    static size_t Bucket(uint64_t value);
    static uint64_t BucketTop(size_t bucket);
    static uint64_t BucketBottom(size_t bucket);
    // The values of bucket i of m_below are -BucketTop(i) .. -BucketBottom(i).
    std::vector<uint32_t> m_below;
    std::vector<uint32_t> m_buckets;
    uint64_t m_count = 0;
    int64_t m_max = 0;
    int64_t m_min = 0;
};

// Lateness of one input's frames against the plug-in's own pacing reference.
// The plug-in posts each frame of a pass at its reference tick plus the frame's
// recorded offset from the pass's first frame; the host cannot see that tick, so
// it takes the least (arrival - recorded offset) seen so far in the pass, which
// the frame posted with the least delay gives. A frame arriving before that
// estimate is early and is reported as negative; it then becomes the reference.
// A new pass (time stamps running back or jumping, a pause of a second, the
// arrival clock running back) starts a new reference.
class CLatenessTracker {
public:
    // stampMs: timeStamp * 1000 + milliSeconds. Returns the lateness in microseconds.
    int64_t OnFrame(int64_t arrivalNs, int64_t stampMs);
    unsigned Passes() const { return m_passes; }

private:
    bool m_hasRef = false;
    int64_t m_firstStampMs = 0;
    int64_t m_refNs = 0;   // least arrival minus recorded offset of the pass so far
    int64_t m_lastArrivalNs = 0;
    int64_t m_lastStampMs = 0;
    unsigned m_passes = 0;
};

// One input as the display shows it.
struct SInputView {
    unsigned long provider = 0;
    int device = 0;
    bool audio = false;
    int input = 0;
    std::string name;
    std::string address;
    bool reported = false;       // in the latest configuration report
    bool enabled = true;         // device and encoder channel enabled
    bool hasStandard = false;
    int standard = 0;
    int sampleRate = 0;
    int bufferSamples = 0;       // audio: samples per frame, as reported
    int connected = -1;          // -1 nothing heard, 0 or 1 from the alarms
    int motion = -1;
    uint64_t alarms = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    unsigned long lastTimeStamp = 0;
    unsigned lastMilliseconds = 0;
    unsigned passes = 0;
    int64_t lateP50Us = 0, lateP99Us = 0, lateMaxUs = 0, lateMinUs = 0;   // early frames negative
    std::string fault;           // the device's scenario faults at the moment, from the log
};

struct SLogLine {
    uint64_t seq = 0;
    int64_t arrivalNs = 0;
    unsigned long severity = 0;
    std::string text;
};

class CBoard : public IEventSink {
public:
    // Every event the plug-in posts, on the posting thread.
    void OnEvent(const SHostEvent& e) override;

    // Inputs ordered by device, video before audio, input number.
    std::vector<SInputView> Inputs() const;
    // The same without the lateness figures and faults, for those who poll often: the board is
    // held only as long as copying takes, not the posting thread kept waiting for percentiles.
    std::vector<SInputView> Described() const;
    // Log lines with a sequence number above seq (the last kept ones at most).
    std::vector<SLogLine> LogsAfter(uint64_t seq) const;
    // Report texts not yet taken, oldest first.
    std::vector<std::string> TakeReports();
    size_t ReportCount() const;
    // The stream of a reported input (false when no report described it yet).
    bool StreamOf(unsigned long provider, bool* audio, int* standard, int* sampleRate) const;
    // The lateness of every frame of the run, all inputs together, in microseconds.
    CHistogram RunLateness() const;
    // The latest report's text and how many came ("" and 0 before the first).
    std::string LastReport(size_t* count) const;

private:
    struct Input {
        SInputView view;
        CLatenessTracker lateness;
        CHistogram histogram;
    };
    Input& At(unsigned long provider);
    std::vector<SInputView> Views(bool figures) const;
    void OnReport(const SHostEvent& e);
    void OnAlarm(const SAlarm& alarm);
    void OnLog(const SHostEvent& e);
    void OnFrame(const SHostEvent& e);

    mutable std::mutex m_mutex;
    std::map<unsigned long, Input> m_inputs;
    std::deque<SLogLine> m_logs;
    CActiveFaults m_faults;
    uint64_t m_logSeq = 0;
    std::vector<std::string> m_pendingReports;
    std::string m_lastReport;
    size_t m_reports = 0;
    CHistogram m_runLateness;
};

// Frames and kilobits per second of each input over about the last second,
// from the counters of successive looks at the board.
class CInputRates {
public:
    struct Rate {
        double fps = 0;
        double kbps = 0;
    };
    std::map<unsigned long, Rate> Update(const std::vector<SInputView>& inputs, int64_t nowNs);

private:
    struct Sample {
        int64_t ns;
        uint64_t frames;
        uint64_t bytes;
    };
    std::map<unsigned long, std::deque<Sample>> m_history;
};

}  // namespace camreplay

#endif
