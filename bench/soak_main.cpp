// ./dev soak [MINUTES]: 255 devices (every number) on 32 recordings through the
// real plug-in, one video and one audio input each; with --long, 2 devices of 16
// video inputs on 2 long recordings (1.44 M packets each, as many as an hour of 16
// cameras, recorded 1 ms apart so that a pass takes 90 s and passes follow one
// another). Every minute it prints the frames delivered against those expected,
// resident memory, open descriptors and the lateness of that minute's frames; it
// fails when a frame went missing, an input never played, or memory or
// descriptors grew.
#include <cstdlib>
#include <cstring>

#include "long_recording.h"
#include "playback_harness.h"

namespace {

struct SoakResult {
    long rssFirst = 0, rssLast = 0;
    int fdsFirst = 0, fdsLast = 0;
};

// The minute lines of a run that is playing; the result's gauges of the first and last minute.
SoakResult EveryMinute(harness::PassTracker& tracker, int minutes)
{
    SoakResult r;
    printf("%6s %12s %12s %8s %7s %10s %5s %10s %10s\n", "minute", "delivered", "expected", "missing", "inputs",
           "rss_kib", "fds", "p99_us", "max_us");
    for (int m = 1; m <= minutes; ++m) {
        tracker.Lateness().Reset();
        std::this_thread::sleep_for(std::chrono::minutes(1));
        const uint64_t delivered = tracker.Frames(), missing = tracker.Missing();
        r.rssLast = harness::ResidentKiB();
        r.fdsLast = harness::OpenDescriptors();
        if (m == 1) {
            r.rssFirst = r.rssLast;
            r.fdsFirst = r.fdsLast;
        }
        printf("%6d %12llu %12llu %8llu %7u %10ld %5d %10.0f %10.0f\n", m, static_cast<unsigned long long>(delivered),
               static_cast<unsigned long long>(delivered + missing), static_cast<unsigned long long>(missing),
               tracker.InputsSeen(), r.rssLast, r.fdsLast, tracker.Lateness().QuantileUs(0.99),
               tracker.Lateness().MaxUs());
        fflush(stdout);
    }
    return r;
}

// Allocator arenas settle within a few MiB; growth beyond that is a leak.
bool Verdict(const SoakResult& r, int fdsBefore, int fdsAfter, bool played)
{
    printf("resident memory %+ld KiB since minute 1; descriptors %+d since minute 1, %+d after Close\n",
           r.rssLast - r.rssFirst, r.fdsLast - r.fdsFirst, fdsAfter - fdsBefore);
    const bool ok = played && r.fdsLast == r.fdsFirst && fdsAfter == fdsBefore && r.rssLast - r.rssFirst <= 8192;
    printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok;
}

int ManyDevices(int minutes)
{
    harness::CameraRates rates;
    rates.seconds = 20;
    rates.payloadBytes = 1024;
    const int devices = 255, recordings = 32;

    const int fdsBefore = harness::OpenDescriptors();
    SoakResult r;
    bool played = true;
    {
        harness::StandInRun run(recordings, devices, rates);
        if (!run.ok) {
            fprintf(stderr, "soak: the %d devices did not all start playing (%u of %d inputs)\n", devices,
                    run.tracker.InputsSeen(), 2 * devices);
            return 1;
        }
        printf("soak: %d devices on %d recordings (%u s, %u video + %u audio packets each), %d minutes\n", devices,
               recordings, rates.seconds, rates.VideoPackets(), rates.AudioPackets(), minutes);
        r = EveryMinute(run.tracker, minutes);
        run.host.Close();
        played = run.tracker.Missing() == 0 && run.tracker.InputsSeen() == 2u * devices;
    }
    return Verdict(r, fdsBefore, harness::OpenDescriptors(), played) ? 0 : 1;
}

int LongRecordings(int minutes)
{
    const int recordings = 2;
    harness::LongRecordingShape shape;
    shape.packets = 1440000;
    shape.frameMs = 1;
    const unsigned perInput = static_cast<unsigned>(shape.packets / shape.cameras);

    const int fdsBefore = harness::OpenDescriptors();
    SoakResult r;
    bool played = true;
    {
        fixtures::TempDir dir;
        fixtures::ScopedCwd cwd(dir.path());
        std::vector<fixtures::DeviceConfig> devices;
        for (int k = 0; k < recordings; ++k) {
            const std::string name = "long" + std::to_string(k) + ".ps";
            if (!harness::WriteLongRecordingFiles(dir.file(name), shape)) {
                fprintf(stderr, "soak: cannot write %s\n", dir.file(name).c_str());
                return 1;
            }
            devices.push_back(fixtures::DeviceConfig(k + 1, name + "#1.16.0"));
        }
        harness::PassTracker tracker(perInput, 0);
        camhost::Host host;
        host.SetRecordEvents(false);
        host.SetListener([&](const camhost::Event& e) {
            if (e.IsFrame())
                tracker.OnFrame(e.providerID, e.arrivalNs, e.commonInfo.timeStamp, e.commonInfo.milliSeconds);
        });
        const unsigned inputs = recordings * shape.cameras;
        if (!host.Load() || host.SendConfig(fixtures::ConfigText(devices)) != 0 || !host.StartWorker() ||
            !harness::WaitUntil([&] { return tracker.InputsSeen() >= inputs; }, 30)) {
            fprintf(stderr, "soak: the long recordings did not start playing (%u of %u inputs)\n",
                    tracker.InputsSeen(), inputs);
            return 1;
        }
        printf("soak: %d devices of %u video inputs on %d recordings of %llu packets (%.0f s a pass), %d minutes;"
               " their frame maps would hold %.0f MiB\n",
               recordings, shape.cameras, recordings, static_cast<unsigned long long>(shape.packets),
               static_cast<double>(perInput) * shape.frameMs / 1000, minutes,
               recordings * harness::FrameMapMiB(shape.packets));
        r = EveryMinute(tracker, minutes);
        host.Close();
        printf("complete passes %llu (of every input), short ones %llu; longest pause between passes %.0f ms"
               " (1000 ms of it the end-of-pass sleep)\n",
               static_cast<unsigned long long>(tracker.CompletePasses()),
               static_cast<unsigned long long>(tracker.ShortPasses()), tracker.MaxPauseMs());
        played = tracker.Missing() == 0 && tracker.InputsSeen() == inputs;
    }
    return Verdict(r, fdsBefore, harness::OpenDescriptors(), played) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool longRecordings = argc > 1 && strcmp(argv[1], "--long") == 0;
    const int at = longRecordings ? 2 : 1;
    const int minutes = argc > at ? atoi(argv[at]) : 10;
    if (minutes <= 0) {
        fprintf(stderr, "usage: soak [--long] [MINUTES]   (default 10)\n");
        return 2;
    }
    return longRecordings ? LongRecordings(minutes) : ManyDevices(minutes);
}
