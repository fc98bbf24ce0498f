// The socket record: making, tuning, closing; streams; time; small helpers.
#include "commsInternal.h"

#include "LumoDmr.h"
#include "LumoZepMsg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace lumocomms {

// Makes, tunes and closes the bSocket record the transport passes around, with small helpers for
// text, sizes and time. A record starts zeroed and without a descriptor, may gain stdio streams
// that work on duplicates of its descriptor, and ends in closeSocket, which releases streams,
// descriptor and memory together. closeSocket also nulls the caller's pointer, so closing twice
// through the same pointer does nothing.
bSocket *newSocket()
{
    auto *sock = static_cast<bSocket *>(calloc(1, sizeof(bSocket)));
    // Zeroed memory would mean descriptor 0, which is a valid one; -1 marks a record without a
    // socket.
    if (sock != nullptr)
        sock->sock_id = -1;
    return sock;
}

std::string addressText(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

std::string errorText(int error)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be `buffer`.
    return strerror_r(error, buffer, sizeof(buffer));
}

int tuneConnection(int fd)
{
    const int on = 1;
    // No-delay: the protocol is stop-and-wait, so Nagle would hold each small
    // frame or acknowledgement back for a delayed ACK.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        return errno;
    // F_SETFL replaces the status flags, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    return 0;
}

namespace {

void closeRecord(bSocket *sock)
{
    // Streams go first: fclose flushes buffered output, which needs a connection that is not yet
    // shut down.
    if (sock->transmit != nullptr)
        fclose(sock->transmit);
    if (sock->receive != nullptr)
        fclose(sock->receive);
    detachSocket(sock); // the listener may no longer reach this descriptor
    if (sock->sock_id >= 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Shutting down socket %d", sock->sock_id);
        // Acts on the connection itself, so the peer sees the end even while a duplicate
        // descriptor is open elsewhere.
        shutdown(sock->sock_id, SHUT_RDWR);
        // From here on the kernel may reuse the number, so detachSocket has to come earlier.
        if (close(sock->sock_id) != 0) {
            const int e = errno;
            LumoZepMsgLog(LumoZepMSG_ERROR, "Can't close() socket %d - %s", sock->sock_id,
                          errorText(e).c_str());
        }
    }
    free(sock);
}

// Returns 0, an errno value, or -1 when the stream exists already, which is then left as it is.
int openStream(bSocket *sock, FILE **stream, const char *mode)
{
    if (sock == nullptr || sock->sock_id < 0)
        return EBADF;
    if (*stream != nullptr)
        return -1;
    // The stream owns this duplicate, so its fclose leaves sock_id open.
    const int copy = fcntl(sock->sock_id, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return errno;
    *stream = fdopen(copy, mode);
    if (*stream == nullptr) {
        const int e = errno;
        close(copy);
        return e;
    }
    return 0;
}

} // namespace

void closeSocket(bSocket **sock)
{
    if (sock == nullptr || *sock == nullptr)
        return;
    closeRecord(*sock);
    *sock = nullptr;
}

} // namespace lumocomms

using namespace lumocomms;

extern "C" int commsInitSockets(void)
{
    return 0;
}

extern "C" int commsShutdownSocket(bSocket **sock)
{
    if (sock == nullptr || *sock == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Can't shutdown an empty socket");
        return -1;
    }
    // Read now because closeSocket frees the record; both bits must be set for the pause.
    const int pause = ((*sock)->comms_flags & (kFlagClient | kFlagConnected)) == (kFlagClient | kFlagConnected);
    closeSocket(sock);
    if (pause)
        LumoCPUProtectWait(COMMS_SHUTDOWN_PAUSE_MS);
    return 0;
}

// Asks the kernel, so a socket bound to port 0 reports the port it was given.
extern "C" int commsGetSocketPort(const bSocket *sock)
{
    if (sock == nullptr || sock->sock_id < 0)
        return -1;
    sockaddr_in own{};
    socklen_t size = sizeof(own);
    if (getsockname(sock->sock_id, reinterpret_cast<sockaddr *>(&own), &size) != 0 || own.sin_family != AF_INET)
        return -1;
    return ntohs(own.sin_port);
}

// Capped at 2097151 KB so the product fits an int; 3 KB (3072 bytes) is raised to 4096, 8 KB gives
// 8192.
extern "C" int commsSocketBufferBytes(int kilobytes)
{
    if (kilobytes > INT_MAX / 1024)
        return INT_MAX / 1024 * 1024;
    const int bytes = kilobytes * 1024;
    return bytes < 3073 ? 4096 : bytes;
}

extern "C" int commsGetTransmitStream(bSocket *sock)
{
    return sock == nullptr ? EBADF : openStream(sock, &sock->transmit, "w");
}

extern "C" int commsGetReceiveStream(bSocket *sock)
{
    return sock == nullptr ? EBADF : openStream(sock, &sock->receive, "r");
}

// Wall-clock seconds, which jump when the system time is set; deadlines use nowMs instead.
extern "C" long double commsGetTime(void)
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0)
        return -1;
    return (long double)now.tv_sec + (long double)now.tv_usec / 1000000.0L;
}

extern "C" const char *Lumocomms_getversion(void)
{
    return "1.1";
}
