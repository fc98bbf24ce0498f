// The bridge end to end: events per second and latency from a monitor-side
// sender (commsSendMsg, stop-and-wait, as a monitor's bridge link sends) to
// the line in the datalog file that pqa_m_bridge's datalog module writes,
// with 1 and with 30 connections, about 1 KB per event. Beside it, in the
// same run: the same bytes appended to a plain file by as many threads, and
// the bridge's resident memory under the load (VmRSS, sampled). Then
// ICMP-sized results from one connection into a bridge with the installed
// modules (datalog and event log) and queue size, on the bench's processors
// alone and beside a busy loop on each of them, and while the event log
// fails every offer against all modules writing, each as the median of
// interleaved pairs of runs in the same run. Last, the
// floods monitors send when they flush their queues after an outage: 30
// connections of 4,000 ICMP-sized results and one of 120,000, into the
// installed modules at the built-in QSize: intake, drain and lost.
//
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: bridge_bench [events per connection, default 5000 for 1 connection
//        and 200 for 30, both well inside the bridge queue; a run of 1000
//        events on one connection lasts some 30 ms, too short for a steady
//        figure on a virtual machine]
#include "TempTree.h"
#include "TestFiles.h"
#include "bench_event.h"
#include "bridge_run.h"
#include "paired_rounds.h"
#include "file_follower.h"
#include "ping_pong.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

struct Figures {
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double p999Ms = 0;
    size_t count = 0;
};

Figures Summarise(std::vector<double> latenciesMs, double seconds)
{
    Figures f;
    f.count = latenciesMs.size();
    if (f.count == 0 || seconds <= 0)
        return f;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    f.perSecond = double(f.count) / seconds;
    f.p50Ms = latenciesMs[f.count / 2];
    f.p99Ms = latenciesMs[std::min(f.count - 1, f.count * 99 / 100)];
    f.p999Ms = latenciesMs[std::min(f.count - 1, f.count * 999 / 1000)];
    return f;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using benchbridge::VmRssKb;

// Follows the datalog file and notes when each event's line appears.
class DatalogTail {
public:
    DatalogTail(std::string path, int connections, long perConnection)
        : perConnection_(perConnection), arrived_(size_t(connections) * size_t(perConnection)),
          seen_(arrived_.size(), false),
          // The module keeps "</datalog>" at the end and writes each new line
          // over it, so the file is read again from just before that line.
          follower_(std::move(path), [this](std::string_view line, Clock::time_point now) {
              if (line == "</datalog>" || TornClosing(line))
                  return false;
              Note(std::string(line), now);
              return true;
          })
    {
    }
    long Count() const { return count_.load(); }
    Clock::time_point Arrival(size_t index) const { return arrived_[index]; }
    bool Seen(size_t index) const { return seen_[index]; }

private:
    // A read can meet a line being written over the closing tag: some of
    // the new line's first bytes, the rest still the old "</datalog>" with
    // its line end. Read again, it is the new line.
    static bool TornClosing(std::string_view line)
    {
        constexpr std::string_view kNew = "<datalogelement>", kOld = "</datalog>";
        if (line.size() != kOld.size())
            return false;
        for (size_t i = 0; i < line.size(); ++i)
            if (line[i] != kNew[i] && line[i] != kOld[i])
                return false;
        return true;
    }

    // "<datalogelement>time|totalTime|serviceLevel|resultString|sender:seq</datalogelement>"
    void Note(const std::string &line, Clock::time_point now)
    {
        if (line.rfind("<datalogelement>", 0) != 0)
            return;
        const size_t bar = line.rfind('|');
        const size_t colon = line.find(':', bar);
        if (bar == std::string::npos || colon == std::string::npos)
            return;
        const size_t index = size_t(std::atol(line.c_str() + bar + 1)) * size_t(perConnection_) +
                             size_t(std::atol(line.c_str() + colon + 1));
        if (index < arrived_.size() && !seen_[index]) {
            arrived_[index] = now;
            seen_[index] = true;
            ++count_;
        }
    }

    long perConnection_;
    std::vector<Clock::time_point> arrived_;
    std::vector<bool> seen_;
    std::atomic<long> count_{0};
    benchbridge::FileFollower follower_; // last: its thread uses the members above
};

struct BridgeFigures {
    Figures figures;
    long peakRssKb = 0;
    long idleRssKb = 0;
    bool ok = false;
};

BridgeFigures RunBridge(int connections, long perConnection, const std::vector<std::vector<std::string>> &events)
{
    BridgeFigures result;
    // One install directory with a bridge that has only the datalog module.
    testsupport::InstallTree home("lumo_bridge_bench", {"vdx/datalogs/default"});
    testsupport::WriteFile(home.Path("vdx/datalogs/default/bench_datalog.xml"),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"bench\">\n");
    benchbridge::BridgeRun bridge(home, {{"libLumoModuleDatalog", "NONE"}}, connections + 10);
    const int port = bridge.Port();
    if (port <= 0) {
        std::fprintf(stderr, "bridge did not start: %s\n", bridge.Output().c_str());
        return result;
    }
    result.idleRssKb = VmRssKb(bridge.Pid());

    const size_t total = size_t(connections) * size_t(perConnection);
    std::vector<Clock::time_point> sent(total);
    DatalogTail tail(home.Path("vdx/datalogs/bench/all/datalog.xml"), connections, perConnection);
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak.store(std::max(peak.load(), VmRssKb(bridge.Pid())));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const auto start = Clock::now();
    const bool sentAll = benchbridge::SendAll(port, events, [&](size_t c, size_t seq) {
        sent[c * size_t(perConnection) + seq] = Clock::now();
    });
    for (int i = 0; i < 6000 && tail.Count() < long(total); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sampling.store(false);
    sampler.join();
    result.peakRssKb = peak.load();
    if (!sentAll || tail.Count() < long(total)) {
        const std::string datalog = testsupport::ReadFile(home.Path("vdx/datalogs/bench/all/datalog.xml"));
        long inFile = 0;
        for (size_t at = datalog.find("<datalogelement>"); at != std::string::npos;
             at = datalog.find("<datalogelement>", at + 1))
            ++inFile;
        std::fprintf(stderr,
                     "bridge run incomplete: %ld of %zu events seen arriving, %ld lines in the datalog at the "
                     "end%s\n",
                     tail.Count(), total, inFile, sentAll ? "" : ", a send failed");
        return result;
    }

    std::vector<double> latencies;
    Clock::time_point last = start;
    for (size_t i = 0; i < total; ++i) {
        latencies.push_back(Ms(tail.Arrival(i) - sent[i]));
        last = std::max(last, tail.Arrival(i));
    }
    result.figures = Summarise(std::move(latencies), std::chrono::duration<double>(last - start).count());
    result.ok = true;
    return result;
}

// The ping-pong over as many connections, each exchanging as many frames
// of frameBytes as the bridge run sends events.
Figures RunPingPong(int connections, long perConnection, size_t frameBytes)
{
    std::vector<std::unique_ptr<benchpingpong::PingPong>> links;
    for (int c = 0; c < connections; ++c)
        links.push_back(std::make_unique<benchpingpong::PingPong>(frameBytes));
    std::vector<std::vector<double>> perThread{size_t(connections)};
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int c = 0; c < connections; ++c) {
        senders.emplace_back([&, c] {
            for (long seq = 0; seq < perConnection; ++seq) {
                const auto before = Clock::now();
                if (!links[size_t(c)]->Exchange())
                    break;
                perThread[size_t(c)].push_back(Ms(Clock::now() - before));
            }
        });
    }
    for (auto &t : senders)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto &v : perThread)
        all.insert(all.end(), v.begin(), v.end());
    return Summarise(std::move(all), seconds);
}

void Scenario(int connections, long perConnection)
{
    std::vector<std::vector<std::string>> events{size_t(connections)};
    for (int c = 0; c < connections; ++c)
        for (long seq = 0; seq < perConnection; ++seq)
            events[size_t(c)].push_back(bench::DatalogEventBytes(c, seq));

    // Best of a few runs on each side: the machine's other work only ever
    // slows a run down.
    const size_t frameBytes = events[0][0].size() + COMMS_FRAME_HEADER_SIZE;
    BridgeFigures bridge;
    Figures pingPong;
    for (int round = 0; round < kRounds; ++round) {
        const BridgeFigures b = RunBridge(connections, perConnection, events);
        if (!b.ok) {
            bridge = b;
            break;
        }
        if (b.figures.perSecond > bridge.figures.perSecond)
            bridge = b;
        const Figures p = RunPingPong(connections, perConnection, frameBytes);
        if (p.perSecond > pingPong.perSecond)
            pingPong = p;
    }
    const char *plural = connections == 1 ? "" : "s";
    std::printf("bridge, %2d connection%s, %ld events of %zu bytes (best of %d runs each):\n", connections,
                connections == 1 ? " " : "s", long(connections) * perConnection, events[0][0].size(), kRounds);
    if (!bridge.ok) {
        std::printf("  bridge run FAILED\n");
        return;
    }
    std::printf("  through the bridge to the datalog file: %9.0f events/s  p50 %8.3f ms  p99 %8.3f ms  p99.9 %8.3f ms\n",
                bridge.figures.perSecond, bridge.figures.p50Ms, bridge.figures.p99Ms, bridge.figures.p999Ms);
    std::printf("  ping-pong, %zu-byte frames, 33-byte acks: %9.0f frames/s  p50 %8.3f ms  p99 %8.3f ms  p99.9 %8.3f ms\n",
                frameBytes, pingPong.perSecond, pingPong.p50Ms, pingPong.p99Ms, pingPong.p999Ms);
    std::printf("  bridge VmRSS: %ld kB idle, %ld kB peak under load\n", bridge.idleRssKb, bridge.peakRssKb);
    // The lines scripts/bench sums up: the rate beside the ping-pong's, and
    // the latency to the file beside its round trip.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("ROW bridge to datalog, %d connection%s (events/s) | %.0f events/s | %.0f frames/s | stop-and-wait "
                "ping-pong, same frame and ack, %d connection%s | %.3f\n",
                connections, plural, bridge.figures.perSecond, pingPong.perSecond, connections, plural,
                ratio(bridge.figures.perSecond, pingPong.perSecond));
    std::printf("ROW bridge to datalog, %d connection%s, p99 (ms) | %.3f ms | %.3f ms | stop-and-wait round trip "
                "p99 | %.2f\n",
                connections, plural, bridge.figures.p99Ms, pingPong.p99Ms, ratio(bridge.figures.p99Ms, pingPong.p99Ms));
    std::printf("ROW bridge to datalog, %d connection%s, p99.9 (ms) | %.3f ms | %.3f ms | stop-and-wait round trip "
                "p99.9 | %.2f\n",
                connections, plural, bridge.figures.p999Ms, pingPong.p999Ms,
                ratio(bridge.figures.p999Ms, pingPong.p999Ms));
}

