// The bridge queue across a crash or a stop that keeps it: when the module list
// changes between two runs (a module removed, added or moved to another slot)
// while a module still owes events, and when a damaged recovery copy lies
// beside the queue file, every event that was in the queue reaches every
// module of the next run. Repeats are allowed, loss is not.
#include "BridgeHarness.h"

#include <set>

using namespace bridgetest;

namespace {

const std::string kRecorder = std::string(LUMO_TEST_MODULE_DIR) + "/libLumoBridgeTestRecorderModule";

constexpr long kEvents = 6;

// Recorder modules by name, in slot order. The "owing" recorder fails every
// send while the home's "down" file exists.
void UseRecorders(const Home &home, const std::vector<std::string> &names)
{
    std::vector<std::pair<std::string, std::string>> slots;
    for (const std::string &name : names)
        slots.push_back(
            {kRecorder, home.RecorderSettings(name, name == "owing" ? "failwhile " + home.Path("down") + "\n" : "")});
    home.SetModules(slots);
}

// The event numbers of sender "s" that a recorder was given, each once.
std::set<long> Delivered(const Home &home, const std::string &recorder)
{
    const std::vector<long> seqs = SeqsOf(home.Recorded(recorder), "s");
    return std::set<long>(seqs.begin(), seqs.end());
}

std::set<long> AllEvents()
{
    std::set<long> all;
    for (long seq = 0; seq < kEvents; ++seq)
        all.insert(seq);
    return all;
}

TEST(BridgeQueueRecoveryTest, EventsInTheQueueReachEveryModuleOfTheNextRun)
{
    struct Case {
        const char *name;
        std::vector<std::string> before; // modules of the first run
        bool killed;                     // SIGKILL, else an orderly stop that keeps the queue
        std::vector<std::string> after;  // modules of the next run
        int removedOwingSlot = -1;       // the slot of "owing" when it is taken out
    };
    const std::vector<Case> cases = {
        {"a module that had every event removed", {"steady", "owing"}, true, {"owing"}},
        {"a module added", {"owing"}, true, {"owing", "added"}},
        {"the modules swapped", {"steady", "owing"}, true, {"owing", "steady"}},
        {"a module removed after an orderly stop", {"steady", "owing"}, false, {"owing", "added"}},
        {"the module that owed events removed", {"steady", "owing"}, true, {"steady"}, 1},
        {"the module that owed events removed after an orderly stop", {"owing", "steady"}, false, {"steady"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        WriteFile(home.Path("down"), "");
        UseRecorders(home, c.before);
        {
            Bridge bridge(home, 0);
            const int port = bridge.WaitUntilListening();
            ASSERT_GT(port, 0) << bridge.Log();
            Sender sender(port, kEvents, [](long seq) { return SequencedEvent("s", seq); });
            ASSERT_TRUE(sender.WaitDone()) << bridge.Log();
            // Every event is in the queue; the other modules have them all,
            // the owing one has tried and failed.
            for (const std::string &name : c.before) {
                if (name != "owing") {
                    ASSERT_TRUE(WaitFor([&] { return Delivered(home, name) == AllEvents(); })) << name;
                }
            }
            ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(home.Path("owing.record")), "fail s 0") > 0; }));
            ASSERT_TRUE(Delivered(home, "owing").empty());
            if (c.killed) {
                bridge.Kill();
            } else {
                EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
                EXPECT_TRUE(bridge.LogHas("Keeping queue")) << bridge.Log();
            }
        }
        ASSERT_TRUE(fs::exists(home.QueueFile()));

        fs::remove(home.Path("down"));
        UseRecorders(home, c.after);
        Bridge bridge(home, 0);
        ASSERT_GT(bridge.WaitUntilListening(), 0) << bridge.Log();
        EXPECT_TRUE(bridge.LogHas("Recovery successful")) << bridge.Log();
        // Its events are not lost for the others, but they never reach it:
        // one Warning says how many.
        const std::string removed = "Warning: Module slot " + std::to_string(c.removedOwingSlot) + " (" + kRecorder +
                                    ".so) is no longer configured - the ";
        const std::string log = bridge.Log();
        // (A module killed before it took the status event about another's
        // failure may owe that one event; so only where none was removed,
        // or the stop was orderly, is there no Warning at all.)
        if (c.removedOwingSlot < 0 && (!c.killed || c.after.size() >= c.before.size())) {
            EXPECT_EQ(CountOf(log, "is no longer configured"), 0u) << log;
        }
        if (c.removedOwingSlot >= 0) {
            EXPECT_EQ(CountOf(log, "Warning: Module slot " + std::to_string(c.removedOwingSlot) + " ("), 1u) << log;
            const size_t at = log.find(removed);
            ASSERT_NE(at, std::string::npos) << log;
            // The events, and the status event about its failures.
            EXPECT_GE(std::atol(log.c_str() + at + removed.size()), kEvents) << log;
        }
        for (const std::string &name : c.after)
            EXPECT_TRUE(WaitFor([&] { return Delivered(home, name) == AllEvents(); }))
                << name << " has " << Delivered(home, name).size() << " of " << kEvents << " events";
        // Every module of this run has every event: the queue goes at the stop.
        EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
        EXPECT_TRUE(bridge.LogHas("Removing queue")) << bridge.Log();
        EXPECT_FALSE(fs::exists(home.QueueFile()));
    }
}

