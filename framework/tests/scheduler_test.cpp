// The scheduler: the test monitor as a real process reading and scheduling
// profiles (poll intervals, MaxCCA, changed, removed and malformed files),
// and the connection-thread bookkeeping in forked children.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <regex>

#include "LumoMonitor.h"
#include "LumoZep.h"
#include "MonitorHarness.h"
#include "Scheduler.h"

using namespace harness;

namespace {

// Each process test writes profiles into a Home, starts a Monitor that reports to a Receiver, and
// judges it by its result lines, its log and the watches received, then ends it with SIGTERM and
// expects exit status 0. The ConnectionThreads tests call the framework directly inside
// RunInChild, so the globals they change (spawner, transactionMode, g_polls) stay in that child.
// There InitFramework comes first, a node from DueNode goes to schedule_query, and
// waitForConnectionThreads must return before the node is freed.
std::vector<std::string> Args(const Receiver &bridge, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"-bridgeport", std::to_string(bridge.Port())};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The "running=N" values of the start lines of hosts beginning with `host`.
std::vector<int> RunningAtStart(const Monitor &monitor, const std::string &host)
{
    std::vector<int> values;
    // The host is pasted into the pattern as a prefix and \S* takes the rest of the name, so
    // "slow" covers slow1 to slow4; it must hold no regex metacharacters. The whole line has to
    // match: "start slow2 x running=2" gives 2, an "end" line gives nothing.
    const std::regex line("^start " + host + "\\S* \\S* running=(\\d+)$");
    for (const std::string &l : monitor.Results()) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            values.push_back(std::stoi(m[1]));
    }
    return values;
}

// With null times, utimensat sets both timestamps to the current time, so the file looks changed
// while its contents stay the same. A failed ASSERT returns from this helper, not from the calling
// test.
void Touch(const std::string &path)
{
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
}

// ---- the monitor process ----

TEST(SchedulerProcess, SeveralTestsRunAtTheirIntervalsWithinMaxCCA)
{
    Home home;
    Receiver bridge;
    // Four slow tests with a poll interval of 1 compete for the two places that -maxcca 2 leaves,
    // so some have to be held back. The interval of 3600 lets "once" start a single time while the
    // test lasts.
    WriteFile(home.Profile("busy"), ProfileXml({{"slow1", "1", "delay", "1"},
                                                {"slow2", "1", "delay", "1"},
                                                {"slow3", "1", "delay", "1"},
                                                {"slow4", "1", "delay", "1"},
                                                {"once", "3600", "ok"}}));
    Monitor monitor(home, Args(bridge, {"-maxcca", "2"}));

    // Ten starts among four hosts prove repeats (four first starts leave six more), but not that
    // every host had two; the loop over the hosts below checks that.
    ASSERT_TRUE(WaitFor([&] { return RunningAtStart(monitor, "slow").size() >= 10; }, 60s));
    const std::vector<int> running = RunningAtStart(monitor, "slow");
    for (int r : running)
        EXPECT_LE(r, 2) << "more tests at once than MaxCCA";
    // The limit must also be reached. Without this check a scheduler that ran one test at a time
    // would pass the loop above.
    EXPECT_NE(std::find(running.begin(), running.end(), 2), running.end());
    for (const char *host : {"start slow1 ", "start slow2 ", "start slow3 ", "start slow4 "})
        EXPECT_GE(monitor.ResultCount(host), 2u) << host << " polls again after its interval";
    EXPECT_EQ(monitor.ResultCount("start once "), 1u) << "a long poll interval is not repeated";
    EXPECT_TRUE(monitor.LogHas("Waiting to spawn another connection"));
    EXPECT_TRUE(monitor.LogHas("Spawning connection thread to 'once' ..."));

    monitor.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 0));
    // Compared after the process has gone, when neither count can grow any more. A start without
    // its end would be a test cut off by the shutdown.
    EXPECT_EQ(monitor.ResultCount("start"), monitor.ResultCount("end"))
        << "every running test ended before the monitor did";
}

