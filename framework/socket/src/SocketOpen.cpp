// Opening a connection: lookup, optional local address or host route,
// non-blocking connect within the time limit, with lookup and connect times.
#include "SocketInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoZepMsg.h"

using namespace lumosocket;

namespace {

// Overwrites the fields without closing or freeing what they held, so a record in use must go
// through TCPsocketClose before it is opened again.
void resetRecord(TCPsocket *sock, const char *host, double timeout)
{
    sock->fd = 0;
    sock->ssl = nullptr;
    sock->serverCertificate = nullptr;
    sock->privateKey = nullptr;
    sock->socketType = TCPSOCKET_TYPE_TCP;
    // A host name too long for the field is cut here; the lookup uses the caller's full text.
    snprintf(sock->host, sizeof(sock->host), "%s", host);
    sock->timeout = timeout;
    memset(&sock->remote, 0, sizeof(sock->remote));
    memset(&sock->local, 0, sizeof(sock->local));
    sock->routeFlag = 0;
    sock->bufferCount = 0;
    sock->bufferStart = 0;
    sock->buffer[0] = '\0';
    sock->lastCutCarriageReturns = 0;
    sock->lastCutLineFeed = 0;
    sock->savedError = TCPSOCKET_NO_ERROR;
    // Reads and writes made through these slots follow whichever layer is installed; they start as
    // plain TCP.
    sock->readFunction = TCPsocketRead;
    sock->writeFunction = TCPsocketWrite;
}

// Closes the half-made connection, keeping errno for the caller.
int failOpen(TCPsocket *sock, int error)
{
    // The error comes in as an argument because releasing the route and closing may both change
    // errno. The route must be given back here, or its count in the shared table would never fall
    // to zero.
    if (sock->routeFlag)
        releaseLocalRoute(sock);
    if (sock->fd > 0)
        close(sock->fd);
    sock->fd = 0;
    errno = error;
    return -1;
}

// A non-blocking TCP socket (for the connect within the time limit) whose
// descriptor is not 0 (0 means "not open" in the record). The descriptor
// that replaces 0 shares its status flags.
int createSocket()
{
    // socket returns the lowest free number, which is 0 when standard input is closed. A failure,
    // -1, passes straight through the test below.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd != 0)
        return fd;
    // Asks for a copy numbered 1 or higher, then closes 0. If the copy fails, moved is -1 and
    // errno is that of fcntl, not of close.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// Binds to the configured local address, if any (AddRoute off).
int bindConfiguredAddress(TCPsocket *sock, const char *localAddress)
{
    const std::string ipAddress = ipAddressProperty();
    const auto chosen = pickLocalAddress(localAddress, ipAddress.c_str());
    if (!chosen)
        return 0;
    // Dereferenced below without a test: pickLocalAddress returns only text that has already
    // parsed as a non-zero address.
    const auto address = parseDottedQuad(chosen->c_str());
    bool reuseFailed = false;
    if (bindLocal(sock, *address, reuseFailed) != 0) {
        // Copied before the log calls, which may change errno.
        const int error = errno;
        if (reuseFailed)
            LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to make socket reuse address - %s",
                          errorText(error).c_str());
        else
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to bind socket to local address - %s",
                          errorText(error).c_str());
        errno = error;
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Using %s as my IP address", chosen->c_str());
    return 0;
}

// Waits for a connect in progress; 0 connected, else the error number.
int finishConnect(TCPsocket *sock)
{
    const int r = pollFor(sock->fd, POLLIN | POLLOUT, limitToMilliseconds(sock->timeout));
    if (r == 0)
        return ETIMEDOUT;
    if (r < 0)
        return errno;
    // A failed connect also wakes poll, so readiness alone proves nothing; SO_ERROR holds the
    // outcome, 0 meaning connected.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return errno;
    if (pending != 0)
        return pending;
    // No error is pending, yet the socket is neither readable nor writable, as with a bare
    // hang-up: counted as refused.
    if ((r & (POLLIN | POLLOUT)) == 0)
        return ECONNREFUSED;
    return 0;
}

} // namespace

