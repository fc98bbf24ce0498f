/*
 * The HTTP monitor's SSL layer (OpenSSL 3).
 *
 * One process-wide client context, made at start-up from four properties
 * (SSLCertificateFile, SSLCipherSuite, SSLKeyFile, SSLKeyPassword), and an
 * SSL connection on top of a connected TCPsocket (LumoSocket.h): the
 * handshake within a time limit, line reads and writes through the record's
 * read and write slots, close, and the facts of the server's certificate
 * that the page fetch reports for the main page.
 *
 * Threads: the context is shared by every fetch worker (OpenSSL 3 does its
 * own locking); each connection belongs to the thread that opened it.
 *
 * Secrets: key passwords are never logged, shown or kept longer than
 * needed; SSLKeyPassword is held only while sslInitialise decrypts the
 * context's key, then wiped. Bytes
 * written to a connection are never logged (requests carry credentials):
 * the log names the socket and the length.
 *
 * Result codes follow the socket library: 0 success, -1 error (errno says
 * which; ETIMEDOUT for a handshake over the time limit), -2 a read or write
 * that timed out.
 */
#ifndef HTTP_SSL_H
#define HTTP_SSL_H

#include <stddef.h>

#include <openssl/ssl.h>

#include "LumoSocket.h"
#include "PropertyTable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Properties and start-up ---- */

/* The four SSL properties (all strings, each with an option taking a value):
 * SSLCertificateFile, SSLCipherSuite ("RC4:3DES:DES:+EXP"), SSLKeyFile and
 * SSLKeyPassword. */
extern const PropertyTableRow sslPropertyTable[];

/* defineSslProperties - makes the four properties (definePropertyTable).
 * Returns 0, or definePropertyTable's code (7, 8, 9). */
int defineSslProperties(void);

/*
 * initialiseSslSupport - Information "Initialising SSL support", then
 * sslInitialise. Returns 0; 1 when it failed (Error "Failed to initialise
 * SSL support routines"), which stops the monitor's start-up.
 */
int initialiseSslSupport(void);

/* cleanupSslSupport - sslCleanup when initialiseSslSupport succeeded.
 * Call at shutdown, when no connection is open. Returns 0. */
int cleanupSslSupport(void);

/*
 * sslInitialise - makes the client context from the properties:
 *   - TLS client method, session cache off, options SSL_OP_ALL and
 *     SSL_OP_NO_TLSv1 (plus SSL_OP_IGNORE_UNEXPECTED_EOF: a server that
 *     closes without a close_notify ends the stream like a plain close);
 *   - SSLCipherSuite as the cipher list. When it leaves no usable cipher
 *     below TLS 1.3 (the default list names only ciphers that OpenSSL 3 no
 *     longer has), Warning "Cipher suite %s matches no usable cipher - using
 *     the library default %s" and the library's default list is used, so
 *     TLS 1.2 servers stay reachable;
 *   - SSLKeyPassword decrypts SSLKeyFile, then is wiped (never logged);
 *   - SSLCertificateFile and SSLKeyFile (PEM) as the context's client
 *     certificate and key when set. An encrypted key without a password
 *     logs Warning "SSL key set in props, but no password" and stays
 *     unusable; a file that cannot be loaded logs a Warning (the handshake
 *     then goes on without it).
 * Returns 0, or 3 when the context could not be made or a property could
 * not be read (the Error names it). Run once, single-threaded.
 */
int sslInitialise(void);

/* sslCleanup - frees the context; Debug "SSL cleanup completed.".
 * sslInitialise may run again afterwards. */
void sslCleanup(void);

/*
 * sslLogErrors - takes the oldest entry of the calling thread's OpenSSL
 * error queue and logs Debug "OpenSSL status: OK" when there is none, else
 * "OpenSSL status: %s - %lu". Returns the entry's code (0 for none).
 */
unsigned long sslLogErrors(void);

/* sslRemoveThreadState - discards the calling thread's OpenSSL error queue.
 * Called when a poll ends. */
