// Monitor start-up, run and shutdown: the test monitor as a real process
// (signals, exit statuses, status events at a real receiver), and the start-up
// steps and property modules in forked children.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <cstring>

#include "LumoForward.h"
#include "LumoMonitor.h"
#include "LumoZep.h"
#include "MonitorHarness.h"
#include "PropertyValues.h"
#include "PropertyTable.h"

using namespace harness;

namespace {

// The MonitorProcess tests start a Monitor on a Home, wait until a log line, result line or watch
// shows the state they need, then check exit status, log and watches. The later tests make
// framework calls inside RunInChild, because definitions, properties and log settings are global
// to a process; the parent then reads the files the child left behind. In such a child
// setMonitorDefinition comes before monitorInitialise, which creates the properties, and
// monitorProcessArguments acts on them. Tests of single modules use InitCore instead and call the
// one step they examine.
std::vector<std::string> BridgeArgs(const Receiver &bridge)
{
    return {"-bridgeport", std::to_string(bridge.Port())};
}

// ---- the monitor process ----

TEST(MonitorProcess, SigtermPostsGoingDownAndExitsZero)
{
    Home home;
    Receiver bridge;
    WriteFile(home.Profile("p"), ProfileXml({{"alpha"}}));
    Monitor monitor(home, BridgeArgs(bridge));

    ASSERT_TRUE(bridge.WaitForWatch("Running ..."));
    const auto running = bridge.Watches("Running ...").front();
    EXPECT_EQ(running.Get("severity"), "0");
    EXPECT_EQ(running.Get("service"), "test");
    // One finished poll shows that the monitor is past start-up, so the signal tests the shutdown
    // of a running monitor.
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("end alpha") >= 1; }));

    monitor.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 0));
    EXPECT_TRUE(monitor.LogHas("Starting exit procedure - Received signal 15"));
    EXPECT_TRUE(monitor.LogHas("Going Down ..."));
    // The receiver may still be taking in the last bytes after the process has gone, so this needs
    // a wait of its own.
    ASSERT_TRUE(bridge.WaitForWatch("Going Down ...", 10s));
    const auto down = bridge.Watches("Going Down ...").front();
    EXPECT_EQ(down.Get("severity"), "5");
    EXPECT_EQ(down.Get("service"), "test");
}

TEST(MonitorProcess, SameSignalTwiceStopsAtOnce)
{
    Home home;
    Receiver bridge;
    // The running test lasts far longer than the 20 s allowed for the exit below, so an exit in
    // that time cannot come from the test having finished.
    WriteFile(home.Profile("p"), ProfileXml({{"slow", "1", "delay", "600"}}));
    Monitor monitor(home, BridgeArgs(bridge));
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("start slow") >= 1; }));

    monitor.Signal(SIGTERM);
    // The second signal must not be sent before this line appears. Standard signals do not queue:
    // two SIGTERMs pending together are delivered as one, and the monitor would never see the
    // repeat.
    ASSERT_TRUE(monitor.WaitForLog("Send signal 15 again to exit immediately"));
    EXPECT_TRUE(monitor.Running()) << "the first signal waits for the running test";
    monitor.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(20s), 0));
    EXPECT_TRUE(monitor.LogHas("Received signal 15 again - exiting immediately"));
    EXPECT_EQ(monitor.ResultCount("end slow"), 0u) << "the test was not waited for";
    // The shutdown is shortened, not skipped: the outputs see the monitor go
    // down, and the bridge link was stopped.
    EXPECT_TRUE(monitor.LogHas("Stopping at once - 1 connection threads still running"));
    EXPECT_TRUE(monitor.LogHas("Disconnecting..."));
    ASSERT_TRUE(bridge.WaitForWatch("Going Down ...", 10s));
    EXPECT_EQ(bridge.Watches("Going Down ...").front().Get("severity"), "5");
}

// A repeat counts only for the same signal number. Here 15 is followed by 2, so the exit procedure
// is announced again and the running test is still waited for.
TEST(MonitorProcess, AnotherSignalReplacesTheFirstWithoutStoppingAtOnce)
{
    Home home;
    Receiver bridge;
    // The delay must outlast the sending of both signals and yet end by itself, since the test
    // expects its "end" line.
    WriteFile(home.Profile("p"), ProfileXml({{"slow", "1", "delay", "3"}}));
    Monitor monitor(home, BridgeArgs(bridge));
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("start slow") >= 1; }));

    monitor.Signal(SIGTERM);
    ASSERT_TRUE(monitor.WaitForLog("Starting exit procedure - Received signal 15"));
    monitor.Signal(SIGINT);
    ASSERT_TRUE(monitor.WaitForLog("Starting exit procedure - Received signal 2"));
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 0));
    EXPECT_EQ(monitor.ResultCount("end slow"), 1u) << "the running test was waited for";
    EXPECT_FALSE(monitor.LogHas("exiting immediately"));
    EXPECT_TRUE(monitor.LogHas("Going Down ..."));
}

