// The fault decisions of a scenario inside a playback thread: per device and
// input, whether a frame goes out and with which clock shift. Armed at an open,
// consulted for every frame under the thread's mutex; nothing is allocated then.
#ifndef CAMREPLAYER_SCENARIO_FAULTS_H
#define CAMREPLAYER_SCENARIO_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "psfile.h"
#include "scenario.h"

namespace ox {

class CScenarioFaults {
public:
    CScenarioFaults() : m_Armed(false) {}

    bool Armed() const { return m_Armed; }
    // Whether Admit can turn a frame away or shift it: armed with faults.
    bool Decides() const { return m_Armed && !m_Faults.empty(); }
    // Playback as without a scenario.
    void Disarm();
    // Takes a scenario's faults; its log lines start "Scenario NAME:".
    void Arm(const SScenario& scenario, const std::string& name);
    // One entry of an input table, in table order. connected and motion are the
    // entry's reported states, which a disconnect changes; they must outlive the run.
    void AddInput(bool video, int dev, int inp, int* connected, int* motion);

    // Whether the frame of the entry-th input of its table goes out now; ts
    // receives the clock shift.
    bool Admit(bool video, size_t entry, const PSFILE_PACKET& packet, int64_t nowNs, unsigned int& ts);

    static int64_t NowNs();

private:
    struct SDeviceState {
        int Dev = 0;
        bool Started = false;
        int64_t T0Ns = 0;
        int64_t NextMs = -1;             // the next window start or end; -1 none
        std::vector<size_t> Faults;      // indices of m_Faults that name the device
        std::vector<char> Active;        // beside Faults
        std::vector<size_t> Video, Audio;
    };
    struct SInputState {
        size_t Device = 0;
        bool Video = true;
        int Inp = 0;
        int* Connected = nullptr;
        int* Motion = nullptr;
        bool Cut = false;                // disconnected or stalled
        bool Disconnected = false;
        bool WaitKey = false;            // after a disconnect, frames resume at a key frame
        bool DropKeys = false;
        uint64_t DropOther = 0;          // drop thresholds on a 64-bit hash, 0 none
        uint64_t DropKey = 0;
        int64_t ShiftSecs = 0;
        uint64_t Count = 0;              // frames seen: the drop hash's counter
        uint64_t Salt = 0;
    };

    void Advance(SDeviceState& dev, int64_t t);
    void Evaluate(SDeviceState& dev, int64_t t, bool log);
    void Recompute(SDeviceState& dev, std::vector<size_t>& inputs, bool video);
    void LogChange(const SDeviceState& dev, const SFault& fault, bool started) const;

    bool m_Armed;
    std::string m_Name;
    uint64_t m_Seed = 0;
    std::vector<SFault> m_Faults;
    std::vector<SDeviceState> m_Devices;
    std::vector<SInputState> m_Inputs[2];    // video, audio
};

}  // namespace ox

#endif