// One file goes through touch, removal and return while the second stays as the control. Each step
// waits for the monitor's reaction to the one before, since two quick changes could be seen as
// one.
TEST(SchedulerProcess, ChangedRemovedAndNewProfilesInAllProfilesMode)
{
    Home home;
    Receiver bridge;
    const std::string first = home.Profile("first");
    WriteFile(first, ProfileXml({{"alpha"}}));
    WriteFile(home.Profile("second"), ProfileXml({{"beta"}}));
    Monitor monitor(home, Args(bridge, {"-newprofilecheckmultiple", "1", "-maxcca", "0"}));
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("end alpha") >= 1 && monitor.ResultCount("end beta") >= 1; }));
    EXPECT_TRUE(monitor.LogHas("MaxCCA property is set too low (0) - Using default of 10"));

    Touch(first);
    ASSERT_TRUE(monitor.WaitForLog("Configuration file " + first + " has changed"));
    ASSERT_TRUE(monitor.WaitForLog("Re-reading configuration file " + first));
    // Re-read once its test runs again: a file removed while it is still
    // being re-read is dropped as unreadable, not reported as removed.
    const size_t alphaBeforeReRead = monitor.ResultCount("start alpha");
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("start alpha") > alphaBeforeReRead; }));
    ASSERT_TRUE(bridge.WaitForWatch("Configuration file " + first + " has changed"));
    // front() needs a non-empty list, which the wait above has made certain.
    const auto changed = bridge.Watches("Configuration file " + first + " has changed").front();
    EXPECT_EQ(changed.Get("severity"), "2");
    EXPECT_EQ(changed.Get("service"), "VDX");

    std::filesystem::remove(first);
    ASSERT_TRUE(monitor.WaitForLog("Configuration file " + first + " has been removed"));
    ASSERT_TRUE(bridge.WaitForWatch("Configuration file " + first + " has been removed"));
    // Its test is gone while the other file's test goes on.
    const size_t alphaAfterRemoval = monitor.ResultCount("start alpha");
    const size_t beta = monitor.ResultCount("start beta");
    // Three more beta starts show that the scheduler kept working long enough to have started
    // alpha again, had it still known that test.
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("start beta") >= beta + 3; }));
    // One further start is tolerated: a test launched just before the removal may write its line
    // after alphaAfterRemoval was read.
    EXPECT_LE(monitor.ResultCount("start alpha"), alphaAfterRemoval + 1);

    // Put back whole (written beside it, then renamed, as an editor saves),
    // the next directory scan finds it again. Written in place, a scan on a
    // busy machine may find the file still empty, drop it and find it once
    // more.
    const std::string whole = home.Path("first.xml.new");
    WriteFile(whole, ProfileXml({{"alpha"}}));
    std::filesystem::rename(whole, first);
    // The same late start is left out of account here. If alphaAfterRemoval is 4, a fifth start
    // may still belong to the removed file, so the wait goes on until the sixth.
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("start alpha") > alphaAfterRemoval + 1; }));
    // Found twice: at start-up and after the rename. The touch was handled as a re-read and adds
    // no third line.
    EXPECT_EQ(CountOf(monitor.Log(), "Found configuration file " + first), 2u);

    monitor.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 0));
}

