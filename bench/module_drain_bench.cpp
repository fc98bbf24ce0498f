// How fast an output module drains: the datalog and log-file modules loaded
// as the bridge loads them, each fed the same 1 KB events the way the
// bridge's dispatch thread feeds them (the tree rebuilt from the queued
// bytes, customiseEvent, sendEvent, the tree destroyed), on one thread.
// Beside each, in the same run: a plain write() per event of the bytes the
// module adds to its file, the limit a module that writes every event at
// once stands against. CPU time per event is the thread's own.
//
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: module_drain_bench [events, default 50000] [datalog|logfile: that module only]
#include "LoadedModule.h"
#include "bench_event.h"
#include "Quill.h"
#include "QuillSerial.h"
#include "TempTree.h"
#include "TestFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The module at path fed every event once; its settings file is propFile.
Drain RunModule(const std::string &path, const char *propFile, const std::vector<std::string> &events, long count)
{
    lumo::moduletest::LoadedModule module(path, propFile);
    if (!module.Loaded() || module.Init() == 0) {
        std::fprintf(stderr, "%s did not start: %s\n", path.c_str(),
                     module.Loaded() ? module.LastError().c_str() : module.LoadError().c_str());
        std::exit(1);
    }
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    for (long i = 0; i < count; ++i) {
        const std::string &bytes = events[size_t(i) % events.size()];
        const quillDATA data = {int(bytes.size()), const_cast<char *>(bytes.data())};
        QUILLHANDLE tree = Quill_quilliseDATA(&data);
        if (module.Offer(tree) == 0) {
            std::fprintf(stderr, "%s refused an event: %s\n", path.c_str(), module.LastError().c_str());
            std::exit(1);
        }
        Quill_destroy(tree);
    }
    // Whatever the module still holds is part of the work.
    module.Shutdown();
    const double cpu = ThreadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {double(count) / wall, cpu * 1e6 / double(count)};
}

// One write() per event of lineBytes bytes to a fresh file.
Drain RunPlainWrite(const std::string &file, size_t lineBytes, size_t count)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const std::string line(lineBytes, 'x');
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    for (size_t i = 0; i < count; ++i)
        if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
            std::exit(1);
    const double cpu = ThreadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return {double(count) / wall, cpu * 1e6 / double(count)};
}

void Row(const char *what, const Drain &module, const Drain &plain)
{
    std::printf("  %-34s %9.0f events/s  %6.2f us CPU/event   plain write(): %9.0f events/s  %6.2f us CPU/event\n",
                what, module.perSecond, module.cpuUsPerEvent, plain.perSecond, plain.cpuUsPerEvent);
    std::printf("ROW %s drain (events/s) | %.0f | %.0f | one write() per event of the same bytes | %.3f\n", what,
                module.perSecond, plain.perSecond, plain.perSecond > 0 ? module.perSecond / plain.perSecond : 0.0);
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
    std::printf("output modules fed %ld events of %zu bytes on one thread:\n", count, events[0].size());
    if (std::strcmp(only, "logfile") != 0) {
        const Drain datalog = RunModule(dir + "/libLumoModuleDatalog.so", "NONE", events, count);
        const std::string datalogFile = testsupport::ReadFile(home.Path("vdx/datalogs/bench/all/datalog.xml"));
        const size_t lineBytes = datalogFile.size() / size_t(count);
        Row("datalog module", datalog, RunPlainWrite(home.Path("plain.datalog"), lineBytes, size_t(count)));
    }
    if (std::strcmp(only, "datalog") != 0) {
        const Drain logfile = RunModule(dir + "/libLumoModuleLogfile.so", logfileProps.c_str(), events, count);
        const size_t textBytes = testsupport::ReadFile(home.Path("var/vdx/events.log")).size() / size_t(count);
        Row("log-file module", logfile, RunPlainWrite(home.Path("plain.log"), textBytes, size_t(count)));
    }
    return 0;
}
