/*
 * Groups the reported inputs by the recording path in their address, loads each path's scenario
 * and plans its devices in one call, then files the start offsets and clock drifts by device
 * number.
 */
#include "host_fleet.h"

#include <cstdio>

#include "host_documents.h"
#include "psfile.h"
#include "scenario.h"
#include "scenario_fleet.h"

namespace camreplay {

std::map<int, SFleetPlace> FleetPlaces(const std::vector<SInputView>& inputs)
{
    // The plug-in plans the devices of one scenario path together, as here.
    std::map<std::string, std::vector<int>> devices;
    for (const SInputView& v : inputs)
        if (v.reported)
            devices[AddressRecordingPath(v.address)].push_back(v.device);
    std::map<int, SFleetPlace> places;
    for (const auto& d : devices) {
        ox::SScenario scenario;
        std::string reason;
        // A path that is no scenario, does not load or has no fleet keys is passed over, so its
        // devices have no entry in the result.
        if (!ox::IsScenarioFile(d.first) || !ox::LoadScenario(d.first, scenario, reason) || !scenario.Fleet.Used())
            continue;
        CPSFile file;
        int64_t passMs = 0;
        if (file.Open(scenario.Recording.c_str()) != PSFILE_OK || !ox::MeasurePass(file, passMs))
            continue;
        // The plan counts in milliseconds and the place in seconds: an offset of 2000 becomes 2.0.
        for (const ox::SDevicePlan& p : ox::PlanFleet(scenario.Fleet, scenario.Seed, d.second, passMs))
            places[p.Dev] = SFleetPlace{static_cast<double>(p.OffsetMs) / 1000.0, p.DriftPpm};
    }
    return places;
}

std::string FleetLabel(const SFleetPlace& place)
{
    char text[96];
    snprintf(text, sizeof(text), "starts at %.3f s, drift %+.1f ppm", place.offsetSeconds, place.driftPpm);
    return text;
}

}  // namespace camreplay
