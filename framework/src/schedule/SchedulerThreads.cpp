// Connection threads: starting due tests within MaxCCA, the list of running
// connection threads, and the waits on it.
//
// The scheduler counts a connection thread in the list while it holds the
// connection thread mutex, in the same step that starts the thread. A thread
// leaves the list itself (under the mutex) as its last act on the node, so a
// count of zero always means that no test uses any node.
#include "Scheduler.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <poll.h>
#include <pthread.h>

#include "LumoMonitor.h"
#include "LumoZepMsg.h"

namespace {

std::vector<LumoThread> g_threads; // guarded by the connection thread mutex
ConnectionThreadSpawner g_spawner = nullptr;

// Locks the connection thread mutex for a scope (no-op without it).
class ThreadListLock {
public:
    ThreadListLock() : mutex_(connectionThreadMutex())
    {
        if (mutex_ != nullptr)
            LumoMutexLock(mutex_);
    }
    ~ThreadListLock()
    {
        if (mutex_ != nullptr)
            LumoMutexUnlock(mutex_);
    }
    ThreadListLock(const ThreadListLock &) = delete;
    ThreadListLock &operator=(const ThreadListLock &) = delete;

private:
    LumoMutex mutex_;
};

int TextInt(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? atoi(text) : 0;
}

void PauseMilliseconds(int ms)
{
    if (ms > 0)
        poll(nullptr, 0, ms);
}

// Starts the connection thread. A kept thread that takes it is woken
// through *wake once the caller has given the thread list mutex back: it is
// not to be switched to while the scheduler still holds the mutex that a
// test's end needs.
int Spawn(LumoThreadFunc body, void *arg, LumoThread *id, LumoKeptWake *wake)
{
    *wake = nullptr;
    ConnectionThreadSpawner spawner = __atomic_load_n(&g_spawner, __ATOMIC_SEQ_CST);
    return spawner != nullptr ? spawner(body, arg, id) : LumoThreadRunKeptLater(body, arg, id, wake);
}

} // namespace

extern "C" void schedulerSetSpawner(ConnectionThreadSpawner spawner)
{
    __atomic_store_n(&g_spawner, spawner, __ATOMIC_SEQ_CST);
}

// ---- the connection-thread list ----

extern "C" int tc_find(LumoThread id)
{
    for (LumoThread t : g_threads)
        if (pthread_equal(t, id))
            return 1;
    return 0;
}

extern "C" int tc_add(LumoThread id)
{
    if (tc_find(id))
        return 0;
    try {
        g_threads.push_back(id);
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "tc_add(): Out of Memory");
        return -1;
    }
    return 0;
}

extern "C" int tc_del(LumoThread id)
{
    auto it = std::find_if(g_threads.begin(), g_threads.end(),
                           [id](LumoThread t) { return pthread_equal(t, id) != 0; });
    if (it == g_threads.end()) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "tc_del(): Thread not in the list.");
        return -1;
    }
    g_threads.erase(it);
    return 0;
}

extern "C" void tc_check_tids(void)
{
    ThreadListLock lock;
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        if (!LumoThreadAlive(*it)) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "tc_check_tids(): Thread %lu died abnormally",
                          static_cast<unsigned long>(*it));
            it = g_threads.erase(it);
        } else {
            ++it;
        }
    }
}

extern "C" int connectionThreadCount(void)
{
    ThreadListLock lock;
    return static_cast<int>(g_threads.size());
}

// ---- polls ----

extern "C" int poll_interval(const QueryNode *node)
{
    if (transactionMode != 1 && node->consecutive_failures > 0 &&
        TextInt(node, QUERY_SLOT_RETESTS) > 0)
        return TextInt(node, QUERY_SLOT_RETEST_INTERVAL);
    return TextInt(node, QUERY_SLOT_POLL_INTERVAL);
}

extern "C" void *connectionThread(void *arg)
{
    auto *node = static_cast<QueryNode *>(arg);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Connection thread spawned");
    const MonitorDefinition *definition = getMonitorDefinition();
    if (definition != nullptr && definition->testService != nullptr)
        definition->testService(node);
    query_node_set_running(node, 0);

    // Last touch of anything the scheduler may free: after this the node
    // can go.
    ThreadListLock lock;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Decreasing thread count to %d",
                  static_cast<int>(g_threads.size()) - 1);
    tc_del(pthread_self());
    return nullptr;
}

