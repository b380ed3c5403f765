// camreplay scenario: checks a scenario file as the plug-in reads it and prints the
// timeline of faults each device will see.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "command.h"
#include "recording_check.h"
#include "recording_open.h"
#include "scenario.h"
#include "scenario_fleet.h"
#include "scenario_log.h"
#include "scenario_timeline.h"

namespace camreplay {
namespace {

// Loads a scenario, opens the recording it names and lists, device by device, the windows in which
// faults are in force, as text or as JSON. RunScenario checks the options, then the scenario, then
// the recording, and only then decides which devices get a row. Offsets and drift come from one
// fleet plan made over all those rows, while the fault windows are worked out as each row is
// printed. Both forms of output use the same timeline function and share one flag for shortened
// lists, so that flag is read after the last row.
struct ScenarioArgs {
    std::string file;
    std::string devices;
    double seconds = 600;
    bool json = false;
};

// A timeline stops listing a fault's windows here.
const size_t MAX_WINDOWS = 1000;

// "1,2,5-7" to device numbers; false when it is not such a list.
bool ParseDeviceList(const std::string& text, std::set<int>& out)
{
    size_t pos = 0;
    // The end position is included so that a trailing comma gives one more, empty item, which is
    // then refused: "1," fails, as does an empty list.
    while (pos <= text.size()) {
        // When no comma is left, find returns npos, the largest size_t, and min turns it into the
        // end of the text.
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        int a = 0, b = 0;
        char extra = 0;
        // The extra %c catches leftovers through the count: "5-7" gives 2 and is a range, while
        // "5-7x" gives 3 here and 2 in the next test, and so is refused.
        if (sscanf(item.c_str(), "%d-%d%c", &a, &b, &extra) == 2) {
        } else if (sscanf(item.c_str(), "%d%c", &a, &extra) == 1) {
            b = a;
        } else {
            return false;
        }
        // sscanf skips leading blanks and accepts a plus sign, so " 5" and "+5" get this far and
        // are stopped by the character check. Backward ranges such as 7-5 fail on b < a, and the
        // upper limit also bounds the loop below.
        if (a < 0 || b < a || b > 65535 || item.find_first_not_of("0123456789-") != std::string::npos)
            return false;
        // The set drops repeats and sorts: "3,1-3" gives 1, 2, 3.
        for (int d = a; d <= b; ++d)
            out.insert(d);
        pos = comma + 1;
    }
    return !out.empty();
}

// Milliseconds as seconds with three decimals, so none are lost: 1500 gives "1.500".
std::string Seconds(int64_t ms)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(ms) / 1000.0);
    return buf;
}

