// One output that cannot deliver for longer than the bridge's ring holds,
// with the installed modules (datalog, event log, metering on a real
// nats-server) and senders that behave like a monitor's link (no
// acknowledgement within BridgeTimeout, 10 s: close, reconnect, send
// again). The other modules get every result once and in order, no sender
// has to send again, the receive threads stay within MaxCCA, the failing
// module's losses are logged, and once mended it delivers everything it
// still holds, in order. Runs as root: the full file systems are small
// tmpfs mounts made by the test.
#include "BridgeHarness.h"
#include "nats_peer.h"

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>

using namespace bridgetest;

namespace {

const std::string kIdMark = "outage-id=";
constexpr size_t kPad = 900;
constexpr long kBefore = 40;   // per sender, all modules healthy
constexpr long kDuring = 500;  // per sender, one module failing: 1,500 results, more than the ring holds
constexpr int kSenders = 3;
constexpr int kMaxCca = 4;

std::string OutageEvent(const std::string &sender, long seq)
{
    return SequencedEvent(sender, seq, kPad, {{"outageId", kIdMark + sender + "/" + std::to_string(seq) + "/"}});
}

// A monitor's link: each result sent until acknowledged, the acknowledgement
// waited for BridgeTimeout (10 s); records the longest wait.
class MonitorLink {
public:
    MonitorLink(int port, std::string name, long from, long to) : port_(port), name_(std::move(name))
    {
        thread_ = std::thread([this, from, to] { Run(from, to); });
    }
    ~MonitorLink()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    bool WaitDone(std::chrono::milliseconds timeout) const { return WaitFor([&] { return done_.load(); }, timeout); }
    long SentAgain() const { return sentAgain_.load(); }
    long LongestWaitMs() const { return longestMs_.load(); }

private:
    void Run(long from, long to)
    {
        socketConfig conf = {};
        conf.hostIP = htonl(INADDR_LOOPBACK);
        conf.port = static_cast<uint16_t>(port_);
        conf.timeout = 10;
        bSocket *sock = nullptr;
        for (long seq = from; seq < to && !stop_.load(); ++seq) {
            const std::string bytes = OutageEvent(name_, seq);
            while (!stop_.load()) {
                if (sock == nullptr && commsOpenClientSocket(&conf, &sock) != 0) {
                    commsShutdownSocket(&sock);
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                const auto start = std::chrono::steady_clock::now();
                const int sent = commsSendMsg(sock, bytes.data(), int(bytes.size()));
                const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
                longestMs_.store(std::max(longestMs_.load(), ms));
                if (sent == 0)
                    break;
                ++sentAgain_;
                commsShutdownSocket(&sock);
            }
        }
        if (sock != nullptr)
            commsShutdownSocket(&sock);
        done_.store(true);
    }

    int port_;
    std::string name_;
    std::atomic<long> sentAgain_{0};
    std::atomic<long> longestMs_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The threads of a process.
int ThreadsOf(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A tmpfs of `bytes` at `path`, unmounted at the end; Fill() leaves it
// without room, Mend() gives the room back.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string &path, size_t bytes) : path_(path)
    {
        fs::create_directories(path);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    void Fill()
    {
        std::ofstream out(path_ + "/filler", std::ios::binary);
        const std::string block(65536, 'f');
        while (out.write(block.data(), std::streamsize(block.size())))
            out.flush();
        // The last partial block: byte by byte until nothing more fits.
        out.clear();
        while (out.put('f') && out.flush()) {
        }
    }
    void Mend() { fs::remove(path_ + "/filler"); }

private:
    std::string path_;
    bool mounted_ = false;
};

const char *const kSubject = "quellix.vhub.web.dns.daily";
const std::string kMapping = "VHUB {\n  header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily'\n"
                             "  header: 'Period=60' SE: 'host=$sender' UE: 'seq=$seq'\n}\n";

// Reads bus records into (sender, seq) pairs.
class BusReader {
public:
    bool Subscribe(int port)
    {
        sub_ = std::make_unique<nats_peer::Subscriber>();
        return sub_->subscribe(port, "quellix.vhub.>");
    }
    void Drop() { sub_.reset(); }
    // Reads until `want` records per sender or nothing for `quiet`.
    void ReadUntil(long want, int quietMs)
    {
        nats_peer::BusMessage message;
        while (!Complete(want) && sub_ && sub_->next(message, quietMs)) {
            std::vector<nats_peer::Field> fields;
            if (message.subject != kSubject || !nats_peer::decode(message.payload, fields))
                continue;
            std::string host;
            float seq = -1;
            for (const nats_peer::Field &f : fields) {
                if (f.name == "host")
                    host = f.text;
                else if (f.name == "seq")
                    seq = f.f32;
            }
            seqs[host].push_back(long(seq));
        }
    }
    bool Complete(long want) const
    {
        if (seqs.size() < size_t(kSenders))
            return false;
        for (const auto &s : seqs)
            if (std::set<long>(s.second.begin(), s.second.end()).size() < size_t(want))
                return false;
        return true;
    }
    std::map<std::string, std::vector<long>> seqs;

private:
    std::unique_ptr<nats_peer::Subscriber> sub_;
};

enum class Failing { Datalog, EventLog, Bus };

struct Case {
    const char *name;
    Failing failing;
};

class OutageTest : public ::testing::TestWithParam<Case> {};

// "" when seqs is strictly increasing apart from `repeats` repeats of the
// one before; else what is wrong.
std::string InOrderOnce(const std::vector<long> &seqs, size_t repeats)
{
    size_t seen = 0;
    for (size_t i = 1; i < seqs.size(); ++i) {
        if (seqs[i] == seqs[i - 1] && ++seen <= repeats)
            continue;
        if (seqs[i] <= seqs[i - 1])
            return "at " + std::to_string(i) + ": " + std::to_string(seqs[i]) + " after " + std::to_string(seqs[i - 1]);
    }
    return "";
}

// The count in "Module N on queue 0 delivers again (T events lost for it so
// far)", the last such line; 0 for none.
long LostInAll(const std::string &log, int module)
{
    const std::string mark = "Module " + std::to_string(module) + " on queue 0 delivers again (";
    long lost = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        lost = std::atol(log.c_str() + at + mark.size());
    return lost;
}

TEST_P(OutageTest, OtherModulesGetEveryResultAndTheFailingOneCatchesUp)
{
    const Case c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its tmpfs mounts";
    nats_peer::NatsServer server;
    ASSERT_TRUE(server.start());
    BusReader bus;
    ASSERT_TRUE(bus.Subscribe(server.port()));

    Home home;
    SmallFileSystem datalogs(home.Path("vdx/datalogs"), 8 << 20);
    SmallFileSystem events(home.Path("events"), 16 << 20);
    ASSERT_TRUE(datalogs.Mounted() && events.Mounted());
    AddSeqTemplate(home);
    const std::string eventLog = home.Path("events/events.dat");
    WriteFile(home.Path("logfile.props"), "DataFile = " + eventLog + "\n");
    WriteFile(home.Path("etc/metering.rec"), kMapping);
    WriteFile(home.Path("etc/database.props"), "Mapping.File: \"" + home.Path("etc/metering.rec") +
                                                   "\"\nTibRv.Daemon: \"" + server.daemon() + "\"\n");
    // The installed modules in their installed slots (datalog 1, event log
    // 2, metering 3), the queue at its least size.
    home.SetModules({{"NONE", "NONE"},
                     {"libLumoModuleDatalog", "NONE"},
                     {"libLumoModuleLogfile", home.Path("logfile.props")},
                     {"libLumoModuleDatabase", home.Path("etc/database.props")}});
    Bridge bridge(home, 0, {"-messagelevel", "info", "-qsize", "1024000", "-maxcca", std::to_string(kMaxCca)});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Output();
    const int ownThreads = ThreadsOf(bridge.Pid());

    std::vector<std::string> names;
    for (int s = 0; s < kSenders; ++s)
        names.push_back("o" + std::to_string(s));
    {
        std::vector<std::unique_ptr<MonitorLink>> links;
        for (const std::string &name : names)
            links.push_back(std::make_unique<MonitorLink>(port, name, 0, kBefore));
        for (auto &link : links)
            ASSERT_TRUE(link->WaitDone(60s));
    }
    bus.ReadUntil(kBefore, 20000);
    ASSERT_TRUE(bus.Complete(kBefore)) << bridge.Log();

    int failingModule = 0;
    switch (c.failing) {
    case Failing::Datalog:
        datalogs.Fill();
        failingModule = 1;
        break;
    case Failing::EventLog:
        events.Fill();
        failingModule = 2;
        break;
    case Failing::Bus:
        bus.Drop();
        server.stop();
        failingModule = 3;
        break;
    }

    std::atomic<bool> sampling{true};
    std::atomic<int> mostThreads{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            mostThreads.store(std::max(mostThreads.load(), ThreadsOf(bridge.Pid())));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::unique_ptr<MonitorLink>> links;
    for (const std::string &name : names)
        links.push_back(std::make_unique<MonitorLink>(port, name, kBefore, kBefore + kDuring));
    for (auto &link : links)
        EXPECT_TRUE(link->WaitDone(120s)) << bridge.Log();
    sampling.store(false);
    sampler.join();
    for (auto &link : links) {
        EXPECT_EQ(link->SentAgain(), 0);
        std::cout << "longest wait for an acknowledgement: " << link->LongestWaitMs() << " ms\n";
    }
    EXPECT_LE(mostThreads.load(), ownThreads + kMaxCca);
    EXPECT_TRUE(bridge.WaitForLog("had not taken were overwritten for it")) << bridge.Log();

    // Mended: the failing module delivers again and catches up.
    switch (c.failing) {
    case Failing::Datalog:
        datalogs.Mend();
        break;
    case Failing::EventLog:
        events.Mend();
        break;
    case Failing::Bus:
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(bus.Subscribe(server.port()));
        break;
    }
    EXPECT_TRUE(bridge.WaitForLog("Module " + std::to_string(failingModule) + " on queue 0 delivers again", 60s))
        << bridge.Log();
    const long total = kBefore + kDuring;
    // Drained: nothing left for any module, so the queue file goes.
    bus.ReadUntil(total, 15000);
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_FALSE(fs::exists(home.QueueFile()));
    const std::string log = bridge.Log();
    const long lost = LostInAll(log, failingModule);
    EXPECT_GT(lost, 0) << log;
    if (c.failing == Failing::Bus)
        bus.ReadUntil(total, 3000);

    const auto logged = EventLogSeqs(kIdMark, eventLog);
    long delivered = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::vector<long> inDatalog = DatalogSeqs(home.Path("vdx/datalogs/bridge/" + name + "/datalog.xml"));
        const auto found = logged.find(name);
        const std::vector<long> inEventLog = found == logged.end() ? std::vector<long>{} : found->second;
        const std::vector<long> onBus = bus.seqs[name];
        const std::vector<long> *failed = c.failing == Failing::Datalog    ? &inDatalog
                                          : c.failing == Failing::EventLog ? &inEventLog
                                                                           : &onBus;
        for (const std::vector<long> *healthy : {&inDatalog, &inEventLog, &onBus}) {
            if (healthy != failed) {
                EXPECT_EQ(InOrderComplete(*healthy, total, 0), "");
            }
        }
        // The failing one: in order, none twice (the bus may take the
        // record it was given as it went, so one may come again there).
        EXPECT_EQ(InOrderOnce(*failed, c.failing == Failing::Bus ? 1 : 0), "");
        ASSERT_FALSE(failed->empty());
        EXPECT_EQ(failed->back(), total - 1);
        delivered += long(std::set<long>(failed->begin(), failed->end()).size());
    }
    // Every result it did not get was counted as lost (the count also
    // holds the bridge's status events it lost).
    EXPECT_LT(delivered, kSenders * total);
    EXPECT_GE(delivered + lost, kSenders * total) << log;
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest,
                         ::testing::Values(Case{"DatalogFull", Failing::Datalog},
                                           Case{"EventLogFull", Failing::EventLog},
                                           Case{"BusStopped", Failing::Bus}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
