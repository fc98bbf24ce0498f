// Aggregation periods: one IPDR pool per (Period, source handle), reaped
// when a later period starts or when its expire countdown runs out.
#include "aggregator.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>

#include "LumoZepMsg.h"
#include "mediator_config.h"
#include "readers.h"

extern "C" {
// Sums up metering records per period and sender and hands the results on as aggregated messages.
// A record message finds or creates the pool for its period and source handle, is dated, may push
// out the previous period's contents, and is then added. Expire ticks count a pool down so that
// its contents also leave when no later record arrives. Both routes end in a flush whose handler
// sends the records back through the multiplexer. The pool table and the one outgoing message are
// shared and take no lock here, so calls must come one at a time, between initialise and finalise.
int global_grace_period = 0;
// Read together with gHashTableSize when a pool is created; a later change reaches only pools
// created after it.
int gCache = 0;
int gHashTableSize = 0;
// Exactly 1 discards a record older than the last accepted one of its pool; with another value the
// record is kept and counted at that last accepted time.
int gStopBadTimeStamps = 1;
// Non-zero dates records by the engine's clock in place of their own time stamp, which also skips
// the grace and going-back checks.
int gTimeStampInternal = 0;
}

namespace {

// Keyed by (period, ident), period first; ordered so dumps and reaps at
// finalise always visit the pools in the same order.
using pool_table = std::map<std::pair<int, int>, aggregation_pool *>;
// Null outside initialise and finalise, which is how the handlers tell whether the engine is up.
// The table owns the pools: they are freed in aggregator_finalise and not when they fall idle.
pool_table *gAggregationPools = nullptr;
// One message reused for all output, so its contents hold only until the next send.
message_container gAggregatorMessageContainer{};

// Serves both as the flush handler of the pools and as the direct path for records of period 0.
// The record is lent for the duration of the dispatch.
void aggregator_output(ipdr_record *record)
{
    gAggregatorMessageContainer.TimeStamp = global_current_time;
    gAggregatorMessageContainer.type = MESSAGE_TYPE_AGGREGATED;
    gAggregatorMessageContainer.from = 0;
    gAggregatorMessageContainer.tokens = nullptr;
    gAggregatorMessageContainer.ipdr = record;
    message_multiplexer_handle_message(&gAggregatorMessageContainer);
    // The record belongs to the pool or to the sender, so no pointer to it is kept once the
    // dispatch is over.
    gAggregatorMessageContainer.ipdr = nullptr;
}

// Returns a pool that is already in the table, or null with everything undone. A failed creation
// leaves no entry behind, so the next record with the same key tries again.
aggregation_pool *create_pool(int period, int ident)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - createPool - ident %d period %d", ident, period);
    // Zeroed memory matters: update_pool takes a last_reap_time of 0 to mean that no period has
    // begun, and a last_data_time of 0 lets the first record through.
    auto *item = static_cast<aggregation_pool *>(std::calloc(1, sizeof(aggregation_pool)));
    if (item == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - createPool - hash alloc failed - ident %d period %d", ident,
                      period);
        return nullptr;
    }
    item->period = period;
    item->ident = ident;
    std::snprintf(item->pool.name, sizeof item->pool.name, "pool-ident%d-period%d", ident, period);
    // Handler, caching and size are filled in before ipdr_hash_initialise is given the pool.
    item->pool.handler = aggregator_output;
    item->pool.caching = gCache;
    item->pool.size = gHashTableSize;
    if (ipdr_hash_initialise(&item->pool) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - createPool - ipdr_hash_initialise failed - ident %d period %d",
                      ident, period);
        std::free(item);
        return nullptr;
    }
    // The map may throw when it allocates its node; catching that here keeps the exception from
    // passing out through the extern "C" handlers, and the pool is released because nothing else
    // refers to it yet.
    try {
        gAggregationPools->emplace(std::make_pair(period, ident), item);
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - createPool - hash alloc failed - ident %d period %d", ident,
                      period);
        ipdr_hash_finalise(&item->pool);
        std::free(item);
        return nullptr;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - createPool - ok");
    return item;
}

// Sends out what the pool holds and begins a new count of records read. The pool itself stays in
// the table for later records. reap_time is the start of a period, not the moment of the flush,
// because update_pool stamps the following records with it.
void reap_pool(aggregation_pool *item, time_t reap_time)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - _flushPool - reaping pool ident %d period %d reap time %ld",
                  item->ident, item->period, static_cast<long>(reap_time));
    int wrote = ipdr_hash_flush(&item->pool);
    item->last_reap_time = reap_time;
    char statistic[64];
    std::snprintf(statistic, sizeof statistic, "period %d read", item->period);
    stats_dump("AGGREGATION", statistic, item->in_records);
    item->in_records = 0;
    std::snprintf(statistic, sizeof statistic, "period %d wrote", item->period);
    stats_dump("AGGREGATION", statistic, wrote);
}

