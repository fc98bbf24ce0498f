// Result forwarding: element lists become events that travel through the
// monitor's queue and the real protocol to a receiver, in this process.
#include <gtest/gtest.h>

#include <chrono>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "EventReceiver.h"
#include "LevelHistory.h"
#include "ForwardTestSupport.h"
#include "TestFiles.h"
#include "LumoBridgeLink.h"
#include "LumoForward.h"
#include "LumoSAF.h"
#include "LumoZepInit.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "RegexpCollection.h"

using lumo::test::Elements;
using lumo::test::EventReceiver;
using lumo::test::ForwardPoll;
using lumo::test::MakeTestNode;
using lumo::test::ReceivedEvent;
using lumo::test::TempHome;

namespace {

// One monitor for the whole program: core library, properties, bridge link
// to an in-process receiver.
struct Monitor {
    TempHome home;
    EventReceiver receiver{home.File("events.txt")};
    FILE *log = nullptr;
    bool up = false;
};
Monitor *g_monitor = nullptr;

class ForwardEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_monitor = new Monitor;
        setenv("TARNHOME", g_monitor->home.Path().c_str(), 1);
        ASSERT_EQ(LumoZepInitialise("ftest", "forward test"), LumoZepOK);
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        g_monitor->log = fopen(g_monitor->home.File("monitor.log").c_str(), "a");
        ASSERT_NE(g_monitor->log, nullptr);
        LumoZepMsgSetStream(g_monitor->log);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        bridgeLinkSetTypeName("ftest");
        ASSERT_EQ(bridgeLinkDefine(), 0);
        ASSERT_EQ(previousFieldsSet("<totalTime>"), 0);
        ASSERT_TRUE(g_monitor->receiver.Start());
        ASSERT_EQ(LumoZepPropSetValue("BridgePort", g_monitor->receiver.Port()), LumoZepOK);
        ASSERT_EQ(connectToBridge(), 0);
        g_monitor->up = true;
    }
    void TearDown() override
    {
        if (g_monitor->up)
            disconnectFromBridge();
        g_monitor->receiver.Stop();
        LumoZepMsgSetStream(stderr);
        if (g_monitor->log != nullptr)
            fclose(g_monitor->log);
        previousFieldsClear();
        delete g_monitor;
    }
};

const ::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ForwardEnvironment);

using testsupport::ReadFile;

class ForwardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_monitor, nullptr);
        ASSERT_TRUE(g_monitor->up);
        g_monitor->receiver.Clear();
    }

    // Forwards one poll per measurement list and returns the events.
    std::vector<ReceivedEvent> Polls(QueryNode *node, const std::vector<Elements> &polls)
    {
        for (const auto &measured : polls)
            EXPECT_TRUE(ForwardPoll(node, measured));
        EXPECT_TRUE(g_monitor->receiver.WaitFor("event", polls.size(), 20000));
        return g_monitor->receiver.EventsOfType("event");
    }
};

