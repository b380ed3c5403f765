// The line each benchmark prints per figure, which scripts/bench.sh gathers into
// the summary table of ./dev bench:
//
//   FIGURE|name|ours|unit|peer-name|peer|ratio|target|verdict|spread
//
// ratio is ours/peer (for times, below 1 is faster than the peer); it is left empty
// without a peer and for signed figures, and the verdict is left empty without a target.
// spread, where ours and the peer were measured in alternating pairs, is the range of
// the middle half of the pairs' ratios ("0.97-1.04 of 15"), beside their median as ratio;
// for a percentile pooled over the pairs, also the pooled ratio's 95 % range.
#ifndef CAMREPLAYER_BENCH_FIGURE_H
#define CAMREPLAYER_BENCH_FIGURE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Three significant digits (whole numbers from 100 on), trailing zeros dropped.
inline std::string Num(double v)
{
    char buf[64];
    const double a = std::fabs(v);
    if (a >= 100 || a == 0)
        snprintf(buf, sizeof(buf), "%.0f", v);
    else if (a >= 10)
        snprintf(buf, sizeof(buf), "%.1f", v);
    else if (a >= 1)
        snprintf(buf, sizeof(buf), "%.2f", v);
    else
        snprintf(buf, sizeof(buf), "%.3g", v);
    std::string s(buf);
    if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.')
            s.pop_back();
    }
    return s;
}

inline const char* Verdict(bool met) { return met ? "met" : "missed"; }

// A figure beside a floor or peer of the same unit.
inline void Figure(const std::string& name, double ours, const std::string& unit, const std::string& peerName,
                   double peer, const std::string& target = "", const char* verdict = "")
{
    const bool ratio = ours > 0 && peer > 0;
    printf("FIGURE|%s|%s|%s|%s|%s|%s|%s|%s\n", name.c_str(), Num(ours).c_str(), unit.c_str(), peerName.c_str(),
           Num(peer).c_str(), ratio ? Num(ours / peer).c_str() : "", target.c_str(), target.empty() ? "" : verdict);
    fflush(stdout);
}

// Beside a peer, without a ratio: for signed figures (lateness, early frames negative).
inline void FigureBeside(const std::string& name, double ours, const std::string& unit, const std::string& peerName,
                         double peer)
{
    printf("FIGURE|%s|%s|%s|%s|%s|||\n", name.c_str(), Num(ours).c_str(), unit.c_str(), peerName.c_str(),
           Num(peer).c_str());
    fflush(stdout);
}

// A figure of its own (counts, limits).
inline void Figure(const std::string& name, const std::string& ours, const std::string& unit,
                   const std::string& target = "", const char* verdict = "")
{
    printf("FIGURE|%s|%s|%s||||%s|%s\n", name.c_str(), ours.c_str(), unit.c_str(), target.c_str(),
           target.empty() ? "" : verdict);
    fflush(stdout);
}

// Ours and a floor or peer measured alternately, pair by pair, so that a change of
// the machine's load between the two falls on both.
struct SPaired {
    std::vector<double> ours, peer;   // one measurement of each per pair
    double Ours() const { return Median(ours); }
    double Peer() const { return Median(peer); }
    std::vector<double> Ratios() const
    {
        std::vector<double> r;
        for (size_t i = 0; i < ours.size() && i < peer.size(); ++i)
            if (peer[i] > 0)
                r.push_back(ours[i] / peer[i]);
        return r;
    }
    // The median of the pairs' ratios, steadier than the ratio of the medians.
    double Ratio() const { return Median(Ratios()); }
    // The first and third quartiles of the pairs' ratios.
    double Low() const { return Quantile(Ratios(), 0.25); }
    double High() const { return Quantile(Ratios(), 0.75); }
    std::string Spread() const
    {
        const std::vector<double> r = Ratios();
        if (r.size() < 2)
            return "";
        return Num(Low()) + "-" + Num(High()) + " of " + std::to_string(r.size());
    }

