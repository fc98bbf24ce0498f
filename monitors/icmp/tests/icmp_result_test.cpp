// Results of the ICMP monitor: the element list in its fixed order, the
// one-shot result lines, failure retests and the history kept between polls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ElementList.h"
#include "IcmpFakeIo.h"
#include "IcmpResult.h"
#include "LumoForward.h"

namespace {

// The names are copied into strings, so they stay usable after the list is freed. The order of the
// list is kept, as the tests compare it.
std::vector<std::string> Names(List list)
{
    std::vector<std::string> names;
    for (auto *pair = static_cast<list_pairs *>(ListFirst(list)); pair != nullptr;
         pair = static_cast<list_pairs *>(ListNext(pair)))
        names.push_back(pair->name);
    return names;
}

std::string Value(List list, const char *name)
{
    const char *value = list_pairs_value(list, name);
    return value != nullptr ? value : "<none>";
}

// A finished three-ping poll: the first ping timed out, the others were
// answered in 0.010 and 0.030 s.
std::unique_ptr<icmpQuery> FinishedPoll()
{
    std::unique_ptr<icmpQuery> q(allocQuery("core"));
    q->host = "192.0.2.10";
    q->numberPackets = 3;
    q->packetInterval = 500;
    q->packetRetries = 0;
    q->timeout = 2;
    q->description = "Core router";
    q->datalogpath = "/data/icmp";
    q->extra = "rack";
    // The ping list is set up once numberPackets is known, and the results are filled in after
    // preparePoll so that they are the last values written.
    allocPingList(q.get());
    preparePoll(q.get());
    q->address = Address("192.0.2.10");
    q->startTime = 1000.0L;
    q->lookupTime = 0.001L;
    q->sentTime = 1000.001L;
    q->endTime = 1003.0L;
    // With these times pingTime is 2.999 s and totalHostTime 3 s.
    q->pingTime = q->endTime - q->sentTime;
    q->totalHostTime = q->endTime - q->startTime;
    // The -1 is a mark of this table for the ping that timed out; it is never stored as a round
    // trip time.
    const long double rtts[] = {-1, 0.010L, 0.030L};
    for (int i = 0; i < 3; ++i) {
        ping_element &p = q->ping_list[size_t(i)];
        p.attempts_made = 1;
        // The 500 ms packet interval in seconds: the pings leave at 1000.001, 1000.501 and
        // 1001.001.
        p.time_sent = 1000.001L + i * 0.5L;
        if (rtts[i] < 0) {
            p.status = PING_FAILED;
            snprintf(p.message, sizeof p.message, "Timed out");
        } else {
            p.status = PING_RESPONDED;
            p.round_trip_time = rtts[i];
            p.time_received = p.time_sent + rtts[i];
            p.responder = Address("192.0.2.10");
            snprintf(p.message, sizeof p.message, "Echo reply");
        }
    }
    // Two answers out of three give 66 percent, cut and not rounded. The average is 0.020 s, the
    // minimum 0.010 and the maximum 0.030.
    computePingStatistics(q->ping_list.data(), 3, &q->pingsResponded, &q->pingsFailed, &q->averageRTT, &q->minRTT,
                          &q->maxRTT, &q->respondPercent, &q->jitter);
    return q;
}

// Compares the complete list of names, so an added, lost or moved element fails the test.
TEST(IcmpElements, DaemonListFollowsTheFixedOrder)
{
    auto q = FinishedPoll();
    List list = nullptr;
    IcmpResultSettings settings;
    settings.fullHostInfo = 1;
    ASSERT_EQ(buildIcmpElements(q.get(), "Pings Complete", settings, &list), 0);
    // The first failed and the first answered ping also give each of their elements a second time,
    // ending in Failed or Responded. Ping 3 was answered too but is not the first, so it has no
    // such copies. Ping 1 got no answer and so has no received time, round trip time or responder.
    const std::vector<std::string> expected = {
        "service", "profile", "timeout", "host", "hostIP", /* hostName only when a name is found */
        "numberPackets", "packetSize", "typeOfService", "packetInterval", "packetRetries", "pollInterval",
        "description", "startTime", "lookupTime", "sentTime", "endTime", "pingTime", "totalHostTime",
        "pingsResponded", "pingsFailed", "averageRTT", "totalTime", "jitter", "maxRTT", "minRTT", "spreadRTT",
        "respondPercent", "failureRetests", "failureRetestInterval", "extra", "datalogpath", "message",
        "pingAttempts1", "pingAttemptsFailed", "pingSentTime1", "pingSentTimeFailed", "pingMessage1",
        "pingMessageFailed",
        "pingAttempts2", "pingAttemptsResponded", "pingSentTime2", "pingSentTimeResponded", "pingReceivedTime2",
        "pingReceivedTimeResponded", "pingRTT2", "pingRTTResponded", "pingRespondIP2", "pingRespondIPResponded",
        "pingMessage2", "pingMessageResponded",
        "pingAttempts3", "pingSentTime3", "pingReceivedTime3", "pingRTT3", "pingRespondIP3", "pingMessage3"};
    std::vector<std::string> names = Names(list);
    // Whether a name is found for the address depends on the machine running the test, so hostName
    // is taken out before the comparison.
    names.erase(std::remove(names.begin(), names.end(), "hostName"), names.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(Value(list, "service"), "ICMP");
    EXPECT_EQ(Value(list, "timeout"), "2.000000");
    EXPECT_EQ(Value(list, "averageRTT"), "0.02000");
    // The lookup time of 0.001 plus the average round trip of 0.020, not the 3 s the poll lasted.
    EXPECT_EQ(Value(list, "totalTime"), "0.02100");
    // The step between the two answers, 0.030 - 0.010. The spread, maximum less minimum, is the
    // same here because there are just two.
    EXPECT_EQ(Value(list, "jitter"), "0.02000");
    EXPECT_EQ(Value(list, "spreadRTT"), "0.02000");
    EXPECT_EQ(Value(list, "respondPercent"), "66");
    EXPECT_EQ(Value(list, "pingsFailed"), "1");
    EXPECT_EQ(Value(list, "pingMessageFailed"), "Timed out");
    EXPECT_EQ(Value(list, "pingMessageResponded"), "Echo reply");
    EXPECT_EQ(Value(list, "pingRTTResponded"), "0.01000");
    EXPECT_EQ(Value(list, "pingRespondIP3"), "192.0.2.10");
    list_pairs_free(list);
}

// Only a start time is known here, so the address, the other times, the round trip figures and the
// elements of each ping are left out. The respondPercent element stays, with the value 0.
TEST(IcmpElements, LookupFailureAndOneShotLeaveOutWhatIsUnknown)
{
    std::unique_ptr<icmpQuery> q(allocQuery(nullptr));
    q->host = "no.such.host";
    q->numberPackets = 2;
    allocPingList(q.get());
    preparePoll(q.get());
    q->startTime = 1000.5L;
    List list = nullptr;
    IcmpResultSettings settings;
    settings.transactionMode = 1;
    settings.fullHostInfo = 1;
    ASSERT_EQ(buildIcmpElements(q.get(), "ICMP echo failed", settings, &list), 0);
    const std::vector<std::string> expected = {
        "service", "timeout", "host", "numberPackets", "packetSize", "typeOfService", "packetInterval",
        "packetRetries", "pollInterval", "startTime", "respondPercent", "message"};
    EXPECT_EQ(Names(list), expected);
    EXPECT_EQ(Value(list, "respondPercent"), "0");
    list_pairs_free(list);
}

// Runs one result step in one-shot mode and returns what it wrote.
std::string OneShotOutput(icmpQuery *q, const char *message)
{
    // Text still buffered from before would otherwise be flushed into the capture.
    fflush(stdout);
    FILE *capture = tmpfile();
    const int saved = dup(1);
    // Redirecting descriptor 1 itself catches output whether it goes through stdio or straight to
    // the descriptor.
    dup2(fileno(capture), 1);
    IcmpResultSettings settings;
    settings.transactionMode = 1;
    forwardIcmpResultWith(q, message, settings);
    // Has to come before descriptor 1 is put back, or the buffered result would go to the real
    // output and the capture would lack it.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    // Descriptor 1 shared its file position with the capture, which therefore stands at the end of
    // the text just written.
    rewind(capture);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, capture)) > 0)
        text.append(buffer, n);
    fclose(capture);
    return text;
}

