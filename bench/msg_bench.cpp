/*
 * Message log throughput, each figure beside a plain fprintf+fflush loop run
 * in the same process on the same disk:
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
#include <functional>
#include <string>

#include "BestRate.h"
#include "LumoZep.h"

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char *what, double rate, const char *baseline_what, double baseline)
{
    printf("%-38s %14.0f /s   %-28s %12.0f /s   ratio %.3f\n", what, rate, baseline_what, baseline,
           baseline > 0 ? rate / baseline : 0.0);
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

    double plain_rate = testsupport::BestRate(lines, [plain](long n) {
        for (long i = 0; i < n; ++i) {
            fprintf(plain, "Mon Jan  1 00:00:00 2024 Warning: bench line %ld value %s\n", i, "abc");
            fflush(plain);
        }
    });
    double enabled_rate = testsupport::BestRate(lines, [](long n) {
        for (long i = 0; i < n; ++i)
            LumoZepMsgLog(LumoZepMSG_WARNING, "bench line %ld value %s", i, "abc");
    });
    // The same with the default size rotation on (a new file every MiB).
    LumoZepPropSetValue("MaxLogFileSize", 1048576);
    double rotating_rate = testsupport::BestRate(lines, [](long n) {
        for (long i = 0; i < n; ++i)
            LumoZepMsgLog(LumoZepMSG_WARNING, "bench line %ld value %s", i, "abc");
    });
    LumoZepPropSetValue("MaxLogFileSize", 0);
    long calls = lines * 50;
    double disabled_rate = testsupport::BestRate(calls, [](long n) {
        for (long i = 0; i < n; ++i)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "bench line %ld value %s", i, "abc");
    });

    printf("message log, %ld lines per round (best of 3), log file on %s\n", lines, home.c_str());
    Report("LumoZepMsgLog, enabled (Warning)", enabled_rate, "fprintf+fflush", plain_rate);
    Report("LumoZepMsgLog, enabled, rotating at 1 MiB", rotating_rate, "fprintf+fflush", plain_rate);
    Report("LumoZepMsgLog, disabled (Debug)", disabled_rate, "fprintf+fflush", plain_rate);
    printf("ROW message log, enabled level (lines/s) | %.0f lines/s | %.0f lines/s | fprintf+fflush of the same lines | %.2f\n", enabled_rate,
           plain_rate, plain_rate > 0 ? enabled_rate / plain_rate : 0.0);
    printf("ROW message log, enabled, rotating at 1 MiB (lines/s) | %.0f lines/s | %.0f lines/s | fprintf+fflush of the "
           "same lines | %.2f\n",
           rotating_rate, plain_rate, plain_rate > 0 ? rotating_rate / plain_rate : 0.0);

    LumoZepMsgSetStream(stderr);
    fclose(plain);
    LumoZepShutdown();
    std::filesystem::remove_all(home);
    return 0;
}