void sslRemoveThreadState(void);

/* ---- Connections ---- */

/*
 * Per-connection client credentials (the HTTPS build fills the last three
 * from the query's SSL fields). Texts are borrowed for the call only.
 *   method           null: the context's (TLS client) method
 *   extra            not used (nothing reads it); normally null
 *   certificateFile  PEM client certificate for this connection, or null/""
 *   keyFile          PEM private key for this connection; used only
 *                    together with a non-empty keyPassword (else the
 *                    context's key, if any, applies)
 *   keyPassword      the key's password; never logged
 */
typedef struct SslCredentials {
    const SSL_METHOD *method;
    const char *extra;
    const char *certificateFile;
    const char *keyFile;
    const char *keyPassword;
} SslCredentials;

/*
 * SSLsocketOpen - opens SSL on a connected socket (TCPsocketOpen done).
 *   sock           the record; on return its socket type is
 *                  TCPSOCKET_TYPE_SSL and its read and write slots are
 *                  SSLsocketRead and SSLsocketWrite. Its line buffer is
 *                  emptied first: from here it holds decrypted bytes (a
 *                  proxy's CONNECT answer must have been read to its end)
 *   host           the page's host name: sent as SNI (not for a numeric
 *                  address) and used in log lines
 *   port           not used (kept for the callers' symmetry)
 *   timeout        seconds for the whole handshake; every wait is a poll
 *                  bounded by what is left of it
 *   handshakeTime  out, seconds on the monotonic clock; -1 when not
 *                  measured (may be null)
 *   credentials    null, or the connection's own client credentials
 * Returns 0 with the server's certificate kept in the record; -1 on failure
 * (errno ETIMEDOUT when the time limit passed; Error "%s: SSL handshake
 * failed" and the other messages name the step). A client certificate or
 * key given in `credentials` that cannot be loaded fails the open (Error
 * "Could not read keyfile: %s" names the file only). After a failure the
 * descriptor is closed and the SSL parts are freed; SSLsocketClose is still
 * safe to call.
 */
int SSLsocketOpen(TCPsocket *sock, const char *host, int port, double timeout,
                  long double *handshakeTime, const SslCredentials *credentials);

/* SSLsocketConnect - SSLsocketOpen without credentials (the HTTP build). */
int SSLsocketConnect(TCPsocket *sock, const char *host, int port, double timeout,
                     long double *handshakeTime);

/*
 * SSLsocketReadLine - the next line of the decrypted stream, with the
 * results and rules of TCPsocketReadLine (the record's own 4096-byte line
 * buffer, pieces of size - 2 characters, the saved error, the closed flag:
 * after the read that met the peer's close, flag 1 gives -1 and flag 0
 * gives 0, with Debug "SSLsocketRead: tcp_error").
 * What OpenSSL has already decrypted is taken before waiting on the socket,
 * so a line inside a record that has arrived never waits for more network
 * data. Each wait is bounded by the socket's time limit since the last
 * bytes arrived; -2 (errno ETIMEDOUT) when it passes.
 */
int SSLsocketReadLine(TCPsocket *sock, char *buffer, int size, int closedFlag);
/* SSLsocketReadLine with flag 0: the read slot of an SSL socket. */
int SSLsocketRead(TCPsocket *sock, char *buffer, int size);

/*
 * SSLsocketWaitForData - waits until the peer has sent application data:
 * records without any (the session tickets a TLS 1.3 server sends after
 * the handshake) are taken and the wait goes on. The first bytes stay in
 * OpenSSL for the next read. The wait is bounded by the socket's time
 * limit from the call. Returns 0 when data is there, or when the stream has
 * ended or failed (the next read reports how); -2 on time-out (ETIMEDOUT);
 * -1 when the wait itself fails (errno).
 */
int SSLsocketWaitForData(TCPsocket *sock);

