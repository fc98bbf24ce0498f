/*
 * Messages of the metering road and the multiplexer that routes each one,
 * synchronously on the caller's thread, to the handler of its type.
 * Registration happens at module start and shutdown only (no lock).
 */
#ifndef VEXO_MESSAGE_MULTIPLEXER_H
#define VEXO_MESSAGE_MULTIPLEXER_H

#include <time.h>

#include "ipdr_record.h"
#include "name_value.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MESSAGE_TYPE_TOKENS = 1,     /* one event's token set */
    MESSAGE_TYPE_IPDR_WRITE = 2, /* one mapped record to publish */
    MESSAGE_TYPE_AGGREGATED = 3, /* an aggregated record */
    MESSAGE_TYPE_EXPIRE = 4,     /* expire tick */
    MESSAGE_TYPE_STATUS = 5,     /* status tick */
    MESSAGE_TYPE_SLOTS = 6       /* slots 0..5; slot 0 is never used */
};

typedef struct message_container {
    time_t TimeStamp;
    int type;
    int from;                          /* handle of the source */
    name_value_pair_container *tokens; /* type 1 */
    ipdr_record *ipdr;                 /* types 2 and 3 */
} message_container;

/* Handlers only read the message during the call; the sender owns it. */
typedef void (*message_container_handler_fn)(message_container *message);

/* Clears every slot; 0. */
int message_multiplexer_initialise(void);
/* Stores the handler of a type (replacing any); 0, or 1 for a type outside 0..5. */
int message_multiplexer_register_callback(int message_type, message_container_handler_fn fn);
void message_multiplexer_unregister_callback(int message_type);
/* Calls the type's handler, or logs a warning and drops the message. */
void message_multiplexer_handle_message(message_container *message);
/* 1 when a handler is registered for the type, else 0. */
int message_multiplexer_has_handler(int message_type);
/* Unregisters every handler. */
void message_multiplexer_finalise(void);

/* Source handles: 1, 2, ..., 65537, then 1 again. No lock: callers serialise. */
int ident_generator_get(void);
void ident_generator_reset(void);

#ifdef __cplusplus
}
#endif
#endif