    // The range that holds the median of the pairs' ratios with about 95 % confidence, from the
    // ranks of the ratios whatever their distribution: the (n/2 - 0.98 sqrt(n))th to the
    // (1 + n/2 + 0.98 sqrt(n))th of the sorted ratios.
    std::pair<double, double> MedianRange() const
    {
        std::vector<double> r = Ratios();
        if (r.empty())
            return std::make_pair(0.0, 0.0);
        std::sort(r.begin(), r.end());
        const double n = static_cast<double>(r.size());
        const double half = 0.98 * std::sqrt(n);
        const long lo = std::max(0L, static_cast<long>(std::floor(n / 2 - half)) - 1);
        const long hi = std::min(static_cast<long>(r.size()) - 1, static_cast<long>(std::ceil(1 + n / 2 + half)) - 1);
        return std::make_pair(r[static_cast<size_t>(lo)], r[static_cast<size_t>(hi)]);
    }

    static double Quantile(std::vector<double> v, double q)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const double at = q * static_cast<double>(v.size() - 1);
        const size_t i = static_cast<size_t>(at);
        const double f = at - static_cast<double>(i);
        return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
    }
    static double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }
};

// Seconds that f takes.
template <class F>
double SecondsOf(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// pairs runs of ours and of the peer, alternating which goes first; each returns its measurement.
template <class Ours, class Peer>
SPaired Alternate(int pairs, Ours&& ours, Peer&& peer)
{
    SPaired p;
    for (int i = 0; i < pairs; ++i) {
        if (i % 2 == 0) {
            p.ours.push_back(ours());
            p.peer.push_back(peer());
        } else {
            p.peer.push_back(peer());
            p.ours.push_back(ours());
        }
    }
    return p;
}

// A figure of alternating pairs: medians of each, scaled into unit, the median ratio and its spread.
// The verdict, with a target, is that of the median ratio against limit.
inline void FigurePaired(const std::string& name, const SPaired& p, double scale, const std::string& unit,
                         const std::string& peerName, const std::string& target = "", double limit = 0)
{
    const double ratio = p.Ratio();
    printf("FIGURE|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", name.c_str(), Num(p.Ours() * scale).c_str(), unit.c_str(),
           peerName.c_str(), Num(p.Peer() * scale).c_str(), ratio > 0 ? Num(ratio).c_str() : "", target.c_str(),
           target.empty() ? "" : Verdict(ratio > 0 && ratio <= limit), p.Spread().c_str());
    fflush(stdout);
}

// The same, judged by where the median can lie rather than by the median alone: met only when
// the whole of its 95 % range is within the limit, so that a figure inside the noise is not taken
// for met (no verdict without a target). The spread says both the middle half of the ratios and the
// median's range.
inline void FigurePairedDecided(const std::string& name, const SPaired& p, double scale, const std::string& unit,
                                const std::string& peerName, const std::string& target, double limit)
{
    const double ratio = p.Ratio();
    const std::pair<double, double> range = p.MedianRange();
    const std::string spread = p.Spread() + (p.Ratios().size() < 2 ? "" : "; median " + Num(range.first) + "-" +
                                                                             Num(range.second));
    printf("FIGURE|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", name.c_str(), Num(p.Ours() * scale).c_str(), unit.c_str(),
           peerName.c_str(), Num(p.Peer() * scale).c_str(), ratio > 0 ? Num(ratio).c_str() : "", target.c_str(),
           target.empty() ? "" : Verdict(ratio > 0 && range.second <= limit), spread.c_str());
    fflush(stdout);
}

// A percentile of values pooled over pairs of windows (ours and the peer measured in turns):
// a tail percentile of a short window rests on its few worst moments, so the percentile is taken
// over every window of a side together, and its ratio's 95 % range from resampling the pairs
// (the same pairs for both sides, with replacement).
struct SPooled {
    std::vector<std::vector<double>> ours, peer;  // each pair's values
    double q = 0.99;

    static std::vector<double> Joined(const std::vector<std::vector<double>>& side, const std::vector<size_t>& pairs)
    {
        std::vector<double> all;
        for (size_t i : pairs)
            all.insert(all.end(), side[i].begin(), side[i].end());
        return all;
    }
    std::vector<size_t> Every() const
    {
        std::vector<size_t> i(std::min(ours.size(), peer.size()));
        for (size_t k = 0; k < i.size(); ++k)
            i[k] = k;
        return i;
    }
    double Ours() const { return SPaired::Quantile(Joined(ours, Every()), q); }
    double Peer() const { return SPaired::Quantile(Joined(peer, Every()), q); }
    double Ratio() const { return RatioOf(Every()); }
    double RatioOf(const std::vector<size_t>& pairs) const
    {
        const double p = SPaired::Quantile(Joined(peer, pairs), q);
        return p > 0 ? SPaired::Quantile(Joined(ours, pairs), q) / p : 0;
    }
    // The 2.5th and 97.5th percentiles of the ratio over resamplings of the pairs.
    std::pair<double, double> RatioRange(int resamples = 1000) const
    {
        const size_t n = Every().size();
        if (n < 2)
            return std::make_pair(Ratio(), Ratio());
        uint64_t state = 0x9E3779B97F4A7C15ull;  // fixed, so that a run's range can be reproduced from its values
        std::vector<double> ratios;
        std::vector<size_t> pick(n);
        for (int r = 0; r < resamples; ++r) {
            for (size_t& k : pick) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                k = static_cast<size_t>(state % n);
            }
            ratios.push_back(RatioOf(pick));
        }
        return std::make_pair(SPaired::Quantile(ratios, 0.025), SPaired::Quantile(ratios, 0.975));
    }
    // The pairs' own ratios, each of its two windows' percentiles.
    SPaired ByPair() const
    {
        SPaired p;
        for (size_t i : Every()) {
            p.ours.push_back(SPaired::Quantile(ours[i], q));
            p.peer.push_back(SPaired::Quantile(peer[i], q));
        }
        return p;
    }
};

