// pqa_m_bridge as a process: its settings, the loading of its modules and
// what a failed start leaves behind.
#include "BridgeHarness.h"

using namespace bridgetest;

namespace {

const std::string kRecorder = std::string(LUMO_TEST_MODULE_DIR) + "/libLumoBridgeTestRecorderModule";
const std::string kNoShutdown = std::string(LUMO_TEST_MODULE_DIR) + "/libLumoBridgeTestNoShutdownModule";

TEST(BridgeProcessTest, ModuleLoadingErrorsFailTheStartWithTheirMessagesAndKeepTheQueue)
{
    const struct {
        const char *what;
        std::string library; // slot 0 value; "@notalib" is made below
        std::string logged;
    } cases[] = {
        {"missing file (path)", "/nonexistent/dir/libNothing",
         "Error: Failed to load module /nonexistent/dir/libNothing.so - No such file or directory"},
        {"missing file (module directory)", "libNoSuchModule",
         "Error: Failed to load module " + ModuleFile("libNoSuchModule") + " - No such file or directory"},
        {"not a library", "@notalib", "Reason "},
        {"missing entry point", kNoShutdown, "Error: Cant find function shutdownModule for module 0 on queue 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        std::string library = c.library, logged = c.logged;
        if (library == "@notalib") {
            library = home.Path("notalib");
            WriteFile(library + ".so", "not a shared library\n");
            logged = "Error: Failed to load module " + library + ".so. Reason " + library + ".so";
        }
        home.SetModules({{library, "NONE"}});
        Bridge bridge(home, 0);
        EXPECT_EQ(bridge.WaitExit(), 0);
        const std::string log = bridge.Log();
        EXPECT_NE(log.find(logged), std::string::npos) << log;
        EXPECT_NE(log.find("Error: Bridge initialisation failed - bridge is stopping"), std::string::npos);
        EXPECT_EQ(log.find("Listening on"), std::string::npos);
        EXPECT_NE(log.find("Keeping queue " + home.QueueFile() + " - the bridge did not start"), std::string::npos);
        EXPECT_TRUE(fs::exists(home.QueueFile()));
    }
}

TEST(BridgeProcessTest, ModuleThatFailsToStartStopsTheBridgeAndItsErrorReachesTheOthers)
{
    Home home;
    home.SetModules({{kRecorder, home.RecorderSettings("healthy")},
                     {kRecorder, home.RecorderSettings("broken", "failinit 1\n")}});
    Bridge bridge(home, 0);
    EXPECT_EQ(bridge.WaitExit(), 0);
    EXPECT_TRUE(bridge.LogHas("Error: Module " + kRecorder + ".so failed to initialise - bridge is stopping"))
        << bridge.Log();
    EXPECT_TRUE(bridge.LogHas("Information: Starting module 1 on queue 0"));
    // The healthy module got the status event, then was shut down; the
    // broken one was never shut down and never took the event, so the queue
    // file stays for the next start.
    EXPECT_EQ(home.Recorded("healthy"),
              (std::vector<std::string>{"watch 5 bridge recorder: told to fail its start", "shutdown"}));
    EXPECT_TRUE(fs::exists(home.QueueFile()));
}

TEST(BridgeProcessTest, SettingsAreCheckedBeforeAnythingStarts)
{
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string propsLines;
        int status;
        std::vector<std::string> logged;
    } cases[] = {
        {"empty queue file name", {}, "QFile: \"\"\n", 255, {"Error: Bridge map-file name not specified - aborting"}},
        {"port out of range", {"-socketport", "70000"}, "", 255,
         {"Error: Invalid SocketPort 70000 - must be between 0 and 65535"}},
        {"queue too small",
         {"-qsize", "100000"},
         "",
         0,
         {"Error: Using 204800 for queue size. Value 100000 too small", "Information: Couldn't start the bridge queue",
          "Error: Bridge initialisation failed - bridge is stopping"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        home.SetModules({}, c.propsLines);
        std::vector<std::string> args = c.args;
        Bridge bridge(home, 0, args);
        EXPECT_EQ(bridge.WaitExit(), c.status);
        for (const std::string &line : c.logged)
            EXPECT_TRUE(bridge.Says(line)) << line << "\n" << bridge.Log() << bridge.Output();
        EXPECT_FALSE(bridge.LogHas("Listening on"));
    }
}

TEST(BridgeProcessTest, WithoutModulesEventsAreStillTakenAndTheQueueGoesAtAnOrderlyStop)
{
    Home home;
    home.SetModules({});
    Bridge bridge(home, 0, {"-socketbuffersize", "2"});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();
    EXPECT_TRUE(bridge.Says("Error: Using 8 for socket buffer size. Value 2 too small"));
    EXPECT_TRUE(bridge.LogHas("Information: Started queue " + home.QueueFile() + " (10240000 bytes) with 0 modules"));
    EXPECT_TRUE(bridge.LogHas("socketBuffer:[8]"));
    struct stat status = {};
    ASSERT_EQ(stat(home.QueueFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    Sender sender(port, 3, [](long seq) { return SequencedEvent("solo", seq); });
    EXPECT_TRUE(sender.WaitDone());
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    const std::string log = bridge.Log();
    EXPECT_EQ(CountOf(log, "Debug: Added event from 127.0.0.1:"), 3u) << log;
    for (const char *line : {"Information: Waiting for server socket to end", "Information: Waiting for modules to end",
                             "Information: Removing queue"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(home.QueueFile()));
}

TEST(BridgeProcessTest, ListenerThatCannotBindFailsTheStart)
{
    Home home;
    home.SetModules({{kRecorder, home.RecorderSettings("r")}});
    // Somebody else holds the port.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);

    Bridge bridge(home, port);
    EXPECT_EQ(bridge.WaitExit(), 0);
    close(holder);
    EXPECT_TRUE(bridge.LogHas("Error: Couldn't start the bridge listener on 127.0.0.1:" + std::to_string(port)))
        << bridge.Log();
    EXPECT_TRUE(bridge.LogHas("Error: Bridge initialisation failed - bridge is stopping"));
    EXPECT_EQ(home.Recorded("r"), std::vector<std::string>{"shutdown"});
    EXPECT_TRUE(fs::exists(home.QueueFile()));
}

} // namespace
