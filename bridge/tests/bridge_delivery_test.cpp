// Events delivered end to end: senders over loopback, pqa_m_bridge, and the
// datalog, log-file and recorder modules; and store-and-forward across a
// killed bridge, a failing module, a failed start and a bridge that starts
// after its monitors.
#include "BridgeHarness.h"
#include "Quill.h"
#include "QuillSerial.h"

#include <algorithm>
#include <memory>
#include <set>

using namespace bridgetest;

namespace {

const std::string kRecorder = std::string(LUMO_TEST_MODULE_DIR) + "/libLumoBridgeTestRecorderModule";

int Mode(const std::string &path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? int(status.st_mode & 0777) : -1;
}

// The text form of event seq of a sender as the log-file module writes it.
std::string TextForm(const std::string &sender, long seq, size_t pad)
{
    const std::string bytes = SequencedEvent(sender, seq, pad);
    quillDATA data = {int(bytes.size()), const_cast<char *>(bytes.data())};
    QUILLHANDLE tree = Quill_quilliseDATA(&data);
    char *text = Quill_toStringAlloc(tree);
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    Quill_destroy(tree);
    return copy;
}

// "" when seqs holds every number from 0 to count-1, in order within each run
// of the bridge, else what is wrong. After a crash a module is offered again
// the events it had taken but not acknowledged, so the numbers may go back
// once per restart.
std::string CompleteAcrossRestarts(const std::vector<long> &seqs, long count, size_t restarts)
{
    std::set<long> seen;
    size_t backs = 0;
    long highest = -1;
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (seqs[i] < 0 || seqs[i] > highest + 1)
            return "at position " + std::to_string(i) + " got " + std::to_string(seqs[i]) + ", expected at most " +
                   std::to_string(highest + 1);
        if (i > 0 && seqs[i] < seqs[i - 1] && ++backs > restarts)
            return "at position " + std::to_string(i) + " the numbers go back a " + std::to_string(backs) + ". time";
        highest = std::max(highest, seqs[i]);
        seen.insert(seqs[i]);
    }
    if (long(seen.size()) != count || highest != count - 1)
        return "only " + std::to_string(seen.size()) + " of " + std::to_string(count) + " arrived";
    return "";
}

// The three real-world modules plus recorders, with the datalog template.
class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AddSeqTemplate(home_);
        WriteFile(home_.Path("logfile.props"), "DataFile = " + EventLog() + "\n");
    }

    std::string EventLog() const { return home_.Path("events.dat"); }
    std::string Datalog(const std::string &sender) const
    {
        return home_.Path("vdx/datalogs/bridge/" + sender + "/datalog.xml");
    }
    // Datalog, log file, then the given recorder slots.
    void UseModules(const std::vector<std::pair<std::string, std::string>> &recorders)
    {
        std::vector<std::pair<std::string, std::string>> slots = {
            {"libLumoModuleDatalog", "NONE"}, {"libLumoModuleLogfile", home_.Path("logfile.props")}};
        for (const auto &[name, extra] : recorders)
            slots.push_back({kRecorder, home_.RecorderSettings(name, extra)});
        home_.SetModules(slots);
    }
    bool WaitForRecorded(const std::string &recorder, const std::string &sender, long count)
    {
        return WaitFor([&] {
            const auto seqs = SeqsOf(home_.Recorded(recorder), sender);
            return !seqs.empty() && seqs.back() == count - 1;
        });
    }

    Home home_;
};

