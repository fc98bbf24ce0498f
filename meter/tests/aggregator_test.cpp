// Aggregation periods: countdown arithmetic, reaping on a later period and
// on expiry, pass-through, one pool per source, time-stamp checks, start-up
// refusals and finalise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "aggregator.h"
#include "CapturedLog.h"
#include "LumoZepMsg.h"
#include "readers.h"

using testsupport::LogCapture;

namespace {

// Each array holds one name because make() passes a count of 1 for it. A longer array would need a
// higher count there too.
const char *const kSE[] = {"user"};
const char *const kUE[] = {"octets"};

// Frees through freeIpdrRecord with std::free as the release function, so a test that leaves early
// on a failed ASSERT still releases its records.
struct RecordDeleter {
    void operator()(ipdr_record *r) const { freeIpdrRecord(r, std::free); }
};
using Record = std::unique_ptr<ipdr_record, RecordDeleter>;

// Builds a record with one identifier and one usage value. Period 300 with stamp 1000 puts it in
// the period that starts at 900.
Record make(const char *user, double octets, time_t stamp, time_t period)
{
    Record r(getBlankIpdrRecordWithContents("bin", "here", "src", "topic", "analysis", 1, stamp, period, 0, 0, 1,
                                            kSE, 0, nullptr, 1, kUE));
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, user);
    r->UEs[0].value = octets;
    // Without the sum type, 5 and 7 octets held for the same user would not be reaped as 12.
    r->AGG_UEs[0].type = IPDR_AGG_SUM;
    return r;
}

// Holds copied values instead of record pointers, so checks can run after the callback has
// returned and after the aggregator is finalised.
struct Output {
    time_t message_time;
    time_t record_time;
    std::string user;
    double octets;
};
// Kept at namespace scope because the callback is a plain function that receives only the message.
// SetUp clears it, so no test sees another's output.
std::vector<Output> outputs;

void collect(message_container *m)
{
    // A failed ASSERT leaves only this function: the message is not recorded and the calling test
    // runs on, already marked as failed.
    ASSERT_EQ(MESSAGE_TYPE_AGGREGATED, m->type);
    outputs.push_back({m->TimeStamp, m->ipdr->header->TimeStamp, ipdr_record_getIdentifierValue(m->ipdr, 0, IPDR_KIND_SE),
                       m->ipdr->UEs[0].value});
}

class AggregatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        outputs.clear();
        // Has to be positive before aggregator_initialise runs, which refuses a tick period of 0
        // or less. AggregatorStartTest leaves such a value behind.
        global_tick_period = 60;
        global_grace_period = 0;
        global_current_time = 0;
        gCache = 0;
        gHashTableSize = 17;
        gStopBadTimeStamps = 1;
        gTimeStampInternal = 0;
        message_multiplexer_initialise();
        message_multiplexer_register_callback(MESSAGE_TYPE_AGGREGATED, collect);
        ASSERT_EQ(0, aggregator_initialise(nullptr));
    }
    void TearDown() override
    {
        // Runs before the multiplexer is finalised, because finalising the aggregator reaps the
        // pools and their records leave through the registered callback. Some tests have already
        // called it, so it also has to stand a second call.
        aggregator_finalise();
        message_multiplexer_finalise();
    }
    // Calls the handler directly, not through the multiplexer. The caller keeps ownership of the
    // record, and a different from value selects a different pool.
    void send(ipdr_record *r, int from = 1)
    {
        message_container m{};
        m.type = MESSAGE_TYPE_IPDR_WRITE;
        m.from = from;
        m.ipdr = r;
        aggregator_handle_ipdr_message(&m);
    }
    // Stands for one tick of the countdown and carries no record.
    void expire()
    {
        message_container m{};
        m.type = MESSAGE_TYPE_EXPIRE;
        aggregator_handle_expire_message(&m);
    }
};

