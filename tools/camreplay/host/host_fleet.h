// Where each device of a fleet starts in its recording and how fast its clock runs, as
// the plug-in plans them for the devices that share a scenario: what the summary's rows
// and the web view's tiles name.
#ifndef CAMREPLAY_HOST_FLEET_H
#define CAMREPLAY_HOST_FLEET_H

#include <map>
#include <string>
#include <vector>

#include "host_stats.h"

namespace camreplay {

struct SFleetPlace {
    double offsetSeconds = 0;
    double driftPpm = 0;
};

// By device number, for the reported inputs whose address names a scenario with fleet keys.
std::map<int, SFleetPlace> FleetPlaces(const std::vector<SInputView>& inputs);

// "starts at 2.000 s, drift +56.8 ppm"
std::string FleetLabel(const SFleetPlace& place);

}  // namespace camreplay

#endif
