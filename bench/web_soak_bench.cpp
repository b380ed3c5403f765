// A wall screen left on: `camreplay host --web` with one viewer reading the page's
// event stream and `--record` storing what arrives, at 24 inputs (12 cameras of a
// 352x288 MPEG-2 sample at 25 fps with G.711 audio), for MINUTES (default 30; the
// first argument, or CAMREPLAYER_WEB_SOAK_MINUTES as ./dev bench passes it). Every
// 10 s it reads the tool's resident memory and open descriptors from /proc; the
// figures compare the last minute with the first (allocator arenas and the
// timelines' ten-minute window fill in it) and give the growth per hour from a
// least-squares line through the samples after it, with their spread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include "figure.h"
#include "tempdir.h"
#include "tool_process.h"

namespace {

const int SAMPLE_SECONDS = 10;

struct SSample {
    double minutes = 0;
    double rssMiB = 0;
    int fds = 0;
};

double ResidentMiB(pid_t pid)
{
    long pages = 0, resident = 0;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
    if (!f)
        return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident < 0 ? -1 : static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

int Descriptors(pid_t pid)
{
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// Least-squares slope of resident memory over the samples, in MiB per hour.
double SlopePerHour(const std::vector<SSample>& s)
{
    if (s.size() < 2)
        return 0;
    double mx = 0, my = 0;
    for (const SSample& x : s) {
        mx += x.minutes;
        my += x.rssMiB;
    }
    mx /= static_cast<double>(s.size());
    my /= static_cast<double>(s.size());
    double sxy = 0, sxx = 0;
    for (const SSample& x : s) {
        sxy += (x.minutes - mx) * (x.rssMiB - my);
        sxx += (x.minutes - mx) * (x.minutes - mx);
    }
    return sxx > 0 ? sxy / sxx * 60 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int minutes = 30;
    if (const char* env = getenv("CAMREPLAYER_WEB_SOAK_MINUTES"))
        minutes = atoi(env);
    if (argc > 1 && argv[1][0] != '-')
        minutes = atoi(argv[1]);
    if (minutes < 2) {
        fprintf(stderr, "usage: bench_web_soak [MINUTES]  (at least 2)\n");
        return 2;
    }
    fixtures::TempDir dir;
    const std::string make = std::string(CAMREPLAY_TOOL_PATH) + " make-sample " + dir.file("sample.ps") +
                             " --seconds 60 --size 352x288 --fps 25 --audio --motion 5/15 > /dev/null";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "bench_web_soak: make-sample failed\n");
        return 1;
    }
    const std::string out = dir.file("host.out");
    const pid_t pid = bench::SpawnTool(dir.path(), out,
                            {CAMREPLAY_TOOL_PATH, "host", "sample.ps#12.1.1", "--web", "0", "--record", "rec"});
    const int port = bench::WebPortOf(out);
    if (!port) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fprintf(stderr, "bench_web_soak: no web view:\n%s\n", fixtures::ReadFileText(out).c_str());
        return 1;
    }

    // The one viewer: the page's event stream, read as it arrives, and the recording's picture once.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> events{0}, reconnects{0};
    std::thread viewer([&] {
        while (!stop) {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            c.Get("/recordings/0.svg");
            std::string pending;
            c.Get("/events", [&](const char* data, size_t length) {
                pending.append(data, length);
                for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2))
                    ++events;
                return !stop;
            });
            if (!stop) {
                ++reconnects;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    });

    printf("%7s %10s %5s %12s\n", "minute", "rss_mib", "fds", "events");
    const auto start = std::chrono::steady_clock::now();
    std::vector<SSample> samples;
    bool alive = true;
    for (int i = 1; alive && i <= minutes * 60 / SAMPLE_SECONDS; ++i) {
        std::this_thread::sleep_until(start + std::chrono::seconds(i * SAMPLE_SECONDS));
        SSample s;
        s.minutes = static_cast<double>(i * SAMPLE_SECONDS) / 60.0;
        s.rssMiB = ResidentMiB(pid);
        s.fds = Descriptors(pid);
        alive = s.rssMiB > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
        if (!alive)
            break;
        samples.push_back(s);
        if (i * SAMPLE_SECONDS % 60 == 0) {
            printf("%7.0f %10.1f %5d %12llu\n", s.minutes, s.rssMiB, s.fds,
                   static_cast<unsigned long long>(events.load()));
            fflush(stdout);
        }
    }
    // The viewer first, so that the end of the run is not taken for a dropped stream.
    stop = true;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    viewer.join();
    if (!alive || samples.empty()) {
        fprintf(stderr, "bench_web_soak: camreplay host ended early:\n%s\n", fixtures::ReadFileText(out).c_str());
        return 1;
    }

    // Minute 1 and the last minute, each the mean of its samples.
    const size_t perMinute = 60 / SAMPLE_SECONDS;
    auto meanOf = [&](size_t from) {
        double sum = 0;
        for (size_t k = from; k < from + perMinute; ++k)
            sum += samples[k].rssMiB;
        return sum / static_cast<double>(perMinute);
    };
    const double first = meanOf(0), last = meanOf(samples.size() - perMinute);
    const std::vector<SSample> after(samples.begin() + static_cast<long>(perMinute), samples.end());
    double lo = after.front().rssMiB, hi = lo;
    int fdsLo = samples.front().fds, fdsHi = fdsLo;
    for (const SSample& s : after) {
        lo = std::min(lo, s.rssMiB);
        hi = std::max(hi, s.rssMiB);
    }
    for (const SSample& s : samples) {
        fdsLo = std::min(fdsLo, s.fds);
        fdsHi = std::max(fdsHi, s.fds);
    }
    const double slope = SlopePerHour(after);
    printf("resident memory after minute 1: %.1f to %.1f MiB (spread %.1f MiB); descriptors %d to %d; "
           "the viewer reconnected %llu times\n",
           lo, hi, hi - lo, fdsLo, fdsHi, static_cast<unsigned long long>(reconnects.load()));
    const std::string n = std::to_string(minutes);
    const bool flat = last <= first * 1.03;
    bench::Figure("web soak, 24 inputs, " + n + " min: resident memory, last minute (spread " + bench::Num(hi - lo) +
                      " MiB)",
                  last, "MiB", "minute 1", first, "<= 1.03x", bench::Verdict(flat));
    // A leak of 0.2 MiB a minute is 12 MiB an hour: a tenth of the tool's size.
    const bool slow = slope <= first * 0.02;
    bench::Figure("web soak, 24 inputs, " + n + " min: resident growth per hour after minute 1", slope, "MiB/h",
                  "resident at minute 1", first, "<= 0.02x", bench::Verdict(slow));
    const bool fdsSteady = fdsLo == fdsHi && reconnects == 0;
    bench::Figure("web soak, 24 inputs, " + n + " min: open descriptors, most", fdsHi, "", "fewest", fdsLo,
                  "= 1x, no reconnect", bench::Verdict(fdsSteady));
    const bool ended = WIFEXITED(status);
    if (!ended)
        fprintf(stderr, "bench_web_soak: camreplay host did not end by itself on SIGTERM\n");
    return flat && slow && fdsSteady && ended ? 0 : 1;
}
