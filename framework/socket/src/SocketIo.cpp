// Line reads of the plain stream, writes and closing.
#include "SocketInternal.h"
#include "LumoSocketLines.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoZepMsg.h"

using namespace lumosocket;

// Tries recv first and polls only when nothing is there, so data already queued costs no extra
// call. This relies on the non-blocking descriptor made by createSocket; on a blocking one recv
// could wait past the limit. It gives the byte count, possibly less than space, or one of the
// kReceive codes. `shorten`, when given, trims each wait to an outer bound.
int lumosocket::receivePlainWithin(TCPsocket *sock, char *to, int space, WaitShortener shorten)
{
    const int limitMs = limitToMilliseconds(sock->timeout);
    bool waiting = false;
    long double waitStart = 0;
    for (;;) {
        // Asking for 1 ms and getting 0 means the outer bound is used up. As this comes before
        // recv, bytes that arrive after the bound are left in the socket.
        if (shorten != nullptr && shorten(1) == 0) {
            errno = ETIMEDOUT;
            return kReceiveTimeout;
        }
        const ssize_t got = recv(sock->fd, to, static_cast<size_t>(space), 0);
        if (got > 0)
            return static_cast<int>(got);
        if (got == 0) {
            sock->savedError = TCPSOCKET_PEER_CLOSED;
            return kReceiveEnded;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Stored one higher than errno; endedResult in the line reader takes the 1 off again
            // and turns a saved ETIMEDOUT into -2.
            sock->savedError = errno + 1;
            return kReceiveEnded;
        }
        // The first wait gets the whole limit and later ones what is left of it, so wake-ups
        // without data do not extend it. With a limit of 5000 ms and a wake-up after 1.2 s, 3800
        // ms remain. If the clock cannot be read on a later pass, that wait gets the full limit.
        int waitMs = limitMs;
        const auto now = monotonicSeconds();
        if (!waiting) {
            waiting = true;
            waitStart = now.value_or(0);
        } else if (now) {
            const long double spentMs = (*now - waitStart) * 1000.0L;
            waitMs = spentMs >= limitMs ? 0 : limitMs - static_cast<int>(spentMs);
        }
        const int boundMs = shorten != nullptr ? shorten(waitMs) : waitMs;
        const int ready = boundMs > 0 ? pollFor(sock->fd, POLLIN, boundMs) : 0;
        if (ready == 0) {
            if (boundMs < waitMs)
                continue; // the outer bound ended the wait: said at the loop's top
            LumoZepMsgLog(LumoZepMSG_INFO, "Timeout reached while selecting socket %d for reading", sock->fd);
            errno = ETIMEDOUT;
            return kReceiveTimeout;
        }
        // Only an invalid descriptor is an error here. A hang-up or socket error goes round to
        // recv, which reports and saves it. A failed wait leaves savedError alone, so the next
        // read tries again.
        if (ready < 0 || (ready & POLLNVAL) != 0) {
            const int error = ready < 0 ? errno : EBADF;
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to select open socket %d for reading - %s", sock->fd,
                          errorText(error).c_str());
            errno = error;
            return kReceiveWaitFailed;
        }
    }
}

namespace {

int receivePlain(TCPsocket *sock, char *to, int space)
{
    return receivePlainWithin(sock, to, space, nullptr);
}

} // namespace

// The count includes the line end that was cut off: "250 OK\r\n" leaves "250 OK" in buffer and
// gives 8. A close gives 0, an error -1 and a time-out -2.
extern "C" int TCPsocketReadLine(TCPsocket *sock, char *buffer, int size, int closedFlag)
{
    const bool open = sock != nullptr && sock->fd > 0;
    return readLineThrough(sock, buffer, size, closedFlag, open, receivePlain, "TCPsocketRead: tcp_error");
}

extern "C" int TCPsocketRead(TCPsocket *sock, char *buffer, int size)
{
    return TCPsocketReadLine(sock, buffer, size, 0);
}

// Gives 0 once the kernel has taken all the bytes, which does not mean the peer has them. After a
// failure part of the data may already be sent, so repeating the whole call could send it twice.
extern "C" int TCPsocketWrite(TCPsocket *sock, const char *data, int length)
{
    if (sock == nullptr || sock->fd <= 0) {
        errno = EBADF;
        return -1;
    }
    if (length < 0 || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket %d: Sending %d bytes", sock->fd, length);
    // Send first; wait (bounded) only when the socket takes nothing.
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        const ssize_t n = send(sock->fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        const int ready = TCPsocketSelectWrite(sock);
        if (ready != 0)
            return ready;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket %d: Finished sending", sock->fd);
    return 0;
}

extern "C" int TCPsocketClose(TCPsocket *sock)
{
    if (sock == nullptr || sock->fd <= 0)
        return -1;
    // The route is found by the record's remote and local addresses, so both must still be intact
    // here.
    if (sock->routeFlag)
        releaseLocalRoute(sock);
    const int fd = sock->fd;
    // Reset first: whatever happens below, the record no longer names this
    // descriptor, so a second close cannot hit a descriptor reused by
    // another thread.
    sock->fd = 0;
    sock->bufferCount = 0;
    sock->bufferStart = 0;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Closing socket %d ...", sock->host, fd);
    shutdown(fd, SHUT_RDWR);
    return close(fd) == 0 ? 0 : -1;
}
