// The bridge's listener: one listening socket on the configured address, one
// thread per accepted connection.
#include "commsInternal.h"

#include "LumoDmr.h"
#include "LumoZepMsg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

using namespace lumocomms;

namespace {

// How long the listener waits at most for the thread of a connection it
// closed to make room.
constexpr int kEvictWaitMs = 2000;

// A thread that waits at its start until its starter has recorded it, so a
// connection thread can never end (and unregister) before its entry exists.
struct commsSuspendedThread {
    LumoMutex start_block;
    LumoThreadFunc suspended_function;
    void *parameter;
};

void *commsSuspendedThread_suspend(void *arg)
{
    auto *held = static_cast<commsSuspendedThread *>(arg);
    LumoMutexLock(held->start_block); // released by commsSuspendedThread_animate
    LumoMutexUnlock(held->start_block);
    LumoMutexDestroy(held->start_block);
    LumoThreadFunc body = held->suspended_function;
    void *parameter = held->parameter;
    free(held);
    return body(parameter);
}

// Starts body(parameter) held; 0 with *tid and *held set, else an error number.
int commsSuspendedThread_spawn(LumoThreadFunc body, void *parameter, LumoThread *tid, commsSuspendedThread **held)
{
    auto *h = static_cast<commsSuspendedThread *>(calloc(1, sizeof(commsSuspendedThread)));
    if (h == nullptr)
        return ENOMEM;
    if (int e = LumoMutexCreate(&h->start_block); e != 0) {
        free(h);
        return e;
    }
    h->suspended_function = body;
    h->parameter = parameter;
    LumoMutexLock(h->start_block);
    if (int e = LumoThreadSpawn(commsSuspendedThread_suspend, h, tid); e != 0) {
        LumoMutexUnlock(h->start_block);
        LumoMutexDestroy(h->start_block);
        free(h);
        return e;
    }
    *held = h;
    return 0;
}

void commsSuspendedThread_animate(commsSuspendedThread *held)
{
    LumoMutexUnlock(held->start_block);
}

struct ConnectionStart {
    bSocket *sock;
    LumoThreadFunc body;
};

// Runs on the connection's own thread: a peer that is slow to send its id
// delays only itself.
void *connectionMain(void *arg)
{
    ConnectionStart start = *static_cast<ConnectionStart *>(arg);
    free(arg);
    bSocket *sock = start.sock;
    const LumoThread self = commsGetThreadID();

    const int rc = exchangeIds(sock);
    const std::string peer = addressText(sock->cAddress);
    const int port = ntohs(sock->cAddress.sin_port);
    if (rc != COMMS_OK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to exchange Instance Id with %s:%d. ret=%d.\t Closing Connection.",
                      peer.c_str(), port, rc);
        closeSocket(&sock);
        forgetConnection(self);
        return nullptr;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Accepted connection from %s:%d - %s", peer.c_str(), port,
                  sock->other_guys_id[0] != '\0' ? sock->other_guys_id : "NO_ID");
    start.body(sock);
    forgetConnection(self); // in case the body did not unregister itself
    return nullptr;
}

// How long a stopping listener lets acknowledgements on their way go out.
constexpr int64_t kStopGraceMs = 500;

bool setOption(int fd, int level, int name, const void *value, socklen_t size, const char *message)
{
    if (setsockopt(fd, level, name, value, size) == 0)
        return true;
    const int e = errno;
    LumoZepMsgLog(LumoZepMSG_ERROR, message, errorText(e).c_str());
    errno = e;
    return false;
}

bool stopRequested(const serverThreadConfig *config)
{
    // Set by signal handlers and other threads with atomic stores.
    return config->signal_flag != nullptr && __atomic_load_n(config->signal_flag, __ATOMIC_SEQ_CST) != 0;
}

} // namespace

extern "C" int commsOpenServerSock(const socketConfig *conf, bSocket **sock)
{
    if (sock == nullptr)
        return EINVAL;
    *sock = nullptr;
    if (conf == nullptr)
        return EINVAL;
    bSocket *s = newSocket();
    if (s == nullptr)
        return ENOMEM;
    *sock = s;
    s->bind_time = commsGetTime();
    s->timeout = conf->timeout;
    s->sAddress.sin_family = AF_INET;
    s->sAddress.sin_addr.s_addr = conf->hostIP;
    s->sAddress.sin_port = htons(conf->port);
    // Listen where configured or not at all: 0 would mean every interface.
    if (conf->hostIP == 0 || conf->hostIP == 0xFFFFFFFFu) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "commsOpenServerSock: refusing to listen on %s",
                      addressText(s->sAddress).c_str());
        return EADDRNOTAVAIL;
    }

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return errno;
    s->sock_id = fd;

    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int e = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "commsOpenServerSock: Couldn't set socket to non-blocking - %s",
                      errorText(e).c_str());
        return e;
    }
    // Options before bind: address reuse only counts then, and the buffer
    // sizes decide the window scale offered to every accepted connection.
    const int buffer = commsSocketBufferBytes(conf->socketBufferSize);
    const int on = 1;
    const linger no_linger{1, 0};
    if (!setOption(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer), "commsOpenServerSock: can't set receive buffer - %s") ||
        !setOption(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer), "commsOpenServerSock: can't set send buffer - %s") ||
        !setOption(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on), "commsOpenServerSock: can't set keep_alive - %s") ||
        !setOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), "commsOpenServerSock: can't set reuse_addr - %s") ||
        !setOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on), "commsOpenServerSock: can't set NODELAY - %s") ||
        !setOption(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger), "commsOpenServerSock: can't set SO_LINGER - %s"))
        return errno;

    if (bind(fd, reinterpret_cast<const sockaddr *>(&s->sAddress), sizeof(s->sAddress)) != 0)
        return errno;
    socklen_t size = sizeof(s->sAddress);
    getsockname(fd, reinterpret_cast<sockaddr *>(&s->sAddress), &size);
    if (listen(fd, conf->backlog) != 0)
        return errno;
    return 0;
}

