// Opening SSL on a connected socket: the SSL object, the connection's own
// client credentials, SNI, and the handshake within the time limit.
#include "SslInternal.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>

#include "LumoZepMsg.h"

using namespace httpssl;

namespace {

const char *nameOf(const char *host)
{
    return host != nullptr ? host : "";
}

// Closes the connection and frees its SSL parts, keeping errno for the
// caller. Always -1.
int failOpen(TCPsocket *sock)
{
    const int error = errno;
    TCPsocketClose(sock);
    sslFreeSocket(sock);
    errno = error;
    return -1;
}

bool isNumericAddress(const char *host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// SNI carries the page's host name so that name-based virtual hosts present
// their own certificate; a numeric address is never sent as a name.
void setServerName(SSL *ssl, const char *host)
{
    if (host == nullptr || *host == '\0' || isNumericAddress(host))
        return;
    if (SSL_set_tlsext_host_name(ssl, host) != 1) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Could not set the SSL server name", host);
        ERR_clear_error();
    }
}

bool hasText(const char *text)
{
    return text != nullptr && *text != '\0';
}

// The connection's own certificate and key. The key is read only together
// with its password (never logged); false after an Error line.
bool useCredentials(TCPsocket *sock, SSL *ssl, const SslCredentials *credentials)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Updating SSL credentials...");
    if (credentials == nullptr)
        return true;
    if (hasText(credentials->certificateFile)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket %d: Changing client certificate to [%s]", sock->fd,
                      credentials->certificateFile);
        if (SSL_use_certificate_file(ssl, credentials->certificateFile, SSL_FILETYPE_PEM) != 1) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Socket %d: Could not load client certificate [%s]", sock->fd,
                          credentials->certificateFile);
            sslLogErrors();
            errno = EINVAL;
            return false;
        }
    }
    if (!hasText(credentials->keyFile) || !hasText(credentials->keyPassword))
        return true;
    BIO *file = BIO_new_file(credentials->keyFile, "r");
    if (file == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Could not initialise SSL BIO.");
        sslLogErrors();
        errno = ENOENT;
        return false;
    }
    EVP_PKEY *key = PEM_read_bio_PrivateKey(file, nullptr, sslElementPasswordCallback,
                                            const_cast<char *>(credentials->keyPassword));
    BIO_free(file);
    if (key == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Could not read keyfile: %s", credentials->keyFile);
        sslLogErrors();
        errno = EINVAL;
        return false;
    }
    sock->privateKey = key;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket %d: Changing client private key to [%s]", sock->fd,
                  credentials->keyFile);
    if (SSL_use_PrivateKey(ssl, key) != 1) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Socket %d: Could not use client private key [%s]", sock->fd,
                      credentials->keyFile);
        sslLogErrors();
        errno = EINVAL;
        return false;
    }
    return true;
}

enum class Step { Done, Wait, Failed };

// One handshake step; on Wait, `events` tells what to wait for. On Failed,
// errno tells why.
Step handshakeStep(SSL *ssl, short &events)
{
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl);
    if (r == 1)
        return Step::Done;
    const int systemError = errno;
    const int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
        return Step::Wait;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
        return Step::Wait;
    }
    if (error == SSL_ERROR_SYSCALL)
        errno = systemError != 0 ? systemError : ECONNRESET;
    else
        errno = EPROTO;
    return Step::Failed;
}

