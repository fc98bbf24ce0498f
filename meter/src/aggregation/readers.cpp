// Reader threads, the dispatch lock and the ticker.
#include "readers.h"

#include <chrono>
#include <new>
#include <thread>

#include "LumoZepMsg.h"
#include "mediator_misc.h"

// Runs reader threads, passes their messages on one at a time under a single lock, and produces
// periodic expire and status messages from a ticker thread. readers_initialise has to come first:
// it clears time_to_stop and creates the lock, without which messages are dropped. start_thread
// ties a thread to a semaphore that run_reader posts at the end. finalise_readers raises
// time_to_stop, waits on the semaphores and destroys the lock only when both waits succeed. Ticks
// take the same route as other messages, through reader_message_handler.
std::atomic<int> time_to_stop{0};
std::atomic<time_t> global_current_time{0};

extern "C" {
int global_tick_period = 0;
int global_period = 0;
LumoSemaphore ticker_reader_finished = nullptr;
LumoSemaphore source_reader_finished = nullptr;
LumoMutex mediator_sub_reader_lock = nullptr;
}

namespace {

struct thread_start {
    reader_thread_fn fn;
    void *argument;
    LumoSemaphore finished;
};

// Runs the reader's function and posts its semaphore last, so a waiter is
// released however the function ends.
void *run_reader(void *raw)
{
    // Copies the block and frees it before the reader's function runs, because this thread owns
    // the block from here on and the function may run for a long time.
    thread_start start = *static_cast<thread_start *>(raw);
    delete static_cast<thread_start *>(raw);
    start.fn(start.argument);
    LumoSemaphorePost(start.finished);
    return nullptr;
}

// Waits for one post, at most ms milliseconds (polls: the thread library's
// wait has no time limit). 0 after the post, 1 on time-out.
int wait_bounded(LumoSemaphore semaphore, int ms)
{
    // The steady clock keeps the limit right when the system time is changed. The semaphore is
    // tried before the deadline is checked, so even 0 ms makes one attempt.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (LumoSemaphoreTryWait(semaphore) != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// 0 when the thread ended (its semaphore destroyed and cleared), else 1.
int stop_one(LumoSemaphore &finished, const char *done_line)
{
    // A null semaphore means that no thread was started or that it was already stopped. Both count
    // as success, so finalise_readers can be called again. After a time-out the semaphore is kept,
    // because the thread still has to post it.
    if (finished == nullptr)
        return 0;
    if (wait_bounded(finished, READER_STOP_WAIT_MS) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "READERS - thread did not stop within %d ms", READER_STOP_WAIT_MS);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s", done_line);
    LumoSemaphoreDestroy(finished);
    finished = nullptr;
    return 0;
}

void send_tick(int type, time_t when)
{
    message_container message{};
    message.TimeStamp = when;
    message.type = type;
    reader_message_handler(&message);
}

} // namespace

extern "C" {

int readers_initialise(void)
{
    // Cleared even when the lock already exists: a 1 left by finalise_readers would end a new
    // ticker's loop before its first pass.
    time_to_stop = 0;
    if (mediator_sub_reader_lock != nullptr)
        return 0;
    if (LumoMutexCreate(&mediator_sub_reader_lock) != 0) {
        mediator_sub_reader_lock = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "READERS - unable to create the reader lock");
        return 1;
    }
    return 0;
}

int start_thread(const char *name, reader_thread_fn fn, void *argument, LumoSemaphore *finished)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "READERS - start_thread - starting %s", name);
    if (LumoSemaphoreCreateN(0, finished) != 0) {
        *finished = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "READERS - start_thread - unable to create semaphore for %s", name);
        return 1;
    }
    // The block carries its own copy of the semaphore handle, so the thread never reads *finished.
    // Until the spawn succeeds the block belongs to this function, which deletes it on failure.
    auto *start = new (std::nothrow) thread_start{fn, argument, *finished};
    if (start == nullptr || LumoThreadSpawn(run_reader, start, nullptr) != 0) {
        delete start;
        LumoSemaphoreDestroy(*finished);
        *finished = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "READERS - start_thread - unable to start thread %s", name);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "READERS - start_thread - done");
    return 0;
}

