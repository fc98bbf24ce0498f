// Status texts.
#include "tibrv.h"

// Maps a status to a string literal through one switch, so the returned pointer stays valid for
// the life of the program and must not be freed; a value without a case gives "Unknown status"
// instead of null.
extern "C" const char *tibrvStatus_GetText(tibrv_status status)
{
    switch (status) {
    case TIBRV_OK: return "Success";
    case TIBRV_INIT_FAILURE: return "Message bus library could not be started";
    case TIBRV_NOT_INITIALIZED: return "Library not opened";
    case TIBRV_INVALID_ARG: return "Invalid argument";
    case TIBRV_INVALID_TRANSPORT: return "Invalid transport";
    case TIBRV_INVALID_MSG: return "Invalid message";
    case TIBRV_INVALID_SUBJECT: return "Invalid subject";
    case TIBRV_NO_MEMORY: return "Out of memory";
    case TIBRV_DAEMON_NOT_FOUND: return "Daemon not found";
    case TIBRV_DAEMON_NOT_CONNECTED: return "Daemon not connected";
    case TIBRV_SEND_FAILED: return "Send failed";
    case TIBRV_NO_SUBJECT: return "Message has no send subject";
    default: return "Unknown status";
    }
}