TEST(MonitorProcess, SigpipeIsIgnored)
{
    Home home;
    Receiver bridge;
    WriteFile(home.Profile("p"), ProfileXml({{"alpha"}}));
    Monitor monitor(home, BridgeArgs(bridge));
    // The default action of SIGPIPE ends the process, so the signal has to wait until the monitor
    // has come far enough to have set its own handling.
    ASSERT_TRUE(monitor.WaitForLog("Starting ..."));

    monitor.Signal(SIGPIPE);
    const size_t before = monitor.ResultCount("end alpha");
    // Two more ends are needed: the first may belong to a poll already running when the signal
    // arrived, the second shows that polling went on.
    ASSERT_TRUE(WaitFor([&] { return monitor.ResultCount("end alpha") > before + 1; }))
        << "polls go on after SIGPIPE";
    EXPECT_TRUE(monitor.Running());

    monitor.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 0));
}

// A bridge link that cannot start: exit status 1, and no "Going Down ..."
// into a queue that does not exist.
TEST(MonitorProcess, BridgeLinkFailureExitsOneWithoutGoingDown)
{
    Home home;
    WriteFile(home.Profile("p"), ProfileXml({{"alpha"}}));
    // The first case names a queue file in a directory that does not exist, the second a port
    // above 65535, the highest TCP port number.
    const std::vector<std::vector<std::string>> cases = {
        {"-qfile", home.Path("no/such/dir/q.saf")},
        {"-bridgeport", "70000"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        // The log is appended to, not started afresh, so lines from the first case would otherwise
        // be taken for lines of the second.
        std::filesystem::remove(home.Path("log/vdx/test.log"));
        Monitor monitor(home, args);
        EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 1));
        EXPECT_FALSE(monitor.LogHas("Going Down ..."));
        EXPECT_FALSE(monitor.LogHas("Starting ..."));
        EXPECT_EQ(monitor.ResultCount("start"), 0u);
    }
}

// No configuration: "Unable to get events" (severity 4) and exit status 1,
// since the monitor ran no tests; a negative MinPoll is replaced by 60.
TEST(MonitorProcess, MissingConfigurationExitsOneWithStatusEvent)
{
    Home home;
    Receiver bridge;
    std::vector<std::string> args = BridgeArgs(bridge);
    args.insert(args.end(), {"-profile", "", "-minpoll", "-5"});
    Monitor monitor(home, args);

    EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 1));
    EXPECT_TRUE(monitor.LogHas("Unable to locate any configuration files - Either Profile or ConfigFile must be set"));
    EXPECT_TRUE(monitor.LogHas("Using a value of 60 for property MinPoll - Value given is invalid"));
    // The event can only arrive over a working bridge link, so this failure comes after the link
    // has started, unlike the two failures in the test above.
    ASSERT_TRUE(bridge.WaitForWatch("Unable to get events", 10s));
    EXPECT_EQ(bridge.Watches("Unable to get events").front().Get("severity"), "4");
}

