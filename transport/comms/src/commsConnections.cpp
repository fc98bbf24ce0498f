// The process-wide list of connection threads and its count.
#include "commsInternal.h"

#include "List.h"
#include "LumoZepMsg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <sys/socket.h>

namespace {

struct connThreadCtrl {
    LumoThread tid;
    int used;
    long double creation_time;
    bSocket *client_socket;  // null once the socket is closed
    int64_t accepted_ms;     // nowMs() when listed
    int64_t last_frame_ms;   // nowMs() of its last whole frame, 0 for none yet
    bool garbage;            // sent bytes that cannot begin a frame since its last frame
    bool closing;            // told to close: no longer holds a slot
};

// Recursive: commsDisplayConnections may be asked to lock while the caller
// already holds it.
std::recursive_mutex g_conn_lock;
List g_conn_list = nullptr;
int g_num_connections = 0;
// Told each time a connection leaves the list.
std::condition_variable_any g_conn_left;

// Caller holds g_conn_lock. The list is made on first use and kept for the
// life of the process, so threads of an earlier listener can still unregister.
List connList()
{
    if (g_conn_list == nullptr)
        g_conn_list = ListCreate();
    return g_conn_list;
}

connThreadCtrl *findEntry(LumoThread tid)
{
    List list = connList();
    if (list == nullptr)
        return nullptr;
    for (void *item = ListFirst(list); item != nullptr; item = ListNext(item)) {
        auto *entry = static_cast<connThreadCtrl *>(item);
        if (pthread_equal(entry->tid, tid))
            return entry;
    }
    return nullptr;
}

void listEntries(int level)
{
    List list = connList();
    if (list == nullptr)
        return;
    for (void *item = ListFirst(list); item != nullptr; item = ListNext(item)) {
        const auto *entry = static_cast<const connThreadCtrl *>(item);
        LumoZepMsgLog(level, "  tid %lu socket %d since %.6Lf", static_cast<unsigned long>(entry->tid),
                      entry->client_socket != nullptr ? entry->client_socket->sock_id : -1, entry->creation_time);
    }
}

void removeEntry(connThreadCtrl *entry)
{
    ListDelete(g_conn_list, entry);
    ListFree(entry, nullptr);
    --g_num_connections;
    g_conn_left.notify_all();
}

connThreadCtrl *findSocket(const bSocket *sock)
{
    if (sock == nullptr || g_conn_list == nullptr)
        return nullptr;
    for (void *item = ListFirst(g_conn_list); item != nullptr; item = ListNext(item)) {
        auto *entry = static_cast<connThreadCtrl *>(item);
        if (entry->client_socket == sock)
            return entry;
    }
    return nullptr;
}

// Caller holds g_conn_lock, which keeps the descriptor open meanwhile
// (closing a socket detaches it under the same lock first).
void endConnection(connThreadCtrl *entry, int how)
{
    entry->closing = true;
    if (entry->client_socket != nullptr && entry->client_socket->sock_id >= 0)
        shutdown(entry->client_socket->sock_id, how);
}

} // namespace

namespace lumocomms {

void forgetConnection(LumoThread tid)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    if (connThreadCtrl *entry = findEntry(tid); entry != nullptr)
        removeEntry(entry);
}

bool waitConnectionsBelow(int limit, int waitMs)
{
    std::unique_lock<std::recursive_mutex> hold(g_conn_lock);
    return g_conn_left.wait_for(hold, std::chrono::milliseconds(waitMs),
                                [limit] { return g_num_connections < limit; });
}

void noteFrameReceived(bSocket *sock)
{
    sock->garbage_bytes = 0;
    sock->comms_flags &= ~kFlagGarbage;
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    if (connThreadCtrl *entry = findSocket(sock); entry != nullptr) {
        entry->last_frame_ms = nowMs();
        entry->garbage = false;
    }
}

void noteGarbage(bSocket *sock)
{
    if ((sock->comms_flags & kFlagGarbage) != 0)
        return;
    sock->comms_flags |= kFlagGarbage;
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    if (connThreadCtrl *entry = findSocket(sock); entry != nullptr)
        entry->garbage = true;
}

void detachSocket(const bSocket *sock)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    while (connThreadCtrl *entry = findSocket(sock))
        entry->client_socket = nullptr;
}

