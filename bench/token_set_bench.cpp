/*
 * Token-set speed beside std::unordered_map<std::string, std::string>, both
 * in this process with the same names and values, as the metering road uses
 * a set per event: add N tokens, look each up, then clean (flush) the set.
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

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char *what, long ops, double ours, double theirs)
{
    printf("%-22s %14.0f /s   %-26s %14.0f /s   ratio %.3f\n", what, ops / ours, "std::unordered_map",
           ops / theirs, theirs / ours);
    // The line scripts/bench sums up.
    printf("ROW token set, %s (/s) | %.0f /s | %.0f /s | std::unordered_map doing the same | %.3f\n", what,
           ops / ours, ops / theirs, theirs / ours);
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
    // Best of three rounds each.
    double best[6] = {1e30, 1e30, 1e30, 1e30, 1e30, 1e30};
    for (int round = 0; round < 3; ++round) {
        run_ours();
        run_map();
        double now[6] = {add, lookup, clean, m_add, m_lookup, m_clean};
        for (int i = 0; i < 6; ++i)
            best[i] = now[i] < best[i] ? now[i] : best[i];
    }
    finalise_name_value_pair_container(&set);

    long ops = static_cast<long>(tokens) * events;
    printf("token set: %d tokens per event, %d events (%zu found)\n", tokens, events, sink);
    Report("add", ops, best[0], best[3]);
    Report("lookup", ops, best[1], best[4]);
    Report("clean (flush)", ops, best[2], best[5]);
    return 0;
}