// Every failed start exits with status 1, and its Error line (in the message
// log, or on standard error before the log is set up) names the file or
// setting at fault; no test runs. Once the log is a file, standard error
// (what a service manager keeps) still gets one line naming the cause.
TEST(MonitorProcess, FailedStartsExitOneNamingTheCause)
{
    Home home;
    Receiver bridge;
    WriteFile(home.Profile("p"), ProfileXml({{"alpha"}}));
    struct Case {
        std::vector<std::string> args;
        std::string line;   // expected in the log or on standard error
        std::string output; // expected on standard error, the log being a file
    };
    const std::string props = home.Path("etc/vdx/props/elsewhere.props");
    const std::string queue = home.Path("no/such/dir/q.saf");
    const std::string busy = home.Path("var/vdx/busy.saf");
    const std::string failed = "pqa_m_test: Monitor start failed - ";
    // The first case expects the error itself on standard error, without the summary prefix in
    // `failed` that begins the other four.
    const Case cases[] = {
        {{"-propsfile", props}, "Error: Failed to open Properties file: " + props + " - No such file or directory",
         "Failed to open Properties file: " + props},
        {{"-uid", "no_such_lumo_user"}, "failed to get user id of no_such_lumo_user",
         failed + "Failed to get User and Group IDs\n"},
        {{"-qfile", queue}, "Error: Failed to create map-disk file " + queue,
         failed + "Couldnt start monitor queue " + queue + " - the monitor cannot open its queue: " +
             "Failed to create map-disk file " + queue + " - No such file or directory\n"},
        {{"-qfile", busy}, "Error: Cant use queue file " + busy + " - in use by another process",
         failed + "Couldnt start monitor queue " + busy + " - the monitor cannot open its queue: " +
             "Cant use queue file " + busy + " - in use by another process\n"},
        {{"-profile", ""}, "Either Profile or ConfigFile must be set",
         failed + "Unable to locate any configuration files - Either Profile or ConfigFile must be set\n"},
    };
    // Another process holds the busy queue, as a second monitor would.
    testsupport::ChildProcess holder;
    // flock creates the file if it is missing, takes an exclusive lock and holds it while sleep
    // runs, so the queue file stays in use through the cases that follow.
    holder.Start({"/usr/bin/flock", "-x", busy, "/bin/sleep", "60"}, {});
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(busy); }, 10s));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::filesystem::remove(home.Path("log/vdx/test.log"));
        std::vector<std::string> args = BridgeArgs(bridge);
        args.insert(args.end(), c.args.begin(), c.args.end());
        Monitor monitor(home, args);
        EXPECT_TRUE(ExitedWith(monitor.WaitExit(), 1));
        const std::string output = ReadFile(home.Path("monitor.out"));
        // `line` may turn up in either place, so log and standard error are searched together,
        // while `output` is looked for on standard error alone.
        const std::string said = monitor.Log() + output;
        EXPECT_NE(said.find(c.line), std::string::npos) << said;
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
        // Searches for the prefix again from one character past its first occurrence. Where it is
        // absent, as in the properties file case, find gives npos, npos + 1 wraps to 0, and the
        // second search runs from the beginning and finds nothing either, so the check holds for
        // none or one.
        EXPECT_EQ(output.find(failed, output.find(failed) + 1), std::string::npos) << "one line: " << output;
        EXPECT_EQ(monitor.ResultCount("start"), 0u);
    }
}

// ---- start-up steps in-process (each in its own child) ----

const PropertyTableRow kOwnTable[] = {
    {"OwnSetting", 2, "own-default", "-ownsetting", "A monitor's own setting", PROPERTY_ARG_OPTION, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

// Fills the definition's test callback; the tests in this part never schedule a query that would
// reach it.
int NoTest(QueryNode *) { return 0; }

// Carries kOwnTable, so monitorInitialise also creates OwnSetting and its option -ownsetting. The
// callbacks left null include runTransaction, which decides how -transx is answered.
const MonitorDefinition kDefinition = {"test", "TEST", kOwnTable, nullptr, &QUERY_LAYOUT_RPING,
                                       nullptr, NoTest, nullptr, nullptr};

using testsupport::IntProperty;
using testsupport::StringProperty;

TEST(MonitorStartup, InitialiseAndArgumentsFillTheFramework)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        // Has to come before monitorInitialise, which takes the monitor's own property table from
        // the definition.
        setMonitorDefinition(&kDefinition);
        MonitorContext context{};
        ASSERT_EQ(monitorInitialise(&context, "test", "TEST"), 0);
        EXPECT_EQ(context.signalFlag, &signal_flag);
        EXPECT_EQ(IntProperty("ConfigurationCheckInterval"), 1);
        EXPECT_EQ(IntProperty("NewProfileCheckMultiple"), 10);
        EXPECT_EQ(IntProperty("Pause"), 50);
        EXPECT_EQ(IntProperty("AddRoute"), 0);
        EXPECT_EQ(StringProperty("UserID"), "NULL_DEFAULT_USER_NAME");
        EXPECT_EQ(StringProperty("OwnSetting"), "own-default");
        EXPECT_EQ(StringProperty("DatalogNameFormat"), "day");
        // The default queue file is built from the home directory and the name given to
        // monitorInitialise: "test" becomes lumo_test.saf.
        EXPECT_EQ(StringProperty("QFile"), home.Root() + "/var/vdx/lumo_test.saf");

        // -pause, -ignoreunmatcheddvc and -addroute stand alone and set 1, so Pause goes from its
        // default 50 to 1. The remaining options each take the word after them as their value.
        const char *argv[] = {"pqa_m_test", "-pause", "-ignoreunmatcheddvc", "-addroute",
                              "-previousfields", "<totalTime><serviceLevel>", "-datalognameformat",
                              "never", "-ownsetting", "mine", "-messagelog", "stderr"};
        ASSERT_EQ(monitorProcessArguments(int(std::size(argv)), const_cast<char **>(argv)), 0);
        EXPECT_EQ(mutexesCreated, 1);
        EXPECT_EQ(monitorPause(), 1);
        EXPECT_EQ(ignoreUnmatchedDvc, 1);
        EXPECT_EQ(IntProperty("AddRoute"), 1);
        // One field for each bracketed name: <totalTime> and <serviceLevel> make 2.
        EXPECT_EQ(previousFieldsCount, 2);
        EXPECT_EQ(datalogNaming, 4);
        EXPECT_EQ(StringProperty("OwnSetting"), "mine");
        EXPECT_EQ(transactionMode, 0);
        EXPECT_EQ(monitorShutdown(), 0);
        // The mutexes exist from monitorProcessArguments, where the flag was seen as 1, until
        // monitorShutdown, which puts it back to 0.
        EXPECT_EQ(mutexesCreated, 0);
    }));
}

