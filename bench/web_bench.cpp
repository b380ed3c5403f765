// `camreplay host --web` with a viewer beside the same run without one: the
// plug-in's lateness p99 and the tool's CPU on 16 inputs of a 640x480 MPEG-2
// sample at 25 fps, and on 64 inputs, where the pictures may thin out but the
// replay may not. The viewer reads the event stream as the page does. Lateness
// is the tool's own, from each frame's arrival time in microseconds (`--json`).
// A page says which tiles it has on screen and only those are decoded; this viewer
// shows every tile (as a script reading the stream does, or a wall), and, on 64 inputs,
// also a screenful of 16 of them. Runs with and without a viewer alternate in pairs;
// the verdict is met when the median of the pairs' ratios lies within the goal at
// about 95 % confidence, printed with their spread.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "figure.h"
#include "tempdir.h"
#include "tool_process.h"

namespace {

const int RUN_SECONDS = 7;
// Pairs of runs, with and without a viewer.
const int PAIRS = 9;
// The pictures are counted after the start, once the cameras are connected.
const int SETTLE_SECONDS = 3;

struct SRun {
    double p99Us = 0;          // mean over the inputs of their lateness p99
    double cpuCores = 0;       // the tool's user and system time over its wall time
    double picturesPerTile = 0;
    bool ok = false;
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// showOnly: the viewer says it shows the first this many video inputs (0: it says nothing, and is sent all).
SRun Run(const std::string& dir, const std::string& address, bool viewer, size_t showOnly = 0)
{
    SRun r;
    const std::string out = dir + "/host.err";
    const std::string jsonOut = dir + "/host.json";
    std::vector<std::string> args = {CAMREPLAY_TOOL_PATH, "host", address, "--seconds", std::to_string(RUN_SECONDS),
                                     "--json"};
    if (viewer)
        args.insert(args.end(), {"--web", "0"});
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = bench::SpawnTool(dir, out, args, jsonOut);
    std::atomic<uint64_t> pictures{0};
    int tiles = 0;
    std::thread reader;
    if (viewer) {
        const int port = bench::WebPortOf(out);
        reader = std::thread([&, port] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(5, 0);
            std::string pending, token;
            bool told = showOnly == 0;
            c.Get("/events", [&](const char* data, size_t length) {
                pending.append(data, length);
                for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
                    const size_t at = pending.find("data: ");
                    const std::string body = at < end ? pending.substr(at + 6, end - at - 6) : std::string();
                    if (pending.compare(0, 13, "event: viewer") == 0)
                        token = body;
                    if (!told && !token.empty() && pending.compare(0, 12, "event: state") == 0) {
                        const nlohmann::json state = nlohmann::json::parse(body, nullptr, false);
                        std::string ids;
                        size_t n = 0;
                        if (state.is_object() && state.contains("inputs"))
                            for (const nlohmann::json& in : state["inputs"])
                                if (!in.value("audio", false) && n < showOnly) {
                                    ids += std::to_string(in.value("id", 0UL)) + " ";
                                    ++n;
                                }
                        if (n == showOnly) {
                            httplib::Client tell("127.0.0.1", port);
                            told = tell.Post(("/shown?viewer=" + token).c_str(), ids, "text/plain") != nullptr;
                        }
                    }
                    if (pending.compare(0, 14, "event: picture") == 0 &&
                        Seconds(start, std::chrono::steady_clock::now()) > SETTLE_SECONDS)
                        ++pictures;
                }
                return true;
            });
        });
    }
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    const double wall = Seconds(start, std::chrono::steady_clock::now());
    if (reader.joinable())
        reader.join();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.cpuCores = cpu / wall;

    double sum = 0;
    const nlohmann::json j = nlohmann::json::parse(fixtures::ReadFileText(jsonOut), nullptr, false);
    if (j.is_object() && j.contains("inputs")) {
        for (const nlohmann::json& in : j["inputs"]) {
            if (in.value("kind", "") != "video" || in.value("frames", 0) < 2)
                continue;
            sum += in["late_us"]["p99"].get<double>();
            ++tiles;
        }
    }
    const std::string text = fixtures::ReadFileText(out);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && tiles > 0;
    if (!r.ok)
        fprintf(stderr, "bench_web: the run of %s failed:\n%s\n", address.c_str(), text.c_str());
    r.p99Us = tiles ? sum / tiles : 0;
    r.picturesPerTile = tiles ? static_cast<double>(pictures) / tiles / (RUN_SECONDS - SETTLE_SECONDS) : 0;
    return r;
}

}  // namespace

int main()
{
    fixtures::TempDir dir;
    const std::string make = std::string(CAMREPLAY_TOOL_PATH) + " make-sample " + dir.file("sample.ps") +
                             " --seconds 30 --size 640x480 --fps 25 --motion 5/10 > /dev/null";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "bench_web: make-sample failed\n");
        return 1;
    }
    bool ok = true;
    double pictures16 = 0;
    struct Case {
        int inputs;
        size_t shown;  // 0: every tile
    } cases[] = {{16, 0}, {64, 0}, {64, 16}};
    for (const Case& k : cases) {
        const int inputs = k.inputs;
        const std::string address = "sample.ps#" + std::to_string(inputs) + ".1.0";
        std::vector<SRun> viewedRuns;
        bench::SPaired late, cpu;
        bench::SPaired runs = bench::Alternate(
            PAIRS,
            [&] {
                const SRun v = Run(dir.path(), address, true, k.shown);
                ok = ok && v.ok;
                viewedRuns.push_back(v);
                cpu.ours.push_back(v.cpuCores);
                return v.p99Us;
            },
            [&] {
                const SRun p = Run(dir.path(), address, false);
                ok = ok && p.ok;
                cpu.peer.push_back(p.cpuCores);
                return p.p99Us;
            });
        const std::string n = std::to_string(inputs) + " inputs" +
                              (k.shown ? ", " + std::to_string(k.shown) + " of them on screen" : "");
        bench::FigurePairedDecided("web view, " + n + ": lateness p99 (mean of inputs)", runs, 1, "us",
                                   "without a viewer", "<= 1.1x", 1.1);
        bench::FigurePaired("web view, " + n + ": camreplay host CPU", cpu, 1, "cores", "without a viewer");
        if (k.shown)
            continue;
        if (inputs == 16)
            bench::Figure("web view, 16 inputs: camreplay host CPU with a viewer (median)", bench::Num(cpu.Ours()),
                          "cores", "<= 1 core", bench::Verdict(cpu.Ours() <= 1.0));
        std::vector<double> pictures;
        for (const SRun& v : viewedRuns)
            pictures.push_back(v.picturesPerTile);
        const double perTile = bench::SPaired::Median(pictures);
        if (inputs == 16) {
            pictures16 = perTile;
            bench::Figure("web view, 16 inputs: pictures per tile", perTile, "/s", "frames per input", 25, ">= 1/s",
                          bench::Verdict(perTile >= 1));
        } else {
            bench::Figure("web view, 64 inputs: pictures per tile", perTile, "/s", "with 16 inputs", pictures16,
                          ">= 1/s", bench::Verdict(perTile >= 1));
        }
    }
    return ok ? 0 : 1;
}
