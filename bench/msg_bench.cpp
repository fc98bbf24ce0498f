/*
 * Message log throughput, each figure beside a plain fprintf+fflush loop run
 * in the same process on the same disk, timed in interleaved pairs (median
 * of the pairs, spread beside it):
 *   - lines per second written at an enabled level into a log file;
 *   - the same with the default size rotation on (1 MiB);
 *   - calls per second at a disabled level (nothing formatted or written).
 * Lines beginning "ROW " are the figures scripts/bench sums up.
 * Usage: msg_bench [lines]   (default 200000; disabled calls are 50x that)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "LumoZep.h"
#include "paired_rounds.h"

namespace {

void Report(const char *what, const benchpairs::Pairs &pairs)
{
    printf("  %-42s %s /s   fprintf+fflush %s /s   ratio %s\n", what,
           benchpairs::Text(pairs.Measured(), "%.0f").c_str(), benchpairs::Text(pairs.Baseline(), "%.0f").c_str(),
           benchpairs::Text(pairs.Ratio(), "%.3f").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    long lines = argc > 1 ? atol(argv[1]) : 200000;
    if (lines <= 0)
        lines = 200000;

    char pattern[] = "/tmp/lumo_msg_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string home = pattern;
    setenv("TARNHOME", home.c_str(), 1);
    std::string log_path = home + "/bench.log";
    std::string plain_path = home + "/plain.log";

    if (LumoZepInitialise("msgbench", nullptr) != LumoZepOK) {
        fprintf(stderr, "cannot start the core library\n");
        return 1;
    }
    LumoZepPropSetValue("MessageLog", log_path.c_str());
    LumoZepPropSetValue("MaxLogFileSize", 0); // measure writing, not rotation
    FILE *log = fopen(log_path.c_str(), "a");
    FILE *plain = fopen(plain_path.c_str(), "a");
    if (log == nullptr || plain == nullptr) {
        perror("fopen");
        return 1;
    }
    LumoZepMsgSetStream(log); // the stream of its MessageLog file is the log's from here on
    LumoZepMsgSetLevel(LumoZepMSG_WARNING);

    // Each figure is timed in pairs with the plain loop (the order
    // alternating), so both meet the same load; the rows give the medians.
    constexpr int kPairs = 7;
    auto plain_loop = [plain, lines] {
        return benchpairs::RateOf(lines, [plain, lines] {
            for (long i = 0; i < lines; ++i) {
                fprintf(plain, "Mon Jan  1 00:00:00 2024 Warning: bench line %ld value %s\n", i, "abc");
                fflush(plain);
            }
        });
    };
    auto log_loop = [lines](int level, long n) {
        return benchpairs::RateOf(n, [level, n] {
            for (long i = 0; i < n; ++i)
                LumoZepMsgLog(level, "bench line %ld value %s", i, "abc");
        });
    };
    const benchpairs::Pairs enabled =
        benchpairs::RunPairs(kPairs, [&] { return log_loop(LumoZepMSG_WARNING, lines); }, plain_loop);
    // The same with the default size rotation on (a new file every MiB).
    LumoZepPropSetValue("MaxLogFileSize", 1048576);
    const benchpairs::Pairs rotating =
        benchpairs::RunPairs(kPairs, [&] { return log_loop(LumoZepMSG_WARNING, lines); }, plain_loop);
    LumoZepPropSetValue("MaxLogFileSize", 0);
    const long calls = lines * 50;
    const benchpairs::Pairs disabled =
        benchpairs::RunPairs(kPairs, [&] { return log_loop(LumoZepMSG_DEBUG, calls); }, plain_loop);

    printf("message log, %ld lines per run, %d pairs with fprintf+fflush of the same lines (order alternating), "
           "median (min-max); log file on %s\n",
           lines, kPairs, home.c_str());
    Report("LumoZepMsgLog, enabled (Warning)", enabled);
    Report("LumoZepMsgLog, enabled, rotating at 1 MiB", rotating);
    Report("LumoZepMsgLog, disabled (Debug), calls", disabled);
    printf("ROW message log, enabled level (lines/s) | %s | %s | fprintf+fflush of the same lines | %s\n",
           benchpairs::Text(enabled.Measured(), "%.0f").c_str(), benchpairs::Text(enabled.Baseline(), "%.0f").c_str(),
           benchpairs::Text(enabled.Ratio(), "%.3f").c_str());
    printf("ROW message log, enabled, rotating at 1 MiB (lines/s) | %s | %s | fprintf+fflush of the same lines | %s\n",
           benchpairs::Text(rotating.Measured(), "%.0f").c_str(),
           benchpairs::Text(rotating.Baseline(), "%.0f").c_str(), benchpairs::Text(rotating.Ratio(), "%.3f").c_str());

    LumoZepMsgSetStream(stderr);
    fclose(plain);
    LumoZepShutdown();
    std::filesystem::remove_all(home);
    return 0;
}
