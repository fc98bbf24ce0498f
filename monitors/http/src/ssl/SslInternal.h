// Pieces shared by the SSL layer's files; not part of its interface.
#ifndef HTTP_SSL_INTERNAL_H
#define HTTP_SSL_INTERNAL_H

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "HttpSsl.h"
#include "LumoSocketWait.h"

namespace httpssl {

// The process-wide client context; null until sslInitialise made it.
SSL_CTX *clientContext();

// A BIO over a connected socket descriptor that sends with MSG_NOSIGNAL, so
// a peer that has gone away gives EPIPE instead of killing the process with
// SIGPIPE. The descriptor stays owned by the TCPsocket record. Null when
// memory runs out.
BIO *newSocketBio(int fd);

// Password callbacks (OpenSSL's pem_password_cb): the context's key uses
// the stored SSLKeyPassword, a connection's key the password passed as
// `argument`. Both copy the password into buf and return its length, or 0
// (the key cannot be decrypted) with a log line that never shows it.
int sslPasswordCallback(char *buf, int size, int rwflag, void *argument);
int sslElementPasswordCallback(char *buf, int size, int rwflag, void *argument);

// The socket library's clock, bounded waits and error texts.
using lumosocket::errorText;
using lumosocket::limitToMilliseconds;
using lumosocket::monotonicSeconds;
using lumosocket::pollFor;

} // namespace httpssl

#endif