TEST(MonitorStartup, NegativePauseBecomes200AndTransxNeedsATransactionMode)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        setMonitorDefinition(&kDefinition);
        MonitorContext context{};
        ASSERT_EQ(monitorInitialise(&context, "test", "TEST"), 0);
        // The -pause option takes no value, so -5 goes straight into the property: after
        // monitorInitialise has created it and before monitorProcessArguments checks it.
        ASSERT_EQ(LumoZepPropSetValue("Pause", -5), LumoZepOK);
        const char *argv[] = {"pqa_m_test"};
        ASSERT_EQ(monitorProcessArguments(1, const_cast<char **>(argv)), 0);
        EXPECT_EQ(monitorPause(), 200);
        EXPECT_NE(ReadFile(home.Path("log/vdx/test.log")).find("Invalid Pause option (-5) setting to default (200)"),
                  std::string::npos);
        monitorShutdown();
    }));
    // A second child, so that this start-up begins without the properties and mutexes of the
    // first.
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        setMonitorDefinition(&kDefinition);
        MonitorContext context{};
        ASSERT_EQ(monitorInitialise(&context, "test", "TEST"), 0);
        // kDefinition has no runTransaction, so there is nothing for -transx to run and the
        // arguments are refused with 1.
        const char *argv[] = {"pqa_m_test", "-transx"};
        EXPECT_EQ(monitorProcessArguments(2, const_cast<char **>(argv)), 1);
        monitorShutdown();
    }));
}

// Keeps the stages in the order in which the hook was called, so that a skipped stage shows as
// well.
std::vector<int> g_stages;
// A non-zero result refuses the stage, which here happens for stage 0 alone; later stages get 0.
int StopAtStageZero(int stage)
{
    g_stages.push_back(stage);
    return stage == 0 ? 1 : 0;
}

TEST(MonitorStartup, HookRefusingStageZeroStopsStartUpAndStillSeesCleanup)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        setMonitorDefinition(&kDefinition);
        setMonitorHook(StopAtStageZero);
        const char *argv[] = {"pqa_m_test", "-messagelog", home.Path("hook.log").c_str()};
        EXPECT_EQ(daemonMain(monitorMain, 3, const_cast<char **>(argv)), 1);
        // Stage 1 is missing because start-up stopped at stage 0, yet the hook is still called for
        // stage 2, the cleanup.
        EXPECT_EQ(g_stages, (std::vector<int>{0, 2}));
    }));
    // Had the arguments been processed, -messagelog would have made the monitor open this file.
    EXPECT_FALSE(std::filesystem::exists(home.Path("hook.log"))) << "the command line was not read";
}

// Counts the runs of OneShot in the child, where the expectation must be checked too: the parent's
// copy stays 0.
int g_transactions = 0;
int OneShot()
{
    ++g_transactions;
    return 0;
}

