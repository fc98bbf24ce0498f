/*
 * Threads and locks: detached threads, recursive mutexes, counting semaphores,
 * millisecond sleep and a few further primitives.
 *
 * Every call returns 0 for success or an error number (12 when memory runs
 * out), except where a block below says otherwise. Handles are records that
 * the library allocates; the matching Destroy call frees them. All calls are
 * safe from any thread.
 */
#ifndef LUMODMR_H
#define LUMODMR_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_t LumoThread;
typedef void *(*LumoThreadFunc)(void *arg);

typedef struct _LumoMutex *LumoMutex;
typedef struct _LumoSemaphore *LumoSemaphore;
typedef struct _LumoEvent *LumoEvent;
typedef struct _LumoGate *LumoGate;
typedef struct _LumoIPCSemaphore *LumoIPCSemaphore;
typedef struct _LumoMsgQueue *LumoMsgQueue;
typedef struct _LumoLock *LumoLock;
typedef struct _LumoRWLock *LumoRWLock;

/* ---- Threads ---- */

/*
 * Starts body(arg) in a detached thread (nobody joins it) and stores its id in
 * *id (id may be null). Returns 0, or the system's error number (11 when
 * resources are exhausted, 12 when memory runs out).
 */
int LumoThreadSpawn(LumoThreadFunc body, void *arg, LumoThread *id);
/*
 * 1 while a thread started by LumoThreadSpawn has not yet returned from its
 * body (or left it by LumoThreadExit), else 0. For an id that LumoThreadSpawn
 * did not make, 1 only when it is the calling thread.
 */
int LumoThreadAlive(LumoThread id);
/* Ends the calling thread with `status`. */
void LumoThreadExit(void *status);

/*
 * Kept threads, for work that comes again and again (test polls, page
 * fetches): runs body(arg) on an idle kept thread when there is one, else on
 * a new detached thread. After its body a kept thread waits up to 60 seconds
 * for the next one, then ends. *id (id may be null) is the id of the thread
 * that runs this body; LumoThreadAlive(id) is 1 until this body returns, as
 * for a spawned thread (a later body on the same thread makes it 1 again, as
 * a reused id would). Bodies must leave the thread as they found it (signal
 * mask, thread-local state). Returns 0, or the error of the creation.
 */
int LumoThreadRunKept(LumoThreadFunc body, void *arg, LumoThread *id);
/*
 * As LumoThreadRunKept, but an idle kept thread that takes the body is not
 * woken yet: *wake gets a handle for LumoThreadKeptWake, which the caller
 * calls once it has given back the locks that the body takes first (so the
 * thread does not wake only to wait for them). The body may still start
 * before that. *wake is null when there is nothing to wake (a new thread, or
 * an error). Every handle must go to LumoThreadKeptWake exactly once.
 */
typedef struct _LumoKeptWake *LumoKeptWake;
int LumoThreadRunKeptLater(LumoThreadFunc body, void *arg, LumoThread *id, LumoKeptWake *wake);
/* Wakes the thread of `wake` (from LumoThreadRunKeptLater) and frees the
 * handle. Null is allowed and does nothing. */
void LumoThreadKeptWake(LumoKeptWake wake);
/*
 * Ends the idle kept threads, makes every busy one end after its body, and
 * waits at most timeoutMs milliseconds until all have ended. Kept threads
 * started later end after their body. Returns 0 when none is left, else
 * ETIMEDOUT (a body still running).
 */
int LumoThreadKeptStop(int timeoutMs);
/* The number of kept threads (busy or idle); *idle (may be null) the idle ones. */
int LumoThreadKeptCount(int *idle);

/* ---- Recursive mutex ---- */

/* New free recursive mutex in *mutex: 0, 12 when no memory. */
int LumoMutexCreate(LumoMutex *mutex);
/* Destroys and frees a mutex that nobody holds: 0. */
int LumoMutexDestroy(LumoMutex mutex);
/* Takes the mutex; the owner may take it again and must unlock as often: 0. */
int LumoMutexLock(LumoMutex mutex);
/* Only the owner unlocks; an unlock by another thread changes nothing: 0. */
int LumoMutexUnlock(LumoMutex mutex);

/* ---- Counting semaphore ---- */

