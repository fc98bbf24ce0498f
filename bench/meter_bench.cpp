// The metering output module end to end: events per second from monitor-side
// senders (commsSendMsg, stop-and-wait, as a monitor's bridge link sends)
// through pqa_m_bridge with libLumoModuleDatabase, which enriches each event
// with an IP lookup (a table of random CIDR prefixes) and a port lookup (full
// TCP and UDP tables), maps it and publishes the record on a nats-server of
// its own, to a subscriber reading the bus over a plain socket that counts
// every record. Beside it, in the same run: the same events through a bridge
// with the log-file module, counted in its log file.
//
// Then the module alone, loaded into this process as the bridge loads it and
// offered the same events one after another (as its dispatch thread offers
// them), beside the bus doing nothing but carry the same records: a plain
// NATS publisher (libnats, sending at once as libtibrv does) publishing the
// records the module published, with a flush (the server's confirmation)
// after each, and without. The module confirms once per event, so the
// publish-and-flush rate is its limit; the rate without a flush is the
// bus's own. CPU is the process's (every thread, the client's included).
//
// Last, the module's pace over a long run: 1,010,000 events offered in turn
// (the records published on the same nats-server, nobody subscribed, so
// the server drops them after its confirmation), with the events per second
// and this process's resident memory over the first 10,000 events and over
// events 1,000,000 to 1,010,000. The module keeps its token set, its
// record buffers and its lookup tables from one event to the next: the
// later figures stay within 10 % of the earlier ones.
//
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: meter_bench [events per connection, default 2000] [connections,
//        default 4] [IP prefixes, default 10000] [alone: only the module
//        alone beside the bus, e.g. to profile it | pace: only the long run]
#include "LoadedModule.h"
#include "LoopbackPorts.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "bridge_run.h"
#include "file_follower.h"
#include "lookup_table_files.h"
#include "nats_peer.h"
#include "paired_rounds.h"

#include "LumoModule.h"
#include "QuillSerial.h"

#include <nats/nats.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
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
constexpr int kPairs = 3;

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

// The record file (enrichment by address and port, one usage record per
// event) and the module settings that point at it and at the bus.
void WriteMeteringSettings(testsupport::InstallTree &home, const std::string &ipFile, const std::string &portFile,
                           const std::string &daemon)
{
    testsupport::WriteFile(home.Path("etc/metering.rec"),
                           "ENRICH {\n  name: 'bench'\n"
                           "  iplookup: 'file=" + ipFile + ",result=region,default=none,lookup=$clientIp'\n"
                           "  portlookup: 'file=" + portFile + ",result=svc,default=none,protocol=$proto,port=$port'\n"
                           "}\n"
                           "VHUB {\n  header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily'\n"
                           "  header: 'Period=60' SE: 'host=$sender' SE: 'client=$clientIp' SE: 'region=$region'\n"
                           "  SE: 'svc=$svc' UE: 'seq=$seq' UE: 'rtt=$totalTime'\n}\n");
    testsupport::WriteFile(home.Path("etc/database.props"),
                           "Mapping.File: \"" + home.Path("etc/metering.rec") + "\"\nTibRv.Daemon: \"" + daemon + "\"\n");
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
    WriteMeteringSettings(home, ipFile, portFile, server.daemon());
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


// ---- The module alone, beside the bus alone ---------------------------------

// CPU time of the whole process so far, and its threads' waits (voluntary
// context switches: each is a sleep and a wake-up).
struct Usage {
    std::chrono::microseconds cpu, user;
    long waits;
};
Usage ProcessUsage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval &t) { return std::chrono::microseconds(t.tv_sec * 1000000L + t.tv_usec); };
    return {us(usage.ru_utime) + us(usage.ru_stime), us(usage.ru_utime), usage.ru_nvcsw};
}

struct Rate {
    double perSecond = 0;
    double cpuUsPerItem = 0;
    double userUsPerItem = 0; // of which in user space
    double waitsPerItem = 0;
    bool ok = false;
};