extern "C" int waitForConnectionSlot(int maxcca)
{
    while (monitorStopFlag() == 0) {
        {
            ThreadListLock lock;
            const int count = static_cast<int>(g_threads.size());
            if (count < maxcca) {
                LumoZepMsgLog(LumoZepMSG_DEBUG, "Increasing thread count to %d", count + 1);
                return 0;
            }
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Waiting to spawn another connection");
        }
        // About a second, but a slot that frees up meanwhile is taken at once.
        for (int i = 0; i < 20 && monitorStopFlag() == 0; ++i) {
            PauseMilliseconds(50);
            ThreadListLock lock;
            if (static_cast<int>(g_threads.size()) < maxcca)
                break;
        }
    }
    return -1;
}

extern "C" void waitForConnectionThreads(void)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Waiting for all connection threads to finish");
    const int flag = monitorStopFlag();
    if (flag > 0 && flag != 99 && connectionThreadCount() > 0)
        LumoZepMsgLog(LumoZepMSG_INFO, "Send signal %d again to exit immediately", flag);

    // Only a stop at once ends the wait early; the tests that still run keep
    // their nodes, which nothing frees before the process ends.
    for (int round = 0;; ++round) {
        if (round % 10 == 0)
            tc_check_tids();
        const int running = connectionThreadCount();
        if (running <= 0)
            return;
        if (monitorStopFlag() == -1) {
            LumoZepMsgLog(LumoZepMSG_INFO, "Stopping at once - %d connection threads still running", running);
            return;
        }
        PauseMilliseconds(100);
    }
}

extern "C" void schedule_query(QueryNode *node, int maxcca)
{
    if (node == nullptr || query_node_running(node) || monitorStopFlag() != 0)
        return;
    const char *lastText = query_node_get(node, QUERY_SLOT_LAST_START);
    const time_t lastStart = lastText != nullptr ? static_cast<time_t>(atol(lastText)) : 0;
    const time_t now = time(nullptr);
    // A last start in the future means the clock was set back: poll now
    // rather than wait for the clock to catch up.
    if (lastStart <= now && difftime(lastStart + poll_interval(node), now) > 0)
        return;

    if (waitForConnectionSlot(maxcca) != 0 || monitorStopFlag() != 0)
        return;

    const char *host = query_node_get(node, QUERY_SLOT_HOST);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Spawning connection thread to '%s' ...",
                  host != nullptr ? host : "");
    const std::string previous = lastText != nullptr ? lastText : "";
    char started[32];
    snprintf(started, sizeof started, "%lu", static_cast<unsigned long>(time(nullptr)));
    query_node_set(node, QUERY_SLOT_LAST_START, started);
    query_node_set_running(node, 1);

    int rc = 0;
    LumoKeptWake wake = nullptr;
    {
        // Counted in the same step as it starts: nobody waiting for running
        // tests can miss it, and it cannot leave the list before it is in.
        ThreadListLock lock;
        try {
            g_threads.reserve(g_threads.size() + 1);
        } catch (const std::bad_alloc &) {
            rc = ENOMEM;
        }
        LumoThread id{};
        if (rc == 0)
            rc = Spawn(connectionThread, node, &id, &wake);
        if (rc == 0)
            g_threads.push_back(id); // room reserved above: cannot fail
    }
    LumoThreadKeptWake(wake);
    if (rc != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to spawn connection thread.");
        // Not running after all: it is started again at a later cycle.
        query_node_set(node, QUERY_SLOT_LAST_START, previous.c_str());
        query_node_set_running(node, 0);
        return;
    }
    PauseMilliseconds(monitorPause());
}

extern "C" void schedule_queries(List queries, int maxcca)
{
    if (queries == nullptr)
        return;
    for (void *item = ListFirst(queries); item != nullptr && monitorStopFlag() == 0;
         item = ListNext(item))
        schedule_query(static_cast<QueryNode *>(item), maxcca);
}