int openConnections()
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    int open = 0;
    if (g_conn_list != nullptr)
        for (void *item = ListFirst(g_conn_list); item != nullptr; item = ListNext(item))
            open += static_cast<connThreadCtrl *>(item)->closing ? 0 : 1;
    return open;
}

bool closeIdlestConnection(std::string *who)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    if (g_conn_list == nullptr)
        return false;
    // A connection sending garbage goes first, then one still waiting for
    // its first frame, before any that has delivered one: a flood of silent
    // or garbled connections then only pushes out its own kind, never a
    // working monitor.
    connThreadCtrl *victim = nullptr;
    const auto rank = [](const connThreadCtrl *e) {
        if (e->garbage)
            return std::make_pair(0, e->accepted_ms);
        return e->last_frame_ms == 0 ? std::make_pair(1, e->accepted_ms) : std::make_pair(2, e->last_frame_ms);
    };
    for (void *item = ListFirst(g_conn_list); item != nullptr; item = ListNext(item)) {
        auto *entry = static_cast<connThreadCtrl *>(item);
        if (entry->closing || entry->client_socket == nullptr || entry->client_socket->sock_id < 0)
            continue;
        if (victim == nullptr || rank(entry) < rank(victim))
            victim = entry;
    }
    if (victim == nullptr)
        return false;
    if (who != nullptr) {
        const bSocket *sock = victim->client_socket;
        const int64_t since = victim->last_frame_ms != 0 ? victim->last_frame_ms : victim->accepted_ms;
        *who = addressText(sock->cAddress) + ":" + std::to_string(ntohs(sock->cAddress.sin_port)) + " (" +
               (victim->garbage ? "garbage, " : "") + (victim->last_frame_ms == 0 ? "no frame in " : "idle for ") +
               std::to_string((nowMs() - since) / 1000) +
               " s)";
    }
    endConnection(victim, SHUT_RDWR);
    return true;
}

void endAllConnections(int how)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    if (g_conn_list != nullptr)
        for (void *item = ListFirst(g_conn_list); item != nullptr; item = ListNext(item))
            endConnection(static_cast<connThreadCtrl *>(item), how);
}

} // namespace lumocomms

extern "C" int commsGetNumConnections(void)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    return g_num_connections;
}

extern "C" LumoThread commsGetThreadID(void)
{
    return pthread_self();
}

extern "C" int commsIncrementConnections(LumoThread tid, bSocket *sock)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    List list = connList();
    auto *entry = list != nullptr ? static_cast<connThreadCtrl *>(ListAlloc(sizeof(connThreadCtrl))) : nullptr;
    if (entry == nullptr)
        return ENOMEM;
    entry->tid = tid;
    entry->used = 0;
    entry->creation_time = commsGetTime();
    entry->client_socket = sock;
    entry->accepted_ms = lumocomms::nowMs();
    entry->last_frame_ms = 0;
    entry->garbage = false;
    entry->closing = false;
    ListInsertAfter(list, entry, ListTail(list));
    ++g_num_connections;
    return 0;
}

extern "C" int commsDecrementConnections(LumoThread tid)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    connThreadCtrl *entry = findEntry(tid);
    if (entry == nullptr) {
        const auto shown = static_cast<unsigned long>(tid);
        LumoZepMsgLog(LumoZepMSG_ERROR, "commsDecrementConnections(): Can't find thread id:%lu in list", shown);
        LumoZepMsgLog(LumoZepMSG_ERROR, "UNFOUND TID WAS %lu LIST OF TIDS IS:", shown);
        listEntries(LumoZepMSG_ERROR);
        LumoZepMsgLog(LumoZepMSG_ERROR, "UNFOUND TID - end of list");
        return -1;
    }
    removeEntry(entry);
    return 0;
}

extern "C" void commsDisplayConnections(int lock)
{
    if (LumoZepMsgGetLevel() > LumoZepMSG_DEBUG)
        return;
    std::unique_lock<std::recursive_mutex> hold(g_conn_lock, std::defer_lock);
    if (lock)
        hold.lock();
    List list = connList();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "  Official numConnections is %d, our count is %d", g_num_connections,
                  list != nullptr ? int(ListNumItems(list)) : 0);
    listEntries(LumoZepMSG_DEBUG);
}
