// The metering output module end to end: events per second from monitor-side
// senders (commsSendMsg, stop-and-wait, as a monitor's bridge link sends)
// through pqa_m_bridge with libLumoModuleDatabase, which enriches each event
// with an IP lookup (a table of random CIDR prefixes) and a port lookup (full
// TCP and UDP tables), maps it and publishes the record on a nats-server of
// its own, to a subscriber reading the bus over a plain socket that counts
// every record. Beside it, in the same run: the same events through a bridge
// with the log-file module, counted in its log file.
//
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: meter_bench [events per connection, default 2000] [connections,
//        default 4] [IP prefixes, default 10000]
#include "LoopbackPorts.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "bridge_run.h"
#include "file_follower.h"
#include "lookup_table_files.h"
#include "nats_peer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *const kSubject = "quellix.vhub.web.dns.daily";
constexpr int kRounds = 2;

// The events of every connection: a client address inside one of the IP
// table's prefixes and a random TCP or UDP port, so both lookups find a name.
std::vector<std::vector<std::string>> MakeEvents(int connections, long perConnection,
                                                 const std::vector<benchlookup::IpPrefix> &nets)
{
    std::mt19937 random(7);
    std::vector<std::vector<std::string>> events{size_t(connections)};
    for (int c = 0; c < connections; ++c)
        for (long seq = 0; seq < perConnection; ++seq) {
            const benchlookup::IpPrefix &net = nets[random() % nets.size()];
            const uint32_t host = net.length == 32 ? 0 : uint32_t(random()) & (~uint32_t(0) >> net.length);
            events[size_t(c)].push_back(testsupport::EventBytes({
                {"type", "bench"},
                {"time", std::to_string(1700000000 + seq)},
                {"totalTime", "0.5"},
                {"serviceLevel", "1"},
                {"resultString", "OK"},
                {"monitorHost", "probe1"},
                {"sender", "s" + std::to_string(c)},
                {"seq", std::to_string(seq)},
                {"clientIp", benchlookup::Dotted(net.net | host)},
                {"proto", random() % 2 ? "tcp" : "udp"},
                {"port", std::to_string(random() % 65536)},
            }));
        }
    return events;
}

using benchbridge::BridgeRun;
using benchbridge::VmRssKb;

struct RunFigures {
    double perSecond = 0;
    long arrived = 0;
    long enriched = 0; // records whose lookups both found a name
    long bridgeRssKb = 0;
    bool ok = false;
};

// Sends every event over `events.size()` connections and waits (at most
// 60 s after the last send) until `arrived()` reaches the total; the rate
// runs from the first send to the last arrival.
RunFigures Drive(int port, const std::vector<std::vector<std::string>> &events, const std::function<long()> &arrived,
                 const std::function<Clock::time_point()> &lastArrival)
{
    RunFigures result;
    long total = 0;
    for (const auto &perConnection : events)
        total += long(perConnection.size());
    const auto start = Clock::now();
    const bool sentAll = benchbridge::SendAll(port, events);
    testsupport::WaitFor([&] { return arrived() >= total; }, std::chrono::seconds(60));
    result.arrived = arrived();
    if (!sentAll || result.arrived < total) {
        std::fprintf(stderr, "run incomplete: %ld of %ld events arrived%s\n", result.arrived, total,
                     sentAll ? "" : ", a send failed");
        return result;
    }
    result.perSecond = double(total) / std::chrono::duration<double>(lastArrival() - start).count();
    result.ok = true;
    return result;
}

// Reads the bus until told to stop, counting the distinct records (sender
// and seq) on the metering subject, so a record published again after a
// failed send counts once, and those that carry both lookups' names.
class BusCounter {
public:
    explicit BusCounter(int serverPort) { subscribed_ = subscriber_.subscribe(serverPort, "quellix.vhub.>"); }
    ~BusCounter() { Stop(); }
    bool Subscribed() const { return subscribed_; }
    void Start()
    {
        thread_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    long Count() const { return count_.load(); }
    long Enriched() const { return enriched_.load(); }
    Clock::time_point Last() const { return last_.load(); }

private:
    void Run()
    {
        std::vector<nats_peer::Field> fields;
        while (!stop_.load()) {
            nats_peer::BusMessage message;
            if (!subscriber_.next(message, 200))
                continue;
            if (message.subject != kSubject || !nats_peer::decode(message.payload, fields))
                continue;
            bool region = false, service = false;
            std::string host;
            float seq = -1;
            for (const nats_peer::Field &f : fields) {
                region = region || (f.name == "region" && f.text.rfind("v", 0) == 0);
                service = service || (f.name == "svc" && f.text != "none");
                if (f.name == "host")
                    host = f.text;
                else if (f.name == "seq")
                    seq = f.f32;
            }
            if (!seen_.insert(host + ":" + std::to_string(long(seq))).second)
                continue;
            enriched_ += region && service;
            last_.store(Clock::now());
            ++count_;
        }
    }

    nats_peer::Subscriber subscriber_;
    bool subscribed_ = false;
    std::unordered_set<std::string> seen_;
    std::atomic<long> count_{0}, enriched_{0};
    std::atomic<Clock::time_point> last_{Clock::now()};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The faster of two runs; a failed run gives no figure.
RunFigures Better(const RunFigures &a, const RunFigures &b)
{
    if (!a.ok || !b.ok)
        return a.ok ? a : b;
    return b.perSecond > a.perSecond ? b : a;
}

RunFigures RunMetering(const std::vector<std::vector<std::string>> &events, const std::string &ipFile,
                       const std::string &portFile)
{
    RunFigures result;
    nats_peer::NatsServer server(testsupport::FreePort());
    if (!server.start()) {
        std::fprintf(stderr, "nats-server did not start\n");
        return result;
    }
    BusCounter bus(server.port());
    if (!bus.Subscribed()) {
        std::fprintf(stderr, "cannot subscribe on nats-server port %d\n", server.port());
        return result;
    }
    testsupport::InstallTree home("lumo_meter_bench");
    testsupport::WriteFile(home.Path("etc/metering.rec"),
                           "ENRICH {\n  name: 'bench'\n"
                           "  iplookup: 'file=" + ipFile + ",result=region,default=none,lookup=$clientIp'\n"
                           "  portlookup: 'file=" + portFile + ",result=svc,default=none,protocol=$proto,port=$port'\n"
                           "}\n"
                           "VHUB {\n  header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily'\n"
                           "  header: 'Period=60' SE: 'host=$sender' SE: 'client=$clientIp' SE: 'region=$region'\n"
                           "  SE: 'svc=$svc' UE: 'seq=$seq' UE: 'rtt=$totalTime'\n}\n");
    testsupport::WriteFile(home.Path("etc/database.props"), "Mapping.File: \"" + home.Path("etc/metering.rec") +
                                                                "\"\nTibRv.Daemon: \"" + server.daemon() + "\"\n");
    BridgeRun bridge(home, {{"libLumoModuleDatabase", home.Path("etc/database.props")}});
    const int port = bridge.Port();
    if (port <= 0) {
        std::fprintf(stderr, "bridge did not start: %s\n", bridge.Output().c_str());
        return result;
    }
    bus.Start();
    result = Drive(port, events, [&] { return bus.Count(); }, [&] { return bus.Last(); });
    result.enriched = bus.Enriched();
    result.bridgeRssKb = VmRssKb(bridge.Pid());
    bus.Stop();
    if (!result.ok)
        std::fprintf(stderr, "bridge log:\n%s\n", testsupport::FileTail(home.Path("log/vdx/bridge.log")).c_str());
    return result;
}

// Follows the log-file module's file and counts the events in it (each
// event's text begins with a line "event(...){").
class LogCounter {
public:
    explicit LogCounter(std::string path)
        : follower_(std::move(path), [this](std::string_view line, Clock::time_point now) {
              if (line.rfind("event(", 0) == 0) {
                  last_.store(now);
                  ++count_;
              }
              return true;
          })
    {
    }
    long Count() const { return count_.load(); }
    Clock::time_point Last() const { return last_.load(); }

private:
    std::atomic<long> count_{0};
    std::atomic<Clock::time_point> last_{Clock::now()};
    benchbridge::FileFollower follower_; // last: its thread uses the members above
};

RunFigures RunLogfile(const std::vector<std::vector<std::string>> &events)
{
    RunFigures result;
    testsupport::InstallTree home("lumo_meter_bench_log");
    const std::string logFile = home.Path("events.dat");
    testsupport::WriteFile(home.Path("etc/logfile.props"), "DataFile = " + logFile + "\n");
    BridgeRun bridge(home, {{"libLumoModuleLogfile", home.Path("etc/logfile.props")}});
    const int port = bridge.Port();
    if (port <= 0) {
        std::fprintf(stderr, "bridge did not start: %s\n", bridge.Output().c_str());
        return result;
    }
    LogCounter log(logFile);
    result = Drive(port, events, [&] { return log.Count(); }, [&] { return log.Last(); });
    result.bridgeRssKb = VmRssKb(bridge.Pid());
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const long perConnection = argc > 1 && std::atol(argv[1]) > 0 ? std::atol(argv[1]) : 2000;
    const int connections = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 4;
    const int prefixes = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 10000;

    testsupport::TempDir tables("lumo_meter_bench_tables");
    const std::string ipFile = tables.Path("ip.txt"), portFile = tables.Path("ports.txt");
    const std::vector<benchlookup::IpPrefix> nets = benchlookup::WriteIpTable(ipFile, prefixes);
    if (nets.empty() || benchlookup::WritePortTable(portFile).empty()) {
        std::fprintf(stderr, "cannot write the lookup tables\n");
        return 1;
    }
    const auto events = MakeEvents(connections, perConnection, nets);
    const long total = long(connections) * perConnection;

    // Two rounds of each, taken in turn, each with a fresh bridge; the best
    // round of each counts (the machine is shared), and any failed round
    // fails the bench.
    RunFigures metering, logfile;
    bool failed = false;
    for (int round = 0; round < kRounds; ++round) {
        const RunFigures meteringRound = RunMetering(events, ipFile, portFile);
        const RunFigures logfileRound = RunLogfile(events);
        failed = failed || !meteringRound.ok || !logfileRound.ok ||
                 meteringRound.enriched != meteringRound.arrived;
        metering = Better(metering, meteringRound);
        logfile = Better(logfile, logfileRound);
    }
    std::printf("%ld events over %d connections, %zu bytes each; IP table of %d prefixes, full port tables:\n", total,
                connections, events[0][0].size(), prefixes);
    if (!metering.ok || !logfile.ok) {
        std::printf("  every %s run FAILED\n", metering.ok ? "log-file" : "metering");
        return 1;
    }
    const double ratio = logfile.perSecond > 0 ? metering.perSecond / logfile.perSecond : 0.0;
    std::printf("  metering module to the NATS subscriber: %9.0f events/s (%ld of %ld records enriched by both "
                "lookups), bridge VmRSS %ld kB\n",
                metering.perSecond, metering.enriched, metering.arrived, metering.bridgeRssKb);
    std::printf("  log-file module to its file:            %9.0f events/s, bridge VmRSS %ld kB\n", logfile.perSecond,
                logfile.bridgeRssKb);
    std::printf("  ratio (metering / log file):            %9.4f\n", ratio);
    std::printf("ROW bridge metering to NATS vs log file, %d conn (events/s) | %.0f events/s | %.0f events/s | %.3f\n",
                connections, metering.perSecond, logfile.perSecond, ratio);
    if (failed)
        std::printf("  a round FAILED or a record lacked a lookup's name (see above)\n");
    return failed ? 1 : 0;
}
