// The fleet settings of a scenario file ("loop", "offsets", "drift_ppm") and what
// they make of each device: where it starts in the recording and its clock's rate.
//
//   {"recording": "lobby.ps", "seed": 7, "faults": [],
//    "loop": "seamless", "offsets": "spread", "drift_ppm": [-100, 100]}
#ifndef CAMREPLAYER_SCENARIO_FLEET_H
#define CAMREPLAYER_SCENARIO_FLEET_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "psfile.h"
#include "scenario.h"

namespace ox {

// Whether key is one of the fleet settings of a scenario file.
bool IsFleetKey(const std::string& key);

// Checks one fleet setting into fleet; false with the reason.
bool ReadFleetKey(const std::string& key, const nlohmann::json& value, SFleet& fleet, std::string& reason);

// One device of a fleet.
struct SDevicePlan {
    int Dev = 0;
    int64_t OffsetMs = 0;   // playing time of the recording skipped at its start, below lengthMs
    double DriftPpm = 0;    // above 0: its frames and stamps run fast

    // A device that plays in step with plain playback.
    bool Lockstep() const { return OffsetMs == 0 && DriftPpm == 0; }
};

// The plan of each device (sorted, unique) for a recording whose passes last
// lengthMs; the same seed gives the same plans.
std::vector<SDevicePlan> PlanFleet(const SFleet& fleet, uint64_t seed, const std::vector<int>& devices,
                                   int64_t lengthMs);

// The playing time of one pass of the recording open in ps, from its first frame to
// where a seamless next pass's first frame follows; false when it cannot be read.
bool MeasurePass(CPSFile& ps, int64_t& lengthMs);

}  // namespace ox

#endif