TEST_F(DeliveryTest, EventsReachEveryModuleInOrderAndTheQueueGoesAtTheEnd)
{
    UseModules({{"rec", ""}});
    Bridge bridge(home_, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    constexpr long kCount = 20;
    constexpr size_t kPad = 900; // about 1 KB per event
    const std::vector<std::string> senders = {"alpha", "beta", "gamma"};
    std::vector<std::unique_ptr<Sender>> running;
    for (const std::string &name : senders)
        running.push_back(std::make_unique<Sender>(port, kCount, [name](long seq) {
            return SequencedEvent(name, seq, kPad);
        }));
    for (auto &sender : running)
        EXPECT_TRUE(sender->WaitDone());
    for (const std::string &name : senders)
        EXPECT_TRUE(WaitForRecorded("rec", name, kCount)) << name;
    EXPECT_EQ(Mode(home_.QueueFile()), 0600);

    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_TRUE(bridge.LogHas("Information: Removing queue")) << bridge.Log();
    EXPECT_FALSE(fs::exists(home_.QueueFile()));

    const auto recorded = home_.Recorded("rec");
    EXPECT_EQ(recorded.back(), "shutdown");
    const std::string events = ReadFile(EventLog());
    EXPECT_EQ(Mode(EventLog()), 0640);
    for (const std::string &name : senders) {
        SCOPED_TRACE(name);
        EXPECT_EQ(InOrderComplete(SeqsOf(recorded, name), kCount, 4), "");
        // Datalog: well-formed, one line per event, in order.
        EXPECT_EQ(XmlProblems(Datalog(name)), "");
        EXPECT_EQ(Mode(Datalog(name)), 0640);
        std::vector<long> expected;
        for (long seq = 0; seq < kCount; ++seq)
            expected.push_back(seq);
        EXPECT_EQ(DatalogSeqs(Datalog(name)), expected);
        // Event log: the text form of each event, whole and in order.
        size_t at = 0;
        for (long seq = 0; seq < kCount; ++seq) {
            const size_t found = events.find(TextForm(name, seq, kPad), at);
            ASSERT_NE(found, std::string::npos) << "event " << seq;
            at = found + 1;
        }
    }
}

// Thirty monitors sending at once keep the receive threads and the dispatch
// threads contending for the queue: each module still gets every event of
// every monitor, each monitor's in its order.
TEST_F(DeliveryTest, ManyConnectionsAtOnceKeepEveryMonitorsOrderInEveryModule)
{
    UseModules({{"rec", ""}});
    Bridge bridge(home_, 0, {"-maxcca", "40", "-socketbacklog", "64"});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    constexpr int kSenders = 30;
    constexpr long kCount = 40;
    std::vector<std::string> senders;
    std::vector<std::unique_ptr<Sender>> running;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back("many" + std::to_string(i));
        running.push_back(std::make_unique<Sender>(port, kCount, [name = senders.back()](long seq) {
            return SequencedEvent(name, seq, 900);
        }));
    }
    for (auto &sender : running)
        EXPECT_TRUE(sender->WaitDone(120s));
    for (const std::string &name : senders)
        EXPECT_TRUE(WaitForRecorded("rec", name, kCount)) << name;
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_FALSE(fs::exists(home_.QueueFile()));

    const auto recorded = home_.Recorded("rec");
    std::vector<long> expected;
    for (long seq = 0; seq < kCount; ++seq)
        expected.push_back(seq);
    for (const std::string &name : senders) {
        SCOPED_TRACE(name);
        EXPECT_EQ(InOrderComplete(SeqsOf(recorded, name), kCount, 4), "");
        EXPECT_EQ(XmlProblems(Datalog(name)), "");
        EXPECT_EQ(DatalogSeqs(Datalog(name)), expected);
    }
}

