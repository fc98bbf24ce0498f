// A real monitor (the framework's test monitor pqa_m_test) delivering to a
// real pqa_m_bridge with the datalog, log-file and (when built) event-server
// modules; the monitor starts first and queues until the bridge is there.
#include "BridgeHarness.h"

#include <algorithm>

using namespace bridgetest;

namespace {

#ifdef LUMO_TEST_MONITOR

const std::string kRecorder = std::string(LUMO_TEST_MODULE_DIR) + "/libLumoBridgeTestRecorderModule";

// pqa_m_test as a child process in the same install directory.
class Monitor {
public:
    Monitor(const Home &home, int bridgePort)
        : process_({LUMO_TEST_MONITOR, "-messagelevel", "debug", "-minpoll", "1", "-bridgeport",
                    std::to_string(bridgePort), "-datalog"},
                   {.output = home.Path("monitor.out"), .env = {"TARNHOME=" + home.Root()}})
    {
    }
    ~Monitor() { process_.Kill(); }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    // SIGTERM; true when it ended with status 0 in time.
    bool Stop()
    {
        process_.Signal(SIGTERM);
        return process_.WaitExit(60s) && process_.ExitCode() == 0;
    }

private:
    testsupport::ChildProcess process_;
};

std::string Profile(const std::vector<std::string> &hosts)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<profile>\n <contact><username>tester</username></contact>\n <test>\n";
    for (const std::string &host : hosts)
        xml += "  <testelement datalogpath=\"" + host + "/path\">\n   <testfields><host>" + host +
               "</host><interval>1</interval><mode>ok</mode><arg></arg></testfields>\n  </testelement>\n";
    return xml + " </test>\n</profile>\n";
}

TEST(BridgeMonitorTest, MonitorStartedFirstDeliversEveryPollThroughTheBridge)
{
    Home home;
    fs::create_directories(home.Path("vdx/profiles/active"));
    const std::vector<std::string> hosts = {"hostA", "hostB"};
    WriteFile(home.Path("vdx/profiles/active/shop.xml"), Profile(hosts));
    WriteFile(home.Path("vdx/datalogs/default/test_datalog.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"test\">\n");
    WriteFile(home.Path("logfile.props"), "DataFile = " + home.Path("events.dat") + "\n");

    std::vector<std::pair<std::string, std::string>> slots = {
        {"libLumoModuleDatalog", "NONE"},
        {"libLumoModuleLogfile", home.Path("logfile.props")},
        {kRecorder, home.RecorderSettings("rec", "fields host pollCount\n")}};
    std::vector<std::string> env;
    const bool withEventServer = fs::exists(ModuleFile("libLumoModuleAlertBase"));
    if (withEventServer) {
        WriteFile(home.Path("etc/vdx/props/alertbase.props"), "Server: \"EVENTS\"\n");
        WriteFile(home.Path("etc/vdx/rules/alertbase.rules"), "# rules\n");
        slots.push_back({"libLumoModuleAlertBase", home.Path("etc/vdx/props/alertbase.props")});
        env.push_back("LUMO_PROBE_TRACE=" + home.Path("probe.trace"));
    }
    home.SetModules(slots);

    // Held (connections refused) until the bridge listens on it.
    const testsupport::ReservedPort held;
    const int port = held.Port();
    Monitor monitor(home, port);
    // The monitor polls and queues while no bridge listens.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(home.Path("log/vdx/test.log")).find("Couldn't connect to Bridge") !=
                                      std::string::npos; }))
        << ReadFile(home.Path("monitor.out"));
    std::this_thread::sleep_for(2s);

    Bridge bridge(home, port, {}, env);
    ASSERT_EQ(bridge.WaitUntilListening(), port) << bridge.Log();
    auto polls = [&](const std::string &host) {
        std::vector<long> seen;
        for (long poll : SeqsOf(home.Recorded("rec"), host))
            seen.push_back(poll - 1); // pollCount counts from 1
        return seen;
    };
    EXPECT_TRUE(WaitFor([&] { return polls("hostA").size() >= 5 && polls("hostB").size() >= 5; }));
    EXPECT_TRUE(monitor.Stop());
    const std::string goingDown = "watch 5 test Going Down ...";
    EXPECT_TRUE(WaitFor([&] {
        const auto lines = home.Recorded("rec");
        return std::find(lines.begin(), lines.end(), goingDown) != lines.end();
    }));
    // The monitor closed its connection in order: normal, not an error.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const std::string &line : Lines(bridge.Log()))
                if (line.find("Information: Connection from 127.0.0.1:") != std::string::npos &&
                    line.find(" was terminated") != std::string::npos)
                    return true;
            return false;
        },
        10s))
        << bridge.Log();
    EXPECT_FALSE(bridge.LogHas("Error: Connection from")) << bridge.Log();
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_FALSE(fs::exists(home.QueueFile()));

    const auto recorded = home.Recorded("rec");
    EXPECT_EQ(recorded.front(), "watch 0 test Running ...");
    const std::string events = ReadFile(home.Path("events.dat"));
    for (const std::string &host : hosts) {
        SCOPED_TRACE(host);
        const auto seen = polls(host);
        EXPECT_EQ(InOrderComplete(seen, long(seen.size()), 0), "");
        const std::string datalog = home.Path("vdx/datalogs/shop/" + host + "_path");
        std::vector<std::string> files;
        for (const auto &entry : fs::directory_iterator(datalog))
            files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(XmlProblems(files[0]), "");
        EXPECT_EQ(CountOf(ReadFile(files[0]), "<datalogelement>"), seen.size());
        EXPECT_EQ(CountOf(events, "host=\"" + host + "\""), seen.size());
    }
    EXPECT_EQ(CountOf(events, "event(){"), polls("hostA").size() + polls("hostB").size());
    EXPECT_EQ(CountOf(events, "watch("), 2u);
    if (withEventServer) {
        const std::string trace = ReadFile(home.Path("probe.trace"));
        EXPECT_EQ(CountOf(trace, "ZepSessionSendAlert\t1\t"), polls("hostA").size() + polls("hostB").size());
    }
}

