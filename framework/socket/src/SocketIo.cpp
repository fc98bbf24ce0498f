// Line reads out of the record's buffer, writes and closing.
#include "SocketInternal.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoZepMsg.h"

using namespace lumosocket;

namespace {

constexpr int kFillLimit = TCPSOCKET_BUFFER_SIZE - 1;

// The held bytes start at bufferStart, so that taking a line only moves the
// offset; they are moved back to the front only before a receive, when what
// is left is the start of a line.
char *heldBytes(TCPsocket *sock)
{
    return sock->buffer + sock->bufferStart;
}

const char *findLineFeed(const char *from, int count)
{
    return static_cast<const char *>(memchr(from, '\n', static_cast<size_t>(count)));
}

// An empty buffer starts at the front again. An offset that does not fit
// the buffer comes from code that knows nothing of it (it reset the count
// only): the held bytes are then at the front.
void normaliseHeld(TCPsocket *sock)
{
    if (sock->bufferCount <= 0)
        sock->bufferCount = 0;
    else if (sock->bufferCount > kFillLimit)
        sock->bufferCount = kFillLimit;
    if (sock->bufferCount == 0 || sock->bufferStart < 0 || sock->bufferStart > kFillLimit - sock->bufferCount)
        sock->bufferStart = 0;
}

// Moves the held bytes (the start of a line) to the front of the buffer,
// where the receive expects them.
void compactHeld(TCPsocket *sock)
{
    if (sock->bufferStart > 0)
        memmove(sock->buffer, heldBytes(sock), static_cast<size_t>(sock->bufferCount));
    sock->bufferStart = 0;
}

// The result of a read once the stream has ended (closed or failed) and
// nothing is buffered. `earlier` tells that the end was seen by an earlier
// read: only then does the closed flag turn a close into -1, so the read that
// meets the close gives 0 either way.
int endedResult(const TCPsocket *sock, bool earlier, int closedFlag)
{
    if (sock->savedError == TCPSOCKET_PEER_CLOSED) {
        if (!earlier)
            return 0;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "TCPsocketRead: tcp_error");
        return closedFlag ? -1 : 0;
    }
    if (sock->savedError == ETIMEDOUT + 1) {
        errno = ETIMEDOUT;
        return -2;
    }
    errno = sock->savedError - 1;
    return -1;
}

enum class Fill {
    Line,     // a line feed, or as many bytes as wanted
    Ended,    // this read met the close or a receive error (now saved)
    Saved,    // an earlier read met it
    Timeout,  // nothing arrived within the limit
    Error     // the wait failed
};

// Receives until the buffer holds a line feed or `wanted` bytes, or the
// stream ends. The held bytes (known to hold no line feed) are at the front
// on return, and *lineFeed points at the first line feed or is null; only
// the newly received bytes are scanned. A receive comes first; only when
// nothing is there does the read wait, with a poll bounded by the socket's
// time limit, counted from the moment the data stopped coming.
Fill fillBuffer(TCPsocket *sock, int wanted, const char **lineFeed)
{
    const int limitMs = limitToMilliseconds(sock->timeout);
    bool waiting = false;
    long double waitStart = 0;
    *lineFeed = nullptr;
    compactHeld(sock);
    while (*lineFeed == nullptr && sock->bufferCount < wanted) {
        if (sock->savedError != TCPSOCKET_NO_ERROR)
            return Fill::Saved;
        char *const end = sock->buffer + sock->bufferCount;
        const ssize_t got = recv(sock->fd, end, static_cast<size_t>(kFillLimit - sock->bufferCount), 0);
        if (got > 0) {
            sock->bufferCount += static_cast<int>(got);
            *lineFeed = findLineFeed(end, static_cast<int>(got));
            waiting = false;
            continue;
        }
        if (got == 0) {
            sock->savedError = TCPSOCKET_PEER_CLOSED;
            return Fill::Ended;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            sock->savedError = errno + 1;
            return Fill::Ended;
        }
        int waitMs = limitMs;
        const auto now = monotonicSeconds();
        if (!waiting) {
            waiting = true;
            waitStart = now.value_or(0);
        } else if (now) {
            const long double spentMs = (*now - waitStart) * 1000.0L;
            waitMs = spentMs >= limitMs ? 0 : limitMs - static_cast<int>(spentMs);
        }
        const int ready = waitMs > 0 ? pollFor(sock->fd, POLLIN, waitMs) : 0;
        if (ready == 0) {
            LumoZepMsgLog(LumoZepMSG_INFO, "Timeout reached while selecting socket %d for reading", sock->fd);
            errno = ETIMEDOUT;
            return Fill::Timeout;
        }
        if (ready < 0 || (ready & POLLNVAL) != 0) {
            const int error = ready < 0 ? errno : EBADF;
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to select open socket %d for reading - %s", sock->fd,
                          errorText(error).c_str());
            errno = error;
            return Fill::Error;
        }
    }
    return Fill::Line;
}

} // namespace

extern "C" int TCPsocketReadLine(TCPsocket *sock, char *buffer, int size, int closedFlag)
{
    if (sock == nullptr || buffer == nullptr || size < 3) {
        errno = EINVAL;
        return -1;
    }
    buffer[0] = '\0';  // what a failed read leaves
    const int longest = size - 2;

    normaliseHeld(sock);
    const char *lineFeed = findLineFeed(heldBytes(sock), sock->bufferCount);
    if (lineFeed == nullptr) {
        if (sock->fd <= 0 && sock->bufferCount == 0) {
            errno = EBADF;
            return -1;
        }
        const int wanted = longest < kFillLimit ? longest : kFillLimit;
        const Fill fill = sock->fd > 0 ? fillBuffer(sock, wanted, &lineFeed) : Fill::Saved;
        if (fill == Fill::Timeout)
            return -2;
        if (fill == Fill::Error)
            return -1;
        if (fill != Fill::Line && sock->bufferCount == 0)
            return endedResult(sock, fill == Fill::Saved, closedFlag);
    }

    // The line up to and including its line feed, or everything buffered
    // when the stream ended without one; never more than `longest`.
    const char *held = heldBytes(sock);
    int taken = lineFeed != nullptr ? static_cast<int>(lineFeed - held) + 1 : sock->bufferCount;
    if (taken > longest)
        taken = longest;
    memcpy(buffer, held, static_cast<size_t>(taken));
    buffer[taken] = '\0';
    for (int end = taken; end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r'); --end)
        buffer[end - 1] = '\0';
    sock->bufferCount -= taken;
    sock->bufferStart = sock->bufferCount > 0 ? sock->bufferStart + taken : 0;
    return taken;
}

extern "C" int TCPsocketRead(TCPsocket *sock, char *buffer, int size)
{
    return TCPsocketReadLine(sock, buffer, size, 0);
}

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