// Rules, failure retests, previous values and service-level history over a
// run of polls (retests 1, PreviousFields <totalTime>).
TEST_F(ForwardTest, PollRunCarriesLevelsRetestsPreviousValuesAndHistory)
{
    QueryNode *node = MakeTestNode("shop.example", "1");
    ASSERT_NE(node, nullptr);
    const auto events = Polls(node, {{{"totalTime", "7"}, {"seq", "1"}},
                                     {{"totalTime", "7"}, {"seq", "2"}},
                                     {{"totalTime", "1"}, {"seq", "3"}},
                                     {{"totalTime", "3"}, {"seq", "4"}},
                                     {{"totalTime", "3"}, {"seq", "5"}}});
    free_query_node(node);
    ASSERT_EQ(events.size(), 5u);

    const lumo::test::LevelExpectation expected[] = {
        {"3", "slower than 5 s", "1", true, nullptr, nullptr, nullptr, "1"},
        {"3", "slower than 5 s", "2", false, "7", "3", "1", "2"},
        {"1", "Default status", "0", false, "7", "3", "2", "1"},
        {"2", "slower than 2 s", nullptr, false, "1", "1", "1", "1"},
        {"2", "slower than 2 s", nullptr, false, "3", "2", "1", "2"},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("poll " + std::to_string(i + 1));
        const ReceivedEvent &e = events[i];
        EXPECT_EQ(e.Get("seq"), std::to_string(i + 1)); // in order
        lumo::test::ExpectLevels(e, expected[i], "totalTime");
        // The identity, settings and framework elements of every event.
        EXPECT_EQ(e.Get("type"), "ftest");
        EXPECT_EQ(e.Get("datalog"), "0");
        EXPECT_TRUE(e.Has("datalogFormat"));
        EXPECT_EQ(e.Get("profile"), "shop");
        EXPECT_EQ(e.Get("host"), "shop.example");
        EXPECT_EQ(e.Get("timeout"), "30");
        EXPECT_EQ(e.Get("pollInterval"), "60");
        EXPECT_EQ(e.Get("description"), "front page");
        EXPECT_EQ(e.Get("failureRetests"), "1");
        EXPECT_EQ(e.Get("failureRetestInterval"), "10");
        EXPECT_EQ(e.Get("extra"), "rack 7");
        EXPECT_FALSE(e.Get("startTimePoll").empty());
        EXPECT_FALSE(e.Get("monitorHost").empty());
        EXPECT_EQ(e.Get("monitorHost").find('.'), std::string::npos);
        EXPECT_FALSE(e.Has("inEvent"));
    }
}

// timeStamp is the ctime text of `time`, made without a shared buffer.
TEST_F(ForwardTest, TimeStampIsTheCtimeFormOfTime)
{
    QueryNode *node = MakeTestNode("shop.example", "0");
    const auto events = Polls(node, {{{"totalTime", "1"}}});
    free_query_node(node);
    ASSERT_EQ(events.size(), 1u);
    const time_t when = static_cast<time_t>(std::stoul(events[0].Get("time")));
    char text[32];
    ASSERT_NE(ctime_r(&when, text), nullptr);
    std::string expected = text;
    expected.erase(expected.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(events[0].Get("timeStamp"), expected);
    EXPECT_EQ(events[0].Get("timeStamp").size(), 24u);
}

// A test that sets inEvent keeps its own service level; inEvent never
// reaches the event. "0" lets the framework compute it.
TEST_F(ForwardTest, InEventDecidesWhoSetsTheServiceLevel)
{
    QueryNode *node = MakeTestNode("shop.example", "0");
    const auto events =
        Polls(node, {{{"totalTime", "7"}, {"inEvent", "1"}, {"serviceLevel", "2"}, {"resultString", "own"}},
                     {{"totalTime", "7"}, {"inEvent", "0"}}});
    free_query_node(node);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Get("serviceLevel"), "2");
    EXPECT_EQ(events[0].Get("resultString"), "own");
    EXPECT_FALSE(events[0].Has("serviceLevelCounter"));
    EXPECT_FALSE(events[0].Has("inEvent"));
    EXPECT_EQ(events[1].Get("serviceLevel"), "3");
    EXPECT_EQ(events[1].Get("resultString"), "slower than 5 s");
    EXPECT_FALSE(events[1].Has("inEvent"));
}

// Contact elements: none while every field is empty, all eight once one is set.
TEST_F(ForwardTest, ContactElementsAllOrNone)
{
    QueryNode *node = MakeTestNode("shop.example", "0");
    node->contact = static_cast<QueryContact *>(calloc(1, sizeof(QueryContact)));
    const auto empty = Polls(node, {{{"totalTime", "1"}}});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_FALSE(empty[0].Has("profileUsername"));
    strcpy(node->contact->field[0], "alice");
    strcpy(node->contact->field[6], "alice@example.com");
    g_monitor->receiver.Clear();
    const auto events = Polls(node, {{{"totalTime", "1"}}});
    free_query_node(node);
    ASSERT_EQ(events.size(), 1u);
    const char *names[] = {"profileUsername", "profileIdentifier", "profileCompany",
                           "profileTelephone", "profilePager", "profileNotification",
                           "profileEmail", "profileMobile"};
    for (const char *name : names)
        EXPECT_TRUE(events[0].Has(name)) << name;
    EXPECT_EQ(events[0].Get("profileUsername"), "alice");
    EXPECT_EQ(events[0].Get("profileEmail"), "alice@example.com");
    EXPECT_EQ(events[0].Get("profileCompany"), "");
}