extern "C" int commsAcceptConnection(bSocket *listener, bSocket **conn)
{
    if (listener == nullptr || conn == nullptr)
        return -1;
    *conn = nullptr;
    listener->connection_time = commsGetTime();
    bSocket *s = newSocket();
    if (s == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to allocate memory for server socket structure");
        return -1;
    }
    socklen_t size = sizeof(s->cAddress);
    s->sock_id = accept4(listener->sock_id, reinterpret_cast<sockaddr *>(&s->cAddress), &size,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s->sock_id < 0) {
        free(s);
        return -1;
    }
    tuneConnection(s->sock_id); // accepted sockets do not reliably inherit no-delay
    size = sizeof(s->sAddress);
    getsockname(s->sock_id, reinterpret_cast<sockaddr *>(&s->sAddress), &size);
    s->timeout = listener->timeout;
    s->connection_time = listener->connection_time;
    *conn = s;
    return 0;
}

extern "C" void *commsServerThread(void *arg)
{
    auto *config = static_cast<serverThreadConfig *>(arg);
    if (config == nullptr)
        return nullptr;
    if (config->acceptThreadFunction == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't open server socket - %s", errorText(EINVAL).c_str());
        config->listen_error = EINVAL;
        __atomic_store_n(&config->listen_port, -1, __ATOMIC_RELEASE);
        return nullptr;
    }
    commsInitLumoInstanceId();

    bSocket *listener = nullptr;
    const int rc = commsOpenServerSock(&config->sConf, &listener);
    if (rc != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't open server socket - %s", errorText(rc).c_str());
        closeSocket(&listener);
        config->listen_error = rc;
        __atomic_store_n(&config->listen_port, -1, __ATOMIC_RELEASE);
        return nullptr;
    }
    __atomic_store_n(&config->listen_port, commsGetSocketPort(listener), __ATOMIC_RELEASE);

    bool max_state = false;
    while (!stopRequested(config)) {
        // Wait for a connection, but look at the stop flag every 100 ms.
        if (waitFd(listener->sock_id, POLLIN, nowMs() + 100) <= 0)
            continue;
        bSocket *conn = nullptr;
        if (commsAcceptConnection(listener, &conn) != 0) {
            LumoCPUProtectWait(100); // e.g. out of descriptors: don't spin on a ready listener
            continue;
        }

        if (openConnections() >= config->sConf.maxConnections) {
            if (!max_state) {
                max_state = true;
                LumoZepMsgLog(LumoZepMSG_DEBUG, "commsServerThread(): Entering Max Connection State. Threads:");
                commsDisplayConnections(1);
                LumoZepMsgLog(LumoZepMSG_DEBUG, "commsServerThread(): Entering Max Connection State. END OF LIST");
            }
            // Silent or idle connections must not keep a monitor out: the
            // idlest makes room (its monitor, if it is one, reconnects and
            // sends again from its queue).
            std::string idlest;
            if (config->sConf.maxConnections <= 0 || !closeIdlestConnection(&idlest)) {
                // Closed before the id exchange: the listener never waits on a peer.
                LumoZepMsgLog(LumoZepMSG_WARNING, "Max connections already active - dropping connection");
                closeSocket(&conn);
                continue;
            }
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Max connections already active - closing the connection from %s to make room",
                          idlest.c_str());
            // Its thread ends before the new one starts, so the threads never
            // outnumber maxConnections (bounded: one that does not end in
            // time is not waited for).
            waitConnectionsBelow(config->sConf.maxConnections, kEvictWaitMs);
        } else {
            max_state = false;
        }
        conn->timeout = config->sConf.timeout;
        conn->frame_timeout = config->sConf.frameTimeout;

        auto *start = static_cast<ConnectionStart *>(malloc(sizeof(ConnectionStart)));
        LumoThread tid{};
        commsSuspendedThread *held = nullptr;
        int spawned = ENOMEM;
        if (start != nullptr) {
            start->sock = conn;
            start->body = config->acceptThreadFunction;
            spawned = commsSuspendedThread_spawn(connectionMain, start, &tid, &held);
        }
        if (spawned != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't start a connection thread - %s", errorText(spawned).c_str());
            free(start);
            closeSocket(&conn);
            continue;
        }
        if (commsIncrementConnections(tid, conn) != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't record connection thread %lu", static_cast<unsigned long>(tid));
        commsSuspendedThread_animate(held);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Spawning connection thread %lu", static_cast<unsigned long>(tid));
    }

    // Stopping: no new connections, and no receive waits on its peer any
    // more. An acknowledgement already on its way gets a moment to reach its
    // monitor (which would otherwise send that event again); after that every
    // connection is shut both ways, so a send to a peer that never reads its
    // acknowledgements cannot hold the stop for the socket's timeout.
    closeSocket(&listener);
    const int64_t shut_both_at = nowMs() + kStopGraceMs;
    for (;;) {
        endAllConnections(nowMs() >= shut_both_at ? SHUT_RDWR : SHUT_RD);
        if (commsGetNumConnections() == 0)
            break;
        LumoCPUProtectWait(100);
    }
    return nullptr;
}
