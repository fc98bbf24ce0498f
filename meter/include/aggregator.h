/*
 * Aggregation periods: the records of each (Period, source handle) pair are
 * collected in one IPDR pool per pair and handed on, aggregated, as type-3
 * messages when a record of a later period arrives or when the pool's
 * countdown of expire ticks runs out. Records with Period 0 go out at once.
 *
 * Handlers for the message multiplexer: aggregator_handle_ipdr_message
 * (record messages; `from` is the source handle), _expire_message (type 4)
 * and _status_message (type 5). Output goes to the multiplexer as type 3,
 * on the calling thread, stamped with global_current_time.
 *
 * The handlers have no lock: deliver every message, ticks included, under
 * one lock (reader_message_handler does).
 */
#ifndef VEXO_AGGREGATOR_H
#define VEXO_AGGREGATOR_H

#include <time.h>

#include "ipdr_hash.h"
#include "message_multiplexer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aggregation_pool {
    int period;               /* key, first part */
    int ident;                /* key, second part: the source handle */
    ipdr_hash pool;           /* "pool-ident%d-period%d" */
    time_t last_reap_time;    /* start of the period last reaped (0 before the first record) */
    time_t last_data_time;    /* latest accepted data time (0 before the first record) */
    int tick_counter;         /* expire ticks left before the pool is reaped */
    time_t tick_counter_time; /* start of the period of the latest record */
    int in_records;           /* records received since the last reap */
} aggregation_pool;

/* Settings, set by the host before aggregator_initialise. */
extern int global_grace_period; /* seconds, 0 */
extern int gCache;              /* the pools' caching, 0 */
extern int gHashTableSize;      /* the pools' bucket count, 0 */
extern int gStopBadTimeStamps;  /* 1: drop a record older than the pool's last data time */
extern int gTimeStampInternal;  /* not 0: the data time is global_current_time */

/* Creates the pool table: 0, or 1 with an error when global_tick_period is
 * not positive (the countdown divides by it) or the table exists already. */
int aggregator_initialise(void *context);
void aggregator_handle_ipdr_message(message_container *message);
void aggregator_handle_expire_message(message_container *message);
void aggregator_handle_status_message(message_container *message);
/* Dumps, reaps (reap time 0) and destroys every pool; the table is gone. */
void aggregator_finalise(void);

/* The pool of (period, ident), or null; for hosts and tests. */
const aggregation_pool *aggregator_find_pool(int period, int ident);

#ifdef __cplusplus
}
#endif
#endif