// Times `run` over `items` items: items per second, CPU and waits per item.
Rate Measure(long items, const std::function<bool()> &run)
{
    const Usage before = ProcessUsage();
    const auto start = Clock::now();
    Rate rate;
    rate.ok = run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = ProcessUsage();
    rate.perSecond = seconds > 0 ? double(items) / seconds : 0;
    rate.cpuUsPerItem = double((after.cpu - before.cpu).count()) / double(items);
    rate.userUsPerItem = double((after.user - before.user).count()) / double(items);
    rate.waitsPerItem = double(after.waits - before.waits) / double(items);
    return rate;
}

struct TreeFree {
    void operator()(QUILLHANDLE tree) const { Quill_destroy(tree); }
};
using Tree = std::unique_ptr<struct _Quill, TreeFree>;

// A plain NATS publisher on the same server, sending at once as libtibrv does.
class PlainPublisher {
public:
    explicit PlainPublisher(int port)
    {
        natsOptions *options = nullptr;
        const std::string url = "nats://127.0.0.1:" + std::to_string(port);
        natsStatus s = natsOptions_Create(&options);
        if (s == NATS_OK)
            s = natsOptions_SetURL(options, url.c_str());
        if (s == NATS_OK)
            s = natsOptions_SetSendAsap(options, true);
        if (s == NATS_OK)
            s = natsConnection_Connect(&connection_, options);
        natsOptions_Destroy(options);
        if (s != NATS_OK)
            connection_ = nullptr;
    }
    ~PlainPublisher()
    {
        if (connection_ != nullptr)
            natsConnection_Destroy(connection_);
    }
    PlainPublisher(const PlainPublisher &) = delete;
    PlainPublisher &operator=(const PlainPublisher &) = delete;
    bool Connected() const { return connection_ != nullptr; }
    bool Publish(const nats_peer::BusMessage &record)
    {
        return natsConnection_Publish(connection_, record.subject.c_str(), record.payload.data(),
                                      int(record.payload.size())) == NATS_OK;
    }
    bool Flush() { return natsConnection_FlushTimeout(connection_, 2000) == NATS_OK; }

private:
    natsConnection *connection_ = nullptr;
};

struct AloneFigures {
    Rate module, publishFlush, publishOnly;
    bool ok = false;
};

// The events rebuilt from their bytes beforehand, as the bridge rebuilds each
// item; none when one does not rebuild.
std::vector<Tree> TreesOf(const std::vector<std::string> &events)
{
    std::vector<Tree> trees;
    for (const std::string &bytes : events) {
        quillDATA data = {int(bytes.size()), const_cast<char *>(bytes.data())};
        trees.emplace_back(Quill_quilliseDATA(&data));
        if (!trees.back())
            return {};
    }
    return trees;
}