// Gives 0, or -1 with errno and the record's descriptor at 0. The time limit applies to the lookup
// and to the connect separately, so both together may take nearly twice as long. The lookup is not
// interrupted; its time is judged only once it returns. A time that could not be measured stays
// -1.
extern "C" int TCPsocketOpen(TCPsocket *sock, const char *host, int port, double timeout,
                             long double *lookupTime, long double *connectTime, const char *localAddress)
{
    if (lookupTime != nullptr)
        *lookupTime = -1;
    if (connectTime != nullptr)
        *connectTime = -1;
    if (sock == nullptr || host == nullptr || port < 1 || port > 65535) {
        // The rest of the record is left as it was, but a descriptor of 0 makes a later
        // TCPsocketClose do nothing.
        if (sock != nullptr)
            sock->fd = 0;
        errno = EINVAL;
        return -1;
    }
    resetRecord(sock, host, timeout);

    auto before = monotonicSeconds();
    if (!before)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get time before host lookup", host);

    const in_addr_t address = resolveHost(host);
    if (address == 0)
        return -1;
    sock->remote.sin_family = AF_INET;
    sock->remote.sin_port = htons(static_cast<uint16_t>(port));
    sock->remote.sin_addr.s_addr = address;

    if (before) {
        const auto after = monotonicSeconds();
        if (!after) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get time after host lookup", host);
        } else {
            const long double took = *after - *before;
            // A late answer is dropped even though it was found, and the time reported is the
            // limit: with a timeout of 5 and a lookup of 7.2 seconds, lookupTime is 5. No socket
            // exists yet, so there is nothing to close.
            if (took > static_cast<long double>(timeout)) {
                if (lookupTime != nullptr)
                    *lookupTime = timeout;
                errno = ETIMEDOUT;
                return -1;
            }
            if (lookupTime != nullptr)
                *lookupTime = took;
        }
    }

    LumoZepMsgLog(LumoZepMSG_INFO, "%s: Opening connection to port %d", host, port);
    sock->fd = createSocket();
    if (sock->fd < 0) {
        const int error = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create a TCP socket - %s", errorText(error).c_str());
        // The record marks "not open" with 0, never with -1.
        sock->fd = 0;
        errno = error;
        return -1;
    }

    // A property that cannot be read also gives 0, so the default is a plain bind. A failed bind
    // ends the open here, unlike a failed route below.
    if (addRouteProperty() == 0) {
        if (bindConfiguredAddress(sock, localAddress) != 0)
            return failOpen(sock, errno);
    } else {
        useLocalInterface(sock);  // a connection without its route still goes ahead
    }

    before = monotonicSeconds();
    if (!before)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get time before connection attempt", host);

    // A non-blocking connect normally reports EINPROGRESS. After EINTR the attempt also goes on in
    // the background, so both are waited for rather than tried again.
    if (connect(sock->fd, reinterpret_cast<const sockaddr *>(&sock->remote), sizeof(sock->remote)) != 0) {
        const int error = errno;
        if (error != EINTR && error != EINPROGRESS)
            return failOpen(sock, error);
        const int result = finishConnect(sock);
        if (result != 0)
            return failOpen(sock, result);
    }

    if (before) {
        const auto after = monotonicSeconds();
        if (!after) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get time after successful connection", host);
        } else {
            // Unlike the lookup time, the real duration is reported even when it is over the limit
            // and the connection is then closed.
            const long double took = *after - *before;
            if (connectTime != nullptr)
                *connectTime = took;
            if (took > static_cast<long double>(timeout))
                return failOpen(sock, ETIMEDOUT);
        }
    }
    return 0;
}

// Without a local address argument, only the IpAddress property can choose the one to bind.
extern "C" int TCPsocketOpenPlain(TCPsocket *sock, const char *host, int port, double timeout,
                                  long double *lookupTime, long double *connectTime)
{
    return TCPsocketOpen(sock, host, port, timeout, lookupTime, connectTime, nullptr);
}
