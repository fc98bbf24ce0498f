// Pieces shared by the SSL layer's files; not part of its interface.
#ifndef HTTP_SSL_INTERNAL_H
#define HTTP_SSL_INTERNAL_H

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "HttpSsl.h"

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

// Seconds on the monotonic clock; nullopt when it cannot be read.
std::optional<long double> monotonicSeconds();

// A time limit in seconds as poll milliseconds: 0 for none, negative or
// NaN; rounded up; capped at INT_MAX.
int limitToMilliseconds(long double seconds);

// Waits for `events` on fd at most timeoutMs. Returns revents (> 0), 0 on
// time-out, -1 on error (errno kept). After a signal it waits only for
// what is left of the limit.
int pollFor(int fd, short events, int timeoutMs);

// The system's text for an error number, or "Unkown network error".
std::string errorText(int error);

} // namespace httpssl

#endif
