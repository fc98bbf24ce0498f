// The bridge end to end: events per second and latency from a monitor-side
// sender (commsSendMsg, stop-and-wait, as a monitor's bridge link sends) to
// the line in the datalog file that pqa_m_bridge's datalog module writes,
// with 1 and with 30 connections, about 1 KB per event. Beside it, in the
// same run: the same bytes appended to a plain file by as many threads, and
// the bridge's resident memory under the load (VmRSS, sampled).
//
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: bridge_bench [events per connection, default 1000 for 1 connection
//        and 100 for 30]
#include "LumoComms.h"
#include "Quill.h"
#include "QuillSerial.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kPad = 820; // brings an event to about 1 KB serialised

std::string EventBytes(int sender, long seq)
{
    QUILLHANDLE event = Quill_create("event");
    QUILLHANDLE data = Quill_create("data");
    Quill_addQuill(event, data);
    const std::pair<const char *, std::string> properties[] = {
        {"type", "bench"},
        {"datalog", "1"},
        {"datalogFormat", "$id (count)|"},
        {"datalogNameFormat", "never"},
        {"profile", "bench"},
        {"datalogpath", "all"},
        {"time", std::to_string(1700000000 + seq)},
        {"totalTime", "0.5"},
        {"serviceLevel", "1"},
        {"resultString", "OK"},
        {"id", std::to_string(sender) + ":" + std::to_string(seq)},
        {"_pad", std::string(kPad, 'p')},
    };
    for (const auto &[name, value] : properties)
        Quill_setProperty(data, name, value.c_str(), STRING_TYPE);
    quillDATA *bytes = Quill_serialiseQuill(event);
    std::string out(bytes->buffer, size_t(bytes->data_size));
    Quill_DATAFree(bytes);
    Quill_destroy(event);
    return out;
}

struct Figures {
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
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
    return f;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long VmRssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One install directory with a bridge that has only the datalog module.
class BridgeRun {
public:
    explicit BridgeRun(int connections)
    {
        char pattern[] = "/tmp/lumo_bridge_bench_XXXXXX";
        home_ = mkdtemp(pattern) != nullptr ? pattern : "";
        for (const char *dir : {"etc/vdx/props", "log/vdx", "var/vdx", "vdx/datalogs/default"})
            fs::create_directories(home_ + "/" + dir);
        std::ofstream(home_ + "/vdx/datalogs/default/bench_datalog.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"bench\">\n";
        std::ofstream props(home_ + "/etc/vdx/props/bridge.props");
        for (int slot = 0; slot < 10; ++slot)
            props << "Module" << slot << "SharedLib: \"" << (slot == 0 ? "libLumoModuleDatalog" : "NONE") << "\"\n"
                  << "Module" << slot << "PropFile: \"NONE\"\n";
        props.close();

        const std::string maxcca = std::to_string(connections + 10);
        std::vector<std::string> argv = {LUMO_BRIDGE_PROGRAM, "-messagelevel", "info", "-socketport", "0",
                                         "-modulepath", LUMO_MODULE_DIR, "-maxcca", maxcca, "-socketbacklog", "64"};
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("TARNHOME", home_.c_str(), 1);
            int out = open((home_ + "/bridge.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> raw;
            for (std::string &a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
    }
    ~BridgeRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 600 && waitpid(pid_, &status, WNOHANG) != pid_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        fs::remove_all(home_);
    }

    pid_t Pid() const { return pid_; }
    std::string Datalog() const { return home_ + "/vdx/datalogs/bench/all/datalog.xml"; }
    const std::string &Home() const { return home_; }

    // The listening port, or 0 when the bridge did not come up in 30 s.
    int Port() const
    {
        const std::string mark = "Listening on 127.0.0.1:";
        for (int i = 0; i < 3000; ++i) {
            const std::string log = ReadFile(home_ + "/log/vdx/bridge.log");
            const size_t at = log.find(mark);
            if (at != std::string::npos)
                return std::atoi(log.c_str() + at + mark.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    std::string home_;
    pid_t pid_ = -1;
};

// Follows the datalog file and notes when each event's line appears.
class DatalogTail {
public:
    DatalogTail(std::string path, int connections, long perConnection)
        : path_(std::move(path)), perConnection_(perConnection),
          arrived_(size_t(connections) * size_t(perConnection)), seen_(arrived_.size(), false)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~DatalogTail()
    {
        stop_.store(true);
        thread_.join();
    }
    long Count() const { return count_.load(); }
    Clock::time_point Arrival(size_t index) const { return arrived_[index]; }
    bool Seen(size_t index) const { return seen_[index]; }

private:
    // The module keeps "</datalog>" at the end and writes each new line over
    // it, so the file is read again from just before that closing line.
    void Run()
    {
        int fd = -1;
        off_t offset = 0;
        std::vector<char> buffer(1 << 20);
        while (!stop_.load()) {
            if (fd < 0)
                fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? pread(fd, buffer.data(), buffer.size(), offset) : 0;
            const auto now = Clock::now();
            size_t start = 0;
            for (ssize_t end = 0; end < n; ++end) {
                if (buffer[size_t(end)] != '\n')
                    continue;
                const std::string line(buffer.data() + start, size_t(end) - start);
                if (line == "</datalog>")
                    break;
                Note(line, now);
                start = size_t(end) + 1;
            }
            offset += off_t(start);
            if (start == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (fd >= 0)
            close(fd);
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

    std::string path_;
    long perConnection_;
    std::vector<Clock::time_point> arrived_;
    std::vector<bool> seen_;
    std::atomic<long> count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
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
    BridgeRun bridge(connections);
    const int port = bridge.Port();
    if (port <= 0) {
        std::fprintf(stderr, "bridge did not start: %s\n", ReadFile(bridge.Home() + "/bridge.out").c_str());
        return result;
    }
    result.idleRssKb = VmRssKb(bridge.Pid());

    const size_t total = size_t(connections) * size_t(perConnection);
    std::vector<Clock::time_point> sent(total);
    DatalogTail tail(bridge.Datalog(), connections, perConnection);
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak.store(std::max(peak.load(), VmRssKb(bridge.Pid())));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int c = 0; c < connections; ++c) {
        senders.emplace_back([&, c] {
            socketConfig conf = {};
            conf.hostIP = htonl(INADDR_LOOPBACK);
            conf.port = uint16_t(port);
            conf.timeout = 10;
            bSocket *sock = nullptr;
            if (commsOpenClientSocket(&conf, &sock) != 0) {
                failed.store(true);
                commsShutdownSocket(&sock);
                return;
            }
            for (long seq = 0; seq < perConnection; ++seq) {
                const std::string &bytes = events[size_t(c)][size_t(seq)];
                sent[size_t(c) * size_t(perConnection) + size_t(seq)] = Clock::now();
                if (commsSendMsg(sock, bytes.data(), int(bytes.size())) != 0) {
                    failed.store(true);
                    break;
                }
            }
            commsShutdownSocket(&sock);
        });
    }
    for (auto &t : senders)
        t.join();
    for (int i = 0; i < 6000 && tail.Count() < long(total); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sampling.store(false);
    sampler.join();
    result.peakRssKb = peak.load();
    if (failed.load() || tail.Count() < long(total)) {
        std::fprintf(stderr, "bridge run incomplete: %ld of %zu events in the datalog\n", tail.Count(), total);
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

// The same bytes appended to one plain file by as many threads.
Figures RunPlainAppend(int connections, long perConnection, const std::vector<std::vector<std::string>> &events)
{
    char pattern[] = "/tmp/lumo_bridge_bench_plain_XXXXXX";
    int fd = mkstemp(pattern);
    std::vector<std::vector<double>> perThread{size_t(connections)};
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int c = 0; c < connections; ++c) {
        writers.emplace_back([&, c] {
            int own = open(pattern, O_WRONLY | O_APPEND | O_CLOEXEC);
            for (long seq = 0; seq < perConnection; ++seq) {
                const std::string &bytes = events[size_t(c)][size_t(seq)];
                const auto before = Clock::now();
                if (write(own, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                    break;
                perThread[size_t(c)].push_back(Ms(Clock::now() - before));
            }
            close(own);
        });
    }
    for (auto &t : writers)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    unlink(pattern);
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
            events[size_t(c)].push_back(EventBytes(c, seq));

    const BridgeFigures bridge = RunBridge(connections, perConnection, events);
    const Figures plain = RunPlainAppend(connections, perConnection, events);
    std::printf("bridge, %2d connection%s, %ld events of %zu bytes:\n", connections, connections == 1 ? " " : "s",
                long(connections) * perConnection, events[0][0].size());
    if (!bridge.ok) {
        std::printf("  bridge run FAILED\n");
        return;
    }
    std::printf("  through the bridge to the datalog file: %9.0f events/s  p50 %8.3f ms  p99 %8.3f ms\n",
                bridge.figures.perSecond, bridge.figures.p50Ms, bridge.figures.p99Ms);
    std::printf("  plain append of the same bytes:         %9.0f events/s  p50 %8.3f ms  p99 %8.3f ms\n",
                plain.perSecond, plain.p50Ms, plain.p99Ms);
    std::printf("  ratio (bridge / plain append):          %9.4f\n",
                plain.perSecond > 0 ? bridge.figures.perSecond / plain.perSecond : 0.0);
    std::printf("  bridge VmRSS: %ld kB idle, %ld kB peak under load\n", bridge.idleRssKb, bridge.peakRssKb);
    // The lines scripts/bench sums up: rate beside the plain append, and p99.
    std::printf("ROW bridge to datalog, %d connection%s (events/s) | %.0f events/s | %.0f events/s | %.3f\n",
                connections, connections == 1 ? "" : "s", bridge.figures.perSecond, plain.perSecond,
                plain.perSecond > 0 ? bridge.figures.perSecond / plain.perSecond : 0.0);
    std::printf("ROW bridge to datalog, %d connection%s, p99 (ms) | %.3f ms | %.3f ms | %.2f\n", connections,
                connections == 1 ? "" : "s", bridge.figures.p99Ms, plain.p99Ms,
                plain.p99Ms > 0 ? bridge.figures.p99Ms / plain.p99Ms : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const long given = argc > 1 ? std::atol(argv[1]) : 0;
    Scenario(1, given > 0 ? given : 1000);
    Scenario(30, given > 0 ? given : 100);
    return 0;
}
