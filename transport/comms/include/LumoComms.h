/*
 * libLumocomms - the monitor-to-bridge TCP protocol.
 *
 * A monitor (client) sends one framed message per queued item and removes the
 * item only after the bridge (server) has acknowledged it; the bridge
 * acknowledges only after it has stored the message itself. Delivery is
 * therefore at least once: a message may arrive twice, never not at all.
 *
 * On the wire (all text is ASCII, every offset fixed):
 *
 *   Instance ids, right after connecting, both ways at once:
 *       "Lumo/<Name>/<pid>" NUL            at most 64 bytes with the NUL
 *
 *   Frame, client to server:
 *       0   8  "BESTART:"
 *       8  12  data length, decimal, zero-padded ("000000000010")
 *      20   1  NUL
 *      21  32  checksum of the data (see commsGetChecksum)
 *      53   1  NUL
 *      54   n  the data
 *
 *   Acknowledgement, server to client, after the server has stored the frame:
 *       33 bytes: commsGetChecksum over the 35 bytes made of the frame's 32
 *       checksum digits, "OK" and NUL - i.e. 32 hex digits and a NUL.
 *
 * The protocol is stop-and-wait: one frame, one acknowledgement.
 *
 * Threads: a socket is used by one thread at a time. The connection list is
 * process-wide and locked inside the library.
 *
 * Results: functions that open or send return 0 or a positive system error
 * number; functions that wait return the COMMS_* statuses below.
 */
#ifndef LUMO_COMMS_H
#define LUMO_COMMS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <netinet/in.h>

#include "LumoCommsAddr.h"
#include "LumoDmr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses (commsRecvMsg's cData status, commsSendMsg, waits) -------- */

#define COMMS_OK            0  /* done; for a receive: a message is in the cData */
#define COMMS_NO_MEMORY    -1  /* the cData or the data could not be allocated */
#define COMMS_TIMED_OUT    -2  /* nothing (complete) arrived within the socket's timeout */
#define COMMS_BROKEN       -4  /* the peer closed the connection, or it was reset or dropped */
#define COMMS_BAD_CHECKSUM -5  /* receive: the data does not match its checksum;
                                  send: the acknowledgement does not match */
#define COMMS_BAD_ID       -6  /* the peer's instance id is empty, too long or
                                  does not hold exactly two "/" */
#define COMMS_BAD_FRAME    -7  /* receive: the header is malformed (the length is not
                                  12 digits, exceeds COMMS_MAX_MESSAGE, or a NUL is
                                  missing); the connection has been dropped */

/* ---- Wire constants ------------------------------------------------------ */

#define COMMS_FRAME_MARKER      "BESTART:"
#define COMMS_FRAME_HEADER_SIZE 54
#define COMMS_CHECKSUM_SIZE     33     /* 32 hex digits and a NUL */
#define COMMS_ACK_SIZE          33
#define COMMS_INSTANCE_ID_SIZE  64     /* with its NUL */
#define COMMS_MAX_MESSAGE       524288 /* the largest data a frame may carry (the
                                          queue's item limit) */

/*
 * The checksum's four words, from the CRC-32 c of the data:
 *   word 1 = (c & COMMS_CHECKSUM_MASK1) ^ COMMS_CHECKSUM_XOR1
 *   word 2 =  c ^ COMMS_CHECKSUM_XOR2
 *   word 3 = (c & COMMS_CHECKSUM_MASK3) ^ COMMS_CHECKSUM_XOR3
 *   word 4 =  c ^ COMMS_CHECKSUM_XOR4
 * printed "%08x%08x%08x%08x". Both ends of a link must use the same values;
 * changing them breaks every deployed peer.
 */
#define COMMS_CHECKSUM_MASK1 0xF0F0F0F0u
#define COMMS_CHECKSUM_XOR1  0x4C756D6Fu
#define COMMS_CHECKSUM_XOR2  0x636F6D6Du
#define COMMS_CHECKSUM_MASK3 0x0F0F0F0Fu
#define COMMS_CHECKSUM_XOR3  0x46726D31u
#define COMMS_CHECKSUM_XOR4  0x41636B21u

