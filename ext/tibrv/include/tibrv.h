/*
 * libtibrv: the Rendezvous client calls the metering writer uses, carried
 * over a NATS message bus (a nats-server daemon, published to with Debian's
 * libnats). A fuller Rendezvous library with the same calls can replace it.
 *
 * Every call returns a tibrv_status: TIBRV_OK (0) for success, a non-zero
 * status otherwise; tibrvStatus_GetText gives its text. Nothing is logged.
 *
 * Transport settings
 *   daemon   names the NATS server: "tcp:PORT" (host 127.0.0.1),
 *            "tcp:HOST:PORT" or "tcp:[IPv6]:PORT"; null or "" means
 *            "tcp:9504". PORT is 1..65535. Anything else is refused
 *            (TIBRV_INVALID_ARG).
 *   service  accepted and not used (the server is named by daemon alone).
 *   network  accepted and not used: this library never broadcasts or
 *            multicasts; it connects only to the daemon's server.
 * Creating a transport does not wait for the server, as a transport to a
 * daemon on the local machine does not wait for the network: the first
 * connection attempt is made at once (bounded by 2 s), and when the server
 * is not there the transport is created all the same and the library keeps
 * trying in the background (every 250 ms, without end), as it does after a
 * connection is lost.
 *
 * Sending
 *   tibrvTransport_Send publishes the message on its send subject and then
 *   waits (at most 2 s) until the server confirms it has taken everything
 *   sent so far. It returns TIBRV_OK only after that confirmation. While the
 *   server is away (not yet reached, or lost) it fails at once
 *   (TIBRV_DAEMON_NOT_CONNECTED) and keeps nothing; a send whose
 *   confirmation does not come fails (TIBRV_SEND_FAILED) although the server
 *   may still have taken it, so a caller that sends again delivers at least
 *   once.
 *   Calls of this library beyond the Rendezvous ones (a replacement needs
 *   them too): tibrvTransport_Publish is the first half of a send (no
 *   waiting), tibrvTransport_Confirm the second, so a caller with several
 *   messages waits once for all of them; tibrvTransport_GetDaemonAddress
 *   names the server for the caller's messages.
 *
 * Subjects
 *   Dot-separated elements, at most 255 characters, as on the bus. A send
 *   subject has no empty element (no leading, trailing or double dot), no
 *   "*" or ">" anywhere (they are wildcards on the bus), no space, control
 *   character or DEL. Others are refused with TIBRV_INVALID_SUBJECT.
 *
 * Wire form of one message (the NATS payload), all integers big-endian:
 *   offset 0  4 bytes   magic "TRV1"
 *   offset 4  uint16    number of fields
 *   then each field, in the order it was added:
 *     uint16  name length N, then N bytes of name (UTF-8, no terminator)
 *     uint16  field id
 *     uint8   type: 1 string, 2 32-bit signed integer, 3 32-bit float
 *     value:  string  uint32 length L, then L bytes (no terminator)
 *             int32   4 bytes, two's complement
 *             float32 4 bytes, IEEE 754 binary32
 * A message holds at most 65535 fields; a name at most 65535 bytes.
 * ext/tibrv/tools/tibrv_listen.py is a reader in Python that prints each
 * message as a subscriber sees it.
 *
 * Threads: transports may be used from several threads; one message must
 * not be used by two threads at once.
 */
#ifndef TIBRV_H
#define TIBRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int tibrv_status;
typedef int32_t tibrv_i32;
typedef float tibrv_f32;
typedef uint16_t tibrv_u16;
typedef uint32_t tibrvTransport; /* handle; 0 is never a valid transport */
typedef struct tibrvMsgBody *tibrvMsg;

enum {
    TIBRV_OK = 0,
    TIBRV_INIT_FAILURE = 1,          /* the bus library could not start */
    TIBRV_NOT_INITIALIZED = 2,       /* tibrv_Open was not called */
    TIBRV_INVALID_ARG = 3,           /* null argument, bad daemon setting, limit exceeded */
    TIBRV_INVALID_TRANSPORT = 4,     /* unknown or closed transport handle */
    TIBRV_INVALID_MSG = 5,           /* null message */
    TIBRV_INVALID_SUBJECT = 6,       /* subject breaks the rules above */
    TIBRV_NO_MEMORY = 7,
    TIBRV_DAEMON_NOT_FOUND = 8,      /* the connection could not be set up */
    TIBRV_DAEMON_NOT_CONNECTED = 9,  /* the server is away */
    TIBRV_SEND_FAILED = 10,          /* publish or confirmation failed */
    TIBRV_NO_SUBJECT = 11            /* send without a send subject */
};

/* Text of a status ("Success", ...); never null. */
const char *tibrvStatus_GetText(tibrv_status status);

/* Starts the library (may be called again: one tibrv_Close per tibrv_Open). */
tibrv_status tibrv_Open(void);
/* Ends the last open: destroys every transport that is left, then stops. */
tibrv_status tibrv_Close(void);

/* A transport to the daemon's server (see above: the server may still be away); *transport is a new handle on success. */
tibrv_status tibrvTransport_Create(tibrvTransport *transport, const char *service,
                                   const char *network, const char *daemon);
/* Keeps a copy of the description (the name the transport reports). */
tibrv_status tibrvTransport_SetDescription(tibrvTransport transport, const char *description);
/* Publishes the message on its send subject (see "Sending"); the caller keeps the message. */
tibrv_status tibrvTransport_Send(tibrvTransport transport, tibrvMsg message);
/*
 * Publishes the message without waiting for the server's confirmation
 * (TIBRV_DAEMON_NOT_CONNECTED at once while the server is away; nothing is
 * kept). Until tibrvTransport_Confirm succeeds the message may be lost.
 */
tibrv_status tibrvTransport_Publish(tibrvTransport transport, tibrvMsg message);
/*
 * Waits (at most 2 s) until the server confirms everything published so far:
 * TIBRV_OK; TIBRV_DAEMON_NOT_CONNECTED at once while the server is away;
 * TIBRV_SEND_FAILED when the confirmation does not come.
 */
tibrv_status tibrvTransport_Confirm(tibrvTransport transport);
/*
 * *address := "host:port" of the transport's server, owned by the library
 * and valid until the transport is destroyed.
 */
tibrv_status tibrvTransport_GetDaemonAddress(tibrvTransport transport, const char **address);
/* Closes the connection and forgets the handle. */
tibrv_status tibrvTransport_Destroy(tibrvTransport transport);

/* A new empty message, owned by the caller until tibrvMsg_Destroy. */
tibrv_status tibrvMsg_Create(tibrvMsg *message);
/* Empties the message (fields and subject) for reuse. */
tibrv_status tibrvMsg_Reset(tibrvMsg message);
tibrv_status tibrvMsg_Destroy(tibrvMsg message);
/* Append one field. A null name is an empty name; a null text an empty text. */
tibrv_status tibrvMsg_AddStringEx(tibrvMsg message, const char *fieldName, const char *value,
                                  tibrv_u16 fieldId);
tibrv_status tibrvMsg_AddI32Ex(tibrvMsg message, const char *fieldName, tibrv_i32 value,
                               tibrv_u16 fieldId);
tibrv_status tibrvMsg_AddF32Ex(tibrvMsg message, const char *fieldName, tibrv_f32 value,
                               tibrv_u16 fieldId);
/* Sets the send subject (copied); a refused subject leaves the old one. */
tibrv_status tibrvMsg_SetSendSubject(tibrvMsg message, const char *subject);

#ifdef __cplusplus
}
#endif
#endif
