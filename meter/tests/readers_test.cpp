// Reader threads, the dispatch lock and the ticker, with real threads and
// bounded waits (nothing here asserts on how long anything takes).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "aggregator.h"
#include "CapturedLog.h"
#include "LumoZepMsg.h"
#include "readers.h"
#include "TestFiles.h"

using testsupport::LogCapture;

namespace {

// The handlers run on reader threads while the test's own thread reads these counters, so they are
// atomic. SetUp puts them back to zero before each test.
std::atomic<int> in_flight{0};
std::atomic<int> overlapped{0};
std::atomic<int> handled{0};
std::mutex ticks_mutex;
std::vector<message_container> ticks;

void count_alone(message_container *)
{
    // fetch_add returns the value before the addition, so anything but 0 means another handler is
    // still between this line and the fetch_sub below. The flag stays at 1 once set, so a single
    // overlap among thousands of calls is enough to fail the test.
    if (in_flight.fetch_add(1) != 0)
        overlapped = 1;
    // Giving up the processor while counted as in flight widens the window in which a second
    // reader could enter if the dispatch lock did not hold it back.
    std::this_thread::yield();
    ++handled;
    in_flight.fetch_sub(1);
}

// Runs on the ticker's thread while the test polls the same vector, so the push takes ticks_mutex.
// The container is copied by value, because the test looks at it long after this call has
// returned.
void record_tick(message_container *m)
{
    std::lock_guard<std::mutex> hold(ticks_mutex);
    ticks.push_back(*m);
}

// Polls every 10 ms and tests the condition before the deadline, so a condition that already holds
// succeeds even with a wait of 0 seconds. The steady clock keeps the limit independent of changes
// to the system time. A false return means the time ran out.
template <typename Pred> bool wait_until(Pred done, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The multiplexer is set up before the readers that dispatch into it, and torn down after them.
// TearDown finalises the readers even when a test has already done so, so a second
// finalise_readers must return 0 as well.
class ReadersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        in_flight = 0;
        overlapped = 0;
        handled = 0;
        ticks.clear();
        message_multiplexer_initialise();
        ASSERT_EQ(0, readers_initialise());
    }
    void TearDown() override
    {
        EXPECT_EQ(0, finalise_readers());
        message_multiplexer_finalise();
    }
};

TEST_F(ReadersTest, FinaliseWithoutStartedThreadsWaitsForNothing)
{
    // A null semaphore means that no such thread was started. Finalising must skip both here,
    // since nothing would ever post them.
    ASSERT_EQ(nullptr, ticker_reader_finished);
    ASSERT_EQ(nullptr, source_reader_finished);
    EXPECT_EQ(0, finalise_readers());
    EXPECT_EQ(nullptr, mediator_sub_reader_lock);
    EXPECT_EQ(1, time_to_stop.load());
    // Finalising left the stop flag at 1, and a reader started in that state would end at once.
    // Initialising again has to clear it as well as make a new lock.
    EXPECT_EQ(0, readers_initialise()) << "a second run starts clean";
    EXPECT_EQ(0, time_to_stop.load());
}

constexpr int kPerReader = 2000;

void *dispatch_many(void *)
{
    for (int i = 0; i < kPerReader; ++i) {
        message_container m{};
        m.type = MESSAGE_TYPE_TOKENS;
        m.from = 1;
        reader_message_handler(&m);
    }
    return nullptr;
}

// Two threads send 2000 messages each, 4000 in all, through the one dispatch lock. The first
// reports its end through source_reader_finished, which finalise_readers waits for; the second has
// a semaphore of the test's own, so the test must wait for it and destroy it.
TEST_F(ReadersTest, MessagesFromSeveralReadersAreHandledOneAtATime)
{
    message_multiplexer_register_callback(MESSAGE_TYPE_TOKENS, count_alone);
    LumoSemaphore second = nullptr;
    ASSERT_EQ(0, start_thread("first", dispatch_many, nullptr, &source_reader_finished));
    ASSERT_EQ(0, start_thread("second", dispatch_many, nullptr, &second));
    ASSERT_NE(nullptr, second);
    // Each message yields the processor while it holds the lock: on a busy
    // machine that takes long, so the wait lasts while messages are handled.
    ASSERT_TRUE(testsupport::WaitWhileProgressing([] { return handled.load() == 2 * kPerReader; },
                                                  [] { return handled.load(); }))
        << handled.load() << " of " << 2 * kPerReader << " handled";
    // The thread's semaphore is posted once its function has returned.
    ASSERT_TRUE(wait_until([&] { return LumoSemaphoreTryWait(second) == 0; }));
    // Destroyed only after the wait above has succeeded: the count reaches 4000 inside the last
    // callback, when a thread may still have to return and post its semaphore.
    LumoSemaphoreDestroy(second);
    EXPECT_EQ(0, overlapped.load());
    EXPECT_EQ(0, finalise_readers());
    EXPECT_EQ(nullptr, source_reader_finished);
}

