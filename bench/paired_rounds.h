// Paired rounds for the benchmarks. The measured path and its baseline are
// timed in pairs, one right after the other, the order alternating from one
// pair to the next, so both sides of a pair meet the same machine load. A
// row's figure is the median over the pairs, with the lowest and highest
// beside it: the best round flatters, and two runs timed one after the
// other meet different loads.
#ifndef LUMO_BENCH_PAIRED_ROUNDS_H
#define LUMO_BENCH_PAIRED_ROUNDS_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace benchpairs {

// The median of some figures (of an even count, the mean of the middle
// two) and the lowest and highest of them.
struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

// "median (lowest-highest)", each with the printf `format` given ("%.0f").
inline std::string Text(const Spread &s, const char *format)
{
    char median[64], low[64], high[64];
    std::snprintf(median, sizeof median, format, s.median);
    std::snprintf(low, sizeof low, format, s.low);
    std::snprintf(high, sizeof high, format, s.high);
    return std::string(median) + " (" + low + "-" + high + ")";
}

inline std::string Text(const std::vector<double> &values, const char *format)
{
    return Text(SpreadOf(values), format);
}

// The figures of the pairs: measured[i] and baseline[i] were timed
// together, ratio[i] = measured[i] / baseline[i].
struct Pairs {
    std::vector<double> measured, baseline, ratio;

    void Add(double m, double b)
    {
        measured.push_back(m);
        baseline.push_back(b);
        ratio.push_back(b != 0 ? m / b : 0.0);
    }
    Spread Measured() const { return SpreadOf(measured); }
    Spread Baseline() const { return SpreadOf(baseline); }
    Spread Ratio() const { return SpreadOf(ratio); }
};

// Runs `rounds` pairs of `measured` and `baseline` (each gives its figure,
// a rate for instance), the measured path first in even pairs and the
// baseline first in odd ones.
inline Pairs RunPairs(int rounds, const std::function<double()> &measured, const std::function<double()> &baseline)
{
    Pairs pairs;
    for (int round = 0; round < rounds; ++round) {
        double m, b;
        if (round % 2 == 0) {
            m = measured();
            b = baseline();
        } else {
            b = baseline();
            m = measured();
        }
        pairs.Add(m, b);
    }
    return pairs;
}

// Items per second of one run of `body` over `items` items (0 when it took
// no measurable time).
inline double RateOf(long items, const std::function<void()> &body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds > 0 ? double(items) / seconds : 0.0;
}

// Seconds of one run of `body`.
inline double SecondsOf(const std::function<void()> &body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace benchpairs

#endif