TEST(MonitorStartup, TransactionModeStartsNoBridgeLinkNorScheduler)
{
    Home home;
    WriteFile(home.Profile("p"), ProfileXml({{"alpha"}}));
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        // A copy, because kDefinition is const and the other tests need it without a transaction.
        // setMonitorDefinition is given its address, so it has to live until daemonMain returns.
        MonitorDefinition definition = kDefinition;
        definition.runTransaction = OneShot;
        setMonitorDefinition(&definition);
        // Debug level lets the detailed messages into the log, so that the missing lines checked
        // below mean the steps did not happen and were not merely filtered out.
        const char *argv[] = {"pqa_m_test", "-transx", "-messagelevel", "debug"};
        EXPECT_EQ(daemonMain(monitorMain, 4, const_cast<char **>(argv)), 0);
        EXPECT_EQ(g_transactions, 1);
    }));
    // This is the default queue file; its absence shows that the bridge queue was never opened.
    EXPECT_FALSE(std::filesystem::exists(home.Path("var/vdx/lumo_test.saf")));
    const std::string log = ReadFile(home.Path("log/vdx/test.log"));
    EXPECT_EQ(log.find("Connecting ..."), std::string::npos);
    EXPECT_EQ(log.find("Scheduler thread started"), std::string::npos);
    EXPECT_EQ(log.find("Going Down ..."), std::string::npos);
}

// ---- property tables and modules ----

void InitCore(const Home &home, const char *log = "stderr")
{
    ASSERT_EQ(LumoZepInitialise("test", "test"), LumoZepOK);
    // Sets the property only. Messages keep going to the stream in use until setupMessageLog is
    // called, and several tests below depend on that gap.
    ASSERT_EQ(LumoZepPropSetValue("MessageLog", log), LumoZepOK);
    (void)home;
}

// All three tables go into the same child on purpose: the second is refused because of the option
// the first one registered.
TEST(PropertyTable, RowsCreateSetDefaultAndRefuseFaults)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitCore(home);
        ASSERT_EQ(LumoZepPropCreate("Existing", LumoZepTYPE_INT), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("Existing", 5), LumoZepOK);
        // A row with a null name ends each table. "Existing" was created and set to 5 beforehand,
        // and its row puts it back to the default of 7.
        const PropertyTableRow good[] = {
            {"Existing", 1, "7", nullptr, nullptr, 0, nullptr},
            {"Ratio", 3, "2.5", "-ratio", "a ratio", PROPERTY_ARG_FLAG, "0.5"},
            {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
        };
        EXPECT_EQ(definePropertyTable(good), 0);
        EXPECT_EQ(IntProperty("Existing"), 7) << "an existing property gets its default again";
        // -ratio is a flag row, so it takes no following word; its presence stores the row's last
        // column, 0.5, over the default of 2.5. The "x" stands in the place of the program name.
        const char *argv[] = {"x", "-ratio"};
        ASSERT_EQ(LumoZepArgumentProcess(2, const_cast<char **>(argv)), LumoZepOK);
        double ratio = 0;
        LumoZepPropGetValue("Ratio", &ratio);
        EXPECT_DOUBLE_EQ(ratio, 0.5);

        const PropertyTableRow duplicateOption[] = {
            {"Other", 1, "1", "-ratio", nullptr, PROPERTY_ARG_OPTION, nullptr},
            {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
        };
        // The option -ratio already belongs to Ratio, which gives 8; the unknown type 9 in the
        // next table gives 7, so a caller can tell the two refusals apart.
        EXPECT_EQ(definePropertyTable(duplicateOption), 8);
        const PropertyTableRow badType[] = {
            {"Broken", 9, "1", nullptr, nullptr, 0, nullptr},
            {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
        };
        EXPECT_EQ(definePropertyTable(badType), 7);
    }));
}