// Each line is a name, the byte 0x1c and a value. The three leading lines come before the ordinary
// elements, which begin with service.
TEST(IcmpOneShot, ResultLinesLeadWithTotalTimeLevelAndReason)
{
    auto q = FinishedPoll();
    q->inPoll = POLL_COMPLETING;
    const std::string out = OneShotOutput(q.get(), "Pings Complete");
    // The literals are split after \x1c because a hex escape takes in every hex digit that
    // follows, so a 0 right behind it would become part of it. Calling rfind with position 0 tests
    // only the start of the text.
    EXPECT_EQ(out.rfind("totalTime\x1c" "0.02100\nserviceLevel\x1c" "0\nresultString\x1c" "Default status\nservice\x1c"
                        "ICMP\ntimeout\x1c",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.find("profile\x1c"), std::string::npos) << "no daemon-only elements";
    EXPECT_EQ(out.find("description\x1c"), std::string::npos);
    EXPECT_NE(out.find("\nmessage\x1c" "Pings Complete\n"), std::string::npos);
    EXPECT_EQ(q->inPoll.load(), POLL_IDLE) << "the result step ends the poll";
    EXPECT_EQ(q->consecutiveFailures, -1) << "no history in one-shot mode";

    // With no ping answered there is no average to build a total from, and totalTime is reported
    // as 999999. The counts are set by hand because computePingStatistics is not run here.
    std::unique_ptr<icmpQuery> silent(allocQuery(nullptr));
    silent->host = "192.0.2.99";
    silent->numberPackets = 1;
    allocPingList(silent.get());
    preparePoll(silent.get());
    silent->ping_list[0].status = PING_FAILED;
    silent->pingsResponded = 0;
    silent->pingsFailed = 1;
    EXPECT_EQ(OneShotOutput(silent.get(), "Pings Complete").rfind("totalTime\x1c" "999999\n", 0), 0u);
}

// With 2 retests the first two failures are held back and the third is queued. The next success
// reports a count of 0 once, and the success after it adds no element. With 0 retests each failure
// is queued at once and the count stays at 1.
TEST(IcmpFailureRetests, FailedPollsAreHeldBackUntilTheRetestsAreUsed)
{
    struct Step {
        int failed;
        int queue;
        const char *element; // consecutiveFailures, or null for none
    };
    struct Case {
        int retests;
        std::vector<Step> steps;
    } const cases[] = {
        {2, {{1, 0, "1"}, {1, 0, "2"}, {1, 1, "3"}, {0, 1, "0"}, {0, 1, nullptr}}},
        {0, {{1, 1, "1"}, {1, 1, "1"}, {0, 1, "0"}}},
    };
    for (const Case &c : cases) {
        // One query serves all steps of a case, since it carries the count of failures from step
        // to step.
        std::unique_ptr<icmpQuery> q(allocQuery(nullptr));
        q->failureRetests = c.retests;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(std::to_string(c.retests) + "/" + std::to_string(i));
            List list = ListCreate();
            // Neither 0 nor 1, so the check below fails if the call leaves queue unset.
            int queue = -1;
            checkFailureRetests(q.get(), c.steps[i].failed, &list, &queue);
            EXPECT_EQ(queue, c.steps[i].queue);
            EXPECT_EQ(Value(list, "consecutiveFailures"), c.steps[i].element ? c.steps[i].element : "<none>");
            list_pairs_free(list);
        }
    }
}

