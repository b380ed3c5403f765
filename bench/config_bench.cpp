// One configuration pass at full size: 255 devices with 16 video and 16 audio
// inputs each, applied (reader, cloning and pruning, sort, report built and
// printed), beside the floor of merely parsing the same text with TinyXML.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include "devicemgr.h"
#include "figure.h"

namespace {

// With kInputs this makes 255 x 32 = 8160 inputs. The figure's name in main spells out 255 and 16
// + 16 and has to be changed along with them.
const int kDevices = 255;
const int kInputs = 16;

std::string InputsXml(const char* kind, int device)
{
    std::string xml = std::string("<") + kind + ">";
    for (int n = 0; n < kInputs; ++n) {
        const std::string num = std::to_string(n);
        xml += "<Input Number=\"" + num + "\" Name=\"Dev " + std::to_string(device) + " in " + num +
               "\"><Private DefaultName=\"Camera " + num + "\"/>";
        // The first letter of kind tells "Video" from "Audio": only video inputs get an OSD
        // element.
        if (kind[0] == 'V')
            xml += "<OSD Text=\"Entrance " + num + "\" X=\"10\" Y=\"20\"/>";
        xml += "<Schedule Week=\"127\" From=\"0\" To=\"86400\"/></Input>";
    }
    return xml + "</" + kind + ">";
}

std::string ConfigText()
{
    std::string xml = "<?xml version=\"1.0\" ?><Quol Delta=\"1\"><Devices ID=\"4718592\">";
    for (int d = 1; d <= kDevices; ++d) {
        // The remainder spreads the devices over 32 directory names, rec0 to rec31; device 33 gets
        // rec1/cam33.ps#1.16.16.
        xml += "<Device Number=\"" + std::to_string(d) + "\" Enabled=\"1\" ipAddress=\"rec" + std::to_string(d % 32) +
               "/cam" + std::to_string(d) + ".ps#1.16.16\">";
        xml += InputsXml("Video", d) + InputsXml("Audio", d);
        xml += "<Codec Encoders=\"1\"><Encoder Number=\"0\">";
        for (int n = 0; n < kInputs; ++n) {
            // Video channels 0, 5, 10 and 15 are disabled, leaving 12 of 16 enabled, while every
            // audio channel is enabled.
            xml += "<Channel Number=\"" + std::to_string(n) + "\" Enabled=\"" + (n % 5 ? "1" : "0") + "\"/>";
            xml += "<AudioChannel Number=\"" + std::to_string(n) + "\" Enabled=\"1\"/>";
        }
        xml += "</Encoder></Codec></Device>";
    }
    return xml + "</Devices></Quol>";
}

const std::string& Text()
{
    // Built on the first call and kept until the program ends, so both benchmarks parse the same
    // bytes and the reference stays valid.
    static const std::string text = ConfigText();
    return text;
}

void BM_ParseFloor(benchmark::State& state)
{
    for (auto _ : state) {
        // Constructed and destroyed inside the loop, so the floor includes freeing the tree as
        // well as building it.
        TiXmlDocument doc;
        doc.Parse(Text().c_str());
        benchmark::DoNotOptimize(doc.RootElement());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}
BENCHMARK(BM_ParseFloor)->Unit(benchmark::kMillisecond);

void BM_ApplyConfig(benchmark::State& state)
{
    TiXmlDocument doc;
    // Parsed once, before the loop, so the pass is timed without the parse; its ratio to the floor
    // compares two separate pieces of work.
    doc.Parse(Text().c_str());
    size_t reportBytes = 0;
    for (auto _ : state) {
        // On the heap so that its end can be chosen: the delete falls between PauseTiming and
        // ResumeTiming, where a local object would be destroyed on the clock.
        ox::CDeviceMgr* mgr = new ox::CDeviceMgr;
        mgr->FromXml(doc, false);
        mgr->CloneAndPruneDevices();
        // Sorted before BuildReport, which therefore works on the list in its final order.
        std::sort(mgr->Devices().begin(), mgr->Devices().end(), ox::SortByDevNum);
        TiXmlDocument report;
        mgr->BuildReport(report);
        std::string printed;
        printed << report;
        reportBytes = printed.size();
        state.PauseTiming();
        delete mgr;
        state.ResumeTiming();
    }
    state.counters["report_kB"] = double(reportBytes) / 1024.0;
}
BENCHMARK(BM_ApplyConfig)->Unit(benchmark::kMillisecond);

// Prints each run as usual and keeps its time for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Times are stored as the library gives them, in each run's own unit; they are milliseconds
    // only because both benchmarks are registered with kMillisecond. A repeated name overwrites
    // the earlier time, while aggregates arrive under names of their own, such as
    // BM_ParseFloor_median.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            m_ms[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_ms;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // With --benchmark_repetitions the medians are compared.
    const bool repeated = reporter.m_ms.count("BM_ApplyConfig_median") != 0;
    // One flag picks both names, so a median is never set against a single run.
    const auto apply = reporter.m_ms.find(repeated ? "BM_ApplyConfig_median" : "BM_ApplyConfig");
    const auto floor = reporter.m_ms.find(repeated ? "BM_ParseFloor_median" : "BM_ParseFloor");
    // A command-line filter can leave either benchmark out; then there is no pair to compare and
    // nothing is printed. The last test guards the division.
    if (apply != reporter.m_ms.end() && floor != reporter.m_ms.end() && floor->second > 0) {
        printf("configuration pass (%d devices x %d+%d inputs, %zu kB text): %.1f ms, parse floor %.1f ms, "
               "ratio %.2f (target < 100 ms)\n",
               kDevices, kInputs, kInputs, Text().size() / 1024, apply->second, floor->second,
               apply->second / floor->second);
        // The verdict rests on the 100 ms limit alone; the parse time is shown beside it and does
        // not affect it.
        bench::Figure("configuration pass, 255 devices x (16 + 16) inputs", apply->second, "ms", "TinyXML parse",
                      floor->second, "< 100 ms", bench::Verdict(apply->second < 100));
    }
    benchmark::Shutdown();
    return 0;
}
