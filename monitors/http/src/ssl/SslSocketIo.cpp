// Line reads, writes and closing of an SSL connection.
#include "SslInternal.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "LumoSocketLines.h"
#include "LumoZepMsg.h"
#include "PollDeadline.h"

using namespace httpssl;

namespace {

// Moves data over a non-blocking SSL connection within the socket's time limit. Reads, peeks and
// writes try OpenSSL first; only when it asks for the socket to become readable or writable do
// they wait, and then they repeat the call. Line reads pass through the socket library, which is
// given the decrypting function here as its source of bytes. Failures travel in errno or, when a
// read stream ends, in the record's savedError. Closing shuts the socket and then frees the SSL
// parts.
SSL *sslOf(const TCPsocket *sock)
{
    return static_cast<SSL *>(sock->ssl);
}

// Waits for `events` at most what is left of the socket's time limit since
// `since` (the last progress). 0 ready; -2 time-out; -1 error (errno).
int waitWithin(TCPsocket *sock, short events, const std::optional<long double> &since)
{
    const char *what = events == POLLOUT ? "writing" : "reading";
    // With a limit of 30 s and `since` 12 s ago, 18 s are left. If the clock gives no reading, the
    // whole limit applies to this wait.
    long double left = sock->timeout;
    if (since) {
        const auto now = monotonicSeconds();
        if (now)
            left -= *now - *since;
    }
    const int limitMs = left > 0 ? limitToMilliseconds(left) : 0;
    // A fetch's reads end at its poll's bound too (PollDeadline.h).
    const int boundMs = lumo::http::WithinPollDeadline(limitMs);
    // With no time left the poll is skipped and the case is handled as a time-out.
    const int ready = boundMs > 0 ? pollFor(sock->fd, events, boundMs) : 0;
    if (ready == 0) {
        // With limitMs 5000 and boundMs 1200 it was the poll's bound that ran out, not the
        // socket's limit, so the socket time-out line is not logged.
        if (boundMs < limitMs)
            lumo::http::PollDeadlinePassed();
        else
            LumoZepMsgLog(LumoZepMSG_INFO, "Timeout reached while selecting socket %d for %s", sock->fd, what);
        errno = ETIMEDOUT;
        return -2;
    }
    // A hang-up or error event passes as ready, so that the next SSL call finds the cause.
    // POLLNVAL comes without an errno, hence EBADF.
    if (ready < 0 || (ready & POLLNVAL) != 0) {
        const int error = ready < 0 ? errno : EBADF;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to select open socket %d for %s - %s", sock->fd, what,
                      errorText(error).c_str());
        errno = error;
        return -1;
    }
    return 0;
}

// The saved error for an SSL call that ended the stream.
int endOfStreamError(int sslError, int systemError)
{
    if (sslError == SSL_ERROR_ZERO_RETURN)
        return TCPSOCKET_PEER_CLOSED;
    // savedError holds errno plus one, so ECONNRESET, 104 on Linux, is kept as 105. A zero errno
    // means the stream ended without a closing alert, which counts as closed by the peer.
    if (sslError == SSL_ERROR_SYSCALL)
        return systemError != 0 ? systemError + 1 : TCPSOCKET_PEER_CLOSED;
    return EPROTO + 1;
}

// One decryption into the record's buffer. SSL_read comes before any wait,
// so bytes that OpenSSL has already decrypted (SSL_pending) are taken
// without asking the socket, which may have nothing more to say.
int receiveSsl(TCPsocket *sock, char *to, int space)
{
    SSL *ssl = sslOf(sock);
    // Taken once per call: pieces of a record that yield no decrypted bytes do not extend the
    // limit.
    const auto since = monotonicSeconds();
    for (;;) {
        if (lumo::http::PollDeadlinePassed()) {
            errno = ETIMEDOUT;
            return lumosocket::kReceiveTimeout;
        }
        LumoZepMsgLog(LumoZepMSG_DEBUG, "READING.......");
        // SSL_get_error also looks at this thread's error queue, so an old entry could make a
        // plain "want read" look like a failure. Clearing errno likewise lets zero mean that no
        // system error occurred.
        ERR_clear_error();
        errno = 0;
        const int got = SSL_read(ssl, to, space);
        // Copied at once, because the calls that follow may change errno.
        const int systemError = errno;
        const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, got);
        sslLogErrors();
        if (got > 0)
            return got;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // The direction comes from the error and not from the operation: a read may have to
            // send handshake data first, and a write may have to receive some.
            const int ready = waitWithin(sock, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, since);
            if (ready == -2)
                return lumosocket::kReceiveTimeout;
            if (ready != 0)
                return lumosocket::kReceiveWaitFailed;
            continue;
        }
        sock->savedError = endOfStreamError(error, systemError);
        return lumosocket::kReceiveEnded;
    }
}

} // namespace