// Two polls of one query: the first has no history to report, and the second must report what the
// first one left.
TEST(IcmpHistory, LevelsCountersAndPreviousValuesCarryToTheNextPoll)
{
    // Names the elements whose last value is to be repeated, in angle brackets. The setting is
    // global, hence the previousFieldsClear at the end.
    ASSERT_EQ(previousFieldsSet("<averageRTT>"), 0);
    auto q = FinishedPoll();
    std::vector<List> lists;
    for (int poll = 0; poll < 2; ++poll) {
        List list = nullptr;
        // Each poll builds a new list, so what the second one says of the first can't come from
        // the list itself.
        ASSERT_EQ(buildIcmpElements(q.get(), "Pings Complete", IcmpResultSettings{}, &list), 0);
        int queue = 0;
        // The level 1 given here returns as lastServiceLevel in the second poll. As the level is
        // unchanged, serviceLevelCounter goes from 1 to 2.
        ASSERT_EQ(addDaemonResultElements(q.get(), &list, 1, "Default status", &queue), 0);
        EXPECT_EQ(queue, 1);
        lists.push_back(list);
    }
    EXPECT_EQ(Value(lists[0], "serviceLevelCounter"), "1");
    EXPECT_EQ(Value(lists[0], "lastServiceLevel"), "<none>");
    EXPECT_EQ(Value(lists[0], "previousaverageRTT"), "<none>");
    EXPECT_EQ(Value(lists[1], "lastServiceLevelCounter"), "1");
    EXPECT_EQ(Value(lists[1], "lastServiceLevel"), "1");
    EXPECT_EQ(Value(lists[1], "serviceLevelCounter"), "2");
    EXPECT_EQ(Value(lists[1], "previousaverageRTT"), "0.02000");
    EXPECT_EQ(Value(lists[1], "profileCompany"), "");
    EXPECT_NE(Value(lists[1], "timeStamp"), "<none>");
    EXPECT_EQ(Value(lists[1], "time"), "1000") << "the time of the first send";
    const std::vector<std::string> names = Names(lists[1]);
    // Gives the position of a name in the list; a missing name gives the size of the list, so it
    // can't pass as the earlier one of a pair.
    const auto at = [&](const char *name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("message"), at("serviceLevel"));
    EXPECT_LT(at("serviceLevel"), at("resultString"));
    EXPECT_LT(at("lastServiceLevelCounter"), at("lastServiceLevel"));
    EXPECT_LT(at("serviceLevelCounter"), at("profileUsername"));
    EXPECT_LT(at("profileMobile"), at("previousaverageRTT"));
    EXPECT_LT(at("previousaverageRTT"), at("timeStamp"));
    EXPECT_EQ(names.back(), "time");
    for (List list : lists)
        list_pairs_free(list);
    previousFieldsClear();
}

} // namespace