void log_time_stamps(const ipdr_record *record, time_t t)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - updatePool - time stamps data: %ld current: %ld using %ld",
                  static_cast<long>(record->header->TimeStamp), static_cast<long>(global_current_time.load()),
                  static_cast<long>(t));
}

// Fixes the time t a record counts at, restarts the countdown, flushes if t lies in a later
// period, and only then adds the record. Adding before the flush would send the record out with
// the previous period's data.
void update_pool(aggregation_pool *item, ipdr_record *record)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - updatePool");
    const long P = item->period;
    // Read once, so that the distance and the warning agree even if the ticker moves the clock in
    // between.
    const long now = global_current_time;
    long t;
    if (gTimeStampInternal != 0) {
        t = now;
    } else {
        t = record->header->TimeStamp;
        long distance = t > now ? t - now : now - t;
        // Only a warning: a record outside the grace period is still aggregated.
        if (distance > global_grace_period)
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "AGGREGATION - updatePool - data time: %ld more than GracePeriod: %ld out from current time %ld",
                          t, static_cast<long>(global_grace_period), now);
        if (item->last_data_time > t) {
            if (gStopBadTimeStamps == 1) {
                LumoZepMsgLog(LumoZepMSG_WARNING,
                              "AGGREGATION - updatePool - going back in time! - discarding - last data time: %ld this "
                              "data time: %ld",
                              static_cast<long>(item->last_data_time), t);
                // Leaves before the countdown or the pool is touched, so a discarded record does
                // not delay the expiry.
                return;
            }
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "AGGREGATION - updatePool - going back in time! - keeping - last data time: %ld this data "
                          "time: %ld",
                          static_cast<long>(item->last_data_time), t);
            t = item->last_data_time;
        }
        if (item->last_reap_time > t)
            LumoZepMsgLog(LumoZepMSG_WARNING, "AGGREGATION - updatePool - batching? last reap time: %ld later than data time: %ld",
                          static_cast<long>(item->last_reap_time), t);
    }
    log_time_stamps(record, t);
    // The latest accepted data time, so a later record from before it is
    // caught as going back in time.
    if (t > item->last_data_time)
        item->last_data_time = t;

    // Ticks left until the period of t has ended and the grace period has passed, plus one tick
    // because the next may come at once. With P 60, t 130, grace 10 and tick 5, the period ends at
    // 180, so (10 + 5 + 50) / 5 gives 13. A record exactly on a boundary, such as t 120, gets the
    // whole 60 seconds. Each accepted record sets the counter anew.
    item->tick_counter =
        static_cast<int>((global_grace_period + global_tick_period + ((t + P) / P * P - t)) / global_tick_period);
    // Integer division rounds down to the start of the period: 130 with P 60 gives 120. It must be
    // set before the flush below, which takes it as the reap time.
    item->tick_counter_time = t / P * P;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - AGGREGATE - tick counter set to %ld tick counter time set to %ld",
                  static_cast<long>(item->tick_counter), static_cast<long>(item->tick_counter_time));

    // Period numbers are compared, not seconds. With P 60, a first record at 130 sets the reap
    // time to 120; one at 170 is still in period 2 and is just added; one at 185 is in period 3,
    // so the pool is flushed and the reap time becomes 180. A record that comes after an expiry
    // but in the same period causes no flush here and goes out with a later one.
    if (item->last_reap_time == 0) {
        item->last_reap_time = item->tick_counter_time;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - updatePool - first reap time set: %ld",
                      static_cast<long>(item->last_reap_time));
    } else if (t / P > item->last_reap_time / P) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - updatePool - reaping pool %ld > %ld", t,
                      static_cast<long>(item->last_reap_time));
        reap_pool(item, item->tick_counter_time);
    }

    // The pool holds a copy stamped with the start of its period; the
    // sender's record is left as it was.
    const time_t own_stamp = record->header->TimeStamp;
    record->header->TimeStamp = item->last_reap_time;
    ++item->in_records;
    if (ipdr_hash_add(&item->pool, record) == 2)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - updatePool - new entry");
    // Put back because the sender's header was changed in place for the add.
    record->header->TimeStamp = own_stamp;
    log_time_stamps(record, t);
}

// Checks a record and routes it by its Period. The sender's handle is part of the key, so equal
// periods from two sources are not mixed.
void process_ipdr(message_container *message)
{
    ipdr_record *record = message->ipdr;
    if (record == nullptr || record->header == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - process_ipdr - message without a record dropped");
        return;
    }
    const long period = record->header->Period;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - process_ipdr - ident %d period %ld", message->from, period);
    // Period 0 means no aggregation: the record goes out at once with its own time stamp, and
    // needs no pool table.
    if (period == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - process_ipdr - period 0 - raw passing through!");
        aggregator_output(record);
        return;
    }
    // The pool key is an int, so the upper bound ensures that the casts below keep the value. A
    // negative period has no meaning in the rounding of update_pool.
    if (period < 0 || period > 0x7fffffffL) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - process_ipdr - period %ld out of range - record dropped", period);
        return;
    }
    if (gAggregationPools == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - process_ipdr - not initialised - record dropped");
        return;
    }
    aggregation_pool *item = nullptr;
    auto found = gAggregationPools->find({static_cast<int>(period), message->from});
    if (found != gAggregationPools->end())
        item = found->second;
    else
        item = create_pool(static_cast<int>(period), message->from);
    if (item == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - process_ipdr failed unable to create pool - POOL ident %d period %ld",
                      message->from, period);
        return;
    }
    update_pool(item, record);
}