// A local process that connects to the bridge, sends a valid instance id
// and then nothing at all, holding its connection open.
int SilentPeer(int port, int n)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const std::string id = "Lumo/silent/" + std::to_string(n) + std::string(1, '\0');
    if (send(fd, id.data(), id.size(), MSG_NOSIGNAL) != ssize_t(id.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The bytes of a whole frame for `data` (what a monitor sends).
std::string Frame(const std::string &data)
{
    char *sum = commsGetChecksum(data.data(), data.size());
    char length[13];
    snprintf(length, sizeof length, "%012zu", data.size());
    std::string frame = std::string("BESTART:") + length + std::string(1, '\0') + sum + std::string(1, '\0') + data;
    free(sum);
    return frame;
}

TEST(BridgeMonitorTest, SilentAndTricklingConnectionsNeitherKeepAMonitorOutNorHoldUpTheStop)
{
    Home home;
    fs::create_directories(home.Path("vdx/profiles/active"));
    WriteFile(home.Path("vdx/profiles/active/shop.xml"), Profile({"hostA"}));
    home.SetModules({{kRecorder, home.RecorderSettings("rec", "fields host pollCount\n")}});

    // Each pause within a frame is below the 2 s pause limit, so only the
    // limit on the whole frame can end it.
    Bridge bridge(home, 0, {"-maxcca", "30", "-socketframetimeout", "5"});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    // More silent connections than the bridge has slots, all still open.
    std::vector<int> silent;
    for (int n = 0; n < 50; ++n) {
        const int fd = SilentPeer(port, n);
        if (fd >= 0)
            silent.push_back(fd);
    }
    EXPECT_TRUE(bridge.WaitForLog("Max connections already active - closing the connection from 127.0.0.1:", 30s));

    // A frame trickled one byte a second, started again whenever it is cut off.
    std::atomic<bool> stopTrickling{false};
    std::atomic<int> trickleConnections{0};
    std::thread trickler([&] {
        const std::string frame = Frame(SequencedEvent("trickle", 0));
        while (!stopTrickling.load()) {
            const int fd = SilentPeer(port, 1000 + trickleConnections.load());
            if (fd < 0)
                break;
            ++trickleConnections;
            for (size_t i = 0; i < frame.size() && !stopTrickling.load(); ++i) {
                if (send(fd, frame.data() + i, 1, MSG_NOSIGNAL) != 1)
                    break;
                for (int step = 0; step < 10 && !stopTrickling.load(); ++step)
                    std::this_thread::sleep_for(100ms);
            }
            close(fd);
        }
    });

    // A real monitor still gets in and delivers its polls.
    Monitor monitor(home, port);
    const auto polls = [&] { return SeqsOf(home.Recorded("rec"), "hostA").size(); };
    EXPECT_TRUE(WaitFor([&] { return polls() >= 3; }, 90s)) << bridge.Log();
    EXPECT_TRUE(WaitFor([&] { return trickleConnections.load() >= 2; }, 30s)) << "the trickled frame was never cut off";
    EXPECT_TRUE(bridge.LogHas("did not arrive whole in time - closing the connection"));

    // An orderly stop while the silent and trickling peers hold on: bounded,
    // with the queue handed over and removed as usual.
    EXPECT_TRUE(monitor.Stop());
    ASSERT_EQ(bridge.Stop(30s), 0) << bridge.Log();
    EXPECT_FALSE(fs::exists(home.QueueFile()));
    EXPECT_EQ(SeqsOf(home.Recorded("rec"), "trickle").size(), 0u);

    stopTrickling.store(true);
    trickler.join();
    for (int fd : silent)
        close(fd);
}

#else

TEST(BridgeMonitorTest, MonitorStartedFirstDeliversEveryPollThroughTheBridge)
{
    GTEST_SKIP() << "the framework's test monitor is not built";
}

#endif

} // namespace
