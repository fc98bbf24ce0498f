// The usage aggregator's pace over a long input: vexo_usage_aggregator
// follows a file of 1,010,000 token lines written beforehand (100 lines of
// 10 customers per second of data time, periods of 1 s, so a period is
// published to the bench's nats-server every 100 lines), and the bench
// times the lines read over the first 10,000 and over lines 1,000,000 to
// 1,010,000, with the program's resident memory at the end of each. Lines
// read are followed through the input's file offset (/proc/PID/fdinfo),
// which runs ahead of the program by at most one stdio buffer (4 KB, about
// 90 lines, under 1 % of a window). Beside each window, in the same run:
// the same bytes read line by line with fgets, the program's own reading
// without its mapping, aggregation and publishing.
//
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: usage_aggregator_bench
#include "ChildProcess.h"
#include "LoopbackPorts.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "nats_peer.h"
#include "paired_rounds.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kWindow = 10000, kLater = 1000000, kLines = kLater + kWindow;
constexpr int kLinesPerSecond = 100, kCustomers = 10;

long VmRssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The input file; offsets[i] is where line i starts (offsets[kLines] its end).
std::vector<long> WriteInput(const std::string &path, long base)
{
    std::vector<long> offsets;
    offsets.reserve(kLines + 1);
    std::string text;
    for (long i = 0; i < kLines; ++i) {
        offsets.push_back(long(text.size()));
        text += "time=" + std::to_string(base + i / kLinesPerSecond) + " customer=c" + std::to_string(i % kCustomers) +
                " bytes=" + std::to_string(1 + i % 997) + "\n";
    }
    offsets.push_back(long(text.size()));
    testsupport::WriteFile(path, text);
    return offsets;
}

// The offset the program has read the input to, or -1 while it is not open.
long ReadOffset(pid_t pid, const std::string &input, int &fd)
{
    if (fd < 0) {
        for (int candidate = 3; candidate < 64; ++candidate) {
            char target[PATH_MAX];
            const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(candidate);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == input) {
                fd = candidate;
                break;
            }
        }
        if (fd < 0)
            return -1;
    }
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    long pos = -1;
    if (info >> key >> pos && key == "pos:")
        return pos;
    return -1;
}

struct Window {
    double perSecond = 0;
    long rssKb = 0;
};

// Lines per second of the same bytes read with fgets, from `fromOffset`
// for kWindow lines: one figure per round (the median counts, not the best).
std::vector<double> FgetsRates(const std::string &path, long fromOffset)
{
    std::vector<double> rates;
    for (int round = 0; round < 5; ++round) {
        FILE *f = std::fopen(path.c_str(), "r");
        if (f == nullptr)
            return {};
        std::fseek(f, fromOffset, SEEK_SET);
        char line[8192];
        const auto start = Clock::now();
        long lines = 0;
        while (lines < kWindow && std::fgets(line, sizeof line, f) != nullptr)
            ++lines;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::fclose(f);
        rates.push_back(seconds > 0 ? lines / seconds : 0.0);
    }
    return rates;
}

} // namespace