TEST(PropertyModules, MessageLevelWords)
{
    Home home;
    // Words are matched without regard to case, as "DEBUG" and "Error" show. "verbose" is not a
    // known level and falls back to 3, the same as "warning".
    const struct {
        const char *word;
        int level;
    } cases[] = {{"DEBUG", 1}, {"warning", 3}, {"informational", 2}, {"Error", 4}, {"fatal", 5}, {"verbose", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_TRUE(RunInChild(home.Root(), [&] {
            // The level is set before the stream: its warning goes to the
            // stream in use until then.
            const int fd = open(home.Path("stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 2);
            close(fd);
            InitCore(home);
            ASSERT_EQ(LumoZepPropSetValue("MessageLevel", c.word), LumoZepOK);
            ASSERT_EQ(setupMessageLog(), 0);
            EXPECT_EQ(LumoZepMsgGetLevel(), c.level);
        }));
    }
    EXPECT_NE(ReadFile(home.Path("stderr.log")).find("Unknown message level 'verbose' - using WARNING level"),
              std::string::npos);
}

TEST(PropertyModules, MessageLogIsAppendedAndNeverFollowsALink)
{
    Home home;
    const std::string log = home.Path("log/vdx/kept.log");
    WriteFile(log, "earlier line\n");
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitCore(home, log.c_str());
        ASSERT_EQ(setupMessageLog(), 0);
        LumoZepMsgLog(LumoZepMSG_ERROR, "later line");
    }));
    const std::string text = ReadFile(log);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // still begins with the earlier line.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    EXPECT_NE(text.find("later line"), std::string::npos);

    // A link in the log's place is not followed: its target stays untouched.
    const std::string target = home.Path("target");
    const std::string link = home.Path("log/vdx/link.log");
    WriteFile(target, "");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string previous = home.Path("previous.log");
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitCore(home, previous.c_str());
        ASSERT_EQ(setupMessageLog(), 0);
        // The log is already open on previous.log when the property is pointed at the link. The
        // second setupMessageLog still returns 0 but keeps the old stream, so both the complaint
        // and the later line end up in previous.log.
        ASSERT_EQ(LumoZepPropSetValue("MessageLog", link.c_str()), LumoZepOK);
        ASSERT_EQ(setupMessageLog(), 0);
        LumoZepMsgLog(LumoZepMSG_ERROR, "after the link");
    }));
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_NE(ReadFile(previous).find("Can't open logfile " + link), std::string::npos);
    EXPECT_NE(ReadFile(previous).find("after the link"), std::string::npos);
}

TEST(PropertyModules, UserSwitchGivesTheLogFileToTheUserThroughItsDescriptor)
{
    // Giving a file to another user takes root's rights, so the test is skipped for anyone else.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    // Copied at once, because getpwnam returns a pointer to storage that a later lookup may
    // overwrite.
    const uid_t nobodyUid = nobody->pw_uid;
    Home home;
    const std::string log = home.Path("log/vdx/owned.log");
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitCore(home, log.c_str());
        // Creates the UserID property, so it must come before the value is set.
        ASSERT_EQ(uidGidDefine(), 0);
        ASSERT_EQ(LumoZepPropSetValue("UserID", "nobody"), LumoZepOK);
        ASSERT_EQ(setupMessageLog(), 0);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        // uidGidInit then hands over the log file but leaves the process's own ids alone, which
        // lets the two effects be checked separately.
        setSkipUserChange(1);
        EXPECT_EQ(uidGidInit(), 0);
        EXPECT_EQ(geteuid(), 0u) << "skipUserChange keeps the ids";
    }));
    struct stat st {};
    // The parent checks the owner on disk after the child has ended.
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobodyUid);
    EXPECT_NE(ReadFile(log).find("Changing owner of " + log), std::string::npos);

    // A standard stream needs no change.
    const std::string previous = home.Path("previous.log");
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitCore(home, previous.c_str());
        ASSERT_EQ(setupMessageLog(), 0);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        ASSERT_EQ(uidGidDefine(), 0);
        ASSERT_EQ(LumoZepPropSetValue("UserID", "nobody"), LumoZepOK);
        // Changed after setupMessageLog and without calling it again: uidGidInit sees "stderr" as
        // the log, while its messages still go to previous.log, where the parent can read them.
        ASSERT_EQ(LumoZepPropSetValue("MessageLog", "stderr"), LumoZepOK);
        setSkipUserChange(1);
        EXPECT_EQ(uidGidInit(), 0);
    }));
    EXPECT_NE(ReadFile(previous).find("No need to, log file is stderr"), std::string::npos);
}

// Each word is checked twice, as the value datalogNameMode returns and as the value it stores in
// the global datalogNaming. The unknown word "weekly" falls back to 1, the same as "day".
TEST(PropertyModules, DatalogNameModes)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitCore(home);
        const struct {
            const char *text;
            int mode;
        } cases[] = {{"hour", 0}, {"day", 1}, {"month", 2}, {"year", 3}, {"never", 4}, {"weekly", 1}, {"", 1}};
        for (const auto &c : cases) {
            EXPECT_EQ(datalogNameMode(c.text), c.mode) << c.text;
            EXPECT_EQ(datalogNaming, c.mode) << c.text;
        }
    }));
}

} // namespace