// The operator lowered QSize below what the kept queue holds: the next run
// delivers every event that fits into the smaller ring, oldest first and in
// order, and says how many of the oldest it had to drop.
TEST(BridgeQueueRecoveryTest, SmallerQueueAfterACrashDeliversEveryEventThatFits)
{
    constexpr long kMany = 1500;
    constexpr size_t kPad = 1400; // about 1.5 KB an event: some 2.3 MB in all
    Home home;
    WriteFile(home.Path("down"), "");
    UseRecorders(home, {"owing"});
    {
        Bridge bridge(home, 0, {"-qsize", "4096000"});
        const int port = bridge.WaitUntilListening();
        ASSERT_GT(port, 0) << bridge.Log();
        Sender sender(port, kMany, [&](long seq) { return SequencedEvent("s", seq, kPad); });
        ASSERT_TRUE(sender.WaitDone(120s)) << bridge.Log();
        bridge.Kill();
    }
    const size_t eventSize = SequencedEvent("s", kMany, kPad).size();

    fs::remove(home.Path("down"));
    Bridge bridge(home, 0, {"-qsize", "1024000"});
    ASSERT_GT(bridge.WaitUntilListening(), 0) << bridge.Log();
    // What fits into the ring: each item takes its header and a gap besides.
    const long fits = long(1024000 / (eventSize + 48));
    EXPECT_TRUE(WaitFor([&] { return long(SeqsOf(home.Recorded("owing"), "s").size()) >= fits - 2; }, 60s))
        << SeqsOf(home.Recorded("owing"), "s").size() << " events of about " << fits << "\n"
        << bridge.Log();
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    const std::vector<long> seqs = SeqsOf(home.Recorded("owing"), "s");
    ASSERT_FALSE(seqs.empty());
    std::vector<long> newest;
    for (long seq = kMany - long(seqs.size()); seq < kMany; ++seq)
        newest.push_back(seq);
    EXPECT_EQ(seqs, newest) << "the newest events, oldest first, each once";
    EXPECT_TRUE(bridge.LogHas("Warning: Recovered items of " + home.QueueFile() +
                              " do not all fit into 1024000 bytes - the oldest "))
        << bridge.Log();
}

// A recovery copy without an intact item beside the queue file of a killed
// bridge: the next run sets the copy aside and recovers the queue file.
TEST(BridgeQueueRecoveryTest, DamagedRecoveryCopyBesideTheQueueLosesNoEvent)
{
    const std::vector<std::pair<const char *, std::string>> copies = {
        {"garbage", std::string(5000, '\x5a') + "<Q^ITM>"},
        {"empty", ""},
    };
    for (const auto &[name, content] : copies) {
        SCOPED_TRACE(name);
        Home home;
        WriteFile(home.Path("down"), "");
        UseRecorders(home, {"owing"});
        {
            Bridge bridge(home, 0);
            const int port = bridge.WaitUntilListening();
            ASSERT_GT(port, 0) << bridge.Log();
            Sender sender(port, kEvents, [](long seq) { return SequencedEvent("s", seq); });
            ASSERT_TRUE(sender.WaitDone()) << bridge.Log();
            bridge.Kill();
        }
        const std::string rec = home.QueueFile() + "REC";
        WriteFile(rec, content);

        fs::remove(home.Path("down"));
        Bridge bridge(home, 0);
        ASSERT_GT(bridge.WaitUntilListening(), 0) << bridge.Log();
        EXPECT_TRUE(WaitFor([&] { return Delivered(home, "owing") == AllEvents(); }))
            << Delivered(home, "owing").size() << " of " << kEvents << " events\n"
            << bridge.Log();
        EXPECT_TRUE(bridge.LogHas("Warning: Recovery copy " + rec + " holds no intact item - kept as " + rec +
                                  ".bad."))
            << bridge.Log();
        // The events and the status event about the module's failure.
        EXPECT_TRUE(bridge.LogHas("Recovery successful")) << bridge.Log();
        EXPECT_FALSE(bridge.LogHas("Recovery successful (0 items)")) << bridge.Log();
        EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
        EXPECT_FALSE(fs::exists(home.QueueFile()));
        EXPECT_FALSE(fs::exists(rec));
        // The bad copy is kept, as it was, for whoever wants to look at it.
        size_t kept = 0;
        for (const auto &entry : fs::directory_iterator(fs::path(rec).parent_path()))
            if (entry.path().filename().string().rfind("lumo_bridge.safREC.bad.", 0) == 0) {
                ++kept;
                EXPECT_EQ(ReadFile(entry.path().string()), content);
            }
        EXPECT_EQ(kept, 1u);
    }
}


