// The listener and one receive thread per monitor connection.
#include "Bridge.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "LumoDmr.h"
#include "LumoSAF.h"
#include "LumoZepMsg.h"
#include "RateLimit.h"

namespace lumo::bridge {

namespace {

serverThreadConfig g_listenerConfig{};
std::thread g_listener;
std::atomic<bool> g_listenerStarted{false};

constexpr int kListenWaitStepMs = 10;
constexpr int kListenWaitSteps = 1000; // 10 s

struct Peer {
    char address[INET_ADDRSTRLEN] = "?";
    int port = 0;
};

Peer PeerOf(const bSocket *sock)
{
    Peer peer;
    inet_ntop(AF_INET, &sock->cAddress.sin_addr, peer.address, sizeof peer.address);
    peer.port = ntohs(sock->cAddress.sin_port);
    return peer;
}

struct RecvFree {
    void operator()(cData *msg) const { commsRecvFree(&msg); }
};
using Received = std::unique_ptr<cData, RecvFree>;

// How long a receive thread waits for room before it gives its event up:
// less than a monitor's default BridgeTimeout (10 s), so an event is never
// stored after its monitor stopped waiting for the acknowledgement and sent
// it again on a new connection.
constexpr int kSenderPatienceMs = 8000;
// Pacing: past a thirty-second of the ring unread by the modules that are
// taking events, a receive thread waits until they are down to a sixty-fourth
// (or this long), so the dispatch threads get the processor.
constexpr int kPaceWaitMs = 50;

// Whether the monitor is still waiting on this connection: not when it has
// closed it (or the listener shut it to make room).
bool SenderStillThere(int fd)
{
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    const int n = poll(&p, 1, 0);
    if (n < 0)
        return errno == EINTR;
    if (n == 0)
        return true;
    if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0)
        return false;
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

struct WaitingSender {
    int fd;
};

int StillWanted(void *arg)
{
    const auto *sender = static_cast<const WaitingSender *>(arg);
    return !stopRequested() && SenderStillThere(sender->fd) ? 1 : 0;
}

// "Queue full" lines from all receive threads: the first at once, then one
// per period.
std::mutex g_fullLinesMutex;
ComplaintLimiter g_fullLines{std::chrono::seconds(10)};

bool FullLineAllowed()
{
    std::lock_guard<std::mutex> lock(g_fullLinesMutex);
    return g_fullLines.Allow(Clock::now());
}

// Adds the event to the queue, waiting for room rather than overwriting an
// event that a module taking events has not taken: the monitor keeps the
// event until it is acknowledged, as it does while the bridge is away. The
// wait ends, with nothing stored, when the monitor has gone or after
// kSenderPatienceMs (the result is then SAF_ERR_FULL, as when the bridge
// stops first).
int AddWaitingForRoom(int queue, const cData *msg, const Peer &peer, int fd)
{
    const unsigned int ring = settings().qSize;
    safWaitForReaders(queue, ring / 32, ring / 64, kPaceWaitMs);
    WaitingSender sender{fd};
    const auto start = Clock::now();
    const int added = safAddItemToQWaitingWhile(queue, msg->data, msg->len, kSenderPatienceMs, StillWanted, &sender);
    if (added == SAF_ERR_FULL && !stopRequested()) {
        const long waited = static_cast<long>(std::chrono::duration_cast<Millis>(Clock::now() - start).count());
        if (FullLineAllowed())
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Queue %d full - the event from %s:%d is not stored after %ld ms: %s, so the monitor sends "
                          "it again",
                          queue, peer.address, peer.port, waited,
                          StillWanted(&sender) ? "the connection is closed unacknowledged"
                                               : "its connection was closed meanwhile");
    }
    return added;
}

// Stores one received message in the queue and only then acknowledges it.
// false when the connection should end (the monitor then keeps the message
// and sends it again over a new connection).
bool StoreAndAcknowledge(bSocket *sock, const cData *msg, const Peer &peer)
{
    const int queue = bridgeQueue();
    const bool empty = msg->len <= 0 || msg->data == nullptr;
    if (empty) {
        // Nothing to store: acknowledged so the monitor does not send it again.
        LumoZepMsgLog(LumoZepMSG_WARNING, "Empty event from %s:%d - discarded", peer.address, peer.port);
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Received event from %s:%d", peer.address, peer.port);
        const int added = AddWaitingForRoom(queue, msg, peer, sock->sock_id);
        if (added == SAF_ERR_FULL && !stopRequested())
            return false; // logged; the monitor still holds it
        if (added < 0) {
            // Refused (too large, or the bridge is stopping): not
            // acknowledged, so nothing is lost; the monitor still holds it.
            LumoZepMsgLog(stopRequested() ? LumoZepMSG_INFO : LumoZepMSG_ERROR,
                          "Queue %d refused the event from %s:%d (%d) - not acknowledged, the monitor keeps it",
                          queue, peer.address, peer.port, added);
            return false;
        }
        // The size lets an operator measure the events to size the queues.
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Added event from %s:%d to queue (%d bytes)", peer.address, peer.port,
                      msg->len);
    }
    const int acked = commsAckMsg(sock, msg);
    // The event is stored either way; waking the dispatch threads comes after
    // the acknowledgement so the monitor is not kept waiting for the wake-up.
    if (!empty)
        notifyNewItem();
    if (acked != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to acknowledge event from %s:%d (%d) - it is stored, and the monitor will send it again",
                      peer.address, peer.port, acked);
        return false;
    }
    return true;
}