TEST(SchedulerProcess, NamedProfilesStayWhenRemovedAndRefuseUnsafeNames)
{
    Home home;
    Receiver bridge;
    const std::string named = home.Profile("named");
    WriteFile(named, ProfileXml({{"alpha"}}));
    WriteFile(home.Profile("other"), ProfileXml({{"notasked"}}));
    // Gives ../escape a real file to reach, so that accepting the name would show up as a start of
    // "escaped" and not merely as a file that could not be found.
    WriteFile(home.Path("vdx/profiles/escape.xml"), ProfileXml({{"escaped"}}));
    Monitor monitor(home, Args(bridge, {"-profile", "named ../escape .hidden"}));

    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("end alpha") >= 1; }));
    EXPECT_TRUE(monitor.LogHas("Ignoring profile ../escape - invalid profile name"));
    EXPECT_TRUE(monitor.LogHas("Ignoring profile .hidden - invalid profile name"));

    std::filesystem::remove(named);
    ASSERT_TRUE(monitor.WaitForLog("Configuration file " + named + " has been removed"));
    const size_t before = monitor.ResultCount("start alpha");
    WriteFile(named, ProfileXml({{"alpha"}}));
    // More than before + 1, because one start from the removed file may still be reported after
    // the count was taken.
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("start alpha") > before + 1; }))
        << "the named profile is read again when it comes back";
    // Once at start-up and once on return. The capital R matters: a "Re-reading" line does not
    // contain this text.
    EXPECT_EQ(CountOf(monitor.Log(), "Reading configuration file " + named), 2u);

    monitor.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 0));
    // Checked after the exit, when no later start can appear.
    EXPECT_EQ(monitor.ResultCount("start notasked"), 0u);
    EXPECT_EQ(monitor.ResultCount("start escaped"), 0u);
}

// Elements completed before the parse error still become tests, so good1 and good2 run. The
// element of "lost" is never closed properly, and its test must not start.
TEST(SchedulerProcess, MalformedProfileKeepsTheTestsBeforeTheError)
{
    Home home;
    Receiver bridge;
    std::string xml = ProfileXml({{"good1"}, {"good2"}, {"lost"}});
    // Cut the file inside the third test element, on line 12.
    xml = xml.substr(0, xml.find("<host>lost</host>")) + "<host>lost</hst>\n";
    WriteFile(home.Profile("broken"), xml);
    Monitor monitor(home, Args(bridge));

    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("end good1") >= 1 && monitor.ResultCount("end good2") >= 1; }));
    EXPECT_TRUE(monitor.LogHas("Failed to parse profile's monitor details"));
    // The line number depends on how ProfileXml lays out its text; a change to that layout changes
    // the 12.
    EXPECT_TRUE(monitor.LogHas("mismatched tag at line 12"));
    EXPECT_EQ(monitor.ResultCount("start lost"), 0u);

    monitor.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 0));
}

// ---- connection threads in-process ----

std::atomic<int> g_polls{0};
// Atomic because the test's thread sets it while the connection thread reads it in RunDelayed.
std::atomic<int> g_startDelayMs{0};

// Polling no descriptors is a plain 100 ms sleep. Counting after it means that a wait which
// returned too early would find g_polls still at 0.
int CountingTest(QueryNode *)
{
    poll(nullptr, 0, 100);
    ++g_polls;
    return 0;
}

const QueryLayout kLayout = {"test", 0, 0, 0, 3, 3, -1, QUERY_TALLY_BASE, 28, 0};
const MonitorDefinition kDefinition = {"test", "TEST", nullptr, nullptr, &kLayout,
                                       nullptr, CountingTest, nullptr, nullptr};

// Carries the real thread body and its argument across the pause. SlowStartingSpawner allocates it
// and RunDelayed, on the new thread, deletes it.
struct DelayedStart {
    LumoThreadFunc body;
    void *arg;
};

// The pause comes before the body, so whatever the body itself does is late by g_startDelayMs, and
// the body's result is passed on unchanged.
void *RunDelayed(void *raw)
{
    auto *start = static_cast<DelayedStart *>(raw);
    poll(nullptr, 0, g_startDelayMs.load());
    void *result = start->body(start->arg);
    delete start;
    return result;
}

// Starts the thread, but its body begins only after a pause: a wait for
// running tests that counted threads in their own body would miss it.
int SlowStartingSpawner(LumoThreadFunc body, void *arg, LumoThread *id)
{
    return LumoThreadSpawn(RunDelayed, new DelayedStart{body, arg}, id);
}

