/*
 * Rendezvous writer: publishes every mapped IPDR record as one message on
 * the bus (libtibrv), the handler of message type 2.
 *
 * Message: "Binary", "RunLocation", "Source", "Topic", "Analysis" (strings,
 * id 0), "Sequence", "TimeStamp", "Period" (32-bit integers, id 0), then
 * each SE (string, ids 100, 101, ...), each SC (string, ids 200, ...), each
 * UE (32-bit float, ids 300, ...; FLT_MAX when it has no value).
 * Sequence: 10 * n + 1, n counting the records of one TimeStamp from 1 (a
 * new TimeStamp starts again at 1): 11, 21, 31, ...
 *
 * Subject: "quellix.vhub.<Source>.<Topic>.<Analysis>", at most 254
 * characters. Each of the three values becomes exactly one subject element
 * (see RVWriter_subject_element): ".", "*", ">", "%", spaces and control
 * characters are written as "%" and two upper-case hex digits, an empty
 * value as "%00". A record whose subject is still longer than 254
 * characters or refused by the bus is dropped and counted
 * (RVWriter_get_bad_subject_count); it is never sent on a cut subject.
 *
 * Results: 0 success, 1 failure (the engine's convention). Everything runs
 * on the one thread that handles the mapping's messages (no lock).
 */
#ifndef VEXO_RV_WRITER_H
#define VEXO_RV_WRITER_H

#include <stddef.h>

#include "ipdr_record.h"
#include "message_multiplexer.h"
#include "module_props.h"
#include "tibrv.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Keeps the settings, creates the message and the transport (the daemon
 * setting names the server; an empty Network is passed as null and never
 * broadcasts). A server that is away does not fail the start: one warning
 * names it, records fail to send until it is reached. 0; 1 when the
 * message or the transport cannot be created (logged; nothing is left open).
 */
int initialiseRVWriter_no_context(module_props *props);
/* Keeps Name (a copy, possibly empty), Service, Network and Daemon (copies, or null when empty). */
void initialiseRVProperties_no_context(module_props *props);
/* Opens the library and creates the transport; 0 or 1 (logged). */
int _createRVConnection(void);
/* 0, always (the library reconnects by itself). */
int _checkRVConnection(void);

/* The type-2 handler: publishes message->ipdr (read only during the call). */
void RVWriter_handle_ipdr_write_message(message_container *message);

/* Results of _writeRVIpdrRecord. */
enum {
    RV_WRITE_SENT = 0,
    RV_WRITE_NOT_SENT = 1, /* the bus refused or is away: offer the record again later */
    RV_WRITE_DROPPED = 2   /* it can never be built (bad subject, value out of range): counted */
};
/* Builds and sends one record; RV_WRITE_SENT, RV_WRITE_NOT_SENT or RV_WRITE_DROPPED (logged). */
int _writeRVIpdrRecord(ipdr_record *record);
/* Sends the message on the transport; 0 or 1. */
int _writeRVIpdrRecordBus(tibrvMsg message);
/* Resets and fills the message from the record, with its subject; 0 or 1. */
int _buildIpdrRecordMsg(ipdr_record *record, tibrvMsg message);

/* Logs the count, releases the settings, destroys the message, closes the library. */
void finaliseRVWriter(void);

/*
 * A batch: records written between the two calls are published without
 * waiting each for the server's confirmation; RVWriter_end_batch waits once
 * for all of them. 0 when every record published in the batch was confirmed
 * (or none was published); 1 when the confirmation did not come (logged):
 * those records count as send failures and may or may not have gone out.
 */
void RVWriter_begin_batch(void);
int RVWriter_end_batch(void);

/*
 * Records the handler could not send since the last call (then 0 again).
 * The metering module calls it around one event: non-zero means its send
 * failed and the bridge must offer the event again.
 */
int RVWriter_take_send_failures(void);
/* Messages sent since start-up. */
int RVWriter_get_message_count(void);
/* Records dropped because no legal subject could be made for them. */
int RVWriter_get_bad_subject_count(void);
/* Records dropped because they could not be built for another reason. */
int RVWriter_get_build_failure_count(void);

/*
 * Writes `value` as one subject element (escaped as above) into out (size
 * bytes, terminated); returns the full length as snprintf does (>= size:
 * did not fit). A null value is treated as empty.
 */
size_t RVWriter_subject_element(const char *value, char *out, size_t size);

#ifdef __cplusplus
}
#endif
#endif