// One step of the countdown set by update_pool. A counter of 13 reaches zero on the 13th tick, and
// that same tick reaps the pool.
void check_expire_tick(aggregation_pool *item)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - checkExpire - ident %d period %d", item->ident, item->period);
    if (item->tick_counter > 0) {
        --item->tick_counter;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - checkExpire - counter decremented to %ld",
                      static_cast<long>(item->tick_counter));
        if (item->tick_counter == 0) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - checkExpire - counter is zero - reaping pool");
            // Reaping with the start of the last record's period leaves last_reap_time in that
            // period, so a further record of it does not look like a new period.
            reap_pool(item, item->tick_counter_time);
        }
        return;
    }
    // Zero (or, from a negative grace period, below zero): reap on every tick
    // until a record sets the counter again.
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - checkExpire - counter already zero - reaping pool");
    reap_pool(item, item->tick_counter_time);
}

void dump_pool(aggregation_pool *item)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - POOL");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - period            = %d", item->period);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - ident             = %d", item->ident);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - last_reap_time    = %lu",
                  static_cast<unsigned long>(item->last_reap_time));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - last_data_time    = %lu",
                  static_cast<unsigned long>(item->last_data_time));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - tick_counter      = %d", item->tick_counter);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - tick_counter_time = %lu",
                  static_cast<unsigned long>(item->tick_counter_time));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - pool");
    ipdr_hash_dump_pool_contents(LumoZepMSG_DEBUG, &item->pool);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - dumpPool - end pool");
}

} // namespace

extern "C" {

// The argument is ignored. global_tick_period must be set beforehand; a second call without
// aggregator_finalise in between fails and leaves the existing pools alone.
int aggregator_initialise(void *)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - aggregator_initialise");
    // update_pool divides by the tick period, so zero must be refused here.
    if (global_tick_period <= 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "AGGREGATION - aggregator_initialise - tick period %d must be positive - not started",
                      global_tick_period);
        return 1;
    }
    if (gAggregationPools != nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - aggregator_initialise - already initialised");
        return 1;
    }
    gAggregationPools = new (std::nothrow) pool_table;
    if (gAggregationPools == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - aggregator_initialise - could not build pool hash");
        return 1;
    }
    gAggregatorMessageContainer = message_container{};
    gAggregatorMessageContainer.type = MESSAGE_TYPE_AGGREGATED;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - aggregator_initialise - ok");
    return 0;
}

void aggregator_handle_ipdr_message(message_container *message)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - aggregator_handle_ipdr_message");
    process_ipdr(message);
}

void aggregator_handle_expire_message(message_container *)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - aggregator_handler_expire_message");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - _process_expire_tick");
    if (gAggregationPools == nullptr)
        return;
    // Reaping dispatches messages inside this loop. Should one of them lead to a new pool, the
    // std::map iterators remain valid across the insertion.
    for (auto &entry : *gAggregationPools)
        check_expire_tick(entry.second);
}

// Status ticks leave the pools and their countdowns unchanged.
void aggregator_handle_status_message(message_container *)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - mapping_process_status_message");
}

// Sends out what is still held, whatever the countdowns say, so the receivers of aggregated
// messages must still be running. Does nothing when not initialised; afterwards
// aggregator_initialise may be called again.
void aggregator_finalise(void)
{
    if (gAggregationPools == nullptr)
        return;
    // Dumped first, while the pools still have their contents.
    for (auto &entry : *gAggregationPools)
        dump_pool(entry.second);
    // All pools are flushed before the first is destroyed, so messages sent from here never meet a
    // table with freed entries. The reap time of 0 is of no consequence, as the pools are about to
    // go.
    for (auto &entry : *gAggregationPools) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - emptyPool");
        reap_pool(entry.second, 0);
    }
    for (auto &entry : *gAggregationPools) {
        aggregation_pool *item = entry.second;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - destroyPool - ident %d period %d", item->ident, item->period);
        ipdr_hash_finalise(&item->pool);
        std::free(item);
    }
    delete gAggregationPools;
    gAggregationPools = nullptr;
}

// A lookup that never creates a pool: null for an unknown key or before initialisation. The pool
// stays owned by the table, and the pointer is good until aggregator_finalise.
const aggregation_pool *aggregator_find_pool(int period, int ident)
{
    if (gAggregationPools == nullptr)
        return nullptr;
    auto found = gAggregationPools->find({period, ident});
    return found == gAggregationPools->end() ? nullptr : found->second;
}

} // extern "C"