int main()
{
    nats_peer::NatsServer server(testsupport::FreePort());
    if (!server.start()) {
        std::fprintf(stderr, "nats-server did not start\n");
        return 1;
    }
    testsupport::InstallTree home("lumo_usage_aggregator_bench");
    testsupport::MakeInstallFolders(home.Root(), {"var"});
    testsupport::WriteFile(home.Path("usage.rec"), "VHUB {\n"
                                                   "header: 'Source=usage' header: 'Topic=bench' header: 'Analysis=pace'\n"
                                                   "header: 'Period=1'\n"
                                                   "SE: 'customer=$customer'\n"
                                                   "UE: 'bytes=$bytes'\n"
                                                   "UE: 'lines=1'\n"
                                                   "}\n");
    testsupport::WriteFile(home.Path("usage.props"), "Mapping.File: \"" + home.Path("usage.rec") +
                                                         "\"\nName: \"usage bench\"\nTibRv.Daemon: \"" +
                                                         server.daemon() + "\"\n");
    const std::string input = home.Path("usage.log");
    const std::vector<long> offsets = WriteInput(input, long(std::time(nullptr)));

    // A grace period longer than the data's span: periods end by data time only.
    testsupport::ChildProcess program(
        {USAGE_AGGREGATOR_PROGRAM, "-grace", "1000000", home.Path("usage.props"), input},
        {.output = home.Path("aggregator.out"), .env = {"LUMO_HOME=" + home.Root()}});
    int fd = -1;
    long offset = -1;
    // Waits (polling each 0.2 ms, at most 600 s in all) until the program has
    // read past line `line`; false when it ended or the time ran out.
    const auto deadline = Clock::now() + 600s;
    auto reach = [&](long line) {
        while (Clock::now() < deadline && program.Running()) {
            offset = ReadOffset(program.Pid(), input, fd);
            if (offset >= offsets[size_t(line)])
                return true;
            std::this_thread::sleep_for(200us);
        }
        return false;
    };
    auto window = [&](long from, Window &figures) {
        if (!reach(from))
            return false;
        const auto start = Clock::now();
        if (!reach(from + kWindow - 1))
            return false;
        figures.perSecond = double(kWindow) / std::chrono::duration<double>(Clock::now() - start).count();
        figures.rssKb = VmRssKb(program.Pid());
        return true;
    };
    Window first, later;
    const bool ok = window(0, first) && window(kLater, later);
    program.Stop();
    if (!ok) {
        std::fprintf(stderr, "the aggregator stopped or stalled at offset %ld of %ld:\n%s\n", offset,
                     offsets.back(), testsupport::FileTail(home.Path("aggregator.out")).c_str());
        return 1;
    }
    const std::vector<double> fgetsFirst = FgetsRates(input, offsets[0]);
    const std::vector<double> fgetsLater = FgetsRates(input, offsets[kLater]);
    const double fgetsFirstMedian = benchpairs::SpreadOf(fgetsFirst).median;
    std::printf("%ld token lines, %d a second of data time, periods of 1 s published on nats-server (each window "
                "timed once; fgets: median (min-max) of 5 rounds):\n",
                kLines, kLinesPerSecond);
    std::printf("  lines 0-10,000:             %9.0f lines/s, VmRSS %ld kB  (fgets of the same lines %s lines/s)\n",
                first.perSecond, first.rssKb, benchpairs::Text(fgetsFirst, "%.0f").c_str());
    std::printf("  lines 1,000,000-1,010,000:  %9.0f lines/s, VmRSS %ld kB  (fgets of the same lines %s lines/s)\n",
                later.perSecond, later.rssKb, benchpairs::Text(fgetsLater, "%.0f").c_str());
    std::printf("ROW usage aggregator pace, lines 1,000,000-1,010,000 vs the first 10,000 (lines/s) | %.0f | %.0f | "
                "within 10 %% of the first 10,000 lines | %.3f\n",
                later.perSecond, first.perSecond, later.perSecond / first.perSecond);
    std::printf("ROW usage aggregator VmRSS after 1,010,000 lines vs after 10,000 (kB) | %ld | %ld | within 10 %% of "
                "the size after 10,000 lines | %.3f\n",
                later.rssKb, first.rssKb, double(later.rssKb) / double(first.rssKb));
    std::printf("ROW usage aggregator, first 10,000 lines vs fgets of the same lines (lines/s) | %.0f | %s | reading "
                "the same lines with fgets (median of 5) | %.4f\n",
                first.perSecond, benchpairs::Text(fgetsFirst, "%.0f").c_str(),
                fgetsFirstMedian > 0 ? first.perSecond / fgetsFirstMedian : 0.0);
    return 0;
}
