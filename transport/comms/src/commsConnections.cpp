// The process-wide list of connection threads and its count.
#include "commsInternal.h"

#include "List.h"
#include "LumoZepMsg.h"

#include <cerrno>
#include <mutex>

namespace {

struct connThreadCtrl {
    LumoThread tid;
    int used;
    long double creation_time;
    bSocket *client_socket;
};

// Recursive: commsDisplayConnections may be asked to lock while the caller
// already holds it.
std::recursive_mutex g_conn_lock;
List g_conn_list = nullptr;
int g_num_connections = 0;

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
}

} // namespace

namespace lumocomms {

void forgetConnection(LumoThread tid)
{
    std::lock_guard<std::recursive_mutex> hold(g_conn_lock);
    if (connThreadCtrl *entry = findEntry(tid); entry != nullptr)
        removeEntry(entry);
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