// The stop flag is the loop's one way out, so the thread ends only if finalise_readers raises the
// flag before it waits for the semaphore.
void *poll_until_stopped(void *)
{
    while (time_to_stop == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nullptr;
}

TEST_F(ReadersTest, FinaliseStopsAReaderThatPollsTheStopFlag)
{
    ASSERT_EQ(0, start_thread("source", poll_until_stopped, nullptr, &source_reader_finished));
    LogCapture log;
    EXPECT_EQ(0, finalise_readers());
    EXPECT_TRUE(log.Has("READERS - source reader"));
    EXPECT_EQ(nullptr, source_reader_finished);
    EXPECT_EQ(nullptr, mediator_sub_reader_lock);

    // With the lock gone after finalising, a late message is dropped with a log line instead of
    // being dispatched unguarded. The type 1 in that line is MESSAGE_TYPE_TOKENS.
    message_container m{};
    m.type = MESSAGE_TYPE_TOKENS;
    reader_message_handler(&m);
    EXPECT_TRUE(log.Has("no reader lock - message type 1 dropped"));
}

TEST_F(ReadersTest, HandlesAreNewEachTime)
{
    int a = reader_get_handle();
    reader_return_handle(a);
    int b = reader_get_handle();
    EXPECT_NE(a, b);
}

TEST_F(ReadersTest, TickerRefusesNonPositivePeriods)
{
    // Each row has at least one period that is zero or negative, so one bad value is enough for a
    // refusal even when the other is valid.
    struct Case {
        int tick, status;
    } cases[] = {{0, 60}, {60, 0}, {-1, 60}, {0, 0}};
    for (const Case &c : cases) {
        global_tick_period = c.tick;
        global_period = c.status;
        LogCapture log;
        EXPECT_EQ(1, ticker_start());
        EXPECT_TRUE(log.Has("must both be positive - ticker not started"));
        EXPECT_EQ(nullptr, ticker_reader_finished);
    }
}

TEST_F(ReadersTest, TickerSendsStartStatusThenAlignedTicksAndStops)
{
    // Both message types go to one vector, which keeps the order in which the ticker sent them
    // relative to each other.
    message_multiplexer_register_callback(MESSAGE_TYPE_EXPIRE, record_tick);
    message_multiplexer_register_callback(MESSAGE_TYPE_STATUS, record_tick);
    global_tick_period = 1;
    global_period = 2;
    ASSERT_EQ(0, ticker_start());
    ASSERT_TRUE(wait_until([] {
        // The lock is held for one evaluation and released between polls, so the ticker can add
        // its ticks while the test sleeps.
        std::lock_guard<std::mutex> hold(ticks_mutex);
        int expires = 0;
        for (const auto &t : ticks)
            expires += t.type == MESSAGE_TYPE_EXPIRE;
        return expires >= 3;
    }));
    EXPECT_EQ(0, finalise_readers());
    EXPECT_EQ(nullptr, ticker_reader_finished);
    EXPECT_NE(0, global_current_time.load());

    std::lock_guard<std::mutex> hold(ticks_mutex);
    // Three expire ticks were waited for and the start-up status tick precedes them, which gives
    // at least four entries.
    ASSERT_GE(ticks.size(), 4u);
    EXPECT_EQ(MESSAGE_TYPE_STATUS, ticks[0].type) << "the start-up status tick comes first";
    time_t last_expire = 0, last_status = 0;
    // Starts at 1 because the start-up status tick carries the time of the start, which need not
    // be a multiple of the status period of 2.
    for (size_t i = 1; i < ticks.size(); ++i) {
        const message_container &t = ticks[i];
        EXPECT_EQ(nullptr, t.tokens);
        if (t.type == MESSAGE_TYPE_EXPIRE) {
            if (last_expire != 0) {
                EXPECT_EQ(last_expire + 1, t.TimeStamp) << "one expire tick per tick period, none skipped";
            }
            last_expire = t.TimeStamp;
        } else {
            EXPECT_EQ(0, t.TimeStamp % 2) << "status ticks fall on multiples of the status period";
            if (last_status != 0) {
                EXPECT_EQ(last_status + 2, t.TimeStamp);
            }
            last_status = t.TimeStamp;
        }
    }
    EXPECT_LE(ticks[1].TimeStamp, ticks[0].TimeStamp) << "the first periodic tick is rounded down";
}

std::atomic<int> aggregated{0};
std::atomic<double> aggregated_octets{0};
void count_aggregated(message_container *m)
{
    // The value is stored before the count is raised, so a test that has seen the count reach 1
    // also sees the octets that belong to it.
    aggregated_octets = m->ipdr->UEs[0].value;
    ++aggregated;
}

const char *const kUser[] = {"user"};
const char *const kOctets[] = {"octets"};

// A source reader that hands one record to the aggregator, stamped with the
// ticker's current time.
void *send_one_record(void *)
{
    ipdr_record *r = getBlankIpdrRecordWithContents("bin", "here", "src", "topic", "analysis", 1,
                                                    global_current_time.load(), 1, 0, 0, 1, kUser, 0, nullptr,
                                                    1, kOctets);
    ipdr_record_setIdentifierValue(r, 0, IPDR_KIND_SE, "bob");
    r->UEs[0].value = 42;
    r->AGG_UEs[0].type = IPDR_AGG_SUM;
    message_container m{};
    m.type = MESSAGE_TYPE_IPDR_WRITE;
    m.from = reader_get_handle();
    m.ipdr = r;
    reader_message_handler(&m);
    // The record belongs to this thread, which frees it as soon as the handler has returned.
    freeIpdrRecord(r, std::free);
    return nullptr;
}

// The record goes from the source thread to the aggregator, expire ticks count its pool down, and
// the result comes back as an AGGREGATED message to count_aggregated. The periods and aggregator
// settings are assigned before the initialise and start calls.
TEST_F(ReadersTest, TickerExpiresAnAggregationPoolFedByASourceReader)
{
    aggregated = 0;
    global_tick_period = 1;
    global_period = 1;
    global_grace_period = 5;
    gHashTableSize = 7;
    gStopBadTimeStamps = 1;
    gTimeStampInternal = 0;
    message_multiplexer_register_callback(MESSAGE_TYPE_IPDR_WRITE, aggregator_handle_ipdr_message);
    message_multiplexer_register_callback(MESSAGE_TYPE_EXPIRE, aggregator_handle_expire_message);
    message_multiplexer_register_callback(MESSAGE_TYPE_STATUS, aggregator_handle_status_message);
    message_multiplexer_register_callback(MESSAGE_TYPE_AGGREGATED, count_aggregated);
    ASSERT_EQ(0, aggregator_initialise(nullptr));
    ASSERT_EQ(0, ticker_start());
    // The source thread stamps its record with the ticker's time, so it must not start while that
    // time is still 0.
    ASSERT_TRUE(wait_until([] { return global_current_time.load() != 0; }));
    ASSERT_EQ(0, start_thread("source", send_one_record, nullptr, &source_reader_finished));
    // Countdown (5 + 1 + 1) / 1 = 7 expire ticks, then the record goes out.
    EXPECT_TRUE(wait_until([] { return aggregated.load() >= 1; }, 30));
    // The readers stop first, because both the ticker and the source thread send messages into the
    // aggregator that is finalised next.
    EXPECT_EQ(0, finalise_readers());
    aggregator_finalise();
    EXPECT_EQ(1, aggregated.load()) << "handed out once, not again by later ticks or finalise";
    EXPECT_EQ(42.0, aggregated_octets.load());
}

} // namespace
