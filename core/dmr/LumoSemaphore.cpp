// Counting semaphore: a value guarded by a mutex, waiters on a condition.
#include "LumoDmrRecords.h"

#include <cerrno>
#include <new>

extern "C" {

// Keeps a count that posts raise and waits lower, with each change made under the record's mutex.
// A blocking wait sleeps on the condition until the count is positive, while the try form returns
// EAGAIN instead.
int LumoSemaphoreCreateN(int value, LumoSemaphore *semaphore)
{
    auto *s = new (std::nothrow) _LumoSemaphore;
    if (s == nullptr)
        return ENOMEM;
    int rc = pthread_mutex_init(&s->mutex, nullptr);
    if (rc != 0) {
        delete s;
        return rc;
    }
    rc = pthread_cond_init(&s->cond, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&s->mutex);
        delete s;
        return rc;
    }
    // A negative start is accepted as a debt: from -2, three single posts are needed before one
    // wait passes.
    s->value = value;
    *semaphore = s;
    return 0;
}

int LumoSemaphoreDestroy(LumoSemaphore semaphore)
{
    if (semaphore == nullptr)
        return EINVAL;
    int rc = pthread_cond_destroy(&semaphore->cond);
    const int rc2 = pthread_mutex_destroy(&semaphore->mutex);
    // Both destroys run regardless; the condition's error takes precedence.
    if (rc == 0)
        rc = rc2;
    delete semaphore;
    return rc;
}

int LumoSemaphorePost(LumoSemaphore semaphore)
{
    return LumoSemaphorePostN(semaphore, 1);
}

int LumoSemaphorePostN(LumoSemaphore semaphore, int count)
{
    if (semaphore == nullptr)
        return EINVAL;
    // Keeps a post from ever lowering the value.
    if (count <= 0)
        return 0;
    pthread_mutex_lock(&semaphore->mutex);
    semaphore->value += count;
    pthread_mutex_unlock(&semaphore->mutex);
    // Waking everybody for count > 1 gives the same result as count single
    // wake-ups (the extra waiters find the value spent and wait again).
    if (count == 1)
        pthread_cond_signal(&semaphore->cond);
    else
        pthread_cond_broadcast(&semaphore->cond);
    return 0;
}

int LumoSemaphoreWait(LumoSemaphore semaphore)
{
    if (semaphore == nullptr)
        return EINVAL;
    pthread_mutex_lock(&semaphore->mutex);
    // Tested again after each wake-up, since wake-ups can be spurious or another thread may take
    // the count first. With three waiters at 0, a post of 2 wakes all: two take it to 0 and the
    // third sleeps again.
    while (semaphore->value <= 0)
        pthread_cond_wait(&semaphore->cond, &semaphore->mutex);
    semaphore->value--;
    pthread_mutex_unlock(&semaphore->mutex);
    return 0;
}

int LumoSemaphoreTryWait(LumoSemaphore semaphore)
{
    if (semaphore == nullptr)
        return EINVAL;
    int rc = EAGAIN;
    pthread_mutex_lock(&semaphore->mutex);
    if (semaphore->value > 0) {
        semaphore->value--;
        rc = 0;
    }
    pthread_mutex_unlock(&semaphore->mutex);
    return rc;
}

}  // extern "C"
