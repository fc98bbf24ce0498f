// A burst of results far faster than the modules write them, as monitors
// send when they flush their queues after a bridge restart or an outage:
// every acknowledged result reaches every module, with the bridge's queue
// at its built-in size.
#include "BridgeHarness.h"

#include <map>
#include <memory>

using namespace bridgetest;

namespace {

// A one-packet ICMP result serialises to about this many bytes.
constexpr size_t kIcmpSizedBytes = 1480;
const std::string kIdMark = "flood-id=";

// Event seq of a sender, about as large as an ICMP result; its id
// ("flood-id=SENDER/SEQ/") is found in the event log's text form.
std::string FloodEvent(const std::string &sender, long seq)
{
    std::vector<std::pair<std::string, std::string>> data = {
        {"type", "seqtest"},
        {"datalog", "1"},
        {"datalogFormat", "$seq (count)|$sender (name)|"},
        {"datalogNameFormat", "never"},
        {"profile", "bridge"},
        {"datalogpath", sender},
        {"time", std::to_string(1700000000 + seq)},
        {"totalTime", "0.5"},
        {"serviceLevel", "1"},
        {"resultString", "OK"},
        {"sender", sender},
        {"seq", std::to_string(seq)},
        {"floodId", kIdMark + sender + "/" + std::to_string(seq) + "/"},
    };
    const size_t base = testsupport::EventBytes(data).size();
    data.push_back({"_pad", std::string(kIcmpSizedBytes > base + 20 ? kIcmpSizedBytes - base - 20 : 1, 'p')});
    return testsupport::EventBytes(data);
}

// The sequence numbers of a datalog file's lines, in file order
// (time|totalTime|serviceLevel|resultString|seq|sender).
std::vector<long> DatalogSeqs(const std::string &path)
{
    std::vector<long> seqs;
    const std::string open = "<datalogelement>";
    for (const std::string &line : Lines(ReadFile(path))) {
        if (line.rfind(open, 0) != 0)
            continue;
        size_t at = open.size();
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find('|', at) + 1;
        seqs.push_back(std::atol(line.c_str() + at));
    }
    return seqs;
}

// The ids in the event log, per sender, in file order.
std::map<std::string, std::vector<long>> EventLogSeqs(const std::string &path)
{
    std::map<std::string, std::vector<long>> seqs;
    const std::string text = ReadFile(path);
    for (size_t at = text.find(kIdMark); at != std::string::npos; at = text.find(kIdMark, at + 1)) {
        const size_t from = at + kIdMark.size();
        const size_t slash = text.find('/', from);
        if (slash == std::string::npos)
            break;
        seqs[text.substr(from, slash - from)].push_back(std::atol(text.c_str() + slash + 1));
    }
    return seqs;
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

    const auto logged = EventLogSeqs(eventLog);
    for (size_t c = 0; c < senders.size(); ++c) {
        SCOPED_TRACE(senders[c]);
        // A result shows twice only when its sender did not get the
        // acknowledgement and sent it again.
        const size_t again = size_t(running[c]->SentAgain());
        EXPECT_EQ(InOrderComplete(DatalogSeqs(home.Path("vdx/datalogs/bridge/" + senders[c] + "/datalog.xml")),
                                  flood.perConnection, again),
                  "")
            << "datalog";
        const auto in = logged.find(senders[c]);
        EXPECT_EQ(InOrderComplete(in == logged.end() ? std::vector<long>{} : in->second, flood.perConnection, again),
                  "")
            << "event log";
    }
}

INSTANTIATE_TEST_SUITE_P(Bursts, FloodTest,
                         ::testing::Values(Flood{"ThirtyConnections", 30, 2000}, Flood{"OneConnection", 1, 40000}),
                         [](const ::testing::TestParamInfo<Flood> &info) { return std::string(info.param.name); });

} // namespace
