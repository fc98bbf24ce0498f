// Reads and writes by socket type, the header block reader and the mapping
// of a failed connect to a page message.
#include "HttpFetch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "HttpResponse.h"
#include "HttpSsl.h"
#include "HttpTest.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "PollDeadline.h"

extern "C" const char *fetchErrorText(int error, char *buffer, size_t size)
{
    return TCPsocketErrorText(error, buffer, size);
}

// Picks the read by the socket's type, which lets the header and CONNECT code run unchanged over
// plain and SSL connections. An unknown type fails with -1 and nothing is read.
extern "C" int socketRead(TCPsocket *sock, char *buffer, int size)
{
    if (sock == nullptr)
        return -1;
    switch (sock->socketType) {
    case TCPSOCKET_TYPE_TCP:
        return pageSocketRead(sock, buffer, size); // TCPsocketRead within the poll's bound
    case TCPSOCKET_TYPE_SSL: {
        int flag = 0;
        // The property is asked for on each SSL read; when it can't be had, the flag counts as 0.
        if (LumoZepPropGetValue("SocketReadTcpErrorFlag", &flag) != LumoZepOK)
            flag = 0;
        return SSLsocketReadLine(sock, buffer, size, flag);
    }
    default:
        return -1;
    }
}

// Success is 0 and not a byte count: proxyConnect takes any other result as a failed write.
extern "C" int socketWrite(TCPsocket *sock, const char *data, int length)
{
    if (sock == nullptr)
        return -1;
    switch (sock->socketType) {
    case TCPSOCKET_TYPE_TCP:
        return TCPsocketWrite(sock, data, length);
    case TCPSOCKET_TYPE_SSL:
        return SSLsocketWrite(sock, data, length);
    default:
        return -1;
    }
}

extern "C" void closePageSocket(TCPsocket *sock)
{
    if (sock == nullptr)
        return;
    // The SSL pointer is tested as well as the type, so a socket that holds an SSL object but is
    // still marked as plain is closed through SSL too. A descriptor of 0 means that there is no
    // connection to close.
    if (sock->socketType == TCPSOCKET_TYPE_SSL || sock->ssl != nullptr)
        SSLsocketClose(sock);
    else if (sock->fd != 0)
        TCPsocketClose(sock);
}

// Returns 0 once the blank line after the headers is read, and -1 with the page failed on a read
// error, a close or too many bytes. A nonzero result of the line function is passed on at once,
// with the rest of the block unread and the page left to that function.
extern "C" int readHeaderBlock(PageBlock *page, TCPsocket *sock, HeaderLineFunction line, void *context)
{
    char buffer[TCPSOCKET_BUFFER_SIZE];
    bool started = false;
    long total = 0;
    for (;;) {
        // Cleared before and saved right after the read, so the message can't come from an older
        // error or from a later call.
        errno = 0;
        const int count = socketRead(sock, buffer, sizeof buffer);
        const int error = errno;
        if (count <= 0) {
            // A peer that closes before the block ends fails the page rather
            // than leaving it reading for ever.
            char text[256];
            setPageMessage(page, count < 0 ? fetchErrorText(error, text, sizeof text)
                                           : "Connection closed by foreign host");
            // A negative count becomes the status, which keeps a time-out apart from other errors.
            // A count of 0 means a close and would read as no failure, so it is stored as -1.
            page->status = count < 0 ? count : -1;
            return -1;
        }
        total += count;
        // The limit holds for the block as a whole, not for one line, so a server that sends
        // headers without end can't keep the page reading.
        if (total > HTTP_MAX_HEADER_BYTES) {
            setPageMessage(page, "HTTP Server Error");
            page->status = -1;
            return -1;
        }
        if (buffer[0] == '\0') {
            if (!started)
                continue;
            return 0;
        }
        started = true;
        if (line != nullptr) {
            const int rc = line(page, sock, buffer, context);
            if (rc != 0)
                return rc;
        }
    }
}

extern "C" int connectFailed(int result, PageBlock *page, const char *connectHost, int error)
{
    if (result >= 0)
        return 0;
    char text[256];
    const char *reason = fetchErrorText(error, text, sizeof text);
    LumoZepMsgLog(LumoZepMSG_INFO, "%s: Connection failed - %s", connectHost != nullptr ? connectHost : "",
                  reason);
    // These network errors are shown with their own text. Anything else becomes a plain
    // "Connection failed" on the page, and the log line above keeps the actual reason.
    switch (error) {
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        setPageMessage(page, reason);
        break;
    default:
        setPageMessage(page, "Connection failed");
        break;
    }
    // The page gets the connect's own result, while the caller only gets -1. The errno must be the
    // one saved right after the connect, as nothing here fetches it again.
    page->status = result;
    return -1;
}