// Reports an error number, as pthread_create does when threads run short, and starts nothing.
int FailingSpawner(LumoThreadFunc, void *, LumoThread *) { return EAGAIN; }

// No last start is set, which leaves the node due at once. The caller owns it and frees it with
// free_query_node. The null check is an EXPECT because ASSERT cannot be used in a function that
// returns a value.
QueryNode *DueNode()
{
    QueryNode *node = init_query_node(24, &kLayout);
    EXPECT_NE(node, nullptr);
    query_node_set(node, QUERY_SLOT_HOST, "h");
    query_node_set(node, QUERY_SLOT_POLL_INTERVAL, "60");
    return node;
}

void InitFramework()
{
    ASSERT_EQ(LumoZepInitialise("test", "test"), LumoZepOK);
    ASSERT_EQ(createMonitorMutexes(), 0);
    setMonitorDefinition(&kDefinition);
}

TEST(ConnectionThreads, CountedWhenStartedSoTheWaitSeesThemAll)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [] {
        InitFramework();
        g_startDelayMs = 300;
        schedulerSetSpawner(SlowStartingSpawner);
        QueryNode *node = DueNode();
        schedule_query(node, 5);
        // The thread is still in its 300 ms pause, so both the count and the running mark must
        // have been set on the scheduling side, not by the thread's body.
        EXPECT_EQ(connectionThreadCount(), 1) << "counted before its body runs";
        EXPECT_EQ(query_node_running(node), 1);
        waitForConnectionThreads();
        EXPECT_EQ(g_polls.load(), 1) << "the wait returned only after the test ran";
        EXPECT_EQ(query_node_running(node), 0);
        EXPECT_EQ(connectionThreadCount(), 0);
        free_query_node(node); // no connection thread can touch it any more
    }));
}

TEST(ConnectionThreads, FailedStartClearsTheRunningMarkSoTheTestRunsLater)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [] {
        InitFramework();
        QueryNode *node = DueNode();
        schedulerSetSpawner(FailingSpawner);
        schedule_query(node, 5);
        EXPECT_EQ(query_node_running(node), 0);
        EXPECT_EQ(connectionThreadCount(), 0);
        // An unset slot and an empty one both mean that no start was recorded.
        const char *last = query_node_get(node, QUERY_SLOT_LAST_START);
        EXPECT_TRUE(last == nullptr || last[0] == '\0') << "still due";

        // With the spawner reset to null the same node is scheduled again, and this time its test
        // really runs.
        schedulerSetSpawner(nullptr);
        schedule_query(node, 5);
        waitForConnectionThreads();
        EXPECT_EQ(g_polls.load(), 1);
        free_query_node(node);
    }));
}

TEST(ConnectionThreads, PollIntervalUsesTheRetestIntervalWhileFailuresCount)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [] {
        InitFramework();
        // The retest interval of 5 applies in the second case alone: failures above 0, retests
        // allowed, no transaction mode. A failure count of -1 or 0, retests of "0", or transaction
        // mode each bring back the normal 60.
        const struct {
            int failures;
            const char *retests;
            int transx;
            int expected;
        } cases[] = {{-1, "2", 0, 60}, {1, "2", 0, 5}, {1, "0", 0, 60}, {0, "2", 0, 60}, {1, "2", 1, 60}};
        for (const auto &c : cases) {
            QueryNode *node = DueNode();
            node->consecutive_failures = c.failures;
            query_node_set(node, QUERY_SLOT_RETESTS, c.retests);
            query_node_set(node, QUERY_SLOT_RETEST_INTERVAL, "5");
            transactionMode = c.transx;
            EXPECT_EQ(poll_interval(node), c.expected)
                << c.failures << " " << c.retests << " " << c.transx;
            free_query_node(node);
        }
        transactionMode = 0;
    }));
}

} // namespace