TEST_F(DeliveryTest, BridgeKilledMidStreamLosesNothing)
{
    UseModules({{"rec", ""}});
    // Held across the crashes: each new bridge listens on it again.
    const testsupport::ReservedPort held;
    const int port = held.Port();
    constexpr long kCount = 150;
    const std::vector<std::string> senders = {"one", "two", "three"};

    auto bridge = std::make_unique<Bridge>(home_, port);
    ASSERT_EQ(bridge->WaitUntilListening(), port) << bridge->Log();
    std::vector<std::unique_ptr<Sender>> running;
    for (const std::string &name : senders)
        running.push_back(
            std::make_unique<Sender>(port, kCount, [name](long seq) { return SequencedEvent(name, seq, 200); }));

    // Two crashes while the events stream in.
    for (size_t delivered : {60u, 250u}) {
        ASSERT_TRUE(WaitFor([&] { return home_.Recorded("rec").size() >= delivered; }));
        bridge->Kill();
        std::this_thread::sleep_for(300ms);
        bridge = std::make_unique<Bridge>(home_, port);
        ASSERT_EQ(bridge->WaitUntilListening(), port) << bridge->Log();
        EXPECT_TRUE(bridge->LogHas("Recovery successful"));
    }
    for (auto &sender : running)
        EXPECT_TRUE(sender->WaitDone(120s));
    for (const std::string &name : senders)
        EXPECT_TRUE(WaitForRecorded("rec", name, kCount)) << name;
    EXPECT_EQ(bridge->Stop(), 0) << bridge->Output();
    EXPECT_FALSE(fs::exists(home_.QueueFile()));

    const auto recorded = home_.Recorded("rec");
    for (const std::string &name : senders) {
        SCOPED_TRACE(name);
        // Repeats only where a crash cut the deliveries short: each crash
        // sends every module back to the oldest event some module still owed.
        EXPECT_EQ(CompleteAcrossRestarts(SeqsOf(recorded, name), kCount, 2), "");
        EXPECT_EQ(XmlProblems(Datalog(name)), "");
        const auto inDatalog = DatalogSeqs(Datalog(name));
        EXPECT_EQ(CompleteAcrossRestarts(inDatalog, kCount, 2), "");
    }
}

TEST_F(DeliveryTest, FailingModuleGetsTheEventAgainAfterABackOffAndReportsOnce)
{
    UseModules({{"flaky", "failsends 3\n"}, {"steady", ""}});
    Bridge bridge(home_, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    Sender sender(port, 4, [](long seq) { return SequencedEvent("s", seq); });
    EXPECT_TRUE(sender.WaitDone());
    EXPECT_TRUE(WaitForRecorded("flaky", "s", 4));
    EXPECT_TRUE(WaitForRecorded("steady", "s", 4));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();

    // The flaky module saw event 0 fail three times, then every event once,
    // in order; the others were not held up.
    const auto flaky = home_.Recorded("flaky");
    ASSERT_GE(flaky.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(flaky.begin(), flaky.begin() + 4),
              (std::vector<std::string>{"fail s 0", "fail s 0", "fail s 0", "event s 0"}));
    EXPECT_EQ(InOrderComplete(SeqsOf(flaky, "s"), 4, 0), "");
    EXPECT_EQ(InOrderComplete(SeqsOf(home_.Recorded("steady"), "s"), 4, 0), "");

    // Offered again after 1, 2 and 4 seconds; the first failure and its
    // re-offer are logged at levels an installed bridge shows, the repeats
    // within the minute only at Debug.
    const std::string log = bridge.Log();
    EXPECT_NE(log.find("Warning: Module 3 on queue 0 gets the event again in 1000 ms"), std::string::npos);
    for (const char *wait : {"in 2000 ms", "in 4000 ms"})
        EXPECT_NE(log.find("Debug: Module 3 on queue 0 gets the event again " + std::string(wait)), std::string::npos)
            << wait;
    EXPECT_EQ(CountOf(log, "Error: Module 3 on queue 0 failed to send event"), 1u);
    EXPECT_EQ(CountOf(log, "Debug: Module 3 on queue 0 failed to send event"), 2u);

    // Three times the same error text, one status event (the text kept as
    // is), seen by every module, the one that reported it included.
    const std::string watch = "watch 5 bridge recorder: send failed - 100% down";
    for (const char *recorder : {"flaky", "steady"}) {
        const auto lines = home_.Recorded(recorder);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), watch), 1) << recorder;
    }
    EXPECT_EQ(CountOf(log, "Debug: Module 3 on queue 0 error not posted again: recorder: send failed - 100% down"),
              2u);
    EXPECT_TRUE(fs::exists(Datalog("s")));
    EXPECT_FALSE(fs::exists(home_.QueueFile()));
}