/* A socket whose timeout is 0 or less waits this many seconds. */
#define COMMS_DEFAULT_TIMEOUT 10
/* Seconds a whole frame may take to arrive once its header has begun, when
 * the listener's frameTimeout is 0 or less. */
#define COMMS_DEFAULT_FRAME_TIMEOUT 60

/* commsShutdownSocket pauses this long after closing an established client
 * connection (ids exchanged), so that a monitor whose bridge keeps dropping
 * it does not reconnect in a tight loop. Sockets that never got that far
 * (the caller pauses after a failed open anyway), accepted (server-side)
 * connections and listening sockets close without a pause. */
#define COMMS_SHUTDOWN_PAUSE_MS 1000

/* ---- Records ------------------------------------------------------------- */

/* Connection settings, filled by the caller. */
typedef struct socketConfig {
    uint32_t hostIP;       /* IPv4 address, network byte order; 0 and all ones are refused */
    uint16_t port;         /* host byte order; 0 lets a listener pick a free port */
    int backlog;           /* listen backlog */
    int timeout;           /* seconds of each wait on a connection */
    int socketBufferSize;  /* listener's receive and send buffers, kilobytes */
    int maxConnections;    /* most connections a listener serves at once */
    int frameTimeout;      /* listener: seconds a whole frame may take to arrive once
                              its header has begun (0 or less: COMMS_DEFAULT_FRAME_TIMEOUT) */
} socketConfig;

/* One socket. The library allocates it; commsShutdownSocket frees it. */
typedef struct bSocket {
    int sock_id;                  /* the descriptor */
    int type;                     /* unused */
    struct sockaddr_in sAddress;  /* own address (listener: the bound address) */
    struct sockaddr_in cAddress;  /* peer address (client: the server's) */
    FILE *transmit;               /* see commsGetTransmitStream; null unless asked for */
    FILE *receive;                /* see commsGetReceiveStream; null unless asked for */
    long timeout;                 /* seconds of each wait */
    long double bind_time;        /* listener: when it was bound (commsGetTime) */
    long double connection_time;  /* when the connection was made / last accepted */
    char other_guys_id[COMMS_INSTANCE_ID_SIZE]; /* the peer's instance id, printable */
    int comms_flags;              /* library-internal state: leave alone */
    long frame_timeout;           /* accepted connection: seconds a whole frame may take
                                     once it has begun (0 or less: the default) */
    long garbage_bytes;           /* accepted connection: bytes dropped since the last
                                     whole frame because they could not begin one */
} bSocket;

/* One received message. Allocated by commsRecvMsg, freed by commsRecvFree. */
typedef struct cData {
    char *data;    /* the message bytes followed by a NUL; null unless status is 0 */
    int len;       /* number of message bytes (without the NUL) */
    int status;    /* COMMS_OK or a negative status */
    char checksum[COMMS_CHECKSUM_SIZE]; /* library-internal: the frame's checksum,
                                           used by commsAckMsg */
} cData;

/* The listener's argument (commsServerThread). */
typedef struct serverThreadConfig {
    socketConfig sConf;
    /* Run on its own thread for each accepted connection after the instance
     * ids were exchanged, with the connection's bSocket* as argument. It owns
     * the socket: it closes it with commsShutdownSocket and, before it
     * returns, calls commsDecrementConnections(commsGetThreadID()). (If it
     * forgets the latter, the library removes the entry when it returns.) */
    LumoThreadFunc acceptThreadFunction;
    /* The listener runs while *signal_flag is 0. */
    volatile int *signal_flag;
    /* Set by the listener: 0 while starting, the bound port (host order) once
     * it listens, -1 when the listening socket could not be opened. Read it
     * with __atomic_load_n or through a volatile access. */
    int listen_port;
    /* Set by the listener before listen_port becomes -1: the error number of
     * the failed open (bind, listen, ...), so the caller can say why. */
    int listen_error;
} serverThreadConfig;