// "_" elements reach the event but not the log; values that may be secrets
// are logged by length only, also when kept as previous values.
TEST_F(ForwardTest, LogShowsNoHiddenElementsAndNoSecrets)
{
    ASSERT_EQ(previousFieldsSet("<totalTime><proxyPassword>"), 0);
    QueryNode *node = MakeTestNode("shop.example", "0");
    const auto events = Polls(node, {{{"totalTime", "1"},
                                      {"_private", "zz-hidden-zz"},
                                      {"proxyPassword", "hunter2-secret"},
                                      {"pageTitle", "Welcome"}}});
    free_query_node(node);
    ASSERT_EQ(previousFieldsSet("<totalTime>"), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Get("_private"), "zz-hidden-zz");
    EXPECT_EQ(events[0].Get("proxyPassword"), "hunter2-secret");
    fflush(g_monitor->log);
    const std::string log = ReadFile(g_monitor->home.File("monitor.log"));
    EXPECT_NE(log.find("$(pageTitle)\t->\t\"Welcome\""), std::string::npos);
    EXPECT_NE(log.find("$(proxyPassword)\t->\t\"<14 bytes>\""), std::string::npos);
    EXPECT_NE(log.find("Storing proxyPassword=<14 bytes> in Previous elements"), std::string::npos);
    EXPECT_EQ(log.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(log.find("zz-hidden-zz"), std::string::npos);
    EXPECT_EQ(log.find("$(_private)"), std::string::npos);
}

// Status events: the summary is plain text (a "%" stays), severity and
// service as given.
TEST_F(ForwardTest, InternalAlertIsPostedUnchanged)
{
    EXPECT_EQ(sendInternalAlert("Configuration file /p/100%s%d.xml has changed", 2), 1);
    EXPECT_EQ(sendWatchEvent("ftest", getQueueID(), 0, "Running %s", "..."), 1);
    ASSERT_TRUE(g_monitor->receiver.WaitFor("watch", 2, 20000));
    const auto watches = g_monitor->receiver.EventsOfType("watch");
    ASSERT_EQ(watches.size(), 2u);
    EXPECT_EQ(watches[0].Get("summary"), "Configuration file /p/100%s%d.xml has changed");
    EXPECT_EQ(watches[0].Get("severity"), "2");
    EXPECT_EQ(watches[0].Get("service"), "VDX");
    EXPECT_EQ(watches[1].Get("summary"), "Running ...");
    EXPECT_EQ(watches[1].Get("severity"), "0");
    EXPECT_EQ(watches[1].Get("service"), "ftest");
    // No queue, no event (a status event never goes to a queue number that
    // is not the link's).
    EXPECT_EQ(sendWatchEvent("ftest", -1, 5, "Going Down ..."), 0);
}

// A queue whose reader falls a whole ring behind loses its oldest events to
// the newest: the monitor says so rather than dropping them in silence, with
// a count, and not once per event.
TEST_F(ForwardTest, EventsOverwrittenInAFullQueueAreLoggedAsLostWithACount)
{
    const std::string file = g_monitor->home.File("var/vdx/full.saf");
    const int queue = safStartQ(file.c_str(), SAF_MIN_FILE_SIZE, 0);
    ASSERT_GE(queue, 0);
    ASSERT_GE(safRegisterClient(queue), 0);  // never reads
    const std::string summary(900, 's');
    const std::string full = "Queue " + std::to_string(queue) +
                             " full, event stored but the oldest unsent events were overwritten and are lost! (";
    // About twice what the ring holds.
    const auto began = std::chrono::steady_clock::now();
    int stored = 0;
    for (int i = 0; i < 2000; ++i)
        stored += sendWatchEvent("ftest", queue, 0, "%s", summary.c_str());
    const auto took = std::chrono::steady_clock::now() - began;
    safStopQ(queue);
    safRemoveQ(queue);
    EXPECT_EQ(stored, 2000);
    fflush(g_monitor->log);
    const std::string log = ReadFile(g_monitor->home.File("monitor.log"));
    // The first overrun is told at once, by itself; later ones at most one
    // line per 10 s of the run.
    EXPECT_NE(log.find(full + "1 such events since the last report)"), std::string::npos) << log.substr(0, 2000);
    size_t lines = 0;
    for (size_t at = log.find(full); at != std::string::npos; at = log.find(full, at + 1))
        ++lines;
    EXPECT_LE(lines, 1 + size_t(took / std::chrono::seconds(10)));
}

// ---- pieces on their own ----

TEST(InitElements, AddsTheTestsIdentityInOrder)
{
    QueryNode *node = MakeTestNode("shop.example", "2");
    query_node_set(node, QUERY_SLOT_DATALOG_PATH, "/dl/shop");
    query_node_set(node, QUERY_SLOT_IDENT_CHECKSUM, "abc123");
    node->regexps = regexpCollectionCreate(2);
    regexpCollectionAdd(node->regexps, "title", "<title>");
    List list = nullptr;
    ASSERT_EQ(init_elements(&list, 0, node), 0);
    std::vector<std::string> names;
    for (const char *n = list_pairs_first_name(list); n != nullptr; n = list_pairs_next_name(list, n))
        names.push_back(n);
    const std::vector<std::string> expected = {
        "profile",         "datalogpath",           "host",        "timeout",
        "pollInterval",    "description",           "failureRetests",
        "failureRetestInterval", "regexptitle",     "identchecksum", "startTimePoll"};
    EXPECT_EQ(names, expected);
    EXPECT_STREQ(list_pairs_value(list, "regexptitle"), "<title>");
    list_pairs_free(list);
    free_query_node(node);

    ASSERT_EQ(init_elements(&list, 0, nullptr), 0);
    EXPECT_EQ(ListNumItems(list), 0u);
    list_pairs_free(list);
}

// startTimePoll is the poll's start in whole seconds, truncated: a poll
// begun late in a second (where rounding would go up) starts in that second,
// never after the event's own "time".
TEST_F(ForwardTest, StartTimePollIsTheStartSecondTruncated)
{
    QueryNode *node = MakeTestNode("shop.example", "0");
    int checked = 0;
    for (int attempt = 0; attempt < 20 && checked < 3; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long wantNs = 700000000; // 0.7 s into a second
        long waitNs = wantNs - now.tv_nsec;
        if (waitNs < 0)
            waitNs += 1000000000L;
        const timespec pause{0, waitNs};
        nanosleep(&pause, nullptr);

        timespec before{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        List list = nullptr;
        ASSERT_EQ(init_elements(&list, 0, node), 0);
        clock_gettime(CLOCK_REALTIME, &after);
        const std::string start = list_pairs_value(list, "startTimePoll");
        list_pairs_free(list);
        if (before.tv_sec != after.tv_sec || before.tv_nsec < 500000000L)
            continue; // not in the second half of one second: try again
        EXPECT_EQ(start, std::to_string(before.tv_sec));
        ++checked;
    }
    free_query_node(node);
    EXPECT_EQ(checked, 3);

    // Through forwarding: the start is never after "time".
    node = MakeTestNode("shop.example", "0");
    const auto events = Polls(node, {{{"totalTime", "1"}}, {{"totalTime", "1"}}});
    free_query_node(node);
    ASSERT_EQ(events.size(), 2u);
    for (const auto &event : events)
        EXPECT_LE(std::stoll(event.Get("startTimePoll")), std::stoll(event.Get("time")));
}

// Failure retests, poll by poll: consecutiveFailures and _nolog_.
TEST(ConsecutiveFailures, RetestsDecideWhatIsForwarded)
{
    struct Case {
        const char *retests;
        std::vector<int> failed;
        std::vector<std::string> failures; // "-" absent
        std::vector<bool> nolog;
    };
    const Case cases[] = {
        {"2", {1, 1, 1, 1, 0}, {"1", "2", "3", "1", "0"}, {true, true, false, true, false}},
        {"0", {1, 1, 0, 0}, {"1", "1", "0", "-"}, {false, false, false, false}},
        {"", {1, 0}, {"1", "0"}, {false, false}},
    };
    for (const auto &c : cases) {
        QueryNode *node = MakeTestNode("h", c.retests);
        for (size_t i = 0; i < c.failed.size(); ++i) {
            SCOPED_TRACE(std::string("retests '") + c.retests + "' poll " + std::to_string(i + 1));
            List list = ListCreate();
            consecutive_failures(node, c.failed[i], &list);
            const char *count = list_pairs_value(list, "consecutiveFailures");
            EXPECT_EQ(count != nullptr ? count : "-", c.failures[i]);
            EXPECT_EQ(list_pairs_value(list, "_nolog_") != nullptr, c.nolog[i]);
            list_pairs_free(list);
        }
        free_query_node(node);
    }
}

TEST(ServiceLevelHistory, CounterRestartsOnChangeAndBeforeOverflow)
{
    char *last = strdup("1");
    char *counter = strdup("2147483646");
    char *lastOut = nullptr;
    char *counterOut = nullptr;
    service_level_history(&last, &counter, "1", &lastOut, &counterOut);
    EXPECT_STREQ(lastOut, "1");
    EXPECT_STREQ(counterOut, "1");
    free(lastOut);
    free(counterOut);
    service_level_history(&last, &counter, "1", &lastOut, &counterOut);
    EXPECT_STREQ(counterOut, "2");
    free(lastOut);
    free(counterOut);
    service_level_history(&last, &counter, "3", &lastOut, &counterOut);
    EXPECT_STREQ(lastOut, "1");
    EXPECT_STREQ(counterOut, "1");
    EXPECT_STREQ(last, "3");
    free(lastOut);
    free(counterOut);
    free(last);
    free(counter);
}

TEST(PreviousFields, CountsEntriesAndCopiesRepeatedNamesOnce)
{
    ASSERT_EQ(previousFieldsSet("<totalTime><serviceLevel>"), 0);
    EXPECT_EQ(previousFieldsCount, 2);
    ASSERT_EQ(previousFieldsSet("NONE"), 0);
    EXPECT_EQ(previousFieldsCount, 0);

    // A list with a repeated name is walked once to its end.
    ASSERT_EQ(previousFieldsSet("<totalTime><size>"), 0);
    List list = ListCreate();
    list_pairs_add(&list, "totalTime", "1", 0);
    list_pairs_add(&list, "totalTime", "2", 0);
    list_pairs_add(&list, "other", "x", 0);
    list_pairs_add(&list, "size", "10", 0);
    List history = nullptr;
    ASSERT_EQ(store_previous_elements(&list, &history), 0);
    EXPECT_EQ(ListNumItems(history), 2u);
    EXPECT_STREQ(list_pairs_value(history, "size"), "10");
    ASSERT_EQ(add_previous_elements(history, &list, "previous"), 0);
    EXPECT_STREQ(list_pairs_value(list, "previoussize"), "10");
    EXPECT_NE(list_pairs_value(list, "previoustotalTime"), nullptr);
    list_pairs_free(history);
    list_pairs_free(list);
    ASSERT_EQ(previousFieldsSet("<totalTime>"), 0);
}

} // namespace
