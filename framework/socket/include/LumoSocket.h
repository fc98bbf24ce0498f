/*
 * The monitors' TCP client library.
 *
 * One TCPsocket record per connection, owned by the caller (usually on the
 * test thread's stack). TCPsocketOpen resolves the host, connects within a
 * time limit and measures the lookup and connect times; the connection stays
 * non-blocking. Reads come line by line out of the record's own 4096-byte
 * line buffer (LumoSocketLines.h), filled by receives as large as its
 * receive area; every wait is a poll on the descriptor bounded by the record's time
 * limit, so nothing spins and nothing sleeps between receives.
 *
 * The SSL layer sits on the same record: it fills the SSL handles, sets the
 * socket type to TCPSOCKET_TYPE_SSL and puts its own functions into
 * readFunction and writeFunction.
 *
 * Optional local address: a connection is bound only when a local address is
 * configured (the test's own address, else the IpAddress property). With the
 * AddRoute property set the remote host is reached through a host route over
 * the local interface; the routes are kept in a process-wide table of
 * SOCKET_ROUTE_ENTRIES entries guarded by route_lock.
 *
 * Properties read: AddRoute (INT) and IpAddress (STRING). A failed read logs
 * "Failed to retrieve value for property %s - %s" and goes on with 0 / "".
 *
 * Results follow the library's own convention: 0 for success, -1 for an
 * error (errno tells which), -2 for a time-out (errno ETIMEDOUT).
 * Bytes written or read are never logged (requests carry credentials); the
 * log names the socket and the length.
 */
#ifndef LUMO_SOCKET_H
#define LUMO_SOCKET_H

#include <netinet/in.h>
#include <stddef.h>

