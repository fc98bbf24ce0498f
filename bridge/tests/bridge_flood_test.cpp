// A burst of results far faster than the modules write them, as monitors
// send when they flush their queues after a bridge restart or an outage:
// every acknowledged result reaches every module, with the bridge's queue
// at its built-in size.
#include "BridgeHarness.h"

#include <map>
#include <memory>
#include <set>

using namespace bridgetest;

namespace {

// A one-packet ICMP result serialises to about this many bytes.
constexpr size_t kIcmpSizedBytes = 1480;
const std::string kIdMark = "flood-id=";

// Event seq of a sender, about as large as an ICMP result; its id
// ("flood-id=SENDER/SEQ/") is found in the event log's text form.
std::string FloodEvent(const std::string &sender, long seq)
{
    const std::vector<std::pair<std::string, std::string>> id = {
        {"floodId", kIdMark + sender + "/" + std::to_string(seq) + "/"}};
    const size_t base = SequencedEvent(sender, seq, 0, id).size();
    return SequencedEvent(sender, seq, kIcmpSizedBytes > base + 20 ? kIcmpSizedBytes - base - 20 : 1, id);
}

struct Flood {
    const char *name;
    int connections;
    long perConnection;
};

class FloodTest : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodTest, EveryAcknowledgedResultReachesTheDatalogAndTheEventLog)
{
    const Flood flood = GetParam();
    Home home;
    AddSeqTemplate(home);
    const std::string eventLog = home.Path("events.dat");
    WriteFile(home.Path("logfile.props"), "DataFile = " + eventLog + "\n");
    // The built-in QSize: the flood is many times what the ring holds.
    home.SetModules({{"libLumoModuleDatalog", "NONE"}, {"libLumoModuleLogfile", home.Path("logfile.props")}});
    Bridge bridge(home, 0, {"-messagelevel", "info", "-maxcca", "64", "-socketbacklog", "64"});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Output();

    std::vector<std::string> senders;
    std::vector<std::unique_ptr<Sender>> running;
    for (int c = 0; c < flood.connections; ++c) {
        senders.push_back("f" + std::to_string(c));
        running.push_back(std::make_unique<Sender>(port, flood.perConnection,
                                                   [name = senders.back()](long seq) { return FloodEvent(name, seq); }));
    }
    for (auto &sender : running)
        ASSERT_TRUE(sender->WaitDone(280s)) << sender->Acknowledged() << " acknowledged";
    // An orderly stop drains the queue into every module first.
    ASSERT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_FALSE(fs::exists(home.QueueFile()));

    const auto logged = EventLogSeqs(kIdMark, eventLog);
    long lostFromDatalog = 0;
    long lostFromEventLog = 0;
    for (size_t c = 0; c < senders.size(); ++c) {
        SCOPED_TRACE(senders[c]);
        const std::vector<long> inDatalog =
            DatalogSeqs(home.Path("vdx/datalogs/bridge/" + senders[c] + "/datalog.xml"));
        const auto found = logged.find(senders[c]);
        const std::vector<long> inEventLog = found == logged.end() ? std::vector<long>{} : found->second;
        lostFromDatalog += flood.perConnection - long(std::set<long>(inDatalog.begin(), inDatalog.end()).size());
        lostFromEventLog += flood.perConnection - long(std::set<long>(inEventLog.begin(), inEventLog.end()).size());
        // A result shows twice only when its sender did not get the
        // acknowledgement and sent it again.
        const size_t again = size_t(running[c]->SentAgain());
        EXPECT_EQ(InOrderComplete(inDatalog, flood.perConnection, again), "") << "datalog";
        EXPECT_EQ(InOrderComplete(inEventLog, flood.perConnection, again), "") << "event log";
    }
    EXPECT_EQ(lostFromDatalog, 0);
    EXPECT_EQ(lostFromEventLog, 0);
}

INSTANTIATE_TEST_SUITE_P(Bursts, FloodTest,
                         ::testing::Values(Flood{"ThirtyConnections", 30, 2000}, Flood{"OneConnection", 1, 40000}),
                         [](const ::testing::TestParamInfo<Flood> &info) { return std::string(info.param.name); });

} // namespace
