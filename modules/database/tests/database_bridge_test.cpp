// libLumoModuleDatabase inside a real pqa_m_bridge: events sent over loopback
// are walked, mapped and published on a real nats-server, where a subscriber
// of the test reads every record. While the server is away the module's send
// fails and the bridge keeps the event; it goes out once the server is back.
#include <map>

#include "BridgeHarness.h"
#include "nats_peer.h"

using namespace bridgetest;

namespace {

const char *const kSubject = "quellix.vhub.web.dns.daily";

struct Published {
    std::string host;
    float seq = 0;
    int32_t sequence = 0, timeStamp = 0;
};

// Decodes one bus message into the fields the mapping below fills.
bool Read(const nats_peer::BusMessage &message, Published &out)
{
    std::vector<nats_peer::Field> fields;
    if (message.subject != kSubject || !nats_peer::decode(message.payload, fields))
        return false;
    for (const nats_peer::Field &f : fields) {
        if (f.name == "host" && f.id == 100)
            out.host = f.text;
        else if (f.name == "seq" && f.id == 300)
            out.seq = f.f32;
        else if (f.name == "Sequence")
            out.sequence = f.i32;
        else if (f.name == "TimeStamp")
            out.timeStamp = f.i32;
    }
    return true;
}

const std::string kMapping = "VHUB {\n  header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily'\n"
                             "  header: 'Period=60' SE: 'host=$sender' UE: 'seq=$seq'\n}\n";

// Writes the record file and the module's properties (the bus at `server`)
// and puts the datalog module and the metering module into the bridge.
void SetUpMetering(Home &home, const nats_peer::NatsServer &server, const std::string &records)
{
    AddSeqTemplate(home);
    WriteFile(home.Path("etc/metering.rec"), records);
    WriteFile(home.Path("etc/database.props"), "Mapping.File: \"" + home.Path("etc/metering.rec") +
                                                   "\"\nTibRv.Daemon: \"" + server.daemon() + "\"\n");
    home.SetModules({{"libLumoModuleDatalog", "NONE"}, {"libLumoModuleDatabase", home.Path("etc/database.props")}});
}

// The events in the datalog of a sender's folder.
long DatalogLines(const Home &home, const std::string &folder)
{
    long lines = 0;
    for (const std::string &line : Lines(ReadFile(home.Path("vdx/datalogs/bridge/" + folder + "/datalog.xml"))))
        lines += line.rfind("<datalogelement>", 0) == 0;
    return lines;
}

TEST(DatabaseBridgeTest, EveryEventIsPublishedAndOneSentWhileTheBusIsDownIsKeptUntilItReturns)
{
    nats_peer::NatsServer server;
    ASSERT_TRUE(server.start());
    auto subscriber = std::make_unique<nats_peer::Subscriber>();
    ASSERT_TRUE(subscriber->subscribe(server.port(), "quellix.vhub.>"));

    Home home;
    WriteFile(home.Path("etc/metering.rec"), kMapping);
    WriteFile(home.Path("etc/database.props"), "Mapping.File: \"" + home.Path("etc/metering.rec") +
                                                   "\"\nTibRv.Daemon: \"" + server.daemon() + "\"\n");
    home.SetModules({{"libLumoModuleDatabase", home.Path("etc/database.props")}});
    Bridge bridge(home, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log() << bridge.Output();

    constexpr long kCount = 5;
    Sender sender(port, kCount, [](long seq) { return SequencedEvent("alpha", seq); });
    EXPECT_TRUE(sender.WaitDone());
    std::vector<Published> got;
    for (long i = 0; i < kCount; ++i) {
        nats_peer::BusMessage message;
        Published record;
        ASSERT_TRUE(subscriber->next(message, 20000)) << "record " << i << "\n" << bridge.Log();
        ASSERT_TRUE(Read(message, record)) << message.subject;
        got.push_back(record);
    }
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].host, "alpha");
        EXPECT_EQ(got[i].seq, static_cast<float>(i));
        // 11, 21, 31, ... within one TimeStamp; a new TimeStamp starts at 11.
        const bool sameStamp = i > 0 && got[i].timeStamp == got[i - 1].timeStamp;
        EXPECT_EQ(got[i].sequence, sameStamp ? got[i - 1].sequence + 10 : 11);
    }

    // The bus goes away: the next event is kept by the bridge, not lost.
    server.stop();
    subscriber.reset();
    Sender late(port, 1, [](long) { return SequencedEvent("beta", 7); });
    EXPECT_TRUE(late.WaitDone());
    ASSERT_TRUE(WaitFor([&] { return bridge.LogHas("not delivered, event kept"); })) << bridge.Log();

    ASSERT_TRUE(server.start());
    subscriber = std::make_unique<nats_peer::Subscriber>();
    ASSERT_TRUE(subscriber->subscribe(server.port(), "quellix.vhub.>"));
    // The last event before the stop may come again first: the bus can take
    // it and go before the writer has heard so, and the bridge then offers
    // it again (records go out at least once).
    nats_peer::BusMessage message;
    Published record;
    do {
        ASSERT_TRUE(subscriber->next(message, 30000)) << bridge.Log();
        ASSERT_TRUE(Read(message, record)) << message.subject;
    } while (record.host == "alpha" && record.seq == static_cast<float>(kCount - 1));
    EXPECT_EQ(record.host, "beta") << bridge.Log();
    EXPECT_EQ(record.seq, 7.0f);
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
}