/* ---- Set-up -------------------------------------------------------------- */

/* Nothing to prepare; returns 0. */
int commsInitSockets(void);

/* Builds the own instance id once per process: "Lumo/<Name>/<pid>" from the
 * Name property ("UNKNOWN" when it cannot be read or is empty). Called by the
 * open functions; call it early to fix the id before threads start. */
void commsInitLumoInstanceId(void);

/*
 * commsInitInstanceId - (re)builds the own id as "<class>/<name>/<pid>".
 * The id never exceeds 63 characters: a long name is shortened, so the second
 * "/" and the process id always survive; a "/" inside class or name becomes
 * "_" so the id always holds exactly two. Returns 0.
 */
int commsInitInstanceId(const char *class_name, const char *name);

/* The own instance id (built on first use). The text stays valid until
 * commsDestroySockets or the next commsInitInstanceId. */
const char *commsGetInstanceId(void);

/* Forgets the own id, so that it is built again. */
void commsDestroySockets(void);

/* ---- Client -------------------------------------------------------------- */

/*
 * commsOpenClientSocket - connects to conf->hostIP:conf->port and exchanges
 * instance ids.
 *   conf  hostIP, port and timeout are used; the connect and every later wait
 *         are bounded by timeout seconds
 *   sock  receives a new socket record, also on failure (null only when it
 *         could not be allocated); the caller shuts it down with
 *         commsShutdownSocket in every case
 * Returns 0 connected; EDESTADDRREQ for an address of 0 or all ones (nothing is
 * tried); ETIMEDOUT or the connect's error number; 5 when the id exchange
 * failed (logged: "Failed to exchange Instance Id with %s:%d. ret=%d.  Closing
 * Connection."); ENOMEM; EINVAL for a null argument.
 * The socket has no-delay on and is non-blocking; the library's waits use poll.
 */
int commsOpenClientSocket(const socketConfig *conf, bSocket **sock);

/*
 * commsSendMsg - sends one frame with `len` bytes of `data` and waits for its
 * acknowledgement.
 * Returns
 *   0   delivered: the server stored the message and acknowledged it
 *  -2   no complete acknowledgement within the timeout, or the frame could not
 *       be written within the timeout
 *  -4   the connection is broken (or was dropped by an earlier failure)
 *  -5   the acknowledgement does not match
 *   EINVAL for a null socket, a negative length or null data with a length;
 *   EMSGSIZE for more than COMMS_MAX_MESSAGE bytes (nothing is sent).
 * After -2 and -5 the library has dropped the connection (a late or stale
 * acknowledgement must never be matched against the next frame): every later
 * call on this socket gives -4. On anything but 0 the caller keeps the item
 * and sends it again, over a new connection.
 */
int commsSendMsg(bSocket *sock, const void *data, int len);

/* ---- Server -------------------------------------------------------------- */

/* Bytes that cannot begin a frame an accepted connection may send in a row
 * (between two whole frames) before it is closed. */
#define COMMS_MAX_GARBAGE_BYTES 4096

/*
 * commsRecvMsg - receives one frame. Does NOT acknowledge it: the caller
 * stores the message first, then calls commsAckMsg.
 *   msg  receives a new cData (freed with commsRecvFree), or null when it
 *        could not be allocated
 * Returns 0 with the outcome in (*msg)->status, or -1 (and *msg null) when the
 * cData could not be allocated. Statuses:
 *   0   a message: data (NUL-terminated) and len; a zero-length message has
 *       data "" and len 0
 *  -1   the data could not be allocated (the connection has been dropped)
 *  -2   no frame within the socket's timeout; bytes before "BESTART:" are
 *       discarded meanwhile. Not an error: call again. A frame that has begun
 *       must arrive whole within the socket's frame_timeout, with no pause
 *       longer than the socket's timeout; a frame cut off either way gives -2
 *       and drops the connection (the sender keeps the message and sends it
 *       again), so a peer trickling bytes cannot hold a connection.
 *  -4   the peer closed the connection or it broke
 *  -5   the data does not match its checksum; nothing is sent back, so the
 *       sender times out and sends again; the connection stays usable
 *  -7   malformed header, length not digits or above COMMS_MAX_MESSAGE; or
 *       more than COMMS_MAX_GARBAGE_BYTES bytes that cannot begin a frame
 *       since the last whole frame (Warning "Connection from <address>:<port>
 *       sent <n> bytes that cannot begin a frame - closing the connection").
 *       The connection has been dropped (later calls give -4).
 * The call never returns a message without data, and never spins: it waits
 * with poll, bounded by the timeout.
 */
