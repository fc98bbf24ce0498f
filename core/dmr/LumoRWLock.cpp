// The two reader/writer lock families, both over pthread_rwlock_t; they differ
// only in whether a waiting writer holds back new readers.
#include "LumoDmr.h"

#include <cerrno>
#include <new>

// Wraps pthread_rwlock_t in two handle types with matching calls. Creation and destruction go
// through the shared rw_create and rw_destroy, so the families part only at the writers_first
// flag. Locking and unlocking turn a null handle into EINVAL and otherwise return pthread's own
// error number.
struct _LumoLock {
    pthread_rwlock_t rw;
};

struct _LumoRWLock {
    pthread_rwlock_t rw;
};

namespace {

template <typename Record>
int rw_create(Record **out, bool writers_first)
{
    auto *r = new (std::nothrow) Record;
    if (r == nullptr)
        return ENOMEM;
    pthread_rwlockattr_t attr;
    int rc = pthread_rwlockattr_init(&attr);
    if (rc == 0) {
        // With the writer kind, a thread holding a read lock must not take another: if a writer
        // queues in between, each waits for the other. The reader kind admits the second read, but
        // a steady flow of readers can hold a writer off.
        pthread_rwlockattr_setkind_np(&attr, writers_first
                                                 ? PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
                                                 : PTHREAD_RWLOCK_PREFER_READER_NP);
        rc = pthread_rwlock_init(&r->rw, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    // *out is written only on success.
    if (rc != 0) {
        delete r;
        return rc;
    }
    *out = r;
    return 0;
}

template <typename Record>
int rw_destroy(Record *r)
{
    if (r == nullptr)
        return EINVAL;
    const int rc = pthread_rwlock_destroy(&r->rw);
    // Freed whatever rc says, so the handle is dead even after an error.
    delete r;
    return rc;
}

}  // namespace

extern "C" {

int LumoLockCreate(LumoLock *lock)
{
    return rw_create(lock, false);
}

int LumoLockDestroy(LumoLock lock)
{
    return rw_destroy(lock);
}

int LumoLockForRead(LumoLock lock)
{
    return lock == nullptr ? EINVAL : pthread_rwlock_rdlock(&lock->rw);
}

int LumoLockForWrite(LumoLock lock)
{
    return lock == nullptr ? EINVAL : pthread_rwlock_wrlock(&lock->rw);
}

int LumoLockUnlock(LumoLock lock)
{
    return lock == nullptr ? EINVAL : pthread_rwlock_unlock(&lock->rw);
}

int LumoRWLockCreate(LumoRWLock *lock)
{
    return rw_create(lock, true);
}

int LumoRWLockDestroy(LumoRWLock lock)
{
    return rw_destroy(lock);
}

int LumoRWLockForRead(LumoRWLock lock)
{
    return lock == nullptr ? EINVAL : pthread_rwlock_rdlock(&lock->rw);
}

int LumoRWLockForWrite(LumoRWLock lock)
{
    return lock == nullptr ? EINVAL : pthread_rwlock_wrlock(&lock->rw);
}

int LumoRWLockUnlock(LumoRWLock lock)
{
    return lock == nullptr ? EINVAL : pthread_rwlock_unlock(&lock->rw);
}

}  // extern "C"
