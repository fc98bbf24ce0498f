// Recursive mutex built of two plain mutexes: `lock` is held for as long as
// some thread owns the recursive mutex, `structure_lock` guards owner and count.
#include "LumoDmrRecords.h"

#include <cerrno>
#include <new>

namespace {

bool owned_by_caller(const _LumoMutex *m)
{
    return m->count > 0 && pthread_equal(m->owner, pthread_self());
}

}  // namespace

extern "C" {

int LumoMutexCreate(LumoMutex *mutex)
{
    auto *m = new (std::nothrow) _LumoMutex;
    if (m == nullptr)
        return ENOMEM;
    int rc = pthread_mutex_init(&m->structure_lock, nullptr);
    if (rc != 0) {
        delete m;
        return rc;
    }
    rc = pthread_mutex_init(&m->lock, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&m->structure_lock);
        delete m;
        return rc;
    }
    m->owner = 0;
    m->count = 0;
    *mutex = m;
    return 0;
}

int LumoMutexDestroy(LumoMutex mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    pthread_mutex_destroy(&mutex->lock);
    pthread_mutex_destroy(&mutex->structure_lock);
    delete mutex;
    return 0;
}

int LumoMutexLock(LumoMutex mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    pthread_mutex_lock(&mutex->structure_lock);
    if (!owned_by_caller(mutex)) {
        if (pthread_mutex_trylock(&mutex->lock) != 0) {
            // Wait for the owner without blocking everybody else's bookkeeping.
            pthread_mutex_unlock(&mutex->structure_lock);
            pthread_mutex_lock(&mutex->lock);
            pthread_mutex_lock(&mutex->structure_lock);
        }
        mutex->owner = pthread_self();
    }
    mutex->count++;
    pthread_mutex_unlock(&mutex->structure_lock);
    return 0;
}

int LumoMutexUnlock(LumoMutex mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    pthread_mutex_lock(&mutex->structure_lock);
    if (owned_by_caller(mutex) && --mutex->count == 0) {
        mutex->owner = 0;
        pthread_mutex_unlock(&mutex->lock);
    }
    pthread_mutex_unlock(&mutex->structure_lock);
    return 0;
}

}  // extern "C"
