/*
 * Threads and locks: detached threads, recursive mutexes, counting semaphores,
 * millisecond sleep and a few further primitives. Every call returns 0 for
 * success or an error number (12 when memory runs out).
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

/* Starts body(arg) in a detached thread; 0 or the system's error number. */
int LumoThreadSpawn(LumoThreadFunc body, void *arg, LumoThread *id);
/* 1 while a thread started by LumoThreadSpawn has not returned, else 0. */
int LumoThreadAlive(LumoThread id);
void LumoThreadExit(void *status);

int LumoMutexCreate(LumoMutex *mutex);
int LumoMutexDestroy(LumoMutex mutex);
int LumoMutexLock(LumoMutex mutex);
/* Only the owner unlocks; an unlock by another thread changes nothing. */
int LumoMutexUnlock(LumoMutex mutex);

int LumoSemaphoreCreateN(int value, LumoSemaphore *semaphore);
int LumoSemaphoreDestroy(LumoSemaphore semaphore);
int LumoSemaphorePost(LumoSemaphore semaphore);
int LumoSemaphorePostN(LumoSemaphore semaphore, int count);
int LumoSemaphoreWait(LumoSemaphore semaphore);
/* 0 after a decrement, 11 when it would block. */
int LumoSemaphoreTryWait(LumoSemaphore semaphore);

/* Sleeps ms milliseconds: 0 after the full time, -1 when a signal cut it short. */
int LumoCPUProtectWait(int ms);
const char *LumoDmr_getversion(void);

int LumoEventCreate(LumoEvent *event);
int LumoEventDestroy(LumoEvent event);
int LumoEventSignal(LumoEvent event);
int LumoEventWait(LumoEvent event);

int LumoGateCreate(LumoGate *gate);
int LumoGateDestroy(LumoGate gate);
int LumoGateOpen(LumoGate gate);
int LumoGateClose(LumoGate gate);
int LumoGateRelease(LumoGate gate);
int LumoGateWait(LumoGate gate);

/* System V semaphore keyed by a file path; create gives the set id or a negative value. */
int LumoIPCSemaphoreCreate(const char *path, int initial, LumoIPCSemaphore *semaphore);
int LumoIPCSemaphoreWait(LumoIPCSemaphore semaphore);
int LumoIPCSemaphoreTryWait(LumoIPCSemaphore semaphore);
int LumoIPCSemaphorePost(LumoIPCSemaphore semaphore);
int LumoIPCSemaphoreDestroy(LumoIPCSemaphore semaphore);

int LumoMsgQueueCreate(LumoMsgQueue *queue);
int LumoMsgQueueDestroy(LumoMsgQueue queue);
int LumoMsgQueuePut(LumoMsgQueue queue, void *object);
int LumoMsgQueueGet(LumoMsgQueue queue, void **object);
int LumoMsgQueueNumItems(LumoMsgQueue queue);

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