// A pooled percentile beside the peer's: met only when the whole of the ratio's 95 % range is
// within the limit (no verdict without a target). The spread says the middle half of the pairs' own ratios and the pooled range.
inline void FigurePooledDecided(const std::string& name, const SPooled& p, double scale, const std::string& unit,
                                const std::string& peerName, const std::string& target, double limit)
{
    const double ratio = p.Ratio();
    const std::pair<double, double> range = p.RatioRange();
    const std::string spread = p.ByPair().Spread() + "; pooled " + Num(range.first) + "-" + Num(range.second);
    printf("FIGURE|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", name.c_str(), Num(p.Ours() * scale).c_str(), unit.c_str(),
           peerName.c_str(), Num(p.Peer() * scale).c_str(), ratio > 0 ? Num(ratio).c_str() : "", target.c_str(),
           target.empty() ? "" : Verdict(ratio > 0 && range.second <= limit), spread.c_str());
    fflush(stdout);
}

// Prints the runs as usual and keeps each one's counters and time per iteration
// (milliseconds), by name; with --benchmark_repetitions the median stands for it.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    struct Kept {
        std::map<std::string, double> counters;
        double ms = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median)
                continue;
            // By function and arguments: "BM_Writer/1024", without iterations or time kind.
            std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            if (!median && m_kept.count(name + " median"))
                continue;
            Kept& k = m_kept[median ? name + " median" : name];
            k.ms = r.GetAdjustedRealTime() * ToMs(r.time_unit);
            for (const auto& c : r.counters)
                k.counters[c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median when there was one, else the last run; nullptr when it did not run.
    const Kept* Find(const std::string& name) const
    {
        auto m = m_kept.find(name + " median");
        if (m != m_kept.end())
            return &m->second;
        auto k = m_kept.find(name);
        return k == m_kept.end() ? nullptr : &k->second;
    }
    double Counter(const std::string& name, const std::string& counter) const
    {
        const Kept* k = Find(name);
        if (!k)
            return 0;
        auto c = k->counters.find(counter);
        return c == k->counters.end() ? 0 : c->second;
    }

private:
    static double ToMs(benchmark::TimeUnit u)
    {
        switch (u) {
        case benchmark::kNanosecond: return 1e-6;
        case benchmark::kMicrosecond: return 1e-3;
        case benchmark::kMillisecond: return 1;
        default: return 1e3;
        }
    }
    std::map<std::string, Kept> m_kept;
};

// A benchmark program's main: runs the benchmarks asked for, then prints their figures.
inline int RunAndPrintFigures(int argc, char** argv, void (*printFigures)(const KeepingReporter&))
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    KeepingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printFigures(rep);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench

#endif
