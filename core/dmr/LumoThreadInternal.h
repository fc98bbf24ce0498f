// The thread registry behind LumoThreadAlive, shared by spawned and kept
// threads.
#ifndef LUMO_THREAD_INTERNAL_H
#define LUMO_THREAD_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <memory>

namespace lumodmr {

// One body run on a thread: running until the body returns.
struct ThreadRecord {
    std::atomic<bool> running{true};
};

// Marks the record finished however the body ends: return, LumoThreadExit or
// cancellation (both unwind the stack).
struct FinishMark {
    ThreadRecord &record;
    ~FinishMark() { record.running.store(false); }
};

// Creates a detached thread running entry(start) with the library's stack
// size and registers `record` under its id, in one step under the registry
// lock. 0 with *id set, or the error of the creation (nothing registered).
int spawnDetached(void *(*entry)(void *), void *start, std::shared_ptr<ThreadRecord> record, pthread_t *id);

// Registers `record` as the body now running on thread tid (a kept thread
// taking its next body).
void registerBody(pthread_t tid, std::shared_ptr<ThreadRecord> record);

}  // namespace lumodmr

#endif