// Kills the first run once "steady" has every event and "owing" none.
void RunUntilOwingHoldsEverything(const Home &home, const std::vector<std::string> &modules)
{
    WriteFile(home.Path("down"), "");
    UseRecorders(home, modules);
    Bridge bridge(home, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();
    Sender sender(port, kEvents, [](long seq) { return SequencedEvent("s", seq); });
    ASSERT_TRUE(sender.WaitDone()) << bridge.Log();
    ASSERT_TRUE(WaitFor([&] { return Delivered(home, "steady") == AllEvents(); }));
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(home.Path("owing.record")), "fail s 0") > 0; }));
    bridge.Kill();
    fs::remove(home.Path("down"));
}

// The record of which module read under which number cannot be written: the
// bridge does not start (a start that went on would leave the next start to
// read the queue's bits with the old record). Once it can be written, the
// module that owed the events gets every one and the other none again.
TEST(BridgeQueueRecoveryTest, ModuleRecordThatCannotBeWrittenStopsTheStartAndLosesNothing)
{
    Home home;
    RunUntilOwingHoldsEverything(home, {"steady", "owing"});
    const size_t steadyBefore = SeqsOf(home.Recorded("steady"), "s").size();

    UseRecorders(home, {"owing", "steady"});
    const std::string part = home.QueueFile() + ".modules.part";
    fs::create_directories(part + "/in-the-way");
    {
        Bridge bridge(home, 0);
        const auto status = bridge.WaitExit(60s);
        ASSERT_TRUE(status.has_value()) << bridge.Log();
        EXPECT_EQ(*status, 255);
        EXPECT_TRUE(bridge.Says("Bridge start failed - the modules of this run cannot be recorded")) << bridge.Log();
    }
    ASSERT_TRUE(fs::exists(home.QueueFile()));

    fs::remove_all(part);
    Bridge bridge(home, 0);
    ASSERT_GT(bridge.WaitUntilListening(), 0) << bridge.Log();
    EXPECT_TRUE(WaitFor([&] { return Delivered(home, "owing") == AllEvents(); })) << bridge.Log();
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    EXPECT_EQ(InOrderComplete(SeqsOf(home.Recorded("owing"), "s"), kEvents, 0), "");
    EXPECT_EQ(SeqsOf(home.Recorded("steady"), "s").size(), steadyBefore);
}

// A module whose settings file was only renamed is a new module to the
// bridge: it gets every event the old one owed, and no line says they were
// dropped.
TEST(BridgeQueueRecoveryTest, RenamedModuleGetsTheEventsAndNoLineSaysTheyWereDropped)
{
    Home home;
    RunUntilOwingHoldsEverything(home, {"steady", "owing"});

    const std::string renamed = home.Path("owing-renamed.settings");
    WriteFile(renamed, "record " + home.Path("owing.record") + "\n");
    home.SetModules({{kRecorder, home.Path("steady.settings")}, {kRecorder, renamed}});
    Bridge bridge(home, 0);
    ASSERT_GT(bridge.WaitUntilListening(), 0) << bridge.Log();
    EXPECT_TRUE(WaitFor([&] { return Delivered(home, "owing") == AllEvents(); })) << bridge.Log();
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    const std::string log = bridge.Log();
    EXPECT_EQ(CountOf(log, "dropped for it"), 0u) << log;
    EXPECT_EQ(CountOf(log, "go to the modules new in this run (slots 1)"), 1u) << log;
}

} // namespace
