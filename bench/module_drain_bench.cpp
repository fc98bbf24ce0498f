// How fast an output module drains: the datalog and log-file modules loaded
// as the bridge loads them, each fed the same 1 KB events the way the
// bridge's dispatch thread feeds them (the tree rebuilt from the queued
// bytes, customiseEvent, sendEvent, the tree destroyed), on one thread.
// The datalog module twice: every event into one file, and 10,000 tests
// each with a file of its own, offered in turn (their files made in an
// untimed first pass). Beside each, in the same run: a plain write() per
// event of the bytes the module adds to its file (into as many open files),
// the limit a module that writes every event at once stands against, timed
// in pairs with the module (the order alternating; medians with the
// spread). CPU time per event is the thread's own.
//
// And what the drain must stay above: the bridge's intake in the same run,
// pqa_m_bridge without modules taking the same events from 30 stop-and-wait
// connections into its queue.
//
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: module_drain_bench [events, default 50000] [datalog|logfile: that module only]
#include "LoadedModule.h"
#include "bench_event.h"
#include "bridge_run.h"
#include "Quill.h"
#include "QuillSerial.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "paired_rounds.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds()
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Drain {
    double perSecond = 0;
    double cpuUsPerEvent = 0;
};

// Offers events[first .. first + count) (in turn) to module.
void Offer(lumo::moduletest::LoadedModule &module, const std::string &path, const std::vector<std::string> &events,
           long first, long count)
{
    for (long i = first; i < first + count; ++i) {
        const std::string &bytes = events[size_t(i) % events.size()];
        const quillDATA data = {int(bytes.size()), const_cast<char *>(bytes.data())};
        QUILLHANDLE tree = Quill_quilliseDATA(&data);
        if (module.Offer(tree) == 0) {
            std::fprintf(stderr, "%s refused an event: %s\n", path.c_str(), module.LastError().c_str());
            std::exit(1);
        }
        Quill_destroy(tree);
    }
}

// The module at path fed count events; its settings file is propFile. The
// first `untimed` events go first, outside the measure.
Drain RunModule(const std::string &path, const char *propFile, const std::vector<std::string> &events, long count,
                long untimed = 0)
{
    lumo::moduletest::LoadedModule module(path, propFile);
    if (!module.Loaded() || module.Init() == 0) {
        std::fprintf(stderr, "%s did not start: %s\n", path.c_str(),
                     module.Loaded() ? module.LastError().c_str() : module.LoadError().c_str());
        std::exit(1);
    }
    Offer(module, path, events, 0, untimed);
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    Offer(module, path, events, untimed, count);
    // Whatever the module still holds is part of the work.
    module.Shutdown();
    const double cpu = ThreadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {double(count) / wall, cpu * 1e6 / double(count)};
}

