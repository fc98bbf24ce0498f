// The bridge link across real processes: a monitor process (the driver)
// queues events and sends them over the real protocol to a receiver in this
// process; the receiver goes down and comes up, the monitor is killed and
// restarted.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "EventReceiver.h"
#include "LevelHistory.h"
#include "ChildProcess.h"
#include "ForwardTestSupport.h"
#include "TestFiles.h"

using lumo::test::EventReceiver;
using lumo::test::ReceivedEvent;
using lumo::test::TempHome;

namespace {

// One run of the monitor driver.
class Driver {
public:
    Driver(const TempHome &home, std::vector<std::string> args)
    {
        std::vector<std::string> all = {LUMO_BRIDGELINK_DRIVER, home.Path()};
        all.insert(all.end(), args.begin(), args.end());
        process_.Start(all, {.output = home.File("driver.out"), .pipeStdout = true});
    }

    // Waits (bounded) for the driver's "QUEUED" line.
    bool WaitQueued(int timeoutMs = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end && process_.Running())
            if (process_.ReadLine(std::chrono::milliseconds(100)).find("QUEUED") != std::string::npos)
                return true;
        return false;
    }

    void Signal(int sig) { process_.Signal(sig); }

    // Exit status after a bounded wait; -1 when it did not end, -2 when
    // killed by a signal.
    int Wait(int timeoutMs = 60000)
    {
        if (!process_.WaitExit(std::chrono::milliseconds(timeoutMs)))
            return -1;
        const int code = process_.ExitCode().value_or(-1);
        return code == -1 ? -2 : code;
    }

private:
    testsupport::ChildProcess process_;
};

using testsupport::ReadFile;

std::string Values(int from, int to)
{
    std::string text;
    for (int i = from; i <= to; ++i)
        text += (text.empty() ? "" : ",") + std::to_string(i % 9);
    return text;
}

std::vector<std::string> Seqs(const std::vector<ReceivedEvent> &events)
{
    std::vector<std::string> out;
    for (const auto &e : events)
        out.push_back(e.Get("seq"));
    return out;
}

std::vector<std::string> Range(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back(std::to_string(i));
    return out;
}

class BridgeLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A port that is free now: the receiver is started on it later.
        ASSERT_TRUE(receiver.Start());
        port = std::to_string(receiver.Port());
        receiver.Stop();
        queueFile = home.File("var/vdx/lumo_ftest.saf");
    }

    std::vector<std::string> MonitorArgs(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = std::move(extra);
        args.insert(args.end(), {"--", "-bridgeport", port, "-bridgetimeout", "5"});
        return args;
    }

    TempHome home;
    EventReceiver receiver{home.File("events.txt")};
    std::string port;
    std::string queueFile;
};

