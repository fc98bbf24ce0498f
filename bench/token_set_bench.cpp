/*
 * Token-set speed beside std::unordered_map<std::string, std::string>, both
 * in this process with the same names and values, as the metering road uses
 * a set per event: add N tokens, look each up, then clean (flush) the set.
 * Rounds of both are timed in pairs, the order alternating; the rows give
 * the medians of the pairs and their spread.
 * Usage: token_set_bench [tokens per event] [events]   (default 40, 20000)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "name_value.h"
#include "paired_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char *what, const benchpairs::Pairs &pairs)
{
    const std::string ours = benchpairs::Text(pairs.Measured(), "%.0f");
    const std::string theirs = benchpairs::Text(pairs.Baseline(), "%.0f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.3f");
    printf("%-14s %s /s   std::unordered_map %s /s   ratio %s\n", what, ours.c_str(), theirs.c_str(), ratio.c_str());
    // The line scripts/bench sums up.
    printf("ROW token set, %s (/s) | %s /s | %s /s | std::unordered_map doing the same | %s\n", what, ours.c_str(),
           theirs.c_str(), ratio.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    int tokens = argc > 1 ? atoi(argv[1]) : 40;
    int events = argc > 2 ? atoi(argv[2]) : 20000;
    if (tokens <= 0)
        tokens = 40;
    if (events <= 0)
        events = 20000;
    std::vector<std::string> names, values;
    for (int i = 0; i < tokens; ++i) {
        names.push_back("token_name_" + std::to_string(i));
        values.push_back("value number " + std::to_string(i * 7));
    }

    name_value_pair_container set{};
    if (initialise_name_value_pair_container(&set) != 0)
        return 1;
    size_t sink = 0; // printed, so the lookups cannot be dropped
    double add = 0, lookup = 0, clean = 0;
    // Each phase is timed separately per event and summed.
    auto run_ours = [&] {
        add = lookup = clean = 0;
        for (int e = 0; e < events; ++e) {
            auto t0 = Clock::now();
            for (int i = 0; i < tokens; ++i)
                add_name_value(&set, names[i].c_str(), values[i].c_str());
            auto t1 = Clock::now();
            for (int i = 0; i < tokens; ++i)
                sink += get_value_null(&set, names[i].c_str()) != nullptr;
            auto t2 = Clock::now();
            flush_name_value_pair(&set);
            auto t3 = Clock::now();
            add += std::chrono::duration<double>(t1 - t0).count();
            lookup += std::chrono::duration<double>(t2 - t1).count();
            clean += std::chrono::duration<double>(t3 - t2).count();
        }
    };
    double m_add = 0, m_lookup = 0, m_clean = 0;
    std::unordered_map<std::string, std::string> map;
    auto run_map = [&] {
        m_add = m_lookup = m_clean = 0;
        for (int e = 0; e < events; ++e) {
            auto t0 = Clock::now();
            for (int i = 0; i < tokens; ++i)
                map.emplace(names[i].c_str(), values[i].c_str());
            auto t1 = Clock::now();
            for (int i = 0; i < tokens; ++i)
                sink += map.find(names[i].c_str()) != map.end();
            auto t2 = Clock::now();
            map.clear();
            auto t3 = Clock::now();
            m_add += std::chrono::duration<double>(t1 - t0).count();
            m_lookup += std::chrono::duration<double>(t2 - t1).count();
            m_clean += std::chrono::duration<double>(t3 - t2).count();
        }
    };
    // Pairs of rounds, the order alternating: each phase's rate beside the
    // map's in the same pair.
    constexpr int kPairs = 5;
    const long ops = static_cast<long>(tokens) * events;
    benchpairs::Pairs adds, lookups, cleans;
    for (int round = 0; round < kPairs; ++round) {
        if (round % 2 == 0) {
            run_ours();
            run_map();
        } else {
            run_map();
            run_ours();
        }
        adds.Add(ops / add, ops / m_add);
        lookups.Add(ops / lookup, ops / m_lookup);
        cleans.Add(ops / clean, ops / m_clean);
    }
    finalise_name_value_pair_container(&set);

    printf("token set: %d tokens per event, %d events (%zu found); %d pairs, order alternating, median (min-max)\n",
           tokens, events, sink, kPairs);
    Report("add", adds);
    Report("lookup", lookups);
    Report("clean (flush)", cleans);
    return 0;
}
