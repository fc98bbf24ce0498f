// End to end with real processes: pqa_m_http polls a local nginx and forwards
// its results to a real pqa_m_bridge running libLumoModuleDatabase. The
// module's enrichment rules look the polled address up in a CIDR table (the
// site) and the polled port in a port table (the service), the mapping turns
// each result into one IPDR record, and the records are published on a real
// nats-server, where a plain-socket subscriber of the test reads them all.
#include "BridgeHarness.h"
#include "Peers.h"
#include "nats_peer.h"
#include "program_run.h"

#include <iostream>
#include <map>

namespace {

using namespace bridgetest;

const char *const kSubject = "quellix.vhub.web.http.polls";

// One published record: its fields by name, and their names in wire order.
struct Record {
    std::vector<std::string> order;
    std::map<std::string, nats_peer::Field> fields;

    const nats_peer::Field &At(const std::string &name) const
    {
        static const nats_peer::Field kMissing{};
        const auto it = fields.find(name);
        return it != fields.end() ? it->second : kMissing;
    }
    std::string Text(const std::string &name) const { return At(name).text; }

    // "name (id) = value" per field, in wire order.
    std::string Show() const
    {
        std::string out;
        for (const std::string &name : order) {
            const nats_peer::Field &f = At(name);
            out += "  " + name + " (" + std::to_string(f.id) + ") = " +
                   (f.type == 1 ? f.text : f.type == 2 ? std::to_string(f.i32) : std::to_string(f.f32)) + "\n";
        }
        return out;
    }
};

bool Decode(const nats_peer::BusMessage &message, Record &out)
{
    std::vector<nats_peer::Field> fields;
    if (!nats_peer::decode(message.payload, fields))
        return false;
    for (const nats_peer::Field &f : fields) {
        out.order.push_back(f.name);
        out.fields[f.name] = f;
    }
    return true;
}

// The "startTimePoll" value of every result the monitor forwarded, in order,
// as its debug log lists the elements of each event it builds.
std::vector<std::string> ForwardedPolls(const std::string &monitorLog)
{
    const std::string mark = "$(startTimePoll)\t->\t\"";
    std::vector<std::string> polls;
    for (const std::string &line : Lines(monitorLog)) {
        const size_t at = line.find(mark);
        if (at != std::string::npos)
            polls.push_back(line.substr(at + mark.size(), line.find('"', at + mark.size()) - at - mark.size()));
    }
    return polls;
}

// The record file: one enrichment rule with the two lookups (and a UDP
// lookup of the same port, which the table leaves to its default), then one
// mapping for the HTTP monitor's results.
std::string RecordFile(const std::string &sites, const std::string &ports)
{
    return "ENRICH {\n"
           "  name: 'where'\n"
           "  iplookup: 'file=" + sites + ",result=site,default=unknown-site,lookup=$host'\n"
           "  portlookup: 'file=" + ports + ",result=portService,default=unknown-service,protocol=tcp,port=$port'\n"
           "  portlookup: 'file=" + ports + ",result=udpService,default=no-udp,protocol=udp,port=$port'\n"
           "}\n"
           "VHUB {\n"
           "  filter: 'valuea=$type,operator=cmp,valueb=http'\n"
           "  header: 'Source=web' header: 'Topic=$type' header: 'Analysis=polls' header: 'Period=60'\n"
           "  SE: 'site=$site' SE: 'service=$portService' SE: 'udpService=$udpService'\n"
           "  SE: 'target=$host' SE: 'monitorHost=$monitorHost' SE: 'pollId=$pollId'\n"
           "  SE: 'startTimePoll=$startTimePoll'\n"
           "  SC: 'httpStatus=$status'\n"
           "  UE: 'totalTime=$totalTime' UE: 'bytesTransferred=$bytesTransferred'\n"
           "}\n";
}

TEST(HttpMonitorThroughTheMeteringModule, EveryPollIsPublishedOnceWithItsSiteAndService)
{
    nats_peer::NatsServer bus;
    ASSERT_TRUE(bus.start());
    nats_peer::Subscriber subscriber;
    ASSERT_TRUE(subscriber.subscribe(bus.port(), "quellix.vhub.>"));

    testsupport::TempDir peers("lumo-db-http");
    testsupport::NginxPeer web(peers.path() + "/web");

    Home home;
    fs::create_directories(home.Path("vdx/profiles/active"));
    WriteFile(home.Path("vdx/profiles/active/web.xml"), httprun::NginxProfile(web.port()));
    // The most specific entry wins whatever the order of the lines.
    WriteFile(home.Path("etc/sites.txt"), "0.0.0.0/0\tinternet\n127.0.0.1/32\tweb-rack-1\n127.0.0.0/8\tloopback\n");
    // Later lines overwrite earlier ones port by port.
    WriteFile(home.Path("etc/ports.txt"), "tcp:-\tother-tcp\ntcp:80,8080-8089," + std::to_string(web.port()) +
                                              "\tweb\nudp:53\tdns\n");
    WriteFile(home.Path("etc/metering.rec"), RecordFile(home.Path("etc/sites.txt"), home.Path("etc/ports.txt")));
    WriteFile(home.Path("etc/database.props"), "Mapping.File: \"" + home.Path("etc/metering.rec") +
                                                   "\"\nTibRv.Daemon: \"" + bus.daemon() + "\"\n");
    home.SetModules({{"libLumoModuleDatabase", home.Path("etc/database.props")}});

    Bridge bridge(home, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log() << bridge.Output();

    testsupport::ChildProcess monitor(
        {LUMO_HTTP_MONITOR, "-messagelevel", "debug", "-minpoll", "1", "-bridgeport", std::to_string(port)},
        {.output = home.Path("monitor.out"), .env = {"TARNHOME=" + home.Root()}});
    const std::string monitorLog = home.Path("log/vdx/http.log");

    // A few polls go through while the monitor runs; then it stops and
    // delivers what it still holds.
    std::vector<Record> records;
    auto receive = [&](int timeoutMs) {
        nats_peer::BusMessage message;
        if (!subscriber.next(message, timeoutMs))
            return false;
        Record record;
        EXPECT_EQ(message.subject, kSubject);
        EXPECT_TRUE(Decode(message, record)) << "record " << records.size() << " does not decode";
        records.push_back(record);
        return true;
    };
    while (records.size() < 5)
        ASSERT_TRUE(receive(30000)) << "record " << records.size() << "\n" << bridge.Log().substr(0, 20000);
    monitor.Stop(SIGTERM);
    EXPECT_EQ(monitor.WaitStatus(), 0) << ReadFile(home.Path("monitor.out"));

    const std::vector<std::string> polls = ForwardedPolls(ReadFile(monitorLog));
    ASSERT_GE(polls.size(), 5u) << ReadFile(monitorLog).substr(0, 8000);
    while (records.size() < polls.size())
        ASSERT_TRUE(receive(30000)) << "record " << records.size() << " of " << polls.size() << "\n"
                                    << bridge.Log().substr(0, 20000);
    // Every forwarded event has now been metered: nothing more may follow.
    EXPECT_FALSE(receive(2000)) << "a record more than the monitor's " << polls.size() << " polls";
    EXPECT_EQ(records.size(), polls.size());
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    // nginx answered one request per poll.
    EXPECT_EQ(CountOf(web.accessLogWith("GET /index.html", polls.size()), "GET /index.html"), polls.size());

    std::cout << polls.size() << " polls, " << records.size() << " records on " << kSubject
              << "; the first as the subscriber reads it:\n"
              << records.front().Show();

    const std::vector<std::string> layout = {
        "Binary", "RunLocation", "Source", "Topic", "Analysis", "Sequence", "TimeStamp", "Period",
        "site", "service", "udpService", "target", "monitorHost", "pollId", "startTimePoll",
        "httpStatus", "totalTime", "bytesTransferred"};
    const std::map<std::string, uint16_t> ids = {
        {"site", 100}, {"service", 101}, {"udpService", 102}, {"target", 103}, {"monitorHost", 104},
        {"pollId", 105}, {"startTimePoll", 106}, {"httpStatus", 200}, {"totalTime", 300},
        {"bytesTransferred", 301}};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Record &r = records[i];
        EXPECT_EQ(r.order, layout);
        // Texts for the header names, SEs and SCs; 32-bit integers for the
        // header numbers; single-precision floats for the UEs.
        for (const auto &[name, id] : ids) {
            EXPECT_EQ(r.At(name).id, id) << name;
            EXPECT_EQ(r.At(name).type, id >= 300 ? 3 : 1) << name;
        }
        for (const char *name : {"Binary", "RunLocation", "Source", "Topic", "Analysis"})
            EXPECT_EQ(std::make_pair(r.At(name).id, r.At(name).type), std::make_pair(uint16_t(0), uint8_t(1))) << name;
        for (const char *name : {"Sequence", "TimeStamp", "Period"})
            EXPECT_EQ(std::make_pair(r.At(name).id, r.At(name).type), std::make_pair(uint16_t(0), uint8_t(2))) << name;

        EXPECT_EQ(r.Text("Binary"), "database_module");
        // The mapping has no RunLocation line: the event's from token, the
        // monitor's own host name.
        EXPECT_FALSE(r.Text("monitorHost").empty());
        EXPECT_EQ(r.Text("RunLocation"), r.Text("monitorHost"));
        EXPECT_EQ(r.Text("Source"), "web");
        EXPECT_EQ(r.Text("Topic"), "http");
        EXPECT_EQ(r.Text("Analysis"), "polls");
        EXPECT_EQ(r.At("Period").i32, 60);
        EXPECT_GT(r.At("TimeStamp").i32, 0);
        // 11, 21, 31, ... within one TimeStamp; a new TimeStamp starts at 11.
        const bool sameStamp = i > 0 && r.At("TimeStamp").i32 == records[i - 1].At("TimeStamp").i32;
        EXPECT_EQ(r.At("Sequence").i32, sameStamp ? records[i - 1].At("Sequence").i32 + 10 : 11);

        EXPECT_EQ(r.Text("target"), "127.0.0.1");
        EXPECT_EQ(r.Text("site"), "web-rack-1");
        EXPECT_EQ(r.Text("service"), "web");
        EXPECT_EQ(r.Text("udpService"), "no-udp");
        // The module numbers the result events 0, 1, 2, ...: none lost, none twice.
        EXPECT_EQ(r.Text("pollId"), std::to_string(i));
        EXPECT_EQ(r.Text("startTimePoll"), i < polls.size() ? polls[i] : "(no such poll)");
        EXPECT_EQ(r.Text("httpStatus"), "200");
        EXPECT_GT(r.At("totalTime").f32, 0.0f);
        EXPECT_GT(r.At("bytesTransferred").f32, 0.0f);
    }
}

} // namespace