int commsRecvMsg(bSocket *sock, cData **msg);

/* How a connection whose receive gave -4 (or -7) came to its end, for the
 * caller's log. */
#define COMMS_END_UNKNOWN     0 /* broken, reset, or not ended */
#define COMMS_END_PEER_CLOSED 1 /* the peer closed it in order, between two frames */
#define COMMS_END_LOGGED      2 /* the library dropped it and logged why */
int commsConnectionEnd(const bSocket *sock);

/*
 * commsAckMsg - sends the acknowledgement of a message received with status 0,
 * once the caller has stored it.
 * Returns 0 sent, -2 not written within the timeout, -4 broken, EINVAL when
 * msg is null or not a received message.
 */
int commsAckMsg(bSocket *sock, const cData *msg);

/* Frees the cData and its data; clears *msg. Accepts null. */
void commsRecvFree(cData **msg);

/*
 * commsOpenServerSock - a listening socket bound to conf->hostIP:conf->port
 * exactly (never another address), non-blocking, with receive and send
 * buffers of commsSocketBufferBytes(socketBufferSize), keep-alive, address
 * reuse, no-delay and linger 0, listening with conf->backlog.
 *   sock  receives the socket record (also on failure; shut it down)
 * Returns 0, or the error number (EADDRNOTAVAIL for an address of 0 or all ones).
 */
int commsOpenServerSock(const socketConfig *conf, bSocket **sock);

/*
 * commsAcceptConnection - accepts one pending connection without waiting.
 *   listener  the listening socket (its connection_time is set)
 *   conn      receives the new connection (no-delay, non-blocking, the
 *             listener's timeout); the ids are not exchanged yet
 * Returns 0, or -1 when none is pending or it failed.
 */
int commsAcceptConnection(bSocket *listener, bSocket **conn);

/*
 * commsServerThread - the listener's thread body; arg is a serverThreadConfig*
 * that must outlive the thread. Listens on sConf's address only; accepts
 * connections while *signal_flag is 0 (checking the flag at least every
 * 100 ms). Each accepted connection gets its own thread, which exchanges the
 * ids (a slow or silent peer holds up nobody else) and then runs
 * acceptThreadFunction; its frames may take sConf.frameTimeout seconds each.
 *
 * When maxConnections are open, a new connection is not turned away while a
 * silent or idle one holds a slot: the connection that has waited longest
 * for its first frame or, when every one has completed a frame, the one idle
 * longest (longest since its last frame) is closed to make room, with Warning
 * "Max connections already active - closing the connection from
 * <address>:<port> (no frame in <n> s | idle for <n> s) to make room"; a
 * connection that has sent bytes that cannot begin a frame since its last
 * whole frame goes before any other ("(garbage, no frame in <n> s)"). (A
 * monitor whose connection was closed reconnects and sends again from its
 * queue, so nothing is lost.) Only when no connection can be closed is the
 * new one dropped with Warning "Max connections already active - dropping
 * connection".
 *
 * After the flag is set it closes the listening socket, ends the reading side
 * of every connection (so each receive ends at once whatever the peer does),
 * and half a second later shuts every connection still open both ways (so an
 * acknowledgement to a peer that does not read ends too), waits until no
 * connection remains, and returns null.
 */
