// Blocking FIFO of pointers over the container list; the list calls bind to
// the loading program's container copy.
#include "LumoDmr.h"
#include "List.h"

#include <cerrno>
#include <new>

// Passes pointers between threads in first-in first-out order, with readers blocking while nothing
// is queued. A put links an entry at the list's tail and then posts the semaphore; a get waits on
// the semaphore and then unlinks the entry at the front. The mutex guards the list alone and is
// not held while waiting for an entry. The entries belong to the queue, the objects to the caller.
struct LumoMsgQueueItem {
    void *object;
};

struct _LumoMsgQueue {
    LumoMutex structure_lock;
    LumoSemaphore something_to_read; /* one count per queued item */
    List queue;
};

extern "C" {

int LumoMsgQueueCreate(LumoMsgQueue *queue)
{
    auto *q = new (std::nothrow) _LumoMsgQueue;
    if (q == nullptr)
        return ENOMEM;
    int rc = LumoMutexCreate(&q->structure_lock);
    if (rc != 0) {
        delete q;
        return rc;
    }
    rc = LumoSemaphoreCreateN(0, &q->something_to_read);
    if (rc != 0) {
        // Each failure path takes down what was already built, in reverse order, and leaves *queue
        // untouched.
        LumoMutexDestroy(q->structure_lock);
        delete q;
        return rc;
    }
    q->queue = ListCreate();
    if (q->queue == nullptr) {
        LumoSemaphoreDestroy(q->something_to_read);
        LumoMutexDestroy(q->structure_lock);
        delete q;
        return ENOMEM;
    }
    *queue = q;
    return 0;
}

int LumoMsgQueueDestroy(LumoMsgQueue queue)
{
    if (queue == nullptr)
        return EINVAL;
    ListDestroy(queue->queue, ListFree, nullptr);  // entries only, not objects
    LumoSemaphoreDestroy(queue->something_to_read);
    LumoMutexDestroy(queue->structure_lock);
    delete queue;
    return 0;
}

int LumoMsgQueuePut(LumoMsgQueue queue, void *object)
{
    if (queue == nullptr)
        return EINVAL;
    // Allocated before locking, so a failure has nothing to undo and the lock is held only for
    // linking.
    auto *item = static_cast<LumoMsgQueueItem *>(ListAlloc(sizeof(LumoMsgQueueItem)));
    if (item == nullptr)
        return ENOMEM;
    item->object = object;
    LumoMutexLock(queue->structure_lock);
    ListInsertAfter(queue->queue, item, ListTail(queue->queue));
    LumoMutexUnlock(queue->structure_lock);
    // Posted only after the entry is linked, so the count never runs ahead of the list and a woken
    // reader finds an entry.
    return LumoSemaphorePost(queue->something_to_read);
}

int LumoMsgQueueGet(LumoMsgQueue queue, void **object)
{
    if (queue == nullptr)
        return EINVAL;
    // Must come before the lock: a reader sleeping with the mutex held would keep writers from
    // adding the entry it waits for.
    LumoSemaphoreWait(queue->something_to_read);
    LumoMutexLock(queue->structure_lock);
    auto *item = static_cast<LumoMsgQueueItem *>(ListDeleteNext(queue->queue, ListHead(queue->queue)));
    LumoMutexUnlock(queue->structure_lock);
    *object = item->object;
    // Once unlinked, the entry is reachable only from this thread, so it is read and freed outside
    // the lock.
    ListFree(item, nullptr);
    return 0;
}

int LumoMsgQueueNumItems(LumoMsgQueue queue)
{
    if (queue == nullptr)
        return 0;
    LumoMutexLock(queue->structure_lock);
    const unsigned int n = ListNumItems(queue->queue);
    LumoMutexUnlock(queue->structure_lock);
    // A snapshot: other threads may change the number as soon as the lock is released.
    return static_cast<int>(n);
}

}  // extern "C"
