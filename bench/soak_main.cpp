// ./dev soak [MINUTES]: 255 devices (every number) on 32 recordings through the
// real plug-in, one video and one audio input each. Every minute it prints the
// frames delivered against those expected, resident memory, open descriptors
// and the lateness of that minute's frames; it fails when a frame went
// missing, an input never played, or memory or descriptors grew.
#include <cstdlib>

#include "playback_harness.h"

int main(int argc, char** argv)
{
    const int minutes = argc > 1 ? atoi(argv[1]) : 10;
    if (minutes <= 0) {
        fprintf(stderr, "usage: soak [MINUTES]   (default 10)\n");
        return 2;
    }
    harness::CameraRates rates;
    rates.seconds = 20;
    rates.payloadBytes = 1024;
    const int devices = 255, recordings = 32;

    const int fdsBefore = harness::OpenDescriptors();
    long rssFirst = 0, rssLast = 0;
    int fdsFirst = 0, fdsLast = 0;
    bool ok = true;
    {
        harness::StandInRun run(recordings, devices, rates);
        if (!run.ok) {
            fprintf(stderr, "soak: the %d devices did not all start playing (%u of %d inputs)\n", devices,
                    run.tracker.InputsSeen(), 2 * devices);
            return 1;
        }
        printf("soak: %d devices on %d recordings (%u s, %u video + %u audio packets each), %d minutes\n", devices,
               recordings, rates.seconds, rates.VideoPackets(), rates.AudioPackets(), minutes);
        printf("%6s %12s %12s %8s %7s %10s %5s %10s %10s\n", "minute", "delivered", "expected", "missing", "inputs",
               "rss_kib", "fds", "p99_us", "max_us");
        for (int m = 1; m <= minutes; ++m) {
            run.tracker.Lateness().Reset();
            std::this_thread::sleep_for(std::chrono::minutes(1));
            const uint64_t delivered = run.tracker.Frames(), missing = run.tracker.Missing();
            rssLast = harness::ResidentKiB();
            fdsLast = harness::OpenDescriptors();
            if (m == 1) {
                rssFirst = rssLast;
                fdsFirst = fdsLast;
            }
            printf("%6d %12llu %12llu %8llu %7u %10ld %5d %10.0f %10.0f\n", m,
                   static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(delivered + missing),
                   static_cast<unsigned long long>(missing), run.tracker.InputsSeen(), rssLast, fdsLast,
                   run.tracker.Lateness().QuantileUs(0.99), run.tracker.Lateness().MaxUs());
            fflush(stdout);
        }
        run.host.Close();
        if (run.tracker.Missing() != 0 || run.tracker.InputsSeen() != 2u * devices)
            ok = false;
    }
    const int fdsAfter = harness::OpenDescriptors();
    printf("resident memory %+ld KiB since minute 1; descriptors %+d since minute 1, %+d after Close\n",
           rssLast - rssFirst, fdsLast - fdsFirst, fdsAfter - fdsBefore);
    // Allocator arenas settle within a few MiB; growth beyond that is a leak.
    if (fdsLast != fdsFirst || fdsAfter != fdsBefore || rssLast - rssFirst > 8192)
        ok = false;
    printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
