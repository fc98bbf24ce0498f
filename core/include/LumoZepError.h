/* Status codes of the core library: 1 is success, 0 or negative a failure. */
#ifndef LUMOZEP_ERROR_H
#define LUMOZEP_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LumoZepOK = 1,
    LumoZepFAIL = 0,
    LumoZepERROR_MALLOC_FAILED = -1,
    LumoZepERROR_NULL_POINTER = -2,
    LumoZepERROR_PROP_EXISTS = -3,
    LumoZepERROR_NO_PROP = -4,
    LumoZepERROR_ARG_EXISTS = -5,
    LumoZepERROR_ELEMENT_EXISTS = -6,
    LumoZepERROR_NO_ELEMENT = -7,
    LumoZepERROR_CONNECT_FAILED = -8,
    LumoZepERROR_NO_RULES = -9,
    LumoZepERROR_NOT_CONNECTED = -10,
    LumoZepERROR_IN_RULES = -11,
    LumoZepERROR_COMMAND_FAILED = -12,
    LumoZepERROR_INIT_FAILED = -13,
    LumoZepERROR_NOT_INITED = -14,
    LumoZepERROR_NO_FIELD = -15,
    LumoZepERROR_OPENING_RULES = -16,
    LumoZepERROR_OPENING_PROPS = -17,
    LumoZepERROR_INTERNAL = -18,
    LumoZepERROR_COLUMN_COUNT = -19,
    LumoZepERROR_IN_RAWCAPTURE = -20
} LumoZepError;

/* The fixed text of a status; "Unknown error !" for any other value. */
const char *LumoZepStrError(int status);

#ifdef __cplusplus
}
#endif
#endif
