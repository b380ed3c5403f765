/*
 * Reads the fleet settings of a scenario and turns them into a start offset and a clock rate for
 * each device. ReadFleetKey checks one setting at a time into an SFleet; PlanFleet later combines
 * that with the seed, the device numbers and the length of a pass. Random values hang only on the
 * seed, the device number and a salt, so adding a device leaves the others' draws alone, while
 * spread offsets depend on a device's rank and do move.
 */
#include "scenario_fleet.h"

#include <algorithm>
#include <cmath>

namespace ox {

namespace {

using nlohmann::json;

const double MAX_PPM = 100000;      // 10 %: far past any crystal, still a clock
const double MAX_OFFSET_SECONDS = 1e8;
const int MAX_DEVICE = 65535;
const size_t MAX_TABLE = 4096;

// Separate salts keep a device's offset and drift from being the same draw.
const uint64_t SALT_OFFSET = 0x6f66667365747321ULL;
const uint64_t SALT_DRIFT = 0x6472696674707021ULL;

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// A number in [0, 1) drawn for one device from the seed.
double Draw(uint64_t seed, int dev, uint64_t salt)
{
    const uint64_t h = Mix(Mix(seed ^ salt) ^ static_cast<uint64_t>(dev));
    // Keeps the top 53 bits, which a double holds exactly, and scales by 2^-53; the largest result
    // is therefore still below 1.
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// Writes out before the range check, so its value counts only when true is returned.
bool ReadPpm(const json& v, double& out)
{
    if (!v.is_number())
        return false;
    out = v.get<double>();
    return std::isfinite(out) && std::fabs(out) <= MAX_PPM;
}

bool ReadOffsets(const json& v, SFleet& fleet, std::string& reason)
{
    if (v.is_string()) {
        const std::string name = v.get<std::string>();
        if (name == "spread" || name == "random") {
            fleet.Offsets = name == "spread" ? OFFSETS_SPREAD : OFFSETS_RANDOM;
            return true;
        }
    } else if (v.is_object() && v.size() <= MAX_TABLE) {
        fleet.Offsets = OFFSETS_TABLE;
        fleet.OffsetTable.clear();
        for (json::const_iterator it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            // The order matters: std::stoi throws on an empty or non-numeric key, and five digits
            // at most keep it within int. "70000" gets through to the last test and is refused
            // there.
            if (key.empty() || key.size() > 5 || key.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(key) > MAX_DEVICE) {
                reason = "\"offsets\" names devices by number (\"0\" to \"65535\"), not \"" + key.substr(0, 12) + "\"";
                return false;
            }
            const json& s = it.value();
            if (!s.is_number() || !std::isfinite(s.get<double>()) || s.get<double>() < 0 ||
                s.get<double>() > MAX_OFFSET_SECONDS) {
                reason = "\"offsets\" of device " + key + " must be 0 or more seconds (at most 1e8)";
                return false;
            }
            // Seconds become whole milliseconds, rounded: 0.0296 is stored as 30.
            fleet.OffsetTable.push_back(
                std::make_pair(std::stoi(key), static_cast<int64_t>(std::llround(s.get<double>() * 1000))));
        }
        std::sort(fleet.OffsetTable.begin(), fleet.OffsetTable.end());
        return true;
    }
    // Reached by an unknown string, a value of another type and a table with more than MAX_TABLE
    // entries.
    reason = "\"offsets\" must be \"spread\", \"random\" or a table of seconds by device";
    return false;
}

}  // namespace

bool IsFleetKey(const std::string& key) { return key == "loop" || key == "offsets" || key == "drift_ppm"; }

// A key other than "loop" and "offsets" is read as "drift_ppm", so callers must ask IsFleetKey
// first.
bool ReadFleetKey(const std::string& key, const json& v, SFleet& fleet, std::string& reason)
{
    if (key == "loop") {
        if (v.is_string() && (v.get<std::string>() == "pause" || v.get<std::string>() == "seamless")) {
            fleet.Loop = v.get<std::string>() == "pause" ? LOOP_PAUSE : LOOP_SEAMLESS;
            return true;
        }
        reason = "\"loop\" must be \"pause\" or \"seamless\"";
        return false;
    }
    if (key == "offsets")
        return ReadOffsets(v, fleet, reason);
    double lo = 0, hi = 0;
    // A single number fills both ends: 50 acts as [50, 50] and gives each device exactly 50.
    const bool ok = v.is_array() ? v.size() == 2 && ReadPpm(v[0], lo) && ReadPpm(v[1], hi) && lo <= hi
                                 : ReadPpm(v, lo) && ReadPpm(v, hi);
    if (!ok) {
        reason = "\"drift_ppm\" must be a number or [min, max], each from -100000 to 100000";
        return false;
    }
    // A drift of 0 or [0, 0] counts as none, so SFleet::Used stays false for it.
    fleet.HaveDrift = lo != 0 || hi != 0;
    fleet.DriftMinPpm = lo;
    fleet.DriftMaxPpm = hi;
    return true;
}

std::vector<SDevicePlan> PlanFleet(const SFleet& fleet, uint64_t seed, const std::vector<int>& devices,
                                   int64_t lengthMs)
{
    std::vector<int> devs(devices);
    std::sort(devs.begin(), devs.end());
    devs.erase(std::unique(devs.begin(), devs.end()), devs.end());
    std::vector<SDevicePlan> plans(devs.size());
    const int64_t length = std::max<int64_t>(lengthMs, 0);
    for (size_t k = 0; k < devs.size(); ++k) {
        SDevicePlan& p = plans[k];
        p.Dev = devs[k];
        int64_t offset = 0;
        // Spaces the devices evenly by rank: devices 2, 5 and 9 in a pass of 60000 ms start at 0,
        // 20000 and 40000.
        if (fleet.Offsets == OFFSETS_SPREAD)
            offset = static_cast<int64_t>(static_cast<double>(length) * static_cast<double>(k) /
                                          static_cast<double>(devs.size()));
        else if (fleet.Offsets == OFFSETS_RANDOM)
            offset = static_cast<int64_t>(Draw(seed, p.Dev, SALT_OFFSET) * static_cast<double>(length));
        else if (fleet.Offsets == OFFSETS_TABLE)
            for (const std::pair<int, int64_t>& e : fleet.OffsetTable)
                if (e.first == p.Dev)
                    offset = e.second;
        // Table offsets may exceed a pass and wrap into it: 150000 in a pass of 60000 becomes
        // 30000. An empty pass gives 0 and avoids dividing by zero.
        p.OffsetMs = length > 0 ? offset % length : 0;
        // Places the draw between the two ends: [-100, 100] with a draw of 0.75 gives 50.
        if (fleet.HaveDrift)
            p.DriftPpm = fleet.DriftMinPpm + (fleet.DriftMaxPpm - fleet.DriftMinPpm) * Draw(seed, p.Dev, SALT_DRIFT);
    }
    return plans;
}

}  // namespace ox