const char *ErrorText(int error, char *buffer, size_t size) { return strerror_r(error, buffer, size); }

// The level of "Connection ... was terminated": a monitor that closed its
// connection between two events (as at its own stop) is normal; a
// connection the library cut off was named in a Warning already; anything
// else (a reset, a close inside a frame) is an error.
int TerminatedLevel(const bSocket *sock)
{
    switch (commsConnectionEnd(sock)) {
    case COMMS_END_PEER_CLOSED:
        return LumoZepMSG_INFO;
    case COMMS_END_LOGGED:
        return LumoZepMSG_DEBUG;
    default:
        return LumoZepMSG_ERROR;
    }
}

} // namespace

bool listenerStarted() { return g_listenerStarted.load(); }

void joinListener()
{
    if (g_listener.joinable())
        g_listener.join();
}

} // namespace lumo::bridge

using namespace lumo::bridge;

extern "C" void *bridgeConnectionThread(void *arg)
{
    bSocket *sock = static_cast<bSocket *>(arg);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Bridge connections thread spawned");
    const Peer peer = PeerOf(sock);
    char reason[256];

    bool open = true;
    while (open && !stopRequested()) {
        cData *raw = nullptr;
        if (commsRecvMsg(sock, &raw) != 0 || raw == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Comms error on socket from %s:%d - %s", peer.address, peer.port,
                          ErrorText(ENOMEM, reason, sizeof reason));
            break;
        }
        Received msg(raw);
        switch (msg->status) {
        case COMMS_OK:
            open = StoreAndAcknowledge(sock, msg.get(), peer);
            break;
        case COMMS_BROKEN:
            // At a stop the listener ends every connection: nothing went wrong.
            if (stopRequested())
                LumoZepMsgLog(LumoZepMSG_DEBUG, "Connection from %s:%d closed - the bridge is stopping",
                              peer.address, peer.port);
            else
                LumoZepMsgLog(TerminatedLevel(sock), "Connection from %s:%d was terminated", peer.address,
                              peer.port);
            open = false;
            break;
        case COMMS_NO_MEMORY:
            LumoZepMsgLog(LumoZepMSG_ERROR, "Comms error on socket from %s:%d - %s", peer.address, peer.port,
                          ErrorText(ENOMEM, reason, sizeof reason));
            open = false;
            break;
        case COMMS_BAD_FRAME:
            // A peer sending garbage was already named in a Warning.
            if (commsConnectionEnd(sock) != COMMS_END_LOGGED)
                LumoZepMsgLog(LumoZepMSG_ERROR, "Comms error on socket from %s:%d - %s", peer.address, peer.port,
                              "malformed frame header");
            open = false;
            break;
        default:
            // Nothing arrived in time (the normal idle result), or a bad
            // checksum that the monitor repairs by sending again.
            break;
        }
    }

    commsShutdownSocket(&sock);
    commsDecrementConnections(commsGetThreadID());
    return nullptr;
}

extern "C" int startListener(void)
{
    commsInitLumoInstanceId(); // fixed before any connection thread exists
    serverThreadConfig &config = g_listenerConfig;
    config.sConf = settings().socket;
    config.acceptThreadFunction = bridgeConnectionThread;
    config.signal_flag = &signal_flag;
    config.listen_error = 0;
    __atomic_store_n(&config.listen_port, 0, __ATOMIC_SEQ_CST);

    char host[INET_ADDRSTRLEN] = "?";
    struct in_addr address = {};
    address.s_addr = config.sConf.hostIP;
    inet_ntop(AF_INET, &address, host, sizeof host);
    LumoZepMsgLog(LumoZepMSG_INFO,
                  "Connection info: host:[%s] port:[%d] socketBuffer:[%d] timeout:[%d] maxConnections:[%d]", host,
                  config.sConf.port, config.sConf.socketBufferSize, config.sConf.timeout,
                  config.sConf.maxConnections);

    g_listener = std::thread([] { commsServerThread(&g_listenerConfig); });
    g_listenerStarted.store(true);

    int port = 0;
    for (int step = 0; step < kListenWaitSteps && port == 0; ++step) {
        port = __atomic_load_n(&config.listen_port, __ATOMIC_SEQ_CST);
        if (port == 0)
            LumoCPUProtectWait(kListenWaitStepMs);
    }
    if (port <= 0) {
        // Without a listener the bridge would run and receive nothing.
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't start the bridge listener on %s:%d", host, config.sConf.port);
        char reason[256];
        failStart("cannot listen on %s:%d (BridgeIPAddress, SocketPort) - %s", host, config.sConf.port,
                  port < 0 ? ErrorText(config.listen_error, reason, sizeof reason) : "the listener did not start");
        return 0;
    }
    // At System level: the line an operator waits for before starting monitors.
    LumoZepMsgLog(LumoZepMSG_SYSTEM, "Listening on %s:%d", host, port);
    return 1;
}
