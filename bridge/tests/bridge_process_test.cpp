// pqa_m_bridge as a process: its settings, the loading of its modules and
// what a failed start leaves behind.
#include "BridgeHarness.h"

using namespace bridgetest;

namespace {

// The path has no ".so": the bridge adds it, as the messages expected below show, where the same
// path appears with ".so" at its end.
const std::string kRecorder = std::string(LUMO_TEST_MODULE_DIR) + "/libLumoBridgeTestRecorderModule";
// This module exports initModule, customiseEvent and sendEvent but no shutdownModule, so the file
// itself loads and the start fails at the lookup of that function.
const std::string kNoShutdown = std::string(LUMO_TEST_MODULE_DIR) + "/libLumoBridgeTestNoShutdownModule";

// Each case puts one faulty library beside a working recorder and checks the exit status, both log
// lines, standard error and the queue file. The library part of a case is given without ".so",
// just as in the settings.
TEST(BridgeProcessTest, ModuleLoadingErrorsFailTheStartWithTheirMessagesAndKeepTheQueue)
{
    const struct {
        const char *what;
        std::string library; // slot 1 value; "@notalib" is made below
        std::string logged;
        std::string why; // the one line that says why the start failed
    } cases[] = {
        {"missing file (path)", "/nonexistent/dir/libNothing",
         "Error: Failed to load module /nonexistent/dir/libNothing.so - No such file or directory",
         "Bridge start failed - the module file /nonexistent/dir/libNothing.so (Module1SharedLib) cannot be loaded - "
         "No such file or directory"},
        {"missing file (module directory)", "libNoSuchModule",
         "Error: Failed to load module " + ModuleFile("libNoSuchModule") + " - No such file or directory",
         "Bridge start failed - the module file " + ModuleFile("libNoSuchModule") +
             " (Module1SharedLib) cannot be loaded - No such file or directory"},
        {"not a library", "@notalib", "", ""},
        {"missing entry point", kNoShutdown, "Error: Cant find function shutdownModule for module 1 on queue 0",
         "Bridge start failed - the module " + kNoShutdown + ".so (Module1SharedLib) has no function shutdownModule"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A failed start keeps its queue file, so each case gets its own home; otherwise a later
        // case would start on the queue an earlier one left.
        Home home;
        std::string library = c.library, logged = c.logged, why = c.why;
        // The path of this file is known only once the home exists, so the library and both
        // expected texts are filled in here instead of in the table.
        if (library == "@notalib") {
            library = home.Path("notalib");
            WriteFile(library + ".so", "not a shared library\n");
            // The expected text ends at the file path, with which the loader's own reason begins.
            // The rest of that reason is left unmatched, so its exact wording does not matter.
            logged = "Error: Failed to load module " + library + ".so. Reason " + library + ".so";
            why = "Bridge start failed - the module file " + library + ".so (Module1SharedLib) cannot be loaded - " +
                  library + ".so";
        }
        // The recorder takes slot 0 and the faulty library slot 1, which is why the expected
        // messages say Module1SharedLib and "module 1".
        home.SetModules({{kRecorder, home.RecorderSettings("r")}, {library, "NONE"}});
        Bridge bridge(home, 0);
        // A failed start is no clean stop: a service manager must see it.
        EXPECT_EQ(bridge.WaitExit(), 255);
        // The log is read after the exit, so the checks for lines that must be absent see the
        // whole run.
        const std::string log = bridge.Log();
        EXPECT_NE(log.find(logged), std::string::npos) << log;
        EXPECT_NE(log.find("Error: " + why), std::string::npos) << log;
        // The message log is a file here: the reason also reaches standard error.
        EXPECT_NE(bridge.Output().find("pqa_m_bridge: " + why), std::string::npos) << bridge.Output();
        EXPECT_NE(log.find("Error: Bridge initialisation failed - bridge is stopping"), std::string::npos);
        EXPECT_EQ(log.find("Listening on"), std::string::npos);
        EXPECT_NE(log.find("Keeping queue " + home.QueueFile() + " - the bridge did not start"), std::string::npos);
        EXPECT_TRUE(fs::exists(home.QueueFile()));
    }
}

TEST(BridgeProcessTest, ModuleThatFailsToStartStopsTheBridgeAndItsErrorReachesTheOthers)
{
    Home home;
    // "failinit 1" makes the recorder's initModule return 0 with an error text before it opens its
    // record file, so the broken module leaves no record; only the healthy one can show what
    // happened.
    home.SetModules({{kRecorder, home.RecorderSettings("healthy")},
                     {kRecorder, home.RecorderSettings("broken", "failinit 1\n")}});
    Bridge bridge(home, 0);
    EXPECT_EQ(bridge.WaitExit(), 255);
    EXPECT_TRUE(bridge.LogHas("Error: Module " + kRecorder + ".so failed to initialise - bridge is stopping"))
        << bridge.Log();
    // The module's own words name what it is missing.
    const std::string why = "Bridge start failed - the module " + kRecorder +
                            ".so (Module1SharedLib, settings Module1PropFile " + home.Path("broken.settings") +
                            ") failed to initialise: recorder: told to fail its start";
    EXPECT_TRUE(bridge.LogHas("Error: " + why)) << bridge.Log();
    EXPECT_NE(bridge.Output().find("pqa_m_bridge: " + why), std::string::npos) << bridge.Output();
    EXPECT_TRUE(bridge.LogHas("Information: Starting module 1 on queue 0"));
    // Nothing listens before every module has started.
    EXPECT_FALSE(bridge.LogHas("Listening on")) << bridge.Log();
    // The healthy module got the status event, then was shut down; the
    // broken one was never shut down and never took the event, so the queue
    // file stays for the next start.
    EXPECT_EQ(home.Recorded("healthy"),
              (std::vector<std::string>{"watch 5 bridge recorder: told to fail its start", "shutdown"}));
    EXPECT_TRUE(fs::exists(home.QueueFile()));
}

TEST(BridgeProcessTest, SettingsAreCheckedBeforeAnythingStarts)
{
    // A case changes a setting either on the command line (args) or in the settings file
    // (propsLines). The queue size case passes two limits: 100000 is first raised to 204800, and
    // that is still below the least size of 1024000, so the start fails with 204800 in its
    // message.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string propsLines;
        std::vector<std::string> logged; // the last one: the line that says why
    } cases[] = {
        {"empty queue file name",
         {},
         "QFile: \"\"\n",
         {"Error: Bridge map-file name not specified - aborting",
          "Error: Bridge start failed - QFile (the queue file name) is empty"}},
        {"port out of range",
         {"-socketport", "70000"},
         "",
         {"Error: Invalid SocketPort 70000 - must be between 0 and 65535",
          "Error: Bridge start failed - SocketPort 70000 is not between 0 and 65535"}},
        {"queue too small",
         {"-qsize", "100000"},
         "",
         {"Error: Using 204800 for queue size. Value 100000 too small", "Information: Couldn't start the bridge queue",
          "Error: Bridge initialisation failed - bridge is stopping",
          "Error: Bridge start failed - QSize 204800 is below the queue's least size of 1024000 bytes"}},
        {"queue folder missing",
         {"-qfile", "/nonexistent/lumo/bridge.saf"},
         "",
         {"Error: Bridge start failed - the queue file /nonexistent/lumo/bridge.saf (QFile) cannot be made or opened - "
          "its folder /nonexistent/lumo does not exist"}},
        {"no connection allowed",
         {},
         "MaxCCA: 0\n",
         {"Error: Invalid MaxCCA 0 - the bridge needs at least 1 connection",
          "Error: Bridge start failed - MaxCCA 0 is not valid - the bridge needs at least 1 connection"}},
        {"negative connection limit",
         {},
         "MaxCCA: -3\n",
         {"Error: Bridge start failed - MaxCCA -3 is not valid - the bridge needs at least 1 connection"}},
        {"no time for a frame",
         {"-socketframetimeout", "0"},
         "",
         {"Error: Bridge start failed - SocketFrameTimeout 0 is not valid - it must be 1 second or more"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        // No modules are configured, so a failed start can only come from the setting under test.
        home.SetModules({}, c.propsLines);
        std::vector<std::string> args = c.args;
        Bridge bridge(home, 0, args);
        EXPECT_EQ(bridge.WaitExit(), 255);
        // Each line is looked for on its own, so their order in the log is not checked.
        for (const std::string &line : c.logged)
            EXPECT_TRUE(bridge.Says(line)) << line << "\n" << bridge.Log() << bridge.Output();
        // One line says why: in the message log, and on standard error when
        // the log is a file.
        EXPECT_LE(CountOf(bridge.Log(), "Bridge start failed - "), 1u);
        // Standard error must carry the reason exactly once, while the log may also have none: a
        // reason printed twice, or not at all, fails here.
        EXPECT_EQ(CountOf(bridge.Output(), "Bridge start failed - "), 1u);
        EXPECT_FALSE(bridge.LogHas("Listening on"));
    }
}

TEST(BridgeProcessTest, WithoutModulesEventsAreStillTakenAndTheQueueGoesAtAnOrderlyStop)
{
    Home home;
    home.SetModules({});
    // A buffer size of 2 is raised to 8 and the start goes on, unlike the refused settings of the
    // test above; the three events below are then received with that small buffer.
    Bridge bridge(home, 0, {"-socketbuffersize", "2"});
    // The bridge was started with port 0, so the port the sender needs is known only once the
    // bridge listens.
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();
    EXPECT_TRUE(bridge.Says("Error: Using 8 for socket buffer size. Value 2 too small"));
    EXPECT_TRUE(bridge.LogHas("Information: Started queue " + home.QueueFile() + " (10240000 bytes) with 0 modules"));
    EXPECT_TRUE(bridge.LogHas("socketBuffer:[8]"));
    struct stat status = {};
    ASSERT_EQ(stat(home.QueueFile().c_str(), &status), 0);
    // The mask drops the file type bits; 0600 means that only the owner may read or write the
    // queued events.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    Sender sender(port, 3, [](long seq) { return SequencedEvent("solo", seq); });
    // The sender has to be done before the stop, or the count of three added events below would
    // depend on timing.
    EXPECT_TRUE(sender.WaitDone());
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    const std::string log = bridge.Log();
    // One such line is expected per event; the text ends at the colon because the sender's own
    // port differs from run to run.
    EXPECT_EQ(CountOf(log, "Debug: Added event from 127.0.0.1:"), 3u) << log;
    for (const char *line : {"Information: Waiting for server socket to end", "Information: Waiting for modules to end",
                             "Information: Removing queue"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Three events were added, yet the file goes: with no modules, nobody is still owed an event.
    EXPECT_FALSE(fs::exists(home.QueueFile()));
}

TEST(BridgeProcessTest, ListenerThatCannotBindFailsTheStart)
{
    Home home;
    home.SetModules({{kRecorder, home.RecorderSettings("r")}});
    // Somebody else holds the port.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the initialiser, so bind picks a free one and getsockname below reads
    // back which.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The holder must listen, not just be bound: on Linux a listening socket blocks the port even
    // for a socket that sets SO_REUSEADDR.
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);

    Bridge bridge(home, port);
    EXPECT_EQ(bridge.WaitExit(), 255);
    // The holder is closed only after the bridge has exited, so the port is taken during the whole
    // start.
    close(holder);
    EXPECT_TRUE(bridge.LogHas("Error: Couldn't start the bridge listener on 127.0.0.1:" + std::to_string(port)))
        << bridge.Log();
    EXPECT_TRUE(bridge.LogHas("Error: Bridge start failed - cannot listen on 127.0.0.1:" + std::to_string(port) +
                              " (BridgeIPAddress, SocketPort) - Address already in use"))
        << bridge.Log();
    EXPECT_TRUE(bridge.LogHas("Error: Bridge initialisation failed - bridge is stopping"));
    // The module had already started when the listener failed, so it must be shut down. Its record
    // holds that single line: unlike a module's failure to start, this error reaches it as no
    // status event.
    EXPECT_EQ(home.Recorded("r"), std::vector<std::string>{"shutdown"});
    EXPECT_TRUE(fs::exists(home.QueueFile()));
}

} // namespace
