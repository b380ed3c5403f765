// `camreplay host --web` with a viewer beside the same run without one: the
// plug-in's lateness p99 and the tool's CPU on 16 inputs of a 640x480 MPEG-2
// sample at 25 fps, and on 64 inputs, where the pictures may thin out but the
// replay may not. The viewer reads the event stream as the page does. Each run's
// figures are its own; the run with the lowest lateness of each kind is reported.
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

#include "figure.h"
#include "tempdir.h"
#include "tool_process.h"

namespace {

const int RUN_SECONDS = 10;
// Runs of each kind, alternating; the best of each counts (the machine is shared).
const int REPETITIONS = 3;
// The pictures are counted after the start, once the cameras are connected.
const int SETTLE_SECONDS = 3;

struct SRun {
    double p99Ms = 0;          // mean over the inputs of their lateness p99
    double cpuCores = 0;       // the tool's user and system time over its wall time
    double picturesPerTile = 0;
    bool ok = false;
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

SRun Run(const std::string& dir, const std::string& address, bool viewer)
{
    SRun r;
    const std::string out = dir + "/host.out";
    std::vector<std::string> args = {CAMREPLAY_TOOL_PATH, "host", address, "--seconds", std::to_string(RUN_SECONDS)};
    if (viewer)
        args.insert(args.end(), {"--web", "0"});
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = bench::SpawnTool(dir, out, args);
    std::atomic<uint64_t> pictures{0};
    int tiles = 0;
    std::thread reader;
    if (viewer) {
        const int port = bench::WebPortOf(out);
        reader = std::thread([&, port] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(5, 0);
            std::string pending;
            c.Get("/events", [&](const char* data, size_t length) {
                pending.append(data, length);
                for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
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

    const std::string text = fixtures::ReadFileText(out);
    size_t pos = text.find("summary after");
    double sum = 0;
    for (pos = pos == std::string::npos ? text.size() : text.find('\n', text.find('\n', pos) + 1) + 1;
         pos < text.size() && text.compare(pos, 6, "total:") != 0;) {
        const size_t end = text.find('\n', pos);
        int dev;
        char input[16];
        unsigned long long frames, bytes, alarms;
        unsigned passes;
        double p50, p99, max;
        if (sscanf(text.c_str() + pos, "%d %15s %llu %llu %llu %u %lf %lf %lf", &dev, input, &frames, &bytes,
                   &alarms, &passes, &p50, &p99, &max) == 9) {
            sum += p99;
            ++tiles;
        }
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && tiles > 0;
    if (!r.ok)
        fprintf(stderr, "bench_web: the run of %s failed:\n%s\n", address.c_str(), text.c_str());
    r.p99Ms = tiles ? sum / tiles : 0;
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
    for (int inputs : {16, 64}) {
        const std::string address = "sample.ps#" + std::to_string(inputs) + ".1.0";
        SRun plain, viewed;
        for (int i = 0; i < REPETITIONS; ++i) {
            const SRun p = Run(dir.path(), address, false), v = Run(dir.path(), address, true);
            if (i == 0 || p.p99Ms < plain.p99Ms)
                plain = p;
            if (i == 0 || v.p99Ms < viewed.p99Ms)
                viewed = v;
            ok = ok && p.ok && v.ok;
        }
        const std::string n = std::to_string(inputs);
        const bool within = viewed.p99Ms <= plain.p99Ms * 1.1 || viewed.p99Ms - plain.p99Ms < 0.05;
        bench::Figure("web view, " + n + " inputs: lateness p99 (mean of inputs)", viewed.p99Ms, "ms",
                      "without a viewer", plain.p99Ms, "<= 1.1x", bench::Verdict(within));
        bench::Figure("web view, " + n + " inputs: camreplay host CPU", viewed.cpuCores, "cores",
                      "without a viewer", plain.cpuCores, inputs == 16 ? "<= 1 core" : "",
                      bench::Verdict(viewed.cpuCores <= 1.0));
        if (inputs == 16) {
            pictures16 = viewed.picturesPerTile;
            bench::Figure("web view, 16 inputs: pictures per tile", viewed.picturesPerTile, "/s", "frames per input",
                          25, ">= 1/s", bench::Verdict(viewed.picturesPerTile >= 1));
        } else {
            bench::Figure("web view, 64 inputs: pictures per tile", viewed.picturesPerTile, "/s", "with 16 inputs",
                          pictures16, ">= 1/s", bench::Verdict(viewed.picturesPerTile >= 1));
        }
    }
    return ok ? 0 : 1;
}