TEST_F(DeliveryTest, ErrorTextsAreKeptAsTextAndCannotFeedThemselves)
{
    // Every send of "remark" leaves an error text, also for the status event
    // its own text becomes: without a limit that would go round for ever.
    UseModules({{"remark", "errorsend 1\n"}, {"rec", ""}});
    Bridge bridge(home_, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();
    Sender sender(port, 3, [](long seq) { return SequencedEvent("s", seq); });
    EXPECT_TRUE(sender.WaitDone());
    EXPECT_TRUE(WaitForRecorded("rec", "s", 3));
    EXPECT_TRUE(WaitForRecorded("remark", "s", 3));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();

    const std::string watch = "watch 5 bridge recorder: %s%n sent with a remark";
    for (const char *recorder : {"remark", "rec"}) {
        const auto lines = home_.Recorded(recorder);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), watch), 1) << recorder;
        EXPECT_EQ(InOrderComplete(SeqsOf(lines, "s"), 3, 0), "") << recorder;
    }
    EXPECT_TRUE(bridge.LogHas("Debug: Module 3 on queue 0 error not posted again: recorder: %s%n sent with a remark"));
    EXPECT_FALSE(fs::exists(home_.QueueFile()));
}

TEST_F(DeliveryTest, EachNewErrorTextIsPostedAtOnceButErrorsAboutErrorsDoNotFeedBack)
{
    // "remark" leaves a different text for every event it sends, and for a
    // status event a text about that status event's error, which would in
    // turn become a status event with a longer text, for ever.
    UseModules({{"remark", "errorsend each\n"}, {"rec", ""}});
    Bridge bridge(home_, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();
    Sender sender(port, 3, [](long seq) { return SequencedEvent("s", seq); });
    EXPECT_TRUE(sender.WaitDone());
    const auto watches = [&](const std::string &prefix) {
        size_t n = 0;
        for (const std::string &line : home_.Recorded("rec"))
            n += line.rfind("watch 5 bridge recorder: remark on " + prefix, 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return watches("event s ") == 3 && watches("watch ") >= 1; }));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();

    const auto lines = home_.Recorded("rec");
    for (const char *seq : {"0", "1", "2"}) {
        const std::string watch = std::string("watch 5 bridge recorder: remark on event s ") + seq;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), watch), 1) << watch;
    }
    EXPECT_EQ(watches("watch "), 1u); // the loop went round once, then was held
    EXPECT_TRUE(bridge.LogHas("error not posted (one per 300 seconds while handling a bridge status event)"));
    EXPECT_FALSE(fs::exists(home_.QueueFile()));
}