// One round: the module offered every event (the records it published read
// back from the bus) and the same records published with a flush after each
// and without. `records` holds the records of an earlier round: with them,
// and `publishFirst`, the publisher goes first and the module after, so the
// order alternates from one round to the next.
AloneFigures RunAlone(const std::vector<std::string> &events, const std::string &ipFile, const std::string &portFile,
                      std::vector<nats_peer::BusMessage> &records, bool publishFirst)
{
    AloneFigures figures;
    nats_peer::NatsServer server(testsupport::FreePort());
    nats_peer::Subscriber subscriber;
    if (!server.start() || !subscriber.subscribe(server.port(), "quellix.vhub.>")) {
        std::fprintf(stderr, "nats-server did not start\n");
        return figures;
    }
    testsupport::InstallTree home("lumo_meter_bench_alone");
    WriteMeteringSettings(home, ipFile, portFile, server.daemon());
    const std::vector<Tree> trees = TreesOf(events);
    if (trees.empty())
        return figures;
    const long count = long(trees.size());
    publishFirst = publishFirst && long(records.size()) == count;
    auto publish = [&] {
        PlainPublisher publisher(server.port());
        if (!publisher.Connected())
            return false;
        figures.publishFlush = Measure(count, [&] {
            for (const auto &record : records)
                if (!publisher.Publish(record) || !publisher.Flush())
                    return false;
            return true;
        });
        figures.publishOnly = Measure(count, [&] {
            for (const auto &record : records)
                if (!publisher.Publish(record))
                    return false;
            return publisher.Flush();
        });
        // What the publisher sent is read off the bus before the module runs.
        for (long i = 0; i < 2 * count; ++i) {
            nats_peer::BusMessage skipped;
            if (!subscriber.next(skipped, 10000))
                return false;
        }
        return figures.publishFlush.ok && figures.publishOnly.ok;
    };
    if (publishFirst && !publish())
        return figures;
    {
        // libLumoModuleDatabase loaded as the bridge loads it.
        lumo::moduletest::LoadedModule module(std::string(LUMO_MODULE_DIR) + "/libLumoModuleDatabase.so",
                                              home.Path("etc/database.props").c_str());
        if (!module.Loaded() || module.Init() != LUMO_MODULE_SUCCESS) {
            std::fprintf(stderr, "the module did not start: %s\n",
                         module.Loaded() ? module.LastError().c_str() : module.LoadError().c_str());
            return figures;
        }
        // The subscriber reads afterwards: the server holds what it has not read.
        figures.module = Measure(count, [&] {
            for (const Tree &tree : trees)
                if (module.Offer(tree.get()) != LUMO_MODULE_SUCCESS)
                    return false;
            return true;
        });
        module.Shutdown();
    }
    std::vector<nats_peer::BusMessage> published;
    for (long i = 0; i < count; ++i) {
        nats_peer::BusMessage record;
        if (!subscriber.next(record, 10000))
            break;
        published.push_back(std::move(record));
    }
    if (!figures.module.ok || long(published.size()) != count) {
        std::fprintf(stderr, "module round: %zu of %ld records on the bus\n", published.size(), count);
        return figures;
    }
    records = std::move(published);
    if (!publishFirst && !publish())
        return figures;
    figures.ok = true;
    return figures;
}

// "median (min-max)" of a figure over the rounds.
std::string Spread(const std::vector<double> &values, const char *format)
{
    return benchpairs::Text(values, format);
}

// Three rounds of the module alone beside the bus alone, the order
// alternating; prints the rows (medians of the rounds, spread beside them).
bool ReportAlone(const std::vector<std::string> &events, const std::string &ipFile, const std::string &portFile)
{
    std::vector<double> moduleRate, moduleCpu, flushRate, flushCpu, onlyRate, ratio, moduleWaits, flushWaits,
        moduleUser, flushUser, cpuRatio, busRatio;
    std::vector<nats_peer::BusMessage> records;
    for (int round = 0; round < 3; ++round) {
        const AloneFigures f = RunAlone(events, ipFile, portFile, records, round % 2 == 1);
        if (!f.ok) {
            std::printf("  module alone: a round FAILED, no figures\n");
            return false;
        }
        moduleRate.push_back(f.module.perSecond);
        moduleCpu.push_back(f.module.cpuUsPerItem);
        flushRate.push_back(f.publishFlush.perSecond);
        flushCpu.push_back(f.publishFlush.cpuUsPerItem);
        onlyRate.push_back(f.publishOnly.perSecond);
        moduleWaits.push_back(f.module.waitsPerItem);
        moduleUser.push_back(f.module.userUsPerItem);
        flushUser.push_back(f.publishFlush.userUsPerItem);
        flushWaits.push_back(f.publishFlush.waitsPerItem);
        ratio.push_back(f.module.perSecond / f.publishFlush.perSecond);
        cpuRatio.push_back(f.publishFlush.cpuUsPerItem > 0 ? f.module.cpuUsPerItem / f.publishFlush.cpuUsPerItem : 0);
        busRatio.push_back(f.publishOnly.perSecond > 0 ? f.publishFlush.perSecond / f.publishOnly.perSecond : 0);
    }
    std::printf("%zu events offered to the module in this process, one record each; three rounds, each the module "
                "and the bus in turn (order alternating), median (min-max):\n",
                events.size());
    std::printf("  module (walk, enrich, map, publish, confirm): %s events/s, CPU %s us/event (user %s), %s "
                "waits/event\n",
                Spread(moduleRate, "%.0f").c_str(), Spread(moduleCpu, "%.1f").c_str(),
                Spread(moduleUser, "%.1f").c_str(), Spread(moduleWaits, "%.1f").c_str());
    std::printf("  NATS publish + flush of the same records:    %s records/s, CPU %s us/record (user %s), %s "
                "waits/record  (the limit: one confirmation round trip per event)\n",
                Spread(flushRate, "%.0f").c_str(), Spread(flushCpu, "%.1f").c_str(),
                Spread(flushUser, "%.1f").c_str(), Spread(flushWaits, "%.1f").c_str());
    std::printf("  NATS publish, one flush at the end:          %s records/s  (the bus without confirmations)\n",
                Spread(onlyRate, "%.0f").c_str());
    std::printf("  ratio (module / publish + flush):            %s\n", Spread(ratio, "%.3f").c_str());
    std::printf("ROW metering module alone vs NATS publish+flush, same records (events/s) | %s | %s | one NATS publish and "
                "flush per event of its records (its confirmation round trip) | %s\n",
                Spread(moduleRate, "%.0f").c_str(), Spread(flushRate, "%.0f").c_str(), Spread(ratio, "%.3f").c_str());
    std::printf("ROW metering module alone, CPU per event vs publish+flush (us) | %s | %s | CPU of a NATS publish and flush "
                "of the same records | %s\n",
                Spread(moduleCpu, "%.1f").c_str(), Spread(flushCpu, "%.1f").c_str(), Spread(cpuRatio, "%.2f").c_str());
    std::printf("ROW NATS publish+flush vs publish without flush, same records (records/s) | %s | %s | the bus without "
                "confirmations | %s\n",
                Spread(flushRate, "%.0f").c_str(), Spread(onlyRate, "%.0f").c_str(), Spread(busRatio, "%.3f").c_str());
    return true;
}

