// pqa_m_http testing a local nginx in daemon mode, its events going through
// a real pqa_m_bridge to the datalog and log-file modules.
#include "BridgeHarness.h"
#include "Peers.h"
#include "program_run.h"

#include <iostream>

namespace {

using namespace bridgetest;

// One test of the local nginx, polled every second, with a password and an
// Authorization header that must never reach an output.
std::string Profile(int webPort)
{
    return httprun::NginxProfile(webPort);
}

// Runs web server, bridge and monitor as a chain and reads the result from the files at its end.
// The files in the home directory are written before the bridge and the monitor start.
TEST(HttpThroughTheBridge, EventsReachTheDatalogAndTheEventLog)
{
    testsupport::TempDir peers("lumo-http-bridge");
    testsupport::NginxPeer web(peers.path() + "/web");
    Home home;
    fs::create_directories(home.Path("vdx/profiles/active"));
    WriteFile(home.Path("vdx/profiles/active/web.xml"), Profile(web.port()));
    WriteFile(home.Path("vdx/datalogs/default/http_datalog.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"http\">\n");
    WriteFile(home.Path("logfile.props"), "DataFile = " + home.Path("events.dat") + "\n");
    home.SetModules({{"libLumoModuleDatalog", "NONE"}, {"libLumoModuleLogfile", home.Path("logfile.props")}});

    Bridge bridge(home, 0);
    // The monitor is given the port on its command line, so it can be started only after the
    // bridge is listening.
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    // Debug messages are switched on, so the search for the secrets below also covers the detailed
    // log.
    testsupport::ChildProcess monitor({LUMO_HTTP_MONITOR, "-messagelevel", "debug", "-minpoll", "1", "-datalog",
                                       "-bridgeport", std::to_string(port)},
                                      {.output = home.Path("monitor.out"), .env = {"TARNHOME=" + home.Root()}});

    const std::string datalogDir = home.Path("vdx/datalogs/web/web_index");
    // Reads the folder again on each call, which lets the wait below see new entries.
    auto datalog = [&] { return ReadFolder(datalogDir); };
    // Both outputs must hold three entries before the monitor is stopped, as the two modules write
    // separately and one may lag behind the other.
    ASSERT_TRUE(WaitFor([&] {
        return CountOf(datalog(), "<datalogelement>") >= 3 && CountOf(ReadFile(home.Path("events.dat")), "event(){") >= 3;
    }, 60s)) << ReadFile(home.Path("log/vdx/http.log")).substr(0, 4000) << bridge.Log();
    monitor.Stop(SIGTERM);
    EXPECT_EQ(monitor.WaitStatus(), 0);
    // The closing event still has to pass through the bridge, so the bridge is stopped only after
    // the event has reached the file.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(home.Path("events.dat")).find("Going Down ...") != std::string::npos; }));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();

    // Read after both programs have ended, so the contents no longer change.
    const std::string events = ReadFile(home.Path("events.dat"));
    const std::string logged = datalog();
    const size_t firstEvent = events.find("event(){");
    std::cout << "datalog:\n"
              << logged << "\nfirst event in the event log:\n"
              << events.substr(firstEvent, events.find('\n', firstEvent) - firstEvent + 1);
    EXPECT_NE(events.find("status=\"200\""), std::string::npos);
    EXPECT_NE(events.find("service=\"HTTP\""), std::string::npos);
    EXPECT_NE(events.find("Running ..."), std::string::npos);
    EXPECT_NE(logged.find("lookupTime"), std::string::npos);
    // Both strings must be absent from the events, the datalog and the monitor's own log; the loop
    // checks each of them in all three.
    for (const char *secret : {"pw-in-profile", "c2VjcmV0"}) {
        EXPECT_EQ(events.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ReadFile(home.Path("log/vdx/http.log")).find(secret), std::string::npos) << secret;
    }
}

} // namespace
