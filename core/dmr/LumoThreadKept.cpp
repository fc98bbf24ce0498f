// Kept threads: a thread that has run its body waits a while for the next
// one instead of ending, so work that comes every second (test polls, page
// fetches) does not create and end a thread each time.
#include "LumoDmr.h"
#include "LumoThreadInternal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

using lumodmr::FinishMark;
using lumodmr::ThreadRecord;

// How long an idle kept thread waits for its next body before it ends.
constexpr std::chrono::seconds kIdleKeep(60);

struct Kept {
    LumoThreadFunc body = nullptr; // null while idle
    void *arg = nullptr;
    std::shared_ptr<ThreadRecord> record;
    pthread_t tid{};
    std::condition_variable wake;
};

struct Pool {
    std::mutex lock;
    std::vector<std::shared_ptr<Kept>> idle;
    int living = 0;        // kept threads that exist, busy or idle
    bool stopping = false; // set by LumoThreadKeptStop: no thread waits any more
    std::condition_variable ended;
};

Pool *g_pool = nullptr;

}  // namespace

struct _LumoKeptWake {
    std::shared_ptr<Kept> kept;
};

namespace {

// A child of fork has none of its parent's threads: it starts with an empty
// pool (the idle records stay behind unused). The lock is held across the
// fork so that the child's copy of it is consistent.
void lockForFork() { g_pool->lock.lock(); }
void unlockAfterFork() { g_pool->lock.unlock(); }
void emptyInChild()
{
    g_pool->idle.clear();
    g_pool->living = 0;
    g_pool->lock.unlock();
}

Pool *makePool()
{
    g_pool = new Pool;
    pthread_atfork(lockForFork, unlockAfterFork, emptyInChild);
    return g_pool;
}

// Never destroyed: idle threads may still wait on it while the process ends.
Pool &pool()
{
    static Pool *const state = makePool();
    return *state;
}

void dropIdle(Pool &p, const Kept *kept)
{
    p.idle.erase(std::remove_if(p.idle.begin(), p.idle.end(),
                                [kept](const std::shared_ptr<Kept> &idle) { return idle.get() == kept; }),
                 p.idle.end());
}

// Takes the thread out of the pool however it ends: after its wait, or
// through LumoThreadExit inside a body (which unwinds through here). The
// record itself goes with the last holder: a starter may still be waking it.
struct Leave {
    std::shared_ptr<Kept> kept;
    ~Leave()
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        dropIdle(p, kept.get());
        --p.living;
        p.ended.notify_all();
    }
};

void *keptMain(void *raw)
{
    // The starter's reference, handed over with the thread.
    std::unique_ptr<std::shared_ptr<Kept>> handed(static_cast<std::shared_ptr<Kept> *>(raw));
    Leave leave{std::move(*handed)};
    handed.reset();
    Kept *kept = leave.kept.get();
    Pool &p = pool();
    for (;;) {
        {
            FinishMark mark{*kept->record};
            kept->body(kept->arg);
        }
        std::unique_lock<std::mutex> guard(p.lock);
        kept->body = nullptr;
        kept->arg = nullptr;
        kept->record.reset();
        if (p.stopping)
            return nullptr;
        try {
            p.idle.push_back(leave.kept);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        const auto deadline = std::chrono::steady_clock::now() + kIdleKeep;
        while (kept->body == nullptr && !p.stopping) {
            if (kept->wake.wait_until(guard, deadline) == std::cv_status::timeout)
                break;
        }
        if (kept->body == nullptr)
            return nullptr; // Leave takes it off the idle list
    }
}

} // namespace

extern "C" {

int LumoThreadRunKept(LumoThreadFunc body, void *arg, LumoThread *id)
{
    LumoKeptWake wake = nullptr;
    const int rc = LumoThreadRunKeptLater(body, arg, id, &wake);
    LumoThreadKeptWake(wake);
    return rc;
}

void LumoThreadKeptWake(LumoKeptWake wake)
{
    if (wake == nullptr)
        return;
    // The handle keeps the record alive, whatever the thread did meanwhile.
    wake->kept->wake.notify_one();
    delete wake;
}

int LumoThreadRunKeptLater(LumoThreadFunc body, void *arg, LumoThread *id, LumoKeptWake *wake)
{
    if (wake == nullptr)
        return EINVAL;
    *wake = nullptr;
    std::shared_ptr<ThreadRecord> record;
    LumoKeptWake handle = nullptr;
    try {
        record = std::make_shared<ThreadRecord>();
        handle = new _LumoKeptWake;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (!p.idle.empty()) {
            handle->kept = std::move(p.idle.back());
            p.idle.pop_back();
            Kept &kept = *handle->kept;
            lumodmr::registerBody(kept.tid, record);
            kept.body = body;
            kept.arg = arg;
            kept.record = std::move(record);
            if (id != nullptr)
                *id = kept.tid;
        }
    }
    if (handle->kept) {
        // Woken after the lock is given back (by the caller, or at once by
        // LumoThreadRunKept), so that the thread does not wake only to wait
        // for the lock.
        *wake = handle;
        return 0;
    }
    delete handle;

    std::shared_ptr<Kept> fresh;
    std::shared_ptr<Kept> *handed = nullptr;
    try {
        fresh = std::make_shared<Kept>();
        handed = new std::shared_ptr<Kept>(fresh);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    fresh->body = body;
    fresh->arg = arg;
    fresh->record = record;
    std::lock_guard<std::mutex> guard(p.lock);
    // The new thread reads its id only under the pool lock, after its body.
    pthread_t tid;
    const int rc = lumodmr::spawnDetached(keptMain, handed, std::move(record), &tid);
    if (rc != 0) {
        delete handed;
        return rc;
    }
    fresh->tid = tid;
    ++p.living;
    if (id != nullptr)
        *id = tid;
    return 0;
}

int LumoThreadKeptStop(int timeoutMs)
{
    Pool &p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    p.stopping = true;
    for (const std::shared_ptr<Kept> &kept : p.idle)
        kept->wake.notify_one();
    const bool allEnded = p.ended.wait_for(guard, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                           [&p] { return p.living == 0; });
    return allEnded ? 0 : ETIMEDOUT;
}

int LumoThreadKeptCount(int *idle)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (idle != nullptr)
        *idle = static_cast<int>(p.idle.size());
    return p.living;
}

}  // extern "C"