/*
 * SSLsocketWrite - sends all `length` bytes over SSL, waiting (bounded by
 * the socket's time limit) whenever OpenSSL asks to. Returns 0 when all
 * were sent; -2 when no progress was possible within the time limit
 * (ETIMEDOUT); -1 on error (errno).
 */
int SSLsocketWrite(TCPsocket *sock, const char *data, int length);

/*
 * SSLsocketClose - TCPsocketClose, then sslFreeSocket. Idempotent: a second
 * call (or one after a failed open) frees nothing twice and returns -1.
 * Returns TCPsocketClose's result.
 */
int SSLsocketClose(TCPsocket *sock);

/* sslFreeSocket - clears the thread's OpenSSL error queue and frees the
 * record's private key, server certificate and SSL object (each set to
 * null). Safe on a record without SSL parts. */
void sslFreeSocket(TCPsocket *sock);

/* ---- Certificate facts ----
 * Each takes the socket and an output text of `size` bytes (SSL_FACT_SIZE
 * in the page fetch); the text is always terminated. Returns 0 when the
 * fact is known; -1 when the socket has no SSL connection (or no server
 * certificate for the certificate's own facts), with "" written.
 */
#define SSL_FACT_SIZE 1024

/* Name of the cipher in use. */
int getSslCipherSuiteName(TCPsocket *sock, char *text, size_t size);
/* Number of ciphers the connection allows (its cipher list); -1 without an
 * SSL object. */
int getSslCipherCount(TCPsocket *sock);
/* Every cipher of the connection's list, each followed by one blank. A list
 * longer than the text ends after the last whole name that fits. */
int getSslCipherSuiteList(TCPsocket *sock, char *text, size_t size);
/* Secret bits of the cipher in use, "%d". */
int getSslEffectiveSessionKeyBits(TCPsocket *sock, char *text, size_t size);
/* OpenSSL's protocol version text ("TLSv1.3"). */
int getSslProtocolVersion(TCPsocket *sock, char *text, size_t size);
/* Subject / issuer of the server certificate in OpenSSL's one-line form. */
int getSslSubjectName(TCPsocket *sock, char *text, size_t size);
int getSslIssuerName(TCPsocket *sock, char *text, size_t size);
/* The certificate's version field plus 1 ("3" for X.509 v3). */
int getSslX509CertificateVersion(TCPsocket *sock, char *text, size_t size);
/* The serial number in decimal, however long (a leading "-" when
 * negative). */
int getSslCertificateSerialNumber(TCPsocket *sock, char *text, size_t size);
/* Bits of the certificate's public key, "%d"; "0" without certificate or
 * key (the result is then -1). */
int getSslPublicKeyLengthBits(TCPsocket *sock, char *text, size_t size);
/* Start and end of validity as "%d %b %Y %H:%M" in UTC with English month
 * names, or "INVALID" when there is no certificate or the date cannot be
 * read. A new text the caller frees (free()); null only when memory runs
 * out. */
char *getSslServerCertificateValidFrom(TCPsocket *sock);
char *getSslServerCertificateValidTo(TCPsocket *sock);

/*
 * sslCertificateFacts - hands every known fact to `post` as (metric name,
 * value, context), in the order the page fetch posts them:
 * "sslCipherSuiteName" (only when known), "sslCipherSuiteList",
 * "sslEffectiveSessionKeyBits", "sslProtocolVersion", "sslSubjectName",
 * "sslIssuerName", "sslX509CertificateVersion",
 * "sslCertificateSerialNumber" (these four only with a server
 * certificate), "sslPublicKeyLengthBits", "sslServerCertificateValidFrom",
 * "sslServerCertificateValidTo". A non-zero result of `post` stops the walk
 * and is returned. Returns 0, or -1 without an SSL connection.
 */
typedef int (*SslFactPost)(const char *name, const char *value, void *context);
int sslCertificateFacts(TCPsocket *sock, SslFactPost post, void *context);

#ifdef __cplusplus
}
#endif
#endif