// One busy loop per processor the bench may use: child processes that spin
// until killed (they end with the bench should it die first).
class BusyLoops {
public:
    BusyLoops()
    {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1UL;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    size_t Count() const { return pids_.size(); }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;

private:
    std::vector<pid_t> pids_;
};

// The installed modules' slots (datalog and event log) with their files in
// `home`.
std::vector<std::pair<std::string, std::string>> InstalledModules(const testsupport::InstallTree &home)
{
    testsupport::WriteFile(home.Path("vdx/datalogs/default/bench_datalog.xml"),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"bench\">\n");
    testsupport::WriteFile(home.Path("logfile.props"), "DataFile = " + home.Path("events.dat") + "\n");
    return {{"NONE", "NONE"}, {"libLumoModuleDatalog", "NONE"}, {"libLumoModuleLogfile", home.Path("logfile.props")}};
}

// Results per second acknowledged on one connection into a bridge with the
// installed modules and queue size; 0 when the run failed. With
// `failingEventLog` the event log writes to /dev/full, so every offer to it
// fails (as on a full disk) and it is offered again after its back-off.
double IcmpSizedRate(const std::vector<std::vector<std::string>> &events, bool failingEventLog = false)
{
    testsupport::InstallTree home("lumo_bridge_bench", {"vdx/datalogs/default"});
    auto modules = InstalledModules(home);
    if (failingEventLog)
        testsupport::WriteFile(home.Path("logfile.props"), "DataFile = /dev/full\n");
    benchbridge::BridgeRun bridge(home, modules, 64, "QSize: 33554432\n");
    const int port = bridge.Port();
    if (port <= 0) {
        std::fprintf(stderr, "bridge did not start: %s\n", bridge.Output().c_str());
        return 0;
    }
    const auto start = Clock::now();
    if (!benchbridge::SendAll(port, events))
        return 0;
    return double(events[0].size()) / std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kPairs = 5;

// ICMP-sized results (one packet serialises to about 1,483 bytes) for
// `connections` senders of `count` each.
std::vector<std::vector<std::string>> IcmpSizedEvents(int connections, long count)
{
    constexpr size_t kIcmpEventBytes = 1483;
    const size_t base = bench::DatalogEventBytes(0, 0, "all", 0).size();
    const size_t pad = kIcmpEventBytes > base ? kIcmpEventBytes - base : 0;
    std::vector<std::vector<std::string>> events{size_t(connections)};
    for (int c = 0; c < connections; ++c)
        for (long seq = 0; seq < count; ++seq)
            events[size_t(c)].push_back(bench::DatalogEventBytes(c, seq, "all", pad));
    return events;
}

void IcmpSizedScenario(long count)
{
    const std::vector<std::vector<std::string>> events = IcmpSizedEvents(1, count);
    size_t loops = 0;
    // Busy and quiet runs in pairs, the order alternating, so a drift of the
    // machine touches both.
    const benchpairs::Pairs r = benchpairs::RunPairs(
        kPairs,
        [&] {
            BusyLoops spinning;
            loops = spinning.Count();
            return IcmpSizedRate(events);
        },
        [&] { return IcmpSizedRate(events); });
    std::printf("bridge, 1 connection, %ld ICMP-sized results of %zu bytes, installed modules and QSize:\n", count,
                events[0][0].size());
    std::printf("  quiet %9.0f results/s   beside %zu busy loops %9.0f results/s (medians of %d interleaved pairs)\n",
                r.Baseline().median, loops, r.Measured().median, kPairs);
    std::printf("ROW bridge icmp-sized results, 1 connection, beside a busy loop per processor (results/s) | "
                "%.0f results/s | %.0f results/s | at least half the same run alone (0.5); median of %d pairs, "
                "spread %.3f-%.3f | %.3f\n",
                r.Measured().median, r.Baseline().median, kPairs, r.Ratio().low, r.Ratio().high,
                r.Ratio().median);
}

// One connection while the event log cannot write (every offer fails, as on
// a full disk), against the same run with every module writing.
void FailingModuleScenario(long count)
{
    const std::vector<std::vector<std::string>> events = IcmpSizedEvents(1, count);
    const benchpairs::Pairs r =
        benchpairs::RunPairs(kPairs, [&] { return IcmpSizedRate(events, true); }, [&] { return IcmpSizedRate(events); });
    std::printf("bridge, 1 connection, %ld ICMP-sized results, installed modules and QSize, event log failing:\n",
                count);
    std::printf("  all writing %9.0f results/s   event log failing %9.0f results/s (medians of %d interleaved pairs)\n",
                r.Baseline().median, r.Measured().median, kPairs);
    std::printf("ROW bridge icmp-sized results, 1 connection, while a module is failing (results/s) | "
                "%.0f results/s | %.0f results/s | at least half the same run with every module writing (0.5); "
                "median of %d pairs, spread %.3f-%.3f | %.3f\n",
                r.Measured().median, r.Baseline().median, kPairs, r.Ratio().low, r.Ratio().high,
                r.Ratio().median);
}

struct FloodFigures {
    double intake = 0; // results acknowledged per second
    double drain = 0;  // results written to the datalog per second
    long lost = 0;     // acknowledged results that never reached the datalog
    bool ok = false;
};

// A burst as monitors send when they flush their queues: every sender as
// fast as acknowledgements come, into a bridge with the installed modules at
// the built-in QSize. Intake runs from the first send to the last
// acknowledgement, drain to the last datalog line.
FloodFigures FloodRun(const std::vector<std::vector<std::string>> &events)
{
    FloodFigures result;
    testsupport::InstallTree home("lumo_bridge_bench", {"vdx/datalogs/default"});
    benchbridge::BridgeRun bridge(home, InstalledModules(home), 64);
    const int port = bridge.Port();
    if (port <= 0) {
        std::fprintf(stderr, "bridge did not start: %s\n", bridge.Output().c_str());
        return result;
    }
    const long total = long(events.size() * events[0].size());
    DatalogTail tail(home.Path("vdx/datalogs/bench/all/datalog.xml"), int(events.size()), long(events[0].size()));
    // Each connection's last acknowledgement (closing a connection pauses).
    std::vector<Clock::time_point> lastAck(events.size());
    const auto start = Clock::now();
    if (!benchbridge::SendAll(port, events, {}, [&](size_t c, size_t) { lastAck[c] = Clock::now(); })) {
        std::fprintf(stderr, "flood: a send failed\n");
        return result;
    }
    const double intakeSeconds =
        std::chrono::duration<double>(*std::max_element(lastAck.begin(), lastAck.end()) - start).count();
    // Drained once every line is in, or once nothing came for 10 s.
    long seen = -1;
    auto lastLine = Clock::now();
    while (tail.Count() < total && Clock::now() - lastLine < std::chrono::seconds(10)) {
        if (tail.Count() != seen) {
            seen = tail.Count();
            lastLine = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Clock::time_point last = start;
    for (long i = 0; i < total; ++i)
        if (tail.Seen(size_t(i)))
            last = std::max(last, tail.Arrival(size_t(i)));
    result.intake = double(total) / intakeSeconds;
    result.drain = double(tail.Count()) / std::chrono::duration<double>(last - start).count();
    result.lost = total - tail.Count();
    result.ok = true;
    return result;
}

void FloodScenario(int connections, long perConnection)
{
    const FloodFigures f = FloodRun(IcmpSizedEvents(connections, perConnection));
    const char *plural = connections == 1 ? "" : "s";
    std::printf("bridge flood, %d connection%s x %ld ICMP-sized results, installed modules, built-in QSize:\n",
                connections, plural, perConnection);
    if (!f.ok) {
        std::printf("  flood run FAILED\n");
        return;
    }
    std::printf("  intake %9.0f results/s   drain %9.0f results/s   lost %ld\n", f.intake, f.drain, f.lost);
    std::printf("ROW bridge flood, %d connection%s, drain / intake (results/s) | %.0f results/s | %.0f results/s | "
                "intake: acknowledged as fast as the bridge stores (lost %ld) | %.3f\n",
                connections, plural, f.drain, f.intake, f.lost, f.intake > 0 ? f.drain / f.intake : 0.0);
    std::printf("ROW bridge flood, %d connection%s, lost (results) | %ld | 0 | none of %ld acknowledged | %ld\n",
                connections, plural, f.lost, long(connections) * perConnection, f.lost);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const long given = argc > 1 ? std::atol(argv[1]) : 0;
    Scenario(1, given > 0 ? given : 5000);
    Scenario(30, given > 0 ? given : 200);
    IcmpSizedScenario(given > 0 ? given : 10000);
    FailingModuleScenario(given > 0 ? given : 10000);
    FloodScenario(30, given > 0 ? given : 4000);
    FloodScenario(1, given > 0 ? given * 30 : 120000);
    return 0;
}
