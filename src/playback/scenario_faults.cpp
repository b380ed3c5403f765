/*
 * Decides for each frame whether a simulated device sends it and how far its stamp is shifted. Arm
 * copies the faults and the seed, AddInput then builds the device and input tables from them, and
 * Admit is asked per frame. Faults are looked at again only when a device's next window boundary
 * is due: Advance steps to it, Evaluate finds which faults are active, and Recompute folds them
 * into a few values per input that Admit reads. Devices and inputs refer to each other by index,
 * because the vectors still grow while inputs are added.
 */
#include "scenario_faults.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "coresharedroutines.h"
#include "posting.h"
#include "scenario_log.h"

namespace ox {

namespace {

// A device silent for longer than many windows catches up in this many steps,
// then jumps to the present.
const int MAX_CATCH_UP_STEPS = 64;

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t Threshold(double keep)
{
    const double p = 1.0 - keep;
    if (p <= 0)
        return 0;
    if (p >= 1)
        return UINT64_MAX;
    return static_cast<uint64_t>(p * 18446744073709551616.0);
}

// The answer depends only on threshold, salt and frame number, so it can be repeated. UINT64_MAX
// has its own test, since a hash equal to it would fail the comparison.
bool Dropped(uint64_t threshold, uint64_t salt, uint64_t count)
{
    return threshold != 0 && (threshold == UINT64_MAX || Mix(salt ^ Mix(count)) < threshold);
}


}  // namespace

int64_t CScenarioFaults::NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CScenarioFaults::Disarm()
{
    m_Armed = false;
    m_Faults.clear();
    m_Devices.clear();
    m_Inputs[0].clear();
    m_Inputs[1].clear();
}

void CScenarioFaults::Arm(const SScenario& scenario, const std::string& name)
{
    Disarm();
    m_Armed = true;
    m_Name = name;
    m_Seed = scenario.Seed;
    m_Faults = scenario.Faults;
}

// Needs Arm first: the device's fault list and the salt are taken from m_Faults and m_Seed here.
// The device is created at its first input, and later inputs join it.
void CScenarioFaults::AddInput(bool video, int dev, int inp, int* connected, int* motion)
{
    size_t d = 0;
    while (d < m_Devices.size() && m_Devices[d].Dev != dev)
        ++d;
    if (d == m_Devices.size()) {
        SDeviceState state;
        state.Dev = dev;
        for (size_t k = 0; k < m_Faults.size(); ++k)
            if (m_Faults[k].AppliesToDevice(dev))
                state.Faults.push_back(k);
        state.Active.assign(state.Faults.size(), 0);
        m_Devices.push_back(state);
    }
    std::vector<SInputState>& table = m_Inputs[video ? 0 : 1];
    (video ? m_Devices[d].Video : m_Devices[d].Audio).push_back(table.size());
    SInputState in;
    in.Device = d;
    in.Video = video;
    in.Inp = inp;
    in.Connected = connected;
    in.Motion = motion;
    // Packs device, input and kind into one number so that inputs draw different drop patterns:
    // device 2, input 1 gives 2097154 for video and 2097155 for audio.
    in.Salt = Mix(m_Seed ^ Mix((static_cast<uint64_t>(dev) << 20) | (static_cast<uint64_t>(inp) << 1) | (video ? 0 : 1)));
    table.push_back(in);
}

bool CScenarioFaults::Admit(bool video, size_t entry, const PSFILE_PACKET& packet, int64_t nowNs, unsigned int& ts)
{
    std::vector<SInputState>& table = m_Inputs[video ? 0 : 1];
    if (entry >= table.size())
        return true;
    SInputState& in = table[entry];
    SDeviceState& dev = m_Devices[in.Device];
    // The first frame of any input starts the clock that all inputs of the device share.
    if (!dev.Started) {
        dev.Started = true;
        dev.T0Ns = nowNs;
        Evaluate(dev, 0, true);
    }
    const int64_t t = (nowNs - dev.T0Ns) / 1000000;
    if (dev.NextMs >= 0 && t >= dev.NextMs)
        Advance(dev, t);

    // Counted before any test, so frames held back by a cut still use up their numbers in the drop
    // pattern.
    const uint64_t count = in.Count++;
    if (in.Cut)
        return false;
    const bool key = IsKeyFrameType(packet.type);
    // Tested before WaitKey: a key frame taken away here must not end the wait for one.
    if (video && key && in.DropKeys)
        return false;
    if (in.WaitKey) {
        if (!key)
            return false;
        in.WaitKey = false;
        // The reconnection reports the motion state afresh.
        *in.Motion = -1;
    }
    if (Dropped(key && video ? in.DropKey : in.DropOther, in.Salt, count))
        return false;
    // Added in 64 bits so that a negative shift works on the unsigned stamp.
    ts = static_cast<unsigned int>(static_cast<int64_t>(ts) + in.ShiftSecs);
    return true;
}

// Visits each boundary in turn so that every start and end is logged. With windows at 10-15 s and
// 70-75 s, a device silent until 80 s is evaluated at 10, 15, 70 and 75 s. Past the step limit one
// evaluation at t skips the windows between.
void CScenarioFaults::Advance(SDeviceState& dev, int64_t t)
{
    for (int step = 0; step < MAX_CATCH_UP_STEPS && dev.NextMs >= 0 && dev.NextMs <= t; ++step)
        Evaluate(dev, dev.NextMs, true);
    if (dev.NextMs >= 0 && dev.NextMs <= t)
        Evaluate(dev, t, true);
}

void CScenarioFaults::Evaluate(SDeviceState& dev, int64_t t, bool log)
{
    int64_t soonest = -1;
    // The first evaluation fills the inputs' values even when no fault is active yet.
    bool changed = t == 0;
    for (size_t i = 0; i < dev.Faults.size(); ++i) {
        const SFault& fault = m_Faults[dev.Faults[i]];
        int64_t next = -1;
        const char active = fault.ActiveAt(t, next) ? 1 : 0;
        if (next >= 0 && (soonest < 0 || next < soonest))
            soonest = next;
        if (active != dev.Active[i]) {
            dev.Active[i] = active;
            changed = true;
            if (log)
                LogChange(dev, fault, active != 0);
        }
    }
    dev.NextMs = soonest;
    if (changed) {
        Recompute(dev, dev.Video, true);
        Recompute(dev, dev.Audio, false);
    }
}

void CScenarioFaults::Recompute(SDeviceState& dev, std::vector<size_t>& inputs, bool video)
{
    for (size_t idx : inputs) {
        SInputState& in = m_Inputs[video ? 0 : 1][idx];
        bool cut = false, disconnected = false, dropKeys = false;
        double keepOther = 1.0, keepKey = 1.0;
        int64_t shift = 0;
        for (size_t i = 0; i < dev.Faults.size(); ++i) {
            const SFault& f = m_Faults[dev.Faults[i]];
            if (!dev.Active[i] || !f.AppliesToInput(video, in.Inp))
                continue;
            switch (f.Kind) {
            case FAULT_DISCONNECT:
                disconnected = cut = true;
                break;
            case FAULT_STALL:
                cut = true;
                break;
            case FAULT_DROP:
                // Drops that overlap multiply what they keep: 0.3 and 0.5 leave 0.7 * 0.5 = 0.35
                // of the frames.
                keepOther *= 1.0 - f.Fraction;
                if (f.KeyFrames)
                    keepKey *= 1.0 - f.Fraction;
                break;
            case FAULT_DROP_KEY_FRAMES:
                dropKeys = true;
                break;
            case FAULT_CLOCK:
                shift += f.ShiftSecs;
                break;
            }
        }
        // Runs after all faults are summed, so the alarm's time carries the full clock shift. Only
        // the step into a disconnect posts it, and only if the input was reported connected.
        if (video && disconnected && !in.Disconnected && *in.Connected != 0) {
            *in.Connected = 0;
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            PostConnectionAlarm(dev.Dev, in.Inp, 0, false, static_cast<unsigned int>(now.tv_sec + shift),
                                static_cast<unsigned int>(now.tv_nsec / 1000000));
        }
        // A new disconnect cancels a pending wait; its end starts a fresh one, for video only.
        if (disconnected)
            in.WaitKey = false;
        else if (in.Disconnected && video)
            in.WaitKey = true;
        in.Disconnected = disconnected;
        in.Cut = cut;
        in.DropKeys = dropKeys;
        in.DropOther = Threshold(keepOther);
        in.DropKey = Threshold(keepKey);
        in.ShiftSecs = shift;
    }
}

void CScenarioFaults::LogChange(const SDeviceState& dev, const SFault& fault, bool started) const
{
    SFaultLog record;
    record.Scenario = m_Name;
    record.Device = dev.Dev;
    record.Inputs = fault.Inputs;
    record.Kind = fault.Kind;
    record.Started = started;
    record.ForMs = fault.ForMs;
    record.Fraction = fault.Fraction;
    record.KeyFrames = fault.KeyFrames;
    record.ShiftSecs = fault.ShiftSecs;
    ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "%s", FaultLogLine(record).c_str());
}

}  // namespace ox
