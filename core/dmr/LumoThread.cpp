// Detached threads and a registry of their state, so that LumoThreadAlive can
// tell a finished thread: a null signal to a detached thread that has ended is
// undefined, and its id may already belong to another thread.
#include "LumoDmr.h"
#include "LumoThreadInternal.h"

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStackSize = 2u << 20; // the sanitizer's red zones make frames larger
#else
constexpr size_t kThreadStackSize = 1u << 20;
#endif

// Threads here keep nothing larger than a socket record (64 KiB) on the
// stack; with the usual 8 MiB default the C library keeps too few stacks
// cached and maps and unmaps one for nearly every short-lived thread. A
// process default above that (a raised stack limit) was asked for and is
// kept: 0 then, meaning "the default".
size_t threadStackSize()
{
    constexpr size_t kUsualDefault = 8u << 20;
    pthread_attr_t defaults;
    size_t size = 0;
    if (pthread_getattr_default_np(&defaults) != 0)
        return kThreadStackSize;
    const int rc = pthread_attr_getstacksize(&defaults, &size);
    pthread_attr_destroy(&defaults);
    if (rc != 0)
        return kThreadStackSize;
    if (size > kUsualDefault || size <= kThreadStackSize)
        return 0;
    return kThreadStackSize;
}

using lumodmr::ThreadRecord;
using lumodmr::FinishMark;

struct ThreadStart {
    LumoThreadFunc body;
    void *arg;
    std::shared_ptr<ThreadRecord> record;
};

// Keyed by thread id. A new spawn that gets a reused id replaces the old
// record; records of finished threads are pruned when the table grows.
// Look-ups (LumoThreadAlive, asked for every worker slot of every poll) share
// the lock; only registering takes it alone.
std::shared_mutex registry_lock;
std::unordered_map<pthread_t, std::shared_ptr<ThreadRecord>> registry;
size_t prune_at = 64;

void prune_finished()
{
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second->running.load())
            ++it;
        else
            it = registry.erase(it);
    }
    prune_at = registry.size() * 2 > 64 ? registry.size() * 2 : 64;
}

void *thread_wrapper(void *raw)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(raw));
    FinishMark mark{*start->record};
    return start->body(start->arg);
}

// Under registry_lock.
void registerLocked(pthread_t tid, std::shared_ptr<ThreadRecord> record)
{
    try {
        if (registry.size() >= prune_at)
            prune_finished();
        registry[tid] = std::move(record);
    } catch (const std::bad_alloc &) {
        // The thread runs, but it cannot be tracked; Alive will say 0 for it.
        registry.erase(tid);
    }
}

}  // namespace

namespace lumodmr {

int spawnDetached(void *(*entry)(void *), void *start, std::shared_ptr<ThreadRecord> record, pthread_t *id)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const size_t stackSize = threadStackSize();
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, stackSize);

    // Create and register under one lock: an id can only be reused after its
    // earlier owner has been registered, so the newest record always wins.
    std::lock_guard<std::shared_mutex> guard(registry_lock);
    pthread_t tid;
    rc = pthread_create(&tid, &attr, entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return rc;
    *id = tid;
    registerLocked(tid, std::move(record));
    return 0;
}

void registerBody(pthread_t tid, std::shared_ptr<ThreadRecord> record)
{
    std::lock_guard<std::shared_mutex> guard(registry_lock);
    registerLocked(tid, std::move(record));
}

}  // namespace lumodmr

extern "C" {

int LumoThreadSpawn(LumoThreadFunc body, void *arg, LumoThread *id)
{
    ThreadStart *start = nullptr;
    try {
        start = new ThreadStart{body, arg, std::make_shared<ThreadRecord>()};
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    pthread_t tid;
    const int rc = lumodmr::spawnDetached(thread_wrapper, start, start->record, &tid);
    if (rc != 0) {
        delete start;
        return rc;
    }
    if (id != nullptr)
        *id = tid;
    return 0;
}

int LumoThreadAlive(LumoThread id)
{
    {
        std::shared_lock<std::shared_mutex> guard(registry_lock);
        auto it = registry.find(id);
        if (it != registry.end())
            return it->second->running.load() ? 1 : 0;
    }
    return pthread_equal(id, pthread_self()) ? 1 : 0;
}

void LumoThreadExit(void *status)
{
    pthread_exit(status);
}

}  // extern "C"