// Runs the handshake to its end within `limit` seconds from `start`
// (nullopt: the clock failed, each wait is then bounded by the whole
// limit). Returns 0, or -1 with errno (ETIMEDOUT when the limit passed).
int runHandshake(TCPsocket *sock, SSL *ssl, const char *host, long double limit,
                 std::optional<long double> start)
{
    for (;;) {
        short events = 0;
        const Step step = handshakeStep(ssl, events);
        if (step == Step::Done)
            return 0;
        if (step == Step::Failed) {
            const int error = errno;
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: SSL handshake failed", host);
            sslLogErrors();
            errno = error;
            return -1;
        }
        int waitMs = limitToMilliseconds(limit);
        if (start) {
            const auto now = monotonicSeconds();
            if (!now) {
                LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to check timeout during SSL handshake", host);
            } else {
                const long double left = limit - (*now - *start);
                if (!(left > 0)) {
                    LumoZepMsgLog(LumoZepMSG_ERROR, "%s: SSL handshake failed", host);
                    errno = ETIMEDOUT;
                    return -1;
                }
                waitMs = limitToMilliseconds(left);
            }
        }
        const int ready = pollFor(sock->fd, events, waitMs);
        if (ready == 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: SSL handshake failed", host);
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0 || (ready & POLLNVAL) != 0) {
            const int error = ready < 0 ? errno : EBADF;
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: SSL handshake failed", host);
            errno = error;
            return -1;
        }
        // Readable, writable, or closed: the next step tells which.
    }
}

} // namespace

extern "C" int SSLsocketOpen(TCPsocket *sock, const char *host, int /*port*/, double timeout,
                             long double *handshakeTime, const SslCredentials *credentials)
{
    if (handshakeTime != nullptr)
        *handshakeTime = -1.0L;
    if (sock == nullptr) {
        errno = EINVAL;
        return -1;
    }
    host = nameOf(host);
    sock->ssl = nullptr;
    sock->serverCertificate = nullptr;
    sock->privateKey = nullptr;
    const auto start = monotonicSeconds();
    if (!start)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get time before SSL handshake", host);

    // From here the line buffer holds decrypted bytes only.
    sock->bufferCount = 0;
    sock->savedError = TCPSOCKET_NO_ERROR;
    sock->socketType = TCPSOCKET_TYPE_SSL;
    sock->readFunction = SSLsocketRead;
    sock->writeFunction = SSLsocketWrite;

    const int flags = sock->fd > 0 ? fcntl(sock->fd, F_GETFL) : -1;
    if (sock->fd <= 0)
        errno = EBADF;
    if (flags < 0 || fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to set socket connection to non-blocking - %s", host,
                      errorText(error).c_str());
        errno = error;
        return failOpen(sock);
    }

    SSL_CTX *ctx = clientContext();
    SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (ssl == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Socket %d: SSL_new() failed", sock->fd);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise new SSL state engine");
        sslLogErrors();
        errno = ENOMEM;
        return failOpen(sock);
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket %d: SSL_new() succeeded", sock->fd);
    sock->ssl = ssl;

    if (credentials != nullptr) {
        if (credentials->method != nullptr && SSL_set_ssl_method(ssl, credentials->method) != 1) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to set SSL method");
            errno = EINVAL;
            return failOpen(sock);
        }
        // credentials->extra has no reader, so it is not kept: the text is
        // only borrowed for this call and would dangle in the connection.
    }

    BIO *bio = newSocketBio(sock->fd);
    if (bio == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to associate TCP/IP connection with SSL structure");
        errno = ENOMEM;
        return failOpen(sock);
    }
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns the BIO from here
    setServerName(ssl, host);

    if (!useCredentials(sock, ssl, credentials))
        return failOpen(sock);

    LumoZepMsgLog(LumoZepMSG_INFO, "%s: Initiating SSL handshake ...", host);
    if (runHandshake(sock, ssl, host, static_cast<long double>(timeout), start) != 0)
        return failOpen(sock);

    const auto end = monotonicSeconds();
    if (start && end && handshakeTime != nullptr)
        *handshakeTime = *end - *start;

    sock->serverCertificate = SSL_get1_peer_certificate(ssl);
    if (sock->serverCertificate != nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Socket: %d Using peer certificate", sock->fd);
    return 0;
}

extern "C" int SSLsocketConnect(TCPsocket *sock, const char *host, int port, double timeout,
                                long double *handshakeTime)
{
    return SSLsocketOpen(sock, host, port, timeout, handshakeTime, nullptr);
}
