/*
 * The page fetch: the worker function of the page pool (HttpPage.h) and the
 * connection steps it is made of.
 *
 * fetchPage takes one page block and fills its result fields: it connects
 * (to the server, or to the configured proxy), opens SSL for an https page
 * (through a CONNECT tunnel when the page goes through the proxy), sends the
 * request (HttpRequest.h), waits for the answer, reads the response
 * (HttpResponse.h), sends again or reconnects when the authentication hooks
 * ask for it (HttpExtensions.h) and records the times it measured.
 * Every failure ends in the block: its status (-1, -2 for a read time-out,
 * or the connect or read result) and its message.
 * The wait for the answer ends on the answer's first bytes (over SSL, on
 * application data: a TLS 1.3 server's session tickets do not end it).
 * A fetch ends once its poll has run as long as its poll interval (600 s
 * for a query without one: one-off checks), however the server paces its
 * bytes: the page then fails with "Poll period of N seconds exceeded".
 *
 * Times: only times that were measured (not -1) are posted or added into a
 * page's download time.
 *
 * Threads: runs on a fetch worker; each fetch has its own socket and block.
 */
#ifndef LUMO_HTTP_FETCH_H
#define LUMO_HTTP_FETCH_H

#include "HttpPage.h"
#include "LumoSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* fetchPage - fetches one page into its block (the pool's worker). */
void fetchPage(PageBlock *page);

/*
 * sslConnectPage - opens SSL on the connected socket for the page. A page
 * that goes through the proxy (its proxied flag) first gets a CONNECT
 * tunnel to its own host and port (proxyConnect), so every connection to
 * the proxy for an https page, a reconnect included, carries a new tunnel.
 * The page's own host name is sent as SNI. For the main page it posts
 * "sslHandshakeTime" (when measured) and the certificate facts.
 *   handshakeTime  out: seconds, -1 when not measured (may be null)
 * Returns 1 when SSL is open; 0 on failure (status and message set; the
 * socket is closed).
 */
int sslConnectPage(PageBlock *page, TCPsocket *sock, long double *handshakeTime);

/*
 * proxyConnect - asks the proxy on `sock` for a tunnel to host:port
 * ("CONNECT host:port HTTP/1.0" with the authentication headers of the
 * extension hooks), reads the answer's header block and, for the main page,
 * posts its "version", "status" and "message" metrics (the real response
 * replaces them later).
 *   method  "CONNECT"
 *   path    the target path (kept for the log)
 * Returns 0 when the proxy answered 200; -1 otherwise (status and message
 * set).
 */
int proxyConnect(TCPsocket *sock, const char *method, PageBlock *page, const char *host, int port,
                 const char *path);

/*
 * readHeaderBlock - reads header lines up to the empty line that ends the
 * block (empty lines before the first header are skipped) and hands each
 * non-empty line to `line` with `context`.
 * Returns 0, the callback's first non-zero result, or -1 when a read failed
 * or the peer closed before the block ended (status and message set).
 */
typedef int (*HeaderLineFunction)(PageBlock *page, TCPsocket *sock, const char *line,
                                  void *context);
int readHeaderBlock(PageBlock *page, TCPsocket *sock, HeaderLineFunction line, void *context);

/*
 * socketRead - one line from the socket by its type: plain TCP
 * (TCPsocketRead) or SSL (SSLsocketReadLine with SocketReadTcpErrorFlag);
 * -1 for any other type. Results as TCPsocketReadLine.
 * socketWrite - all bytes by the socket's type: 0, -1 or -2.
 */
int socketRead(TCPsocket *sock, char *buffer, int size);
int socketWrite(TCPsocket *sock, const char *data, int length);

/* closePageSocket - closes the connection: SSL close for an SSL socket,
 * TCP close otherwise. Safe on a closed socket. */
void closePageSocket(TCPsocket *sock);

/*
 * connectFailed - 0 for a connect result of 0 or more. Otherwise logs
 * Information "%s: Connection failed - %s", sets the page's message (the
 * system text for the network errors a peer can cause, else "Connection
 * failed") and its status to the result, and returns -1. `error` is the
 * errno of the connect.
 */
int connectFailed(int result, PageBlock *page, const char *connectHost, int error);

/* The system text of `error`, or "Unkown network error" for 0. */
const char *fetchErrorText(int error, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
#endif