int RunScenario(const ScenarioArgs& a, CCommandOutput& out)
{
    // Stays empty when --devices is not given, which further down means that the scenario itself
    // decides the rows.
    std::set<int> wanted;
    if (!a.devices.empty() && !ParseDeviceList(a.devices, wanted))
        return out.UsageError("--devices takes numbers and ranges such as 1,2,5-7, got " + a.devices);
    // Keeps the later conversion to milliseconds well inside int64_t: 1e8 s is 1e11 ms.
    if (a.seconds > 1e8)
        return out.UsageError("--seconds must be at most 1e8");
    const std::string problem = ScenarioPathProblem(a.file);
    if (!problem.empty())
        return out.Fail(EXIT_FAILURE_WORK, problem);
    ox::SScenario sc;
    std::string reason;
    if (!ox::LoadScenario(a.file, sc, reason))
        return out.Fail(EXIT_FAILURE_WORK, a.file + ": " + reason, PSFILE_EINVAL);
    CPSFile rec;
    SOpenedRecording how;
    const long rc = OpenForInspection(sc.Recording, rec, how);
    if (rc != PSFILE_OK) {
        const std::string why = OpenFailureText(sc.Recording, rc, how);
        // Fail is given the code separately, so the text is cut at its last " (code". If that is
        // absent, rfind returns npos and substr keeps the whole text.
        return out.Fail(EXIT_FAILURE_WORK, a.file + ": recording: " + why.substr(0, why.rfind(" (code")), rc);
    }
    int64_t passMs = 0;
    // The pass is measured only for a scenario that uses the fleet settings. Otherwise this counts
    // as measured and passMs stays 0. It has to happen before the recording is closed.
    const bool measured = !sc.Fleet.Used() || ox::MeasurePass(rec, passMs);
    rec.Close();
    if (!measured)
        return out.Fail(EXIT_FAILURE_WORK, a.file + ": recording: cannot read its packets' times", PSFILE_EREAD);

    // Rows: the devices asked for, else each device a fault names and one for the rest.
    std::vector<int> rows(wanted.begin(), wanted.end());
    // Set when some fault names no devices and so is not tied to the rows. It stays false with
    // --devices, where only the devices asked for are listed.
    bool others = false;
    if (wanted.empty()) {
        std::set<int> named;
        for (const ox::SFault& f : sc.Faults) {
            named.insert(f.Devices.begin(), f.Devices.end());
            others = others || f.Devices.empty();
        }
        // A device with an offset of its own gets a row even if no fault names it.
        for (const std::pair<int, int64_t>& e : sc.Fleet.OffsetTable)
            named.insert(e.first);
        rows.assign(named.begin(), named.end());
    }
    // Offsets spread over the devices listed, which --devices names as the fleet.
    std::map<int, ox::SDevicePlan> plans;
    for (const ox::SDevicePlan& p : ox::PlanFleet(sc.Fleet, sc.Seed, rows, passMs))
        plans[p.Dev] = p;
    // The span is cut to whole milliseconds, the unit of the windows.
    const int64_t untilMs = static_cast<int64_t>(a.seconds * 1000);
    bool truncated = false;
    auto timeline = [&](int dev, bool rest) {
        return ox::DeviceTimeline(sc, dev, rest, untilMs, MAX_WINDOWS, truncated);
    };

    if (out.IsJson()) {
        nlohmann::ordered_json j = out.Envelope();
        j["scenario"] = a.file;
        j["recording"] = sc.Recording;
        j["seed"] = sc.Seed;
        j["seconds"] = a.seconds;
        j["loop"] = sc.Fleet.Loop == ox::LOOP_SEAMLESS ? "seamless" : "pause";
        // Left out otherwise, because passMs was then never measured.
        if (sc.Fleet.Used())
            j["pass_length"] = passMs / 1000.0;
        j["devices"] = nlohmann::ordered_json::array();
        auto row = [&](int dev, bool rest) {
            nlohmann::ordered_json d;
            // The row for the remaining devices has null in place of a number, and no offset or
            // drift, since the plan covers only the devices in rows.
            d["device"] = rest ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(dev);
            if (!rest && sc.Fleet.Used()) {
                d["offset"] = plans[dev].OffsetMs / 1000.0;
                d["drift_ppm"] = plans[dev].DriftPpm;
            }
            d["faults"] = nlohmann::ordered_json::array();
            for (const ox::SFaultWindow& w : timeline(dev, rest)) {
                // w.Fault is a position in sc.Faults, counted from 0, and the same number is
                // printed as "index". Several windows can therefore refer to one fault.
                const ox::SFault& f = sc.Faults[w.Fault];
                // A negative EndMs marks a window without an end. It is written as null here and
                // as "end" in the text form.
                nlohmann::ordered_json e{{"fault", ox::FaultName(f.Kind)}, {"index", w.Fault},
                                         {"start", w.StartMs / 1000.0},
                                         {"end", w.EndMs < 0 ? nlohmann::ordered_json(nullptr)
                                                             : nlohmann::ordered_json(w.EndMs / 1000.0)}};
                // An empty list of inputs is written as null, not as an empty array.
                e["inputs"] = f.Inputs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(f.Inputs);
                if (f.Kind == ox::FAULT_DROP) {
                    e["fraction"] = f.Fraction;
                    e["key_frames"] = f.KeyFrames;
                }
                if (f.Kind == ox::FAULT_CLOCK)
                    e["shift"] = f.ShiftSecs;
                d["faults"].push_back(e);
            }
            j["devices"].push_back(d);
        };
        for (int dev : rows)
            row(dev, false);
        // The 0 only fills the parameter. It is not printed, because rest is true.
        if (others)
            row(0, true);
        j["truncated"] = truncated;
        out.Print(j);
        return EXIT_OK;
    }

    std::cout << "scenario " << a.file << ": recording " << sc.Recording << ", seed " << sc.Seed << ", "
              << sc.Faults.size() << (sc.Faults.size() == 1 ? " fault" : " faults") << "\n"
              << "times are seconds from each device's first frame; the first " << Seconds(untilMs) << " s\n";
    if (sc.Fleet.Used())
        std::cout << "passes of " << Seconds(passMs) << " s, "
                  << (sc.Fleet.Loop == ox::LOOP_SEAMLESS ? "seamless (no pause between passes)" : "a pause between passes")
                  << "\n";
    auto print = [&](int dev, bool rest) {
        std::string head = rest ? std::string("every other device") : "device " + std::to_string(dev);
        if (!rest && sc.Fleet.Used()) {
            char fleet[96];
            // The string returned by Seconds is a temporary that lives until the call ends, so its
            // c_str() is valid here but must not be kept. The plus flag gives the drift a sign in
            // both directions, as in +2.0.
            snprintf(fleet, sizeof(fleet), ": starts at %s s, drift %+.1f ppm", Seconds(plans[dev].OffsetMs).c_str(),
                     plans[dev].DriftPpm);
            head += fleet;
        }
        std::cout << head << "\n";
        const std::vector<ox::SFaultWindow> windows = timeline(dev, rest);
        if (windows.empty())
            std::cout << "  no faults\n";
        for (const ox::SFaultWindow& w : windows) {
            const ox::SFault& f = sc.Faults[w.Fault];
            char line[160];
            // Starts are aligned to the right and ends to the left, so that both line up around
            // the dash.
            snprintf(line, sizeof(line), "  %11s - %-11s  %-15s  ", Seconds(w.StartMs).c_str(),
                     w.EndMs < 0 ? "end" : Seconds(w.EndMs).c_str(), ox::FaultName(f.Kind));
            // The detail is appended to a string and not formatted into line, so its length is not
            // bound by the buffer.
            std::string text = line + ox::FaultDetail(f);
            // Removes the padding that is left at the end when a fault has no detail.
            text.erase(text.find_last_not_of(' ') + 1);
            std::cout << text << "\n";
        }
    };
    for (int dev : rows)
        print(dev, false);
    if (others)
        print(0, true);
    // A fault either names devices, which gives rows, or names none, which sets others. With
    // neither, the scenario has no faults to list.
    if (rows.empty() && !others)
        std::cout << "no faults\n";
    if (truncated)
        std::cout << "(at most " << MAX_WINDOWS << " windows of a fault are listed; --seconds shortens the span)\n";
    return EXIT_OK;
}