// With the receiver down the events stay queued (in a file only the monitor
// can read); when it comes up they arrive in order, and a stop with an
// empty queue removes the file.
TEST_F(BridgeLinkTest, EventsWaitForTheReceiverAndArriveInOrder)
{
    Driver monitor(home, MonitorArgs({"--values", Values(1, 30), "--hold"}));
    ASSERT_TRUE(monitor.WaitQueued());
    struct stat st {};
    ASSERT_EQ(stat(queueFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(receiver.Events().empty());

    ASSERT_TRUE(receiver.Start(std::stoi(port)));
    ASSERT_TRUE(receiver.WaitFor("event", 30, 30000));
    EXPECT_EQ(Seqs(receiver.EventsOfType("event")), Range(1, 30));

    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(), 0);
    // "Going Down ..." was delivered before the link stopped.
    const auto watches = receiver.EventsOfType("watch");
    ASSERT_EQ(watches.size(), 1u);
    EXPECT_EQ(watches[0].Get("summary"), "Going Down ...");
    EXPECT_EQ(watches[0].Get("severity"), "5");
    EXPECT_NE(access(queueFile.c_str(), F_OK), 0) << "an empty queue's file is removed";
    EXPECT_NE(ReadFile(home.File("events.txt")).find("event(){"), std::string::npos);
}

// A stop while the receiver is down keeps the file; -norecover starts afresh
// without the old events.
TEST_F(BridgeLinkTest, StopKeepsUnsentEventsAndNoRecoverDropsThem)
{
    {
        Driver monitor(home, MonitorArgs({"--values", Values(1, 5)}));
        EXPECT_EQ(monitor.Wait(), 0);
    }
    EXPECT_EQ(access(queueFile.c_str(), F_OK), 0) << "unsent events keep the queue file";
    EXPECT_NE(ReadFile(home.File("driver.log")).find("Queue is not empty - preserving it"),
              std::string::npos);

    ASSERT_TRUE(receiver.Start(std::stoi(port)));
    std::vector<std::string> args = MonitorArgs({"--values", "1", "--seq-start", "100", "--hold"});
    args.push_back("-norecover");
    Driver fresh(home, args);
    ASSERT_TRUE(fresh.WaitQueued());
    ASSERT_TRUE(receiver.WaitFor("event", 1, 30000));
    fresh.Signal(SIGTERM);
    EXPECT_EQ(fresh.Wait(), 0);
    // Events arrive in queue order, so an old one would have come first.
    EXPECT_EQ(Seqs(receiver.EventsOfType("event")), std::vector<std::string>{"100"});
}

// A small QSize is raised to the queue's own minimum instead of failing.
TEST_F(BridgeLinkTest, SmallQueueSizeIsRaisedToTheQueuesMinimum)
{
    ASSERT_TRUE(receiver.Start(std::stoi(port)));
    Driver monitor(home, MonitorArgs({"--qsize", "100000", "--values", "1", "--hold"}));
    ASSERT_TRUE(monitor.WaitQueued());
    struct stat st {};
    ASSERT_EQ(stat(queueFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024000);
    ASSERT_TRUE(receiver.WaitFor("event", 1, 30000));
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(), 0);
    EXPECT_NE(ReadFile(home.File("driver.log")).find("Using 1024000 for queue size. Value 100000 too small"),
              std::string::npos);
}

// A stop right after a start waits for the sender before it closes the
// queue, every time.
TEST_F(BridgeLinkTest, StopRightAfterStartWaitsForTheSender)
{
    Driver monitor(home, MonitorArgs({"--cycles", "20"}));
    EXPECT_EQ(monitor.Wait(), 0);
    std::istringstream log(ReadFile(home.File("driver.log")));
    std::string line;
    int stopped = 0, removed = 0;
    while (std::getline(log, line)) {
        if (line.find("Bridge connections thread stopping") != std::string::npos)
            ++stopped;
        if (line.find("Queue is empty - removing it") != std::string::npos) {
            ++removed;
            EXPECT_EQ(stopped, removed) << "queue removed while its sender still ran";
        }
    }
    // 20 empty cycles; the final stop keeps its "Going Down ..." queued.
    EXPECT_EQ(removed, 20);
}

} // namespace

// ---- the test monitor (pqa_m_test), end to end ----
#ifdef LUMO_TEST_MONITOR
#include "MonitorHarness.h"

namespace {

using harness::Home;
using harness::Monitor;
using harness::Receiver;

// One test polled every second, failure retests 1, rules on the poll count:
// polls 1-2 FAILED, poll 4 MARGINAL, else GOOD.
const char kRuledProfile[] = R"(<?xml version="1.0"?>
<profile>
 <contact><username>tester</username><email>t@example.com</email></contact>
 <test>
  <testelement>
   <testfields><host>shop.example</host><interval>1</interval><mode>ok</mode><arg>0.5</arg><retests>1</retests><retestinterval>1</retestinterval><timeout>10</timeout><extra>rack 7</extra><description>front page</description></testfields>
   <discretevalueclassification dvccondition="LT" dvcgroup="1"><dvcfieldname>pollCount</dvcfieldname><dvcvalue>3</dvcvalue><dvcstatus>FAILED</dvcstatus><dvcdescription>warming up</dvcdescription></discretevalueclassification>
   <discretevalueclassification dvccondition="EQ" dvcgroup="2"><dvcfieldname>pollCount</dvcfieldname><dvcvalue>4</dvcvalue><dvcstatus>MARGINAL</dvcstatus><dvcdescription>fourth poll</dvcdescription></discretevalueclassification>
   <defaultdvcstatus>GOOD</defaultdvcstatus>
  </testelement>
 </test>
</profile>
)";

std::vector<std::string> PollCounts(const std::vector<ReceivedEvent> &events)
{
    std::vector<std::string> out;
    for (const auto &e : events)
        out.push_back(e.Get("pollCount"));
    return out;
}