// One write() per event of lineBytes bytes, into `files` fresh files kept
// open and written in turn.
Drain RunPlainWrite(const std::string &file, size_t lineBytes, size_t count, size_t files = 1)
{
    std::vector<int> fds;
    for (size_t f = 0; f < files; ++f) {
        fds.push_back(open((file + "." + std::to_string(f)).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
        if (fds.back() < 0) {
            std::perror("plain write file");
            std::exit(1);
        }
    }
    const std::string line(lineBytes, 'x');
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    for (size_t i = 0; i < count; ++i)
        if (write(fds[i % files], line.data(), line.size()) != ssize_t(line.size()))
            std::exit(1);
    const double cpu = ThreadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds)
        close(fd);
    return {double(count) / wall, cpu * 1e6 / double(count)};
}

// The bridge's intake: pqa_m_bridge with no module, its queue large enough
// for every event, fed by `connections` stop-and-wait senders; events/s.
double BridgeIntake(const std::vector<std::string> &events, int connections, long perConnection)
{
    testsupport::InstallTree home("lumo_intake_bench", {"var/vdx"});
    const long queueBytes = long(events[0].size() + 256) * connections * perConnection + 2000000;
    benchbridge::BridgeRun bridge(home, {}, connections + 10, "QSize: " + std::to_string(queueBytes) + "\n");
    const int port = bridge.Port();
    if (port <= 0) {
        std::fprintf(stderr, "bridge did not start: %s\n", bridge.Output().c_str());
        std::exit(1);
    }
    std::vector<std::vector<std::string>> perSender{size_t(connections)};
    for (int c = 0; c < connections; ++c)
        for (long i = 0; i < perConnection; ++i)
            perSender[size_t(c)].push_back(events[size_t(c * perConnection + i) % events.size()]);
    const auto start = Clock::now();
    if (!benchbridge::SendAll(port, perSender)) {
        std::fprintf(stderr, "a send to the bridge failed\n");
        std::exit(1);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return double(connections) * double(perConnection) / wall;
}

// The same events for `tests` tests, each in a datalog file of its own.
std::vector<std::string> OneFilePerTest(long tests)
{
    std::vector<std::string> events;
    for (long i = 0; i < tests; ++i) {
        std::string bytes = bench::DatalogEventBytes(0, i, "t" + std::to_string(i));
        events.push_back(std::move(bytes));
    }
    return events;
}

constexpr int kPairs = 3;

// Pairs of a module's drain and the plain writes, the order alternating:
// rates, and CPU per event of each side.
struct DrainPairs {
    benchpairs::Pairs rate;
    std::vector<double> moduleCpu, plainCpu;
};

// `first` is the module's first run (it told the size of what it writes);
// then the plain writes, then pairs with the plain writes first and the
// module first in turn.
DrainPairs Paired(const Drain &first, const std::function<Drain()> &module, const std::function<Drain()> &plain)
{
    DrainPairs pairs;
    auto add = [&pairs](const Drain &m, const Drain &p) {
        pairs.rate.Add(m.perSecond, p.perSecond);
        pairs.moduleCpu.push_back(m.cpuUsPerEvent);
        pairs.plainCpu.push_back(p.cpuUsPerEvent);
    };
    add(first, plain());
    for (int pair = 1; pair < kPairs; ++pair) {
        if (pair % 2 == 1) {
            const Drain p = plain();
            add(module(), p);
        } else {
            const Drain m = module();
            add(m, plain());
        }
    }
    return pairs;
}

void Row(const char *what, const DrainPairs &pairs, const std::vector<double> &intakes)
{
    const benchpairs::Spread drain = pairs.rate.Measured(), intake = benchpairs::SpreadOf(intakes);
    std::printf("ROW %s drain vs. bridge intake (events/s) | %s | %s | pqa_m_bridge taking the same events "
                "from 30 connections (runs of its own before the drains) | %.3f\n",
                what, benchpairs::Text(drain, "%.0f").c_str(), benchpairs::Text(intake, "%.0f").c_str(),
                intake.median > 0 ? drain.median / intake.median : 0.0);
    std::printf("  %-34s %s events/s  %s us CPU/event   plain write(): %s events/s  %s us CPU/event\n", what,
                benchpairs::Text(drain, "%.0f").c_str(), benchpairs::Text(pairs.moduleCpu, "%.2f").c_str(),
                benchpairs::Text(pairs.rate.Baseline(), "%.0f").c_str(),
                benchpairs::Text(pairs.plainCpu, "%.2f").c_str());
    std::printf("ROW %s drain (events/s) | %s | %s | one write() per event of the same bytes | %s\n", what,
                benchpairs::Text(drain, "%.0f").c_str(), benchpairs::Text(pairs.rate.Baseline(), "%.0f").c_str(),
                benchpairs::Text(pairs.rate.Ratio(), "%.3f").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    const long count = argc > 1 && std::atol(argv[1]) > 0 ? std::atol(argv[1]) : 50000;
    testsupport::InstallTree home("lumo_module_drain_bench", {"vdx/datalogs/default", "var/vdx"});
    setenv("TARNHOME", home.Root().c_str(), 1);
    testsupport::WriteFile(home.Path("vdx/datalogs/default/bench_datalog.xml"),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"bench\">\n");
    const std::string logfileProps = home.Path("logfile.props");
    testsupport::WriteFile(logfileProps, "DataFile = " + home.Path("var/vdx/events.log") + "\n");

    // A thousand different events, offered in turn.
    std::vector<std::string> events;
    for (long i = 0; i < 1000; ++i)
        events.push_back(bench::DatalogEventBytes(0, i));
    const char *only = argc > 2 ? argv[2] : "";

    const std::string dir = LUMO_MODULE_DIR;
    constexpr int kConnections = 30;
    std::vector<double> intakes;
    for (int run = 0; run < kPairs; ++run)
        intakes.push_back(BridgeIntake(events, kConnections, std::max(count / kConnections, 1L)));
    std::printf("pqa_m_bridge without modules takes %s events/s from %d connections (median (min-max) of %d runs)\n",
                benchpairs::Text(intakes, "%.0f").c_str(), kConnections, kPairs);
    std::printf("output modules fed %ld events of %zu bytes on one thread, %d pairs with the plain writes (order "
                "alternating), median (min-max):\n",
                count, events[0].size(), kPairs);
    if (std::strcmp(only, "logfile") != 0) {
        auto datalog = [&] { return RunModule(dir + "/libLumoModuleDatalog.so", "NONE", events, count); };
        const Drain first = datalog();
        const std::string datalogFile = testsupport::ReadFile(home.Path("vdx/datalogs/bench/all/datalog.xml"));
        const size_t lineBytes = datalogFile.size() / size_t(count);
        Row("datalog module, one file",
            Paired(first, datalog,
                   [&] { return RunPlainWrite(home.Path("plain.datalog"), lineBytes, size_t(count)); }),
            intakes);

        constexpr long kTests = 10000;
        const std::vector<std::string> perTest = OneFilePerTest(kTests);
        auto manyFiles = [&] { return RunModule(dir + "/libLumoModuleDatalog.so", "NONE", perTest, count, kTests); };
        Row("datalog module, 10,000 files (one per test)",
            Paired(manyFiles(), manyFiles,
                   [&] { return RunPlainWrite(home.Path("plain.many"), lineBytes, size_t(count), size_t(kTests)); }),
            intakes);
    }
    if (std::strcmp(only, "datalog") != 0) {
        auto logfile = [&] { return RunModule(dir + "/libLumoModuleLogfile.so", logfileProps.c_str(), events, count); };
        const Drain first = logfile();
        const size_t textBytes = testsupport::ReadFile(home.Path("var/vdx/events.log")).size() / size_t(count);
        Row("log-file module",
            Paired(first, logfile, [&] { return RunPlainWrite(home.Path("plain.log"), textBytes, size_t(count)); }),
            intakes);
    }
    return 0;
}
