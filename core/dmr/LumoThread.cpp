// Detached threads and a registry of their state, so that LumoThreadAlive can
// tell a finished thread: a null signal to a detached thread that has ended is
// undefined, and its id may already belong to another thread.
#include "LumoDmr.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct ThreadRecord {
    std::atomic<bool> running{true};
};

struct ThreadStart {
    LumoThreadFunc body;
    void *arg;
    std::shared_ptr<ThreadRecord> record;
};

// Keyed by thread id. A new spawn that gets a reused id replaces the old
// record; records of finished threads are pruned when the table grows.
std::mutex registry_lock;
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

// Marks the record finished however the body ends: return, LumoThreadExit or
// cancellation (both unwind the stack).
struct FinishMark {
    ThreadRecord &record;
    ~FinishMark() { record.running.store(false); }
};

void *thread_wrapper(void *raw)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(raw));
    FinishMark mark{*start->record};
    return start->body(start->arg);
}

}  // namespace

extern "C" {

int LumoThreadSpawn(LumoThreadFunc body, void *arg, LumoThread *id)
{
    ThreadStart *start = nullptr;
    try {
        start = new ThreadStart{body, arg, std::make_shared<ThreadRecord>()};
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    std::shared_ptr<ThreadRecord> record = start->record;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        delete start;
        return rc;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    // Create and register under one lock: an id can only be reused after its
    // earlier owner has been registered, so the newest record always wins.
    std::lock_guard<std::mutex> guard(registry_lock);
    pthread_t tid;
    rc = pthread_create(&tid, &attr, thread_wrapper, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return rc;
    }
    if (id != nullptr)
        *id = tid;
    try {
        if (registry.size() >= prune_at)
            prune_finished();
        registry[tid] = std::move(record);
    } catch (const std::bad_alloc &) {
        // The thread runs, but it cannot be tracked; Alive will say 0 for it.
        registry.erase(tid);
    }
    return 0;
}

int LumoThreadAlive(LumoThread id)
{
    {
        std::lock_guard<std::mutex> guard(registry_lock);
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
