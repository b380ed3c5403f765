// Scenario files: the parse of any text, and the fault decisions of what it
// accepts, played for a minute of two devices' frames. A refused text has a
// reason; an accepted one keeps every bound the parse promises, and its
// decisions never touch more than the inputs they were given.
//
// Input: the scenario text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "scenario.h"
#include "scenario_faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ox::SScenario sc;
    std::string reason;
    if (!ox::ParseScenario(text, "dir", sc, reason)) {
        Check(!reason.empty());
        return 0;
    }
    Check(!sc.Recording.empty());
    for (const ox::SFault& f : sc.Faults) {
        Check(f.AtMs >= 0 && f.ForMs != 0 && f.ForMs >= -1 && f.EveryMs >= 0);
        Check(f.EveryMs == 0 || (f.ForMs > 0 && f.EveryMs > f.ForMs));
        Check(f.Fraction >= 0 && f.Fraction <= 1);
        int64_t next = 0;
        const bool active = f.ActiveAt(f.AtMs, next);
        Check(active);
        Check(next == -1 || next > f.AtMs);
    }

    ox::CScenarioFaults faults;
    faults.Arm(sc, "fuzz.json");
    int connected[3] = {-1, 1, 0}, motion[3] = {-1, 0, 1};
    faults.AddInput(true, 1, 0, &connected[0], &motion[0]);
    faults.AddInput(true, 1, 1, &connected[1], &motion[1]);
    faults.AddInput(true, 2, 0, &connected[2], &motion[2]);
    faults.AddInput(false, 2, 0, nullptr, nullptr);
    PSFILE_PACKET packet;
    memset(&packet, 0, sizeof(packet));
    for (int64_t ms = 0; ms < 60000; ms += 40) {
        packet.type = static_cast<uint16_t>((ms / 40) % 4);
        for (size_t entry = 0; entry < 4; ++entry) {
            unsigned int ts = 1000000;
            faults.Admit(entry < 3, entry < 3 ? entry : 0, packet, ms * 1000000, ts);
        }
        unsigned int ts = 7;
        Check(faults.Admit(true, 3, packet, ms * 1000000, ts) && ts == 7);  // no such entry: untouched
    }
    for (int i = 0; i < 3; ++i)
        Check(connected[i] >= -1 && connected[i] <= 1 && motion[i] >= -1 && motion[i] <= 1);
    return 0;
}