// Events of the test monitor carry the element names, service levels from
// the profile's rules, failure retests and previous values.
TEST(MonitorEndToEnd, EventsCarryLevelsRetestsAndPreviousValues)
{
    Home home;
    harness::WriteFile(home.Profile("shop"), kRuledProfile);
    Receiver bridge;
    Monitor monitor(home, {"-bridgeport", std::to_string(bridge.Port()), "-previousfields", "<pollCount>"});
    ASSERT_TRUE(bridge.Events().WaitFor("event", 5, 60000)) << monitor.Log();
    monitor.Signal(SIGTERM);
    EXPECT_TRUE(harness::ExitedWith(monitor.WaitExit(), 0));

    const auto events = bridge.Events().EventsOfType("event");
    ASSERT_GE(events.size(), 5u);
    const lumo::test::LevelExpectation expected[] = {
        {"3", "warming up", "1", true, nullptr, nullptr, nullptr, "1"},
        {"3", "warming up", "2", false, "1", "3", "1", "2"},
        {"1", "Default status", "0", false, "2", "3", "2", "1"},
        {"2", "fourth poll", nullptr, false, "3", "1", "1", "1"},
        {"1", "Default status", nullptr, false, "4", "2", "1", "1"},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("poll " + std::to_string(i + 1));
        const ReceivedEvent &e = events[i];
        EXPECT_EQ(e.Get("pollCount"), std::to_string(i + 1));
        lumo::test::ExpectLevels(e, expected[i], "pollCount");
        for (const auto &[name, value] : std::vector<std::pair<const char *, const char *>>{
                 {"type", "test"}, {"profile", "shop"}, {"host", "shop.example"},
                 {"timeout", "10"}, {"pollInterval", "1"}, {"description", "front page"},
                 {"failureRetests", "1"}, {"failureRetestInterval", "1"}, {"extra", "rack 7"},
                 {"profileUsername", "tester"}, {"profileEmail", "t@example.com"},
                 {"profileCompany", ""}, {"testMode", "ok"}, {"totalTime", "0.5"}})
            EXPECT_EQ(e.Get(name), value) << name;
        for (const char *name : {"startTimePoll", "monitorHost", "timeStamp", "time", "datalog"})
            EXPECT_TRUE(e.Has(name)) << name;
    }
    EXPECT_EQ(bridge.Watches("Running ...").size(), 1u);
    EXPECT_EQ(bridge.Watches("Going Down ...").size(), 1u);
    EXPECT_NE(access(home.Path("var/vdx/lumo_test.saf").c_str(), F_OK), 0)
        << "a queue emptied at the stop is removed";
}

// With the bridge down the events stay in the queue file (0600); a SIGKILL
// loses none of them: the restarted monitor sends them first, in order.
TEST(MonitorEndToEnd, QueuedEventsSurviveSigkillAndArriveInOrder)
{
    Home home;
    harness::WriteFile(home.Profile("shop"), harness::ProfileXml({{"shop.example", "1"}}));
    Receiver bridge;
    const int port = bridge.Port();
    bridge.Events().Stop();
    const std::vector<std::string> args = {"-bridgeport", std::to_string(port)};
    const std::string queueFile = home.Path("var/vdx/lumo_test.saf");

    size_t queued = 0;
    {
        Monitor first(home, args);
        ASSERT_TRUE(harness::WaitFor([&] { return first.ResultCount("end ") >= 4; }, std::chrono::seconds(60)));
        queued = first.ResultCount("end "); // each poll ends after its event is queued
        struct stat st {};
        ASSERT_EQ(stat(queueFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        first.Signal(SIGKILL);
        first.WaitExit();
    }
    EXPECT_TRUE(bridge.Events().EventsOfType("event").empty());

    ASSERT_TRUE(bridge.Events().Start(port));
    Monitor second(home, args);
    ASSERT_TRUE(bridge.Events().WaitFor("event", queued + 2, 60000)) << second.Log();
    second.Signal(SIGTERM);
    EXPECT_TRUE(harness::ExitedWith(second.WaitExit(), 0));

    // The first run's polls 1..k (k >= queued) come first, then the second's.
    const auto counts = PollCounts(bridge.Events().EventsOfType("event"));
    size_t restart = 1;
    while (restart < counts.size() && counts[restart] != "1")
        ++restart;
    ASSERT_GE(restart, queued);
    for (size_t i = 0; i < restart; ++i)
        EXPECT_EQ(counts[i], std::to_string(i + 1)) << "event " << i;
    ASSERT_LT(restart, counts.size());
    const auto running = bridge.Watches("Running ...");
    EXPECT_EQ(running.size(), 2u);
}

// A BridgePort outside 1..65535 stops start-up before anything is queued,
// and no "Going Down ..." is attempted without a link.
TEST(MonitorEndToEnd, BridgePortOutsideRangeStopsStartUp)
{
    Home home;
    harness::WriteFile(home.Profile("shop"), harness::ProfileXml({{"shop.example", "1"}}));
    for (const char *bad : {"0", "65536", "75510"}) {
        SCOPED_TRACE(bad);
        Monitor monitor(home, {"-bridgeport", bad});
        EXPECT_TRUE(harness::ExitedWith(monitor.WaitExit(), 1));
        EXPECT_TRUE(monitor.LogHas(std::string("Invalid BridgePort ") + bad + " - must be between 1 and 65535"));
        EXPECT_NE(access(home.Path("var/vdx/lumo_test.saf").c_str(), F_OK), 0);
        EXPECT_FALSE(monitor.LogHas("Going Down")) << "no status event without a queue";
    }
}

} // namespace
#endif