// The bridge does not need the bus to start: with the metering module and
// no bus server, it starts (one warning names the server), results go on
// into the datalog, and once the server is up every record arrives, none
// twice; the first event's records keep the time it was first offered.
TEST(DatabaseBridgeTest, TheBridgeStartsWithoutTheBusAndEveryRecordArrivesOnceItIsUp)
{
    nats_peer::NatsServer server;
    Home home;
    SetUpMetering(home, server, kMapping);
    Bridge bridge(home, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log() << bridge.Output();
    EXPECT_TRUE(bridge.WaitForLog("bus server 127.0.0.1:" + std::to_string(server.port()) +
                                  " not reachable yet: records wait until it is"))
        << bridge.Log();

    constexpr long kCount = 5;
    const time_t sentAt = time(nullptr);
    Sender sender(port, kCount, [](long seq) { return SequencedEvent("alpha", seq); });
    EXPECT_TRUE(sender.WaitDone());
    EXPECT_TRUE(WaitFor([&] { return DatalogLines(home, "alpha") == kCount; }))
        << DatalogLines(home, "alpha") << "\n" << bridge.Log();
    while (time(nullptr) <= sentAt + 1) // the bus comes back in a later second
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const time_t serverAt = time(nullptr);
    ASSERT_TRUE(server.start());
    nats_peer::Subscriber subscriber;
    ASSERT_TRUE(subscriber.subscribe(server.port(), "quellix.vhub.>"));
    std::map<long, int> arrived;
    std::vector<Published> got;
    while (long(got.size()) < kCount) {
        nats_peer::BusMessage message;
        Published record;
        ASSERT_TRUE(subscriber.next(message, 30000)) << got.size() << " records\n" << bridge.Log();
        ASSERT_TRUE(Read(message, record)) << message.subject;
        got.push_back(record);
        ++arrived[long(record.seq)];
    }
    nats_peer::BusMessage extra;
    EXPECT_FALSE(subscriber.next(extra, 1000)) << "a record arrived twice";
    for (long seq = 0; seq < kCount; ++seq)
        EXPECT_EQ(arrived[seq], 1) << "seq " << seq;
    EXPECT_EQ(got[0].seq, 0.0f);
    EXPECT_GE(got[0].timeStamp, sentAt);
    EXPECT_LT(got[0].timeStamp, serverAt) << "the first event carries the time of its retry";
    const std::string log = bridge.Log();
    const std::string warning = "not reachable yet: records wait";
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "the warning is given once";
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
}

// A site table that is missing or empty does not stop the bridge: the
// table's Error names the file and the reason, the datalog goes on, and
// every record carries the lookup's default.
TEST(DatabaseBridgeTest, AMissingOrEmptyLookupTableLeavesTheBridgeRunningWithTheDefault)
{
    struct {
        const char *what, *table; // null: no file
        std::string error, site;
    } cases[] = {
        {"missing", nullptr, "IP LOOKUP - read_lookup_file - unable to open file %s - No such file or directory",
         "elsewhere"},
        {"empty", "", "IP LOOKUP - read_lookup_file - file %s is empty!", "elsewhere"},
        {"answering", "10.0.0.0/8\tten\n", "", "ten"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        nats_peer::NatsServer server;
        ASSERT_TRUE(server.start());
        nats_peer::Subscriber subscriber;
        ASSERT_TRUE(subscriber.subscribe(server.port(), "quellix.vhub.>"));
        Home home;
        const std::string sites = home.Path("etc/sites.txt");
        if (c.table != nullptr)
            WriteFile(sites, c.table);
        // The site goes out where the mapping puts the sender.
        std::string mapping = kMapping;
        mapping.replace(mapping.find("$sender"), 7, "$site");
        SetUpMetering(home, server,
                      "ENRICH {\n  iplookup: 'file=" + sites + ",result=site,default=elsewhere,lookup=$sender'\n}\n" +
                          mapping);
        Bridge bridge(home, 0);
        const int port = bridge.WaitUntilListening();
        ASSERT_GT(port, 0) << bridge.Log() << bridge.Output();
        if (!c.error.empty()) {
            std::string error = c.error;
            error.replace(error.find("%s"), 2, sites);
            EXPECT_TRUE(bridge.LogHas("Error: " + error)) << bridge.Log();
        }

        constexpr long kCount = 2;
        Sender sender(port, kCount, [](long seq) { return SequencedEvent("10.1.2.3", seq); });
        EXPECT_TRUE(sender.WaitDone());
        for (long i = 0; i < kCount; ++i) {
            nats_peer::BusMessage message;
            Published record;
            ASSERT_TRUE(subscriber.next(message, 20000)) << "record " << i << "\n" << bridge.Log();
            ASSERT_TRUE(Read(message, record)) << message.subject;
            EXPECT_EQ(record.host, c.site);
            EXPECT_EQ(record.seq, static_cast<float>(i));
        }
        EXPECT_TRUE(WaitFor([&] { return DatalogLines(home, "10_1_2_3") == kCount; }))
            << DatalogLines(home, "10_1_2_3") << "\n" << bridge.Log();
        EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    }
}

// A record file with an error stops the bridge, and what its standard error
// says (what a service manager keeps) names the file, the line and why.
TEST(DatabaseBridgeTest, ABadRecordFileStopsTheBridgeNamingFileLineAndReasonOnStandardError)
{
    nats_peer::NatsServer server;
    ASSERT_TRUE(server.start());
    Home home;
    SetUpMetering(home, server, "# usage records\n" + kMapping + "VHUB {\n  header: 'Source=web' ;\n}\n");
    Bridge bridge(home, 0);
    EXPECT_EQ(bridge.WaitExit(), 255) << bridge.Log();
    const std::string cause = "failed to initialise: DB MODULE - initModule: initialise_ipdr_mapping_no_context() "
                              "failed - record file " + home.Path("etc/metering.rec") + " line 7: parse error";
    EXPECT_NE(bridge.Output().find("pqa_m_bridge: Bridge start failed - the module "), std::string::npos)
        << bridge.Output();
    EXPECT_NE(bridge.Output().find(cause + "\n"), std::string::npos) << bridge.Output();
}

} // namespace