TEST_F(DeliveryTest, UndeliveredEventsOutliveAStopAndAFailedStart)
{
    const std::string down = home_.Path("down");
    WriteFile(down, "");
    UseModules({{"flaky", "failwhile " + down + "\n"}, {"steady", ""}});
    {
        Bridge bridge(home_, 0);
        const int port = bridge.WaitUntilListening();
        ASSERT_GT(port, 0) << bridge.Log();
        Sender sender(port, 4, [](long seq) { return SequencedEvent("s", seq); });
        EXPECT_TRUE(sender.WaitDone());
        EXPECT_TRUE(WaitForRecorded("steady", "s", 4));
        // Stopping with a module that cannot deliver: a few more tries, then
        // the queue file is kept for the next start.
        EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
        EXPECT_TRUE(bridge.LogHas("Keeping queue " + home_.QueueFile() + " - not every event has reached every module"))
            << bridge.Log();
        EXPECT_LE(CountOf(bridge.Log(), "failed to send event"), 4u);
    }
    ASSERT_TRUE(fs::exists(home_.QueueFile()));
    EXPECT_TRUE(SeqsOf(home_.Recorded("flaky"), "s").empty());

    // A start that fails (a module is missing) leaves the file alone.
    {
        const std::string settings = ReadFile(home_.Path("etc/vdx/props/bridge.props"));
        WriteFile(home_.Path("etc/vdx/props/bridge.props"),
                  settings + "Module4SharedLib: \"/nonexistent/libGone\"\n");
        Bridge bridge(home_, 0);
        EXPECT_EQ(bridge.WaitExit(), 255);
        EXPECT_TRUE(bridge.LogHas("Keeping queue")) << bridge.Log();
        WriteFile(home_.Path("etc/vdx/props/bridge.props"), settings);
    }
    ASSERT_TRUE(fs::exists(home_.QueueFile()));

    // The module works again: it gets every event it missed, and this time
    // the queue goes. The steady module had them all: it gets none again.
    fs::remove(down);
    const size_t steadyBefore = SeqsOf(home_.Recorded("steady"), "s").size();
    Bridge bridge(home_, 0);
    ASSERT_GT(bridge.WaitUntilListening(), 0) << bridge.Log();
    EXPECT_TRUE(WaitForRecorded("flaky", "s", 4));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_EQ(InOrderComplete(SeqsOf(home_.Recorded("flaky"), "s"), 4, 0), "");
    EXPECT_EQ(SeqsOf(home_.Recorded("steady"), "s").size(), steadyBefore);
    EXPECT_FALSE(fs::exists(home_.QueueFile()));
}

TEST_F(DeliveryTest, MonitorStartedBeforeTheBridge)
{
    UseModules({{"rec", ""}});
    // Held (connections refused) until the bridge listens on it.
    const testsupport::ReservedPort held;
    const int port = held.Port();
    Sender sender(port, 10, [](long seq) { return SequencedEvent("early", seq); });
    std::this_thread::sleep_for(1500ms); // the sender keeps trying meanwhile
    EXPECT_EQ(sender.Acknowledged(), 0);

    Bridge bridge(home_, port);
    ASSERT_EQ(bridge.WaitUntilListening(), port) << bridge.Log();
    EXPECT_TRUE(sender.WaitDone());
    EXPECT_TRUE(WaitForRecorded("rec", "early", 10));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_EQ(InOrderComplete(SeqsOf(home_.Recorded("rec"), "early"), 10, 0), "");
}

// The probe stand-in's trace: for every alert the event server took, the
// alert's elements (name, value) in the order they were set.
std::vector<std::vector<std::pair<std::string, std::string>>> AlertsTaken(const std::string &tracePath)
{
    std::vector<std::vector<std::pair<std::string, std::string>>> taken;
    std::vector<std::pair<std::string, std::string>> current;
    for (const std::string &line : Lines(ReadFile(tracePath))) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() >= 5 && fields[0] == "ZepElementCreateAndSet")
            current.push_back({fields[3], fields[4]});
        if (!fields.empty() && fields[0] == "ZepSessionSendAlert") {
            if (fields.size() > 1 && fields[1] == "1")
                taken.push_back(current);
            current.clear();
        }
    }
    return taken;
}