// The counter is (grace + tick + rest of period) / tick in whole numbers. With period 300 and time
// 1000, the period began at 900 and 200 seconds remain. With tick 7 that gives 207 / 7 = 29.
TEST_F(AggregatorTest, CountdownCoversRestOfPeriodPlusTickAndGrace)
{
    struct Case {
        int period, tick, grace;
        time_t t;
        int counter;
        time_t counter_time;
    } cases[] = {
        {300, 60, 0, 1000, 4, 900},      // (0 + 60 + 200) / 60
        {300, 60, 30, 1000, 4, 900},     // (30 + 60 + 200) / 60
        {300, 60, 0, 1200, 6, 1200},     // a period's first second: the whole period ahead
        {60, 60, 0, 120, 2, 120},
        {3600, 300, 0, 7199, 1, 3600},   // last second of the period
        {300, 7, 0, 1000, 29, 900},      // truncating division
    };
    // A new source for each case gives it a fresh pool. Several cases share period 300 and would
    // otherwise meet a pool whose countdown was already set.
    int ident = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "P " << c.period << " tick " << c.tick << " t " << c.t);
        global_tick_period = c.tick;
        global_grace_period = c.grace;
        global_current_time = c.t;
        Record r = make("bob", 1, c.t, c.period);
        send(r.get(), ++ident);
        const aggregation_pool *pool = aggregator_find_pool(c.period, ident);
        ASSERT_NE(nullptr, pool);
        EXPECT_EQ(c.counter, pool->tick_counter);
        // Both times are the start of the data's period, 1000 - 1000 % 300 = 900, not the time of
        // arrival.
        EXPECT_EQ(c.counter_time, pool->tick_counter_time);
        EXPECT_EQ(c.counter_time, pool->last_reap_time);
    }
    EXPECT_TRUE(outputs.empty());
}

// Stamps 1000 and 1100 both fall in the period from 900 to 1199, so they are held and summed until
// the record stamped 1250 arrives.
TEST_F(AggregatorTest, LaterPeriodReapsHeldRecordsStampedWithTheirPeriodStart)
{
    Record a = make("bob", 5, 1000, 300);
    send(a.get());
    Record b = make("bob", 7, 1100, 300);
    global_current_time = 1100;
    send(b.get());
    EXPECT_EQ(1000, a->header->TimeStamp) << "the sender's record is not changed";
    const aggregation_pool *pool = aggregator_find_pool(300, 1);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(2, pool->in_records);
    EXPECT_TRUE(outputs.empty());

    // 1250 belongs to the period from 1200, so the old period is reaped before this record is
    // counted: 5 + 7 = 12 goes out and in_records starts again at 1.
    global_current_time = 1250;
    Record c = make("bob", 11, 1250, 300);
    send(c.get());
    ASSERT_EQ(1u, outputs.size());
    EXPECT_EQ(900, outputs[0].record_time);
    EXPECT_EQ(1250, outputs[0].message_time);
    EXPECT_EQ(12.0, outputs[0].octets);
    // Reads the pointer fetched before the reap: the pool is reused for the next period, not
    // replaced.
    EXPECT_EQ(1200, pool->last_reap_time);
    EXPECT_EQ(1, pool->in_records);

    aggregator_finalise();
    ASSERT_EQ(2u, outputs.size());
    EXPECT_EQ(1200, outputs[1].record_time);
    EXPECT_EQ(11.0, outputs[1].octets);
}

TEST_F(AggregatorTest, PeriodZeroPassesThroughAndSourcesHaveTheirOwnPools)
{
    // Differs from the record's stamp to show that a passed-through message takes the current
    // time, while the record keeps its own 1000.
    global_current_time = 4242;
    Record raw = make("raw", 3, 1000, 0);
    send(raw.get());
    ASSERT_EQ(1u, outputs.size());
    EXPECT_EQ(4242, outputs[0].message_time);
    EXPECT_EQ(1000, outputs[0].record_time);

    Record r = make("bob", 1, 1000, 300);
    send(r.get(), 1);
    // The same record under a second source starts a second pool instead of adding to the first.
    send(r.get(), 2);
    EXPECT_NE(nullptr, aggregator_find_pool(300, 1));
    EXPECT_NE(nullptr, aggregator_find_pool(300, 2));
    EXPECT_EQ(nullptr, aggregator_find_pool(0, 1));

    Record neg = make("bob", 1, 1000, -300);
    LogCapture log;
    send(neg.get(), 1);
    EXPECT_TRUE(log.Has("period -300 out of range - record dropped"));
    EXPECT_EQ(nullptr, aggregator_find_pool(-300, 1));

    // One record passed through and one from each of the two pools make three. The negative period
    // was dropped and adds nothing.
    aggregator_finalise();
    EXPECT_EQ(3u, outputs.size()) << "finalise reaps every pool";
}

