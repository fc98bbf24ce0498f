// Waiting for a socket to become readable or writable: one poll bounded by
// the socket's time limit.
#include "SocketInternal.h"

#include <cerrno>
#include <poll.h>

#include "LumoZepMsg.h"

namespace {

int waitFor(TCPsocket *sock, short events, const char *what)
{
    if (sock == nullptr || sock->fd <= 0) {
        errno = EBADF;
        return -1;
    }
    const int r = lumosocket::pollFor(sock->fd, events, lumosocket::limitToMilliseconds(sock->timeout));
    if (r == 0) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Timeout reached while selecting socket %d for %s", sock->fd, what);
        errno = ETIMEDOUT;
        return -2;
    }
    if (r < 0 || (r & POLLNVAL) != 0) {
        const int error = r < 0 ? errno : EBADF;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to select open socket %d for %s - %s", sock->fd, what,
                      lumosocket::errorText(error).c_str());
        errno = error;
        return -1;
    }
    // Ready, or closed / failed: the next receive or send reports which.
    return 0;
}

} // namespace

extern "C" int TCPsocketSelectRead(TCPsocket *sock)
{
    return waitFor(sock, POLLIN, "reading");
}

extern "C" int TCPsocketSelectWrite(TCPsocket *sock)
{
    return waitFor(sock, POLLOUT, "writing");
}