TEST_F(DeliveryTest, EventServerRefusingForAWhileGetsEveryEventInOrder)
{
    const std::string module = ModuleFile("libLumoModuleAlertBase");
    if (!fs::exists(module))
        GTEST_SKIP() << "the event-server module is not built";
    WriteFile(home_.Path("etc/vdx/props/alertbase.props"), "Server: \"EVENTS\"\n");
    WriteFile(home_.Path("etc/vdx/rules/alertbase.rules"), "# rules\n");
    const std::string trace = home_.Path("probe.trace"), control = home_.Path("probe.control");
    WriteFile(control, "refuse-send\n");
    home_.SetModules({{"libLumoModuleAlertBase", home_.Path("etc/vdx/props/alertbase.props")},
                      {kRecorder, home_.RecorderSettings("rec")}});

    Bridge bridge(home_, 0, {}, {"LUMO_PROBE_TRACE=" + trace, "LUMO_PROBE_CONTROL=" + control});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();
    Sender sender(port, 5, [](long seq) { return SequencedEvent("ev", seq, 100); });
    EXPECT_TRUE(sender.WaitDone());
    // The recorder is not held up; the event server refuses for a while.
    EXPECT_TRUE(WaitForRecorded("rec", "ev", 5));
    EXPECT_TRUE(bridge.WaitForLog("Error: Module 1 on queue 0 failed to send event"));
    EXPECT_TRUE(AlertsTaken(trace).empty());
    WriteFile(control, "");

    std::vector<long> seqs;
    EXPECT_TRUE(WaitFor([&] {
        seqs.clear();
        for (const auto &alert : AlertsTaken(trace))
            for (const auto &[name, value] : alert)
                if (name == "seq")
                    seqs.push_back(std::atol(value.c_str()));
        return seqs.size() >= 5;
    }));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_EQ(InOrderComplete(seqs, 5, 0), "");
    // One element per property not beginning with "_" (the padding is left out).
    for (const auto &alert : AlertsTaken(trace)) {
        bool isEvent = false;
        for (const auto &[name, value] : alert) {
            EXPECT_NE(name.rfind('_', 0), 0u) << name;
            isEvent = isEvent || name == "seq";
        }
        if (isEvent) {
            EXPECT_EQ(alert.size(), 12u);
        }
    }
    EXPECT_FALSE(fs::exists(home_.QueueFile()));
}

// The instance-id exchange of the protocol, done by hand: a connected socket
// ready for frames, or -1.
int RawConnection(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const char id[] = "Lumo/raw/1";
    if (send(fd, id, sizeof id, 0) != ssize_t(sizeof id)) {
        close(fd);
        return -1;
    }
    for (char c = 1; c != 0;)
        if (recv(fd, &c, 1, 0) != 1) {
            close(fd);
            return -1;
        }
    return fd;
}

TEST_F(DeliveryTest, EmptyAndOversizedFramesAreNeverStored)
{
    UseModules({{"rec", ""}});
    Bridge bridge(home_, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    // An empty frame is answered (there is nothing to keep) and not stored.
    socketConfig conf = {};
    conf.hostIP = htonl(INADDR_LOOPBACK);
    conf.port = uint16_t(port);
    conf.timeout = 5;
    bSocket *sock = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &sock), 0);
    EXPECT_EQ(commsSendMsg(sock, "", 0), 0);
    commsShutdownSocket(&sock);
    EXPECT_TRUE(bridge.WaitForLog("Warning: Empty event from 127.0.0.1:"));

    // A frame that announces more than the largest event: the connection is
    // dropped, nothing is acknowledged.
    int fd = RawConnection(port);
    ASSERT_GE(fd, 0);
    const std::string header = std::string("BESTART:000000524289") + '\0' + std::string(32, 'a') + '\0';
    ASSERT_EQ(send(fd, header.data(), header.size(), 0), ssize_t(header.size()));
    char answer[64];
    EXPECT_LE(recv(fd, answer, sizeof answer, 0), 0);
    close(fd);
    EXPECT_TRUE(bridge.WaitForLog("- malformed frame header"));

    // The bridge carries on.
    Sender sender(port, 2, [](long seq) { return SequencedEvent("after", seq); });
    EXPECT_TRUE(sender.WaitDone());
    EXPECT_TRUE(WaitForRecorded("rec", "after", 2));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    const auto recorded = home_.Recorded("rec");
    EXPECT_EQ(recorded, (std::vector<std::string>{"event after 0", "event after 1", "shutdown"}));
    EXPECT_EQ(CountOf(bridge.Log(), "Added event from"), 2u);
}

} // namespace