#include "LumoDmr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a record's line buffer: a line is handed out in pieces of at most
 * one byte less (and at most the caller's size - 2). */
#define TCPSOCKET_BUFFER_SIZE 4096
/* Size of the record's receive area, which holds the line buffer's bytes
 * and what the stream delivered beyond them: the kernel is asked for as much
 * as fits, so a download takes few receives. */
#define TCPSOCKET_RECEIVE_SIZE 65536
/* Longest host name kept in the record (characters, without terminator). */
#define TCPSOCKET_HOST_MAX 63
/* Number of simultaneous host routes the table can hold. */
#define SOCKET_ROUTE_ENTRIES 5

/* Values of TCPsocket.socketType. */
#define TCPSOCKET_TYPE_TCP 0
#define TCPSOCKET_TYPE_SSL 2

/* Saved-error values besides "errno + 1". */
#define TCPSOCKET_NO_ERROR (-1)
#define TCPSOCKET_PEER_CLOSED 0

struct TCPsocket;

/* A read slot: as TCPsocketRead. */
typedef int (*TCPsocketReadFunction)(struct TCPsocket *sock, char *buffer, int size);
/* A write slot: as TCPsocketWrite. */
typedef int (*TCPsocketWriteFunction)(struct TCPsocket *sock, const char *data, int length);

typedef struct TCPsocket {
    int fd;                         /* 0: not open */
    void *ssl;                      /* SSL connection object (SSL layer); null here */
    void *serverCertificate;        /* the peer's certificate (SSL layer) */
    void *privateKey;               /* the client's private key (SSL layer) */
    int socketType;                 /* TCPSOCKET_TYPE_TCP or TCPSOCKET_TYPE_SSL */
    char host[TCPSOCKET_HOST_MAX + 1];
    double timeout;                 /* seconds, for every wait on this socket */
    struct sockaddr_in remote;      /* address connected to */
    struct sockaddr_in local;       /* address bound to; all zero when not bound */
    int routeFlag;                  /* 1 while this connection holds a host route */
    char buffer[TCPSOCKET_RECEIVE_SIZE];
    int bufferCount;                /* bytes held in buffer, from bufferStart on */
    int savedError;                 /* TCPSOCKET_NO_ERROR, TCPSOCKET_PEER_CLOSED, or errno + 1 */
    TCPsocketReadFunction readFunction;
    TCPsocketWriteFunction writeFunction;
    int bufferStart;                /* offset in buffer of the first held byte (0 when empty) */
    /* The line end the last line read cut off its piece: the carriage
     * returns and whether a line feed ended it (0 or 1). A reader that must
     * join pieces again (a body split into chunks) needs the bytes as they
     * were, not only what was left of them. */
    int lastCutCarriageReturns;
    int lastCutLineFeed;
} TCPsocket;

/* ---- Start-up ---- */

/* The mutex (recursive, libLumoDmr) guarding the host-route table; null
 * until socketSupportInit. */
extern LumoMutex route_lock;

/*
 * socketSupportInit - creates route_lock. Runs once: a second call returns 0.
 * Returns 0, or 17 (Error "Failed to initialise Socket support routines").
 * Without it the library works but refuses host routes.
 * socketSupportTerm - destroys route_lock when it exists and clears it.
 * Call only when no connection holds a route any more. Returns 0.
 *
 * The monitor framework's start-up defines these three names too (it calls
 * them at start-up and shutdown); the library's own definitions are weak,
 * so the framework's win in a monitor and programs that link the socket
 * library alone still have them.
 */
int socketSupportInit(void);
int socketSupportTerm(void);

/* ---- Connections ---- */

/*
 * TCPsocketClear - sets every field of a new record to zero (not open, no
 * SSL, empty buffer) except the bytes of its receive area, which are only
 * read after a receive has put them there: clearing 64 KiB for every
 * connection would cost more than most of its reads.
 */
void TCPsocketClear(TCPsocket *sock);

/*
 * TCPsocketOpen - connects `sock` to host:port.
 *   sock          the caller's record; every field is set up here (the read
 *                 and write slots to TCPsocketRead and TCPsocketWrite, the
 *                 socket type to TCP, an empty buffer). It must not hold an
 *                 open connection.
 *   host          a host name or dotted IPv4 address (kept up to 63 characters)
 *   port          1..65535
 *   timeout       seconds; the limit for the lookup, the connect and every
 *                 later wait on this socket
 *   lookupTime,
 *   connectTime   out, seconds; -1 when not measured (either may be null)
 *   localAddress  the test's own local address, or null / "" for none
 * Returns 0 when connected (the socket stays non-blocking), else -1 with
 * errno set: ETIMEDOUT for a lookup or connect over the limit, EINVAL for an
 * unknown host, ECONNREFUSED when the socket is not ready after the wait, or
 * the system's error. After a failure nothing is left open (fd is 0).
 */
int TCPsocketOpen(TCPsocket *sock, const char *host, int port, double timeout,
                  long double *lookupTime, long double *connectTime, const char *localAddress);
/* TCPsocketOpen without a local address from the test. */
int TCPsocketOpenPlain(TCPsocket *sock, const char *host, int port, double timeout,
                       long double *lookupTime, long double *connectTime);

/*
 * TCPsocketClose - releases the connection's host route, shuts the
 * connection down both ways and closes the descriptor. The record is reset
 * to "not open" (fd 0, buffer emptied) whatever happens, so closing again is
 * harmless: it returns -1 and touches no descriptor.
 * Returns 0; -1 when the record was not open or closing failed.
 */
int TCPsocketClose(TCPsocket *sock);

/* ---- Reading and writing ---- */

/*
 * TCPsocketReadLine - the next line, out of the record's buffer.
 *   buffer, size  output; cleared, then receives the line without its
 *                 trailing CR and LF characters, terminated. A line longer
 *                 than size - 2 characters comes in pieces of size - 2; size
 *                 must be at least 3.
 *   closedFlag    0 or 1: what a read after the peer's close gives (below)
 * Returns the number of bytes taken from the stream for this line (its line
 * end included), so an empty line gives 1 or 2;
 *   0   the peer has closed and nothing is buffered; with closedFlag 1,
 *       -1 instead when an earlier read already met the close (the read
 *       that first meets it gives 0, or the last bytes);
 *  -1   error (errno; a receive error is kept and given again next time);
 *  -2   nothing arrived within the time limit (errno ETIMEDOUT); buffered
 *       bytes stay for the next call.
 * Bytes that arrived before the close or an error are always handed out
 * first.
 */
int TCPsocketReadLine(TCPsocket *sock, char *buffer, int size, int closedFlag);
/* TCPsocketReadLine with closedFlag 0. */
int TCPsocketRead(TCPsocket *sock, char *buffer, int size);

/*
 * TCPsocketWrite - sends all `length` bytes, waiting for the socket to take
 * them (each wait bounded by the time limit).
 * Returns 0 when all were sent; -2 when a wait timed out (ETIMEDOUT); -1 on
 * error (errno).
 */
int TCPsocketWrite(TCPsocket *sock, const char *data, int length);

/*
 * TCPsocketSelectRead, TCPsocketSelectWrite - wait until the socket is
 * readable (writable), at most the record's time limit (a signal does not
 * restart the full limit). A closed or failed connection counts as ready.
 * Returns 0 ready; -2 time-out (Information "Timeout reached while selecting
 * socket %d for reading" / "... for writing", errno ETIMEDOUT); -1 error.
 */
int TCPsocketSelectRead(TCPsocket *sock);
int TCPsocketSelectWrite(TCPsocket *sock);

/* ---- Addresses ---- */

/*
 * resolveHost - the IPv4 address of a host name or dotted address, in
 * network order. A dotted address is converted without a lookup; a name is
 * looked up (however large the answer), and its first IPv4 address taken.
 * Returns 0 when it cannot be found (Warning "%s: Unable to locate host
 * entry", errno EINVAL).
 */
in_addr_t resolveHost(const char *host);
/* lookupHostAddress - resolveHost without a word in the log, for callers
 * that say themselves what a failed lookup means. */
in_addr_t lookupHostAddress(const char *host);

/*
 * checkLocalAddress - 0 when `address` is usable as a local address; -1 for
 * null or "" (silently), for a text that is not a dotted IPv4 address
 * (Warning "IP: %s is an invalid IP address") and for "0.0.0.0" (Debug
 * "Local IP of 0.0.0.0 ignored").
 */
int checkLocalAddress(const char *address);

/*
 * chooseLocalAddress - the local address to bind: the test's own address
 * when checkLocalAddress accepts it, else ipAddressProperty when accepted.
 * Returns a heap copy the caller frees, or null when neither is configured
 * (the connection is then not bound: the system picks the source address by
 * its routes) or memory runs out.
 */
char *chooseLocalAddress(const char *testAddress, const char *ipAddressProperty);

/*
 * localHostAddress - the IpAddress property when it is set, else the dotted
 * address of this host's own name. Heap text the caller frees; null when the
 * host name cannot be read or found.
 */
char *localHostAddress(void);

/*
 * TCPsocketErrorText - the system's text for error number `error` into
 * buffer (size bytes), or "Unkown network error" when the system has none.
 * Returns buffer.
 */
const char *TCPsocketErrorText(int error, char *buffer, size_t size);

/* ---- Host routes (AddRoute) ---- */

/*
 * useLocalInterface - reaches the connection's remote host through a host
 * route over the local interface named by IpAddress, and binds the socket to
 * that address. Connections to the same remote host through the same local
 * address share one kernel route (a reference count in the table).
 * Returns 0 when this connection now holds a route (routeFlag 1), else -1:
 * IpAddress unset or invalid, socketSupportInit not run, the table full
 * (Warning "%s: Route table full, no route added from %s"), or the kernel
 * refusing the route. The socket is bound to the local address whenever one
 * is configured, route or not.
 */
int useLocalInterface(TCPsocket *sock);

/*
 * releaseLocalRoute - gives back the connection's route: the last connection
 * using it deletes the kernel route (under route_lock). Clears routeFlag.
 * Returns 0 or the deletion's result; -1 when the connection holds no route.
 */
int releaseLocalRoute(TCPsocket *sock);

/* ---- Reply helpers for line protocols ---- */

/*
 * socketReadChecked - reads one line through the socket's read slot. On
 * failure *message (when not null) points at a static text: "Timed out
 * waiting to read" (-2), "Connection closed unexpectedly" (0 or -1). Logs
 * Information "Connection closed by foreign host" or "Failed to read from
 * socket - %s". Returns the read result.
 */
int socketReadChecked(TCPsocket *sock, char *buffer, int size, const char **message);
/*
 * socketWriteChecked - writes through the socket's write slot. On failure
 * *message is "Timedout waiting to write" (-2) or "Connection closed
 * unexpectedly"; Information "Failed to write to socket - %s". Debug
 * "Successfully wrote to socket" on success. Returns the write result.
 */
int socketWriteChecked(TCPsocket *sock, const char *data, int length, const char **message);
/*
 * readNumberedReply - reads the reply of a numbered line protocol: lines
 * beginning "220-" or "230-" open a multi-line reply that lasts until a line
 * beginning "220 " or "230 ". Returns the three-digit number of the final
 * line and copies the text after the number and its separator into text
 * (size bytes); -1 when the line has no such number or reading fails.
 */
int readNumberedReply(TCPsocket *sock, char *text, int size);

#ifdef __cplusplus
}
#endif
#endif