void *commsServerThread(void *arg);

/* ---- Connection list (guarded inside the library) ------------------------ */

int commsGetNumConnections(void);
/* The calling thread's id. */
LumoThread commsGetThreadID(void);
/* Appends an entry for thread tid and raises the count; 0, or ENOMEM. */
int commsIncrementConnections(LumoThread tid, bSocket *sock);
/* Removes tid's entry and lowers the count; 0, or -1 (logged with the list)
 * when tid has no entry. */
int commsDecrementConnections(LumoThread tid);
/* At Debug level only: the count and the entries; lock 1 takes the list lock. */
void commsDisplayConnections(int lock);

/* ---- Sockets -------------------------------------------------------------- */

/*
 * commsReadSelect, commsWriteSelect - is the socket readable / writable?
 *   error  in: the error number of the caller's last failed call, or 0;
 *          out: the error number of the wait, 0 when none
 * Returns 1 ready (also when the wait was interrupted), -2 not ready within
 * the socket's timeout, -4 broken: the peer closed, or the error is EPIPE,
 * ECONNABORTED, ECONNRESET (writes also ENOTCONN). commsWriteSelect also
 * serves as a cheap probe of an idle connection.
 */
int commsReadSelect(bSocket *sock, int *error);
int commsWriteSelect(bSocket *sock, int *error);

/*
 * commsShutdownSocket - shuts both directions, closes and frees the socket,
 * clears *sock. Debug "Shutting down socket %d"; a failed close logs Error
 * "Can't close() socket %d - %s"; an empty handle logs Error "Can't shutdown
 * an empty socket" and returns -1. Pauses COMMS_SHUTDOWN_PAUSE_MS for an
 * established client connection (see above). Returns 0.
 */
int commsShutdownSocket(bSocket **sock);

/* The socket's local port in host order, or -1. */
int commsGetSocketPort(const bSocket *sock);

/* Buffer bytes for a socketBufferSize in kilobytes: kb * 1024, but 4096 when
 * that is below 3073 (so 2 and 4 give 4096, 8 gives 8192). */
int commsSocketBufferBytes(int kilobytes);

/* Stdio streams on a duplicate of the socket: -1 when one exists already,
 * 0 made, else the error number. Closed by commsShutdownSocket. */
int commsGetTransmitStream(bSocket *sock);
int commsGetReceiveStream(bSocket *sock);

/* ---- Addresses, time, checksums ------------------------------------------ */

/*
 * commsGetIPAddr - the IPv4 address of a host, network order.
 * A dotted quad is converted directly (decimal parts); any other text is
 * looked up (Information "%s: Looking up database entry ..."). Returns 0 when
 * the host cannot be found (Warning "Lumocomms: Unable to locate host entry
 * for %s"), for a malformed dotted quad, and for 0.0.0.0 or 255.255.255.255:
 * 0 always means failure.
 */
uint32_t commsGetIPAddr(const char *host);

/*
 * commsGetMyIPAddr - the bridge address, network order: the BridgeIPAddress
 * property when it is a valid dotted quad; 127.0.0.1 when the property is
 * empty or missing. A value that is not a usable dotted quad gives 0 (logged):
 * there is no silent fallback to another address.
 */
uint32_t commsGetMyIPAddr(void);

/* Seconds since the epoch with microseconds; -1 when the clock fails. */
long double commsGetTime(void);

/* The CRC-32 (ISO 3309 / IEEE 802.3, zlib's value) of len bytes; 0 for none.
 * (Named commsCrc32 rather than crc32 so it never clashes with zlib.) */
uint32_t commsCrc32(const void *data, size_t len);

/* The 32-digit checksum of len bytes as a new NUL-terminated text of
 * COMMS_CHECKSUM_SIZE bytes, which the caller frees with free(); null when
 * memory fails. */
char *commsGetChecksum(const void *data, size_t len);

/* "1.1" */
const char *Lumocomms_getversion(void);

#ifdef __cplusplus
}
#endif
#endif
