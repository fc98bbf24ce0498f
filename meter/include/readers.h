/*
 * Reader threads and the ticker: several threads feed the message
 * multiplexer, every message dispatched under one recursive lock so the
 * engine sees one message at a time, each wholly handled before the next.
 *
 * Use: readers_initialise (creates the lock), set global_tick_period and
 * global_period, ticker_start, start_thread for the source reader, then
 * finalise_readers to stop. A thread started with start_thread posts its
 * semaphore when its function returns, whatever the function does.
 *
 * The ticker refreshes global_current_time once a second and sends an
 * expire tick (type 4) each global_tick_period seconds and a status tick
 * (type 5) each global_period seconds, at most one of each per second (after
 * a stall they catch up one per second). It starts with a status tick
 * stamped with the current time.
 *
 * C++ callers only: the stop flag and the current time are atomics.
 */
#ifndef VEXO_READERS_H
#define VEXO_READERS_H

#include <atomic>
#include <time.h>

#include "LumoDmr.h"
#include "message_multiplexer.h"

/* 1 asks the ticker and the readers to end. */
extern std::atomic<int> time_to_stop;
/* Seconds, refreshed by the ticker (0 without one); read without a lock. */
extern std::atomic<time_t> global_current_time;

extern "C" {

/* Seconds between expire ticks and between status ticks (set by the host). */
extern int global_tick_period;
extern int global_period;

/* Posted once when the ticker / the source reader ends; null when not started. */
extern LumoSemaphore ticker_reader_finished;
extern LumoSemaphore source_reader_finished;
/* Held around every dispatch; made by readers_initialise. */
extern LumoMutex mediator_sub_reader_lock;

/* How long finalise_readers waits for each thread to end. */
#define READER_STOP_WAIT_MS 10000

typedef void *(*reader_thread_fn)(void *argument);

/* Creates the dispatch lock and clears the stop flag: 0, or 1 (logged). */
int readers_initialise(void);
/* Creates *finished (count 0) and runs fn(argument) on a detached thread
 * that posts *finished when fn returns: 0, or 1 with *finished null and
 * nothing left behind. */
int start_thread(const char *name, reader_thread_fn fn, void *argument, LumoSemaphore *finished);
/* Checks global_tick_period and global_period (both must be positive; a
 * clear error otherwise) and starts the ticker: 0, or 1. */
int ticker_start(void);
/* Sets the stop flag, waits at most READER_STOP_WAIT_MS for each started
 * thread, destroys the semaphores and the lock: 0, or 1 when a thread did
 * not end in time (its semaphore and the lock are then left alone). */
int finalise_readers(void);

/* Dispatches under the lock; without the lock (not initialised or
 * finalised) the message is dropped with an error. */
void reader_message_handler(message_container *message);
/* A new source handle, taken under the lock; handles are not recycled. */
int reader_get_handle(void);
void reader_return_handle(int handle);

/* Thread body of the ticker; runs until time_to_stop. */
void *ticker(void *argument);
void send_expire_tick(time_t when);
void send_status_tick(time_t when);
}

#endif