int ticker_start(void)
{
    // The ticker divides by both periods, so a zero must not get through.
    if (global_tick_period <= 0 || global_period <= 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "TICKER - tick period %d and status period %d must both be positive - ticker not started",
                      global_tick_period, global_period);
        return 1;
    }
    return start_thread("ticker", ticker, nullptr, &ticker_reader_finished);
}

int finalise_readers(void)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "READERS - finalising readers");
    time_to_stop = 1;
    int result = stop_one(ticker_reader_finished, "READERS - ticker finished");
    // The second wait happens even when the first timed out, so the two together can take about
    // twice READER_STOP_WAIT_MS.
    result |= stop_one(source_reader_finished, "READERS - source reader");
    if (result != 0)
        return 1; // a thread may still dispatch: the lock stays
    if (mediator_sub_reader_lock != nullptr) {
        LumoMutexDestroy(mediator_sub_reader_lock);
        mediator_sub_reader_lock = nullptr;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "READERS - finalised");
    return 0;
}

void reader_message_handler(message_container *message)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "READERS - reader_message_handler - %d", message->type);
    // A local copy makes sure that the lock tested, taken and released is the same one.
    LumoMutex lock = mediator_sub_reader_lock;
    if (lock == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "READERS - reader_message_handler - no reader lock - message type %d dropped",
                      message->type);
        return;
    }
    LumoMutexLock(lock);
    message_multiplexer_handle_message(message);
    LumoMutexUnlock(lock);
}

int reader_get_handle(void)
{
    LumoMutex lock = mediator_sub_reader_lock;
    if (lock != nullptr)
        LumoMutexLock(lock);
    int handle = ident_generator_get();
    if (lock != nullptr)
        LumoMutexUnlock(lock);
    return handle;
}

void reader_return_handle(int)
{
    LumoMutex lock = mediator_sub_reader_lock;
    if (lock != nullptr) {
        LumoMutexLock(lock);
        LumoMutexUnlock(lock);
    }
}

void send_expire_tick(time_t when)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TICKER - send_expire_tick");
    send_tick(MESSAGE_TYPE_EXPIRE, when);
}

void send_status_tick(time_t when)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TICKER - send_status_tick");
    send_tick(MESSAGE_TYPE_STATUS, when);
}

void *ticker(void *)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TICKER - running");
    const time_t tick = global_tick_period;
    const time_t status = global_period;
    if (tick <= 0 || status <= 0) { // started without ticker_start
        LumoZepMsgLog(LumoZepMSG_ERROR, "TICKER - tick period %ld and status period %ld must both be positive",
                      static_cast<long>(tick), static_cast<long>(status));
        return nullptr;
    }
    time_t now = time(nullptr);
    global_current_time = now;
    // Rounds down to a multiple of the period. At 1003 with a tick of 10, next_expire is 1000 and
    // already due, so the first pass sends an expire tick stamped 1000 and moves on to 1010.
    time_t next_expire = now / tick * tick;
    time_t next_status = now / status * status;
    send_status_tick(now);
    while (time_to_stop == 0) {
        time_t current = global_current_time;
        if (current >= next_expire) {
            // The tick carries its scheduled time, not the current one. A pass sends at most one
            // tick of each type, so periods missed during a delay are made up pass by pass.
            send_expire_tick(next_expire);
            next_expire += tick;
        }
        if (current >= next_status) {
            send_status_tick(next_status);
            next_status += status;
        }
        global_current_time = time(nullptr);
        thread_util_sleep(1, 0);
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TICKER - stopped");
    return nullptr;
}

} // extern "C"