const Registrar registrar("scenario", 75, [](CLI::App& app, int* exitCode) {
    // Held by the callback as well, because parsing fills these members after this lambda has
    // returned.
    auto args = std::make_shared<ScenarioArgs>();
    CLI::App* cmd = AddCommand(app, "scenario", "Check a scenario file and list the faults each device will see",
        "FILE is a scenario: a JSON object naming a recording and the faults its devices show\n"
        "(disconnect, stall, drop, drop_key_frames, clock). It is checked as the plug-in reads it,\n"
        "its recording is checked, and each device's windows are listed in playing time.\n"
        "With \"offsets\" or \"drift_ppm\", each device's start in the recording and its clock's\n"
        "drift are listed too; \"spread\" spreads over the devices listed, so name the fleet with --devices.\n\n"
        "Examples:\n"
        "  camreplay scenario flaky.json\n"
        "  camreplay scenario flaky.json --devices 1-3 --seconds 120\n"
        "  camreplay scenario flaky.json --json | jq '.devices[] | {device, faults: (.faults | length)}'");
    cmd->add_option("FILE", args->file, "Scenario file to check")->required();
    cmd->add_option("--devices", args->devices, "Device numbers to list, e.g. 1,2,5-7 (default: those named)")
        ->type_name("LIST");
    // The check here covers only the lower bound. RunScenario refuses spans that are too long.
    cmd->add_option("--seconds", args->seconds, "Span of playing time to list (default 600)")
        ->type_name("N")
        ->check(PositiveNumber("seconds"));
    AddJsonFlag(cmd, &args->json);
    cmd->callback([args, exitCode]() {
        CCommandOutput out("scenario", args->json);
        *exitCode = RunScenario(*args, out);
    });
});

}  // namespace
}  // namespace camreplay