// The module's pace at the start and after a million events: each window
// of 10,000 events timed on its own, with VmRSS at its end.
struct PaceWindow {
    double perSecond = 0;
    long rssKb = 0;
};

bool ReportPace(const std::vector<std::string> &events, const std::string &ipFile, const std::string &portFile)
{
    constexpr long kWindow = 10000, kLater = 1000000;
    nats_peer::NatsServer server(testsupport::FreePort());
    if (!server.start()) {
        std::fprintf(stderr, "nats-server did not start\n");
        return false;
    }
    testsupport::InstallTree home("lumo_meter_bench_pace");
    WriteMeteringSettings(home, ipFile, portFile, server.daemon());
    const std::vector<Tree> trees = TreesOf(events);
    if (trees.empty())
        return false;
    lumo::moduletest::LoadedModule module(std::string(LUMO_MODULE_DIR) + "/libLumoModuleDatabase.so",
                                          home.Path("etc/database.props").c_str());
    if (!module.Loaded() || module.Init() != LUMO_MODULE_SUCCESS) {
        std::fprintf(stderr, "the module did not start: %s\n",
                     module.Loaded() ? module.LastError().c_str() : module.LoadError().c_str());
        return false;
    }
    auto offer = [&](long from, long to) {
        for (long i = from; i < to; ++i)
            if (module.Offer(trees[size_t(i) % trees.size()].get()) != LUMO_MODULE_SUCCESS)
                return false;
        return true;
    };
    auto window = [&](long from, PaceWindow &figures) {
        const auto start = Clock::now();
        if (!offer(from, from + kWindow))
            return false;
        figures.perSecond = double(kWindow) / std::chrono::duration<double>(Clock::now() - start).count();
        figures.rssKb = VmRssKb(getpid());
        return true;
    };
    PaceWindow first, later;
    const bool ok = window(0, first) && offer(kWindow, kLater) && window(kLater, later);
    module.Shutdown();
    if (!ok) {
        std::printf("  metering module pace: an event FAILED\n");
        return false;
    }
    const double rateRatio = later.perSecond / first.perSecond;
    const double rssRatio = double(later.rssKb) / double(first.rssKb);
    std::printf("%ld events offered to the module in turn (%zu distinct), published on nats-server:\n",
                kLater + kWindow, trees.size());
    std::printf("  events 0-10,000:             %9.0f events/s, VmRSS %ld kB\n", first.perSecond, first.rssKb);
    std::printf("  events 1,000,000-1,010,000:  %9.0f events/s, VmRSS %ld kB\n", later.perSecond, later.rssKb);
    std::printf("ROW metering module pace, events 1,000,000-1,010,000 vs the first 10,000 (events/s) | %.0f | %.0f | "
                "within 10 %% of the first 10,000 events | %.3f\n",
                later.perSecond, first.perSecond, rateRatio);
    std::printf("ROW metering module VmRSS after 1,010,000 events vs after 10,000 (kB) | %ld | %ld | within 10 %% of "
                "the size after 10,000 events | %.3f\n",
                later.rssKb, first.rssKb, rssRatio);
    return true;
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
    std::vector<std::string> alone;
    for (long seq = 0; seq < perConnection; ++seq)
        alone.push_back(events[size_t(seq % connections)][size_t(seq / connections)]);
    if (argc > 4 && std::string_view(argv[4]) == "alone")
        return ReportAlone(alone, ipFile, portFile) ? 0 : 1;
    if (argc > 4 && std::string_view(argv[4]) == "pace")
        return ReportPace(alone, ipFile, portFile) ? 0 : 1;

    // Pairs of runs, the order alternating, each with a fresh bridge: the
    // row gives the medians. A run that lost records or a lookup's name
    // gives no ratio; the row says what it lost.
    std::vector<double> meteringRates, logfileRates, ratios;
    std::vector<std::string> lost;
    long meteringRss = 0, logfileRss = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        RunFigures m, l;
        if (pair % 2 == 0) {
            m = RunMetering(events, ipFile, portFile);
            l = RunLogfile(events);
        } else {
            l = RunLogfile(events);
            m = RunMetering(events, ipFile, portFile);
        }
        std::string what;
        if (!m.ok || m.enriched != m.arrived)
            what += "metering: " + std::to_string(m.arrived) + " of " + std::to_string(total) + " records, " +
                    std::to_string(m.enriched) + " enriched";
        if (!l.ok)
            what += std::string(what.empty() ? "" : ", ") + "log file: " + std::to_string(l.arrived) + " of " +
                    std::to_string(total) + " events";
        if (m.ok)
            meteringRates.push_back(m.perSecond);
        if (l.ok)
            logfileRates.push_back(l.perSecond);
        meteringRss = std::max(meteringRss, m.bridgeRssKb);
        logfileRss = std::max(logfileRss, l.bridgeRssKb);
        if (what.empty())
            ratios.push_back(m.perSecond / l.perSecond);
        else
            lost.push_back("pair " + std::to_string(pair + 1) + " lost " + what);
    }
    std::string lostText;
    for (const std::string &one : lost)
        lostText += (lostText.empty() ? "" : "; ") + one;
    const std::string ratioText = ratios.empty() ? "none - " + lostText
                                                 : Spread(ratios, "%.3f") + (lost.empty() ? "" : " over the whole "
                                                                                                 "pairs; left out: " +
                                                                                                     lostText);
    std::printf("%ld events over %d connections, %zu bytes each; IP table of %d prefixes, full port tables; %d pairs, "
                "order alternating, median (min-max):\n",
                total, connections, events[0][0].size(), prefixes, kPairs);
    std::printf("  metering module to the NATS subscriber: %s events/s, bridge VmRSS up to %ld kB\n",
                Spread(meteringRates, "%.0f").c_str(), meteringRss);
    std::printf("  log-file module to its file:            %s events/s, bridge VmRSS up to %ld kB\n",
                Spread(logfileRates, "%.0f").c_str(), logfileRss);
    std::printf("  ratio (metering / log file):            %s\n", ratioText.c_str());
    std::printf("ROW bridge metering to NATS vs log file, %d conn (events/s) | %s events/s | %s events/s | the same "
                "events through the bridge to the log-file module | %s\n",
                connections, Spread(meteringRates, "%.0f").c_str(), Spread(logfileRates, "%.0f").c_str(),
                ratioText.c_str());
    bool failed = !lost.empty();
    if (failed)
        std::printf("  a run FAILED or a record lacked a lookup's name (see above)\n");

    failed = !ReportAlone(alone, ipFile, portFile) || failed;
    failed = !ReportPace(alone, ipFile, portFile) || failed;
    return failed ? 1 : 0;
}
