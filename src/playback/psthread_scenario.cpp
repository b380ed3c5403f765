// Where a playback thread meets scenario files: what an address's path opens,
// and the fault decisions armed for the input tables of an open.
#include "coresharedroutines.h"
#include "posting.h"
#include "psexport_open.h"
#include "psthread.h"

namespace ox {

// Sets m_HasScenario for ArmFaults, which Open calls whether or not this succeeds. Each failure on
// the scenario path therefore lowers the flag again, so that no faults are armed from a scenario
// that did not open.
long CPSThread::OpenPlayable()
{
    const std::string& path = m_CfgPath.GetPsPath();
    m_HasScenario = IsScenarioFile(path);
    if (!m_HasScenario) {
        const long opened = OpenRecordingOrExport(m_PS, path.c_str());
        if (opened != 0)
            ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Failed to open %s (error %d).", path.c_str(),
                          static_cast<int>(opened));
        return opened;
    }
    std::string reason;
    if (!LoadScenario(path, m_Scenario, reason)) {
        m_HasScenario = false;
        ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Failed to open %s (scenario: %s).", path.c_str(),
                      reason.c_str());
        // LoadScenario gives a text and no code, so a fixed non-zero code tells Open that the
        // attempt failed.
        return PSFILE_EINVAL;
    }
    const long opened = OpenRecordingOrExport(m_PS, m_Scenario.Recording.c_str());
    if (opened != 0) {
        m_HasScenario = false;
        ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Failed to open %s (recording %s: error %d).",
                      path.c_str(), m_Scenario.Recording.c_str(), static_cast<int>(opened));
        return opened;
    }
    ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Scenario %s: %s, %u fault%s, seed %llu.",
                  path.c_str(), m_Scenario.Recording.c_str(), static_cast<unsigned>(m_Scenario.Faults.size()),
                  m_Scenario.Faults.size() == 1 ? "" : "s",
                  static_cast<unsigned long long>(m_Scenario.Seed));
    return 0;
}

void CPSThread::ArmFaults()
{
    // m_Scenario may still hold an earlier scenario when the path names a plain recording; the
    // flag, not its contents, decides.
    if (!m_HasScenario) {
        m_Faults.Disarm();
        return;
    }
    m_Faults.Arm(m_Scenario, m_CfgPath.GetPsPath());
    // The addresses point into the vectors' own storage, so this has to follow both Fill calls in
    // Open. Entries added or swapped afterwards would leave these pointers stale.
    for (SInputFlags& entry : m_VidFlags)
        m_Faults.AddInput(true, entry.Dev, entry.Inp, &entry.Connected, &entry.Motion);
    for (SInputFlags& entry : m_AudFlags)
        m_Faults.AddInput(false, entry.Dev, entry.Inp, &entry.Connected, &entry.Motion);
}

}  // namespace ox
