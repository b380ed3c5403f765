// What the web view shows beside the board's counters: each input's timeline of
// the last minutes (connected and motion spans, gaps in its frames), the audio
// inputs' levels, and the whole run's frame rate over time. Fed from the
// plug-in's posting threads; read by the web view's publisher.
#ifndef CAMREPLAY_WEB_STATE_H
#define CAMREPLAY_WEB_STATE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_documents.h"
#include "host_faults.h"
#include "hoststandin.h"

namespace camreplay {

// The loudness of decoded audio samples in dB below full scale (-100 for
// silence); false for a standard whose samples are not decoded here.
bool AudioLevelDb(int standard, const char* data, size_t length, double* db);

struct SSpan {
    int64_t startMs = 0;   // since the start of the run
    int64_t endMs = -1;    // -1 while it lasts
};

struct STimeline {
    std::deque<SSpan> connected, motion, gaps;
    std::deque<SSpan> faults;  // while the input's device is in a scenario fault
    std::map<std::string, std::deque<SSpan>> faultKinds;  // the same by kind ("disconnect", "stall", ...)
};

class CWebState {
public:
    // How far back the timelines reach.
    static const int64_t KEPT_MS = 4 * 60 * 1000;  // the page shows the last three minutes

    explicit CWebState(int64_t startNs);
    // Alarms and frames, on the posting thread. audioStandard is the input's
    // standard when its level is to be measured, else -1.
    void OnAlarm(const SAlarm& alarm, int64_t arrivalNs);
    void OnFrame(const camhost::Event& e, const char* data, size_t length, int audioStandard);
    // A scenario fault's start or end, or a scenario's close.
    void OnFaultChange(const SFaultChange& change, int64_t arrivalNs);

    struct SInputExtra {
        STimeline timeline;
        int64_t motionChangedWallMs = 0;  // when the last motion alarm came (system clock), 0 before
        bool hasLevel = false;
        double levelDb = -100;
    };
    // The timelines trimmed to the kept window, with a gap still open when an
    // input that is connected has sent nothing for a while.
    std::map<unsigned long, SInputExtra> Extras(int64_t nowNs) const;

    // The run's frames per second, one point a second at first, then one every 2, 4, ... s so
    // that a long run keeps its whole length in a bounded number of points.
    void SampleFrames(int64_t nowNs, uint64_t totalFrames);
    std::vector<std::pair<double, double>> FrameRateSeries() const;

private:
    // One input's frames, kept without a lock: its posting thread writes, the publisher reads.
    struct SClock {
        std::atomic<int64_t> lastFrameNs{0};
        std::atomic<double> meanIntervalMs{0};
        std::atomic<bool> hasLevel{false};
        std::atomic<double> levelDb{-100};
    };
    struct SInput {
        SInputExtra extra;
        SClock* clock = nullptr;
    };
    SClock& ClockOf(unsigned long provider);
    int64_t MsOf(int64_t ns) const { return (ns - m_startNs) / 1000000; }
    static void Open(std::deque<SSpan>& spans, int64_t ms);
    static void CloseSpan(std::deque<SSpan>& spans, int64_t ms);
    static int64_t GapThresholdMs(double meanIntervalMs);

    const int64_t m_startNs;
    mutable std::mutex m_mutex;               // the inputs' spans and the clock table's growth
    std::map<unsigned long, SInput> m_inputs;
    CActiveFaults m_faults;
    std::map<int, std::deque<SSpan>> m_deviceFaults;
    struct SKindSpans {
        int active = 0;  // windows of the kind that overlap
        std::deque<SSpan> spans;
    };
    std::map<int, std::map<std::string, SKindSpans>> m_deviceFaultKinds;
    // By the provider's device and input bits, so that a frame finds its clock without the lock.
    std::unique_ptr<std::atomic<SClock*>[]> m_clockIndex;
    std::vector<std::unique_ptr<SClock>> m_clocks;
    std::vector<std::pair<double, double>> m_fps;
    int64_t m_lastSampleNs = 0;
    int64_t m_sampleNs;  // doubles each time the series is halved
    uint64_t m_lastSampleFrames = 0;
};

}  // namespace camreplay

#endif
