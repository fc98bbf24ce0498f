// System V semaphore shared between processes through a file path key.
#include "LumoDmrRecords.h"

#include <cerrno>
#include <new>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

int semaphore_op(LumoIPCSemaphore semaphore, short delta, short flags)
{
    if (semaphore == nullptr)
        return EINVAL;
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = flags;
    return semop(semaphore->semid, &op, 1) == 0 ? 0 : errno;
}

}  // namespace

extern "C" {

int LumoIPCSemaphoreCreate(const char *path, int /*initial*/, LumoIPCSemaphore *semaphore)
{
    // The set may already be in use by another process: its value is left
    // as it is. The id goes back through the handle, so no return value is
    // both an error and an id.
    *semaphore = nullptr;
    const key_t key = ftok(path, 1);
    if (key == static_cast<key_t>(-1))
        return errno;
    const int semid = semget(key, 1, IPC_CREAT | 0770);
    if (semid < 0)
        return errno;
    auto *s = new (std::nothrow) _LumoIPCSemaphore;
    if (s == nullptr)
        return ENOMEM;
    s->semid = semid;
    *semaphore = s;
    return 0;
}

int LumoIPCSemaphoreId(LumoIPCSemaphore semaphore)
{
    return semaphore == nullptr ? -1 : semaphore->semid;
}

int LumoIPCSemaphoreWait(LumoIPCSemaphore semaphore)
{
    return semaphore_op(semaphore, -1, 0);
}

int LumoIPCSemaphoreTryWait(LumoIPCSemaphore semaphore)
{
    return semaphore_op(semaphore, -1, IPC_NOWAIT);
}

int LumoIPCSemaphorePost(LumoIPCSemaphore semaphore)
{
    return semaphore_op(semaphore, 1, 0);
}

int LumoIPCSemaphoreDestroy(LumoIPCSemaphore semaphore)
{
    // Other processes may still use the set; only the handle goes.
    delete semaphore;
    return 0;
}

}  // extern "C"