extern "C" int SSLsocketReadLine(TCPsocket *sock, char *buffer, int size, int closedFlag)
{
    const bool open = sock != nullptr && sock->fd > 0 && sock->ssl != nullptr;
    return lumosocket::readLineThrough(sock, buffer, size, closedFlag, open, receiveSsl, "SSLsocketRead: tcp_error");
}

extern "C" int SSLsocketRead(TCPsocket *sock, char *buffer, int size)
{
    return SSLsocketReadLine(sock, buffer, size, 0);
}

// Returns 0 when a read will find data or the end of the stream, -2 on time-out and -1 on error.
extern "C" int SSLsocketWaitForData(TCPsocket *sock)
{
    if (sock == nullptr || sock->fd <= 0 || sock->ssl == nullptr) {
        errno = EBADF;
        return -1;
    }
    SSL *ssl = sslOf(sock);
    const auto since = monotonicSeconds();
    for (;;) {
        if (SSL_pending(ssl) > 0)
            return 0;
        char byte = 0;
        ERR_clear_error();
        errno = 0;
        // Peeking leaves the byte for the next read. Polling alone would not do, since a readable
        // socket may carry only protocol messages, such as a TLS 1.3 session ticket.
        const int got = SSL_peek(ssl, &byte, 1);
        if (got > 0)
            return 0;
        const int error = SSL_get_error(ssl, got);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return 0; // closed or failed: the read that follows says which
        const int ready = waitWithin(sock, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, since);
        if (ready != 0)
            return ready;
    }
}

// Returns 0 once everything is sent, not a byte count. After -1 or -2 part of the data may already
// have gone out.
extern "C" int SSLsocketWrite(TCPsocket *sock, const char *data, int length)
{
    if (sock == nullptr || sock->fd <= 0 || sock->ssl == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (length < 0 || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    SSL *ssl = sslOf(sock);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket %d: SSL Sending %d bytes", sock->fd, length);
    int sent = 0;
    auto since = monotonicSeconds();
    while (sent < length) {
        ERR_clear_error();
        errno = 0;
        // After a wait OpenSSL requires the same data again; `sent` moves only on success, so the
        // retry repeats the same arguments.
        const int n = SSL_write(ssl, data + sent, length - sent);
        const int systemError = errno;
        const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
        sslLogErrors();
        if (n > 0) {
            sent += n;
            // Progress restarts the limit: with 10 s, a write that advances every 8 s may last far
            // longer than 10 s in all.
            since = monotonicSeconds();
            continue;
        }
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            // No progress: wait, but never longer than the time limit
            // since the last bytes went out.
            const int ready = waitWithin(sock, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, since);
            if (ready != 0)
                return ready;
            continue;
        }
        // This is errno itself, without the plus one that savedError carries.
        errno = error == SSL_ERROR_SYSCALL ? (systemError != 0 ? systemError : EPIPE) : EPROTO;
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket %d: Finished SSL sending", sock->fd);
    return 0;
}

// Each pointer is cleared once freed, and the OpenSSL frees accept null, so a second call or a
// half-opened connection does no harm. The record itself is not freed.
extern "C" void sslFreeSocket(TCPsocket *sock)
{
    if (sock == nullptr)
        return;
    ERR_clear_error();
    EVP_PKEY_free(static_cast<EVP_PKEY *>(sock->privateKey));
    sock->privateKey = nullptr;
    X509_free(static_cast<X509 *>(sock->serverCertificate));
    sock->serverCertificate = nullptr;
    SSL_free(sslOf(sock));
    sock->ssl = nullptr;
    sslRemoveThreadState();
}

extern "C" int SSLsocketClose(TCPsocket *sock)
{
    if (sock == nullptr)
        return -1;
    // The descriptor belongs to the record, so this call closes it and freeing the SSL object does
    // not.
    const int result = TCPsocketClose(sock);
    sslFreeSocket(sock);
    return result;
}