// Time 1000 in period 300 sets the countdown to (0 + 60 + 200) / 60 = 4, so three ticks give
// nothing and the fourth reaps.
TEST_F(AggregatorTest, CountdownReapsOnTheFourthTickAndLaterTicksHandOutNothingNew)
{
    Record r = make("bob", 9, 1000, 300);
    send(r.get());
    for (int i = 0; i < 3; ++i)
        expire();
    EXPECT_TRUE(outputs.empty());
    expire();
    ASSERT_EQ(1u, outputs.size());
    EXPECT_EQ(9.0, outputs[0].octets);
    // The pool outlives its expiry and keeps the period start as its last reap time.
    EXPECT_EQ(900, aggregator_find_pool(300, 1)->last_reap_time);
    expire();
    expire();
    aggregator_finalise();
    EXPECT_EQ(1u, outputs.size());
}

// Stamps 1100 and 1000 share a period, so only the data time check separates them. Discarding
// leaves 5 octets, keeping gives 5 + 7 = 12, and the last data time stays 1100 in both cases.
TEST_F(AggregatorTest, GoingBackInTimeFollowsTheLatestAcceptedDataTime)
{
    struct Case {
        int stop;
        size_t reaped; // on a later period, of the second record's contribution
        double octets;
        const char *line;
    } cases[] = {
        {1, 1, 5, "going back in time! - discarding - last data time: 1100 this data time: 1000"},
        {0, 1, 12, "going back in time! - keeping - last data time: 1100 this data time: 1000"},
    };
    int ident = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stop);
        outputs.clear();
        gStopBadTimeStamps = c.stop;
        ++ident;
        Record late = make("bob", 5, 1100, 300);
        send(late.get(), ident);
        EXPECT_EQ(1100, aggregator_find_pool(300, ident)->last_data_time);
        Record early = make("bob", 7, 1000, 300);
        LogCapture log;
        send(early.get(), ident);
        EXPECT_TRUE(log.Has(c.line)) << log.Text();
        EXPECT_EQ(1100, aggregator_find_pool(300, ident)->last_data_time);
        // Falls in the period from 1200, so it flushes the earlier one. Its own octet stays held
        // and is not in the checked sum.
        Record next = make("bob", 1, 1300, 300);
        send(next.get(), ident);
        ASSERT_EQ(c.reaped, outputs.size());
        EXPECT_EQ(c.octets, outputs[0].octets);
    }
}

TEST_F(AggregatorTest, HeldRecordsAreCopiesTheSenderMayRewrite)
{
    Record r = make("alice", 2, 1000, 300);
    send(r.get());
    // Changes both the identifier and the usage value after sending, so a pool that held only a
    // pointer to the record would show it.
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "mallory");
    r->UEs[0].value = 100;
    aggregator_finalise();
    ASSERT_EQ(1u, outputs.size());
    EXPECT_EQ("alice", outputs[0].user);
    EXPECT_EQ(2.0, outputs[0].octets);
}

// The countdown divides by the tick period, so 0 cannot be allowed through. No fixture is used, as
// its SetUp requires a successful start.
TEST(AggregatorStartTest, ZeroOrNegativeTickPeriodIsRefusedAtStart)
{
    for (int tick : {0, -60}) {
        global_tick_period = tick;
        LogCapture log;
        EXPECT_EQ(1, aggregator_initialise(nullptr));
        EXPECT_TRUE(log.Has("AGGREGATION - aggregator_initialise - tick period " + std::to_string(tick) +
                            " must be positive - not started"));
        // A lookup after a refused start finds no pool and returns null.
        EXPECT_EQ(nullptr, aggregator_find_pool(300, 1));
    }
    aggregator_finalise();
}

} // namespace
