// Buffered sessions: the flush thread, and flushLock held from customiseEvent
// to sendEvent and released on every early return.
#include "AlertBaseHarness.h"

using namespace abtest;

namespace {

// Flushes every wait of 999 ms instead of every 60, so the tests see several.
const char kBufferedProps[] = "Server: \"EVENTS\"\nBuffering: 1\nFlushInterval: 1\n";

// Counts complete trace lines only, as ReadTrace leaves out a last line that has no newline yet.
size_t CountFlushes(const Home &home)
{
    return Named(ReadTrace(home.TracePath()), "ZepSessionFlush").size();
}

// lineCount is the trace length noted earlier. Since the trace grows at its end, looking from that
// index on finds only flushes that came later.
bool FlushAfter(const Home &home, size_t lineCount)
{
    auto lines = ReadTrace(home.TracePath());
    for (size_t i = lineCount; i < lines.size(); ++i)
        if (lines[i][0] == "ZepSessionFlush")
            return true;
    return false;
}

TEST(AlertBaseFlush, PeriodicFlushDeliversBufferedAlertsAndAFinalOneAtShutdown)
{
    InChild([] {
        Home home(kBufferedProps);
        Module module(home.PropsPath().c_str());
        ASSERT_EQ(module.Init(), 1);
        // Two flushes with no alert offered show that the thread repeats its wait and did not
        // flush just once at start.
        ASSERT_TRUE(WaitFor([&] { return CountFlushes(home) >= 2; })) << "no periodic flush";

        // Both temporary trees live until the whole expression ends, so the tree is still there
        // when Offer goes on from customise to send.
        EXPECT_EQ(module.Offer(ReadBack(MakeEvent({{"host", "a"}}).get()).get()), 1);
        ASSERT_TRUE(WaitFor([&] {
            // The whole trace is searched on each poll, so it does not matter which periodic flush
            // carried the alert.
            for (const auto &line : Named(ReadTrace(home.TracePath()), "ZepSessionFlush"))
                if (line[3] == "delivered=1")
                    return true;
            return false;
        })) << "the buffered alert was never flushed";

        // Further periodic flushes may land between this count and the shutdown, which is why only
        // the last four calls of the tail are compared.
        size_t before = ReadTrace(home.TracePath()).size();
        ASSERT_EQ(module.Shutdown(), 1);
        auto lines = ReadTrace(home.TracePath());
        Fields tail = CallNames(std::vector<Fields>(lines.begin() + before, lines.end()));
        // The thread's last flush, then the module's own, then the session ends.
        ASSERT_GE(tail.size(), 4u);
        EXPECT_EQ(Fields(tail.end() - 4, tail.end()),
                  (Fields{"ZepSessionFlush", "ZepSessionFlush", "ZepSessionDisconnect", "ZepSessionDestroy"}));
        EXPECT_NE(home.Log().find("AQB MODULE: Flushing alert base connection"), std::string::npos);
    }, 120);
}

TEST(AlertBaseFlush, NoFlushBetweenCustomiseAndSend)
{
    InChild([] {
        Home home(kBufferedProps);
        Module module(home.PropsPath().c_str());
        ASSERT_EQ(module.Init(), 1);
        ASSERT_TRUE(WaitFor([&] { return CountFlushes(home) >= 1; }));
        Tree event = ReadBack(MakeEvent({{"host", "a"}}).get());
        ASSERT_EQ(module.Customise(event.get()), 1);
        // Noted once customise has returned with the lock held, so flushes from before that do not
        // count. The sleep of 3500 ms then spans three waits of 999 ms.
        size_t held = ReadTrace(home.TracePath()).size();
        // Several flush periods pass while the alert is half built.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        EXPECT_FALSE(FlushAfter(home, held)) << "a flush came between customiseEvent and sendEvent";
        EXPECT_EQ(module.Send(), 1);
        EXPECT_TRUE(WaitFor([&] { return FlushAfter(home, held); })) << "flushLock not released by sendEvent";
        ASSERT_EQ(module.Shutdown(), 1);
    }, 120);
}

TEST(AlertBaseFlush, EveryEarlyReturnReleasesTheLock)
{
    // A customised value of 1 means the tree was taken, which holds for a refused watch and a lost
    // connection too: there the failure is left for sendEvent to report.
    struct Case {
        const char *name;
        std::function<Tree()> make;
        const char *control;
        int customised; // what customiseEvent returns
    };
    const Case cases[] = {
        {"unknown root type", [] { return Tree(Quill_create("report")); }, "", 0},
        {"rules reject the event", [] { return MakeEvent({{"host", "a"}}); }, "fail-process", 0},
        {"watch", [] { return MakeWatch("Running ...", 0, "VDX"); }, "", 1},
        {"watch refused", [] { return MakeWatch("Running ...", 0, "VDX"); }, "refuse-send", 1},
        {"no connection", [] { return MakeEvent({{"host", "a"}}); }, "down", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Home home(kBufferedProps);
            Module module(home.PropsPath().c_str());
            ASSERT_EQ(module.Init(), 1);
            if (std::string(c.control) == "down") {
                // Lose the connection first, so customiseEvent cannot connect.
                home.Control("down");
                // The result 0 and not -1 shows that customise took the tree and the send failed.
                // The customise under test below then begins without a connection.
                EXPECT_EQ(module.Offer(MakeEvent({{"host", "z"}}).get()), 0);
            }
            home.Control(c.control);
            Tree tree = c.make();
            // Send is held back here on purpose, so a flush seen below can only mean that
            // customiseEvent itself gave up the lock.
            EXPECT_EQ(module.Customise(tree.get()), c.customised);
            home.Control("");
            // The flush thread gets the lock while the dispatch thread waits
            // for its next event.
            size_t after = ReadTrace(home.TracePath()).size();
            EXPECT_TRUE(WaitFor([&] { return FlushAfter(home, after); })) << "flushLock still held";
            // Follows the bridge's rule that send comes only after a tree was taken. The result is
            // not checked, as it differs between the cases.
            if (c.customised == 1)
                module.Send();
            ASSERT_EQ(module.Shutdown(), 1);
        }, 120);
    }
}

} // namespace