/* New semaphore with value n in *semaphore: 0, 12, or the set-up's error. */
int LumoSemaphoreCreateN(int value, LumoSemaphore *semaphore);
int LumoSemaphoreDestroy(LumoSemaphore semaphore);
/* Value + 1, then wakes one waiter: 0. */
int LumoSemaphorePost(LumoSemaphore semaphore);
/* Value + count, then count wake-ups: 0. */
int LumoSemaphorePostN(LumoSemaphore semaphore, int count);
/* Waits while the value is 0 or less, then value - 1: 0. */
int LumoSemaphoreWait(LumoSemaphore semaphore);
/* 0 after a decrement, 11 when it would block (never waits). */
int LumoSemaphoreTryWait(LumoSemaphore semaphore);

/* ---- Sleep and version ---- */

/*
 * Sleeps ms milliseconds (0 or less: returns at once): 0 after the full time,
 * -1 when a signal cut it short.
 */
int LumoCPUProtectWait(int ms);
/* "1.0", in static storage. */
const char *LumoDmr_getversion(void);

/* ---- Event: a signal wakes every thread waiting at that moment ---- */

int LumoEventCreate(LumoEvent *event);
int LumoEventDestroy(LumoEvent event);
/* Wakes all current waiters; lost when none waits. */
int LumoEventSignal(LumoEvent event);
/* Waits for the next signal. */
int LumoEventWait(LumoEvent event);

/* ---- Gate: created closed ---- */

int LumoGateCreate(LumoGate *gate);
int LumoGateDestroy(LumoGate gate);
/* Opens the gate and wakes all waiters. */
int LumoGateOpen(LumoGate gate);
int LumoGateClose(LumoGate gate);
/* Wakes all current waiters without opening the gate. */
int LumoGateRelease(LumoGate gate);
/* When the gate is closed, waits until it opens or is released once. */
int LumoGateWait(LumoGate gate);

/*
 * ---- System V semaphore ----
 * One semaphore in a set keyed by a file path and project number 1; an absent
 * set is created with permissions 0770. The set is shared with other
 * processes, so create leaves its value alone (`initial` is not applied) and
 * destroy frees only the handle, never the set.
 * Create: 0 with *semaphore set (LumoIPCSemaphoreId gives the set id), 12 when
 * no memory, or the errno of the key or set lookup; *semaphore is null then.
 * Wait, TryWait and Post (-1, -1 without waiting, +1 on semaphore 0): 0 or
 * the errno of the operation (TryWait: 11 when the value is 0).
 */
int LumoIPCSemaphoreCreate(const char *path, int initial, LumoIPCSemaphore *semaphore);
/* The set id behind a handle. */
int LumoIPCSemaphoreId(LumoIPCSemaphore semaphore);
int LumoIPCSemaphoreWait(LumoIPCSemaphore semaphore);
int LumoIPCSemaphoreTryWait(LumoIPCSemaphore semaphore);
int LumoIPCSemaphorePost(LumoIPCSemaphore semaphore);
int LumoIPCSemaphoreDestroy(LumoIPCSemaphore semaphore);

/*
 * ---- Message queue: blocking first-in first-out queue of pointers ----
 * The queue holds the pointers only; the objects stay the caller's.
 */
int LumoMsgQueueCreate(LumoMsgQueue *queue);
/* Frees the queue and its remaining entries, not the objects they point to. */
int LumoMsgQueueDestroy(LumoMsgQueue queue);
/* Appends object: 0, 12 when the entry cannot be allocated. */
int LumoMsgQueuePut(LumoMsgQueue queue, void *object);
/* Waits for the first entry and takes it: 0. */
int LumoMsgQueueGet(LumoMsgQueue queue, void **object);
/* Number of queued entries (not a status). */
int LumoMsgQueueNumItems(LumoMsgQueue queue);

/*
 * ---- Reader/writer locks ----
 * Readers share the lock, a writer holds it alone. Neither is recursive.
 * LumoLock lets new readers in while a writer waits; LumoRWLock holds new
 * readers back while a writer waits, so writers cannot starve. Unlock releases
 * whichever hold the calling thread has.
 */
int LumoLockCreate(LumoLock *lock);
int LumoLockDestroy(LumoLock lock);
int LumoLockForRead(LumoLock lock);
int LumoLockForWrite(LumoLock lock);
int LumoLockUnlock(LumoLock lock);
int LumoRWLockCreate(LumoRWLock *lock);
int LumoRWLockDestroy(LumoRWLock lock);
int LumoRWLockForRead(LumoRWLock lock);
int LumoRWLockForWrite(LumoRWLock lock);
int LumoRWLockUnlock(LumoRWLock lock);

#ifdef __cplusplus
}
#endif
#endif
