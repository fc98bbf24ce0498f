// Fixed texts of the core status codes.
#include "LumoZepError.h"

// Maps a core status code to a fixed English text through a single switch. The texts are string
// literals, so the pointer stays valid for the life of the program and must be neither freed nor
// written to, and calls from several threads need no lock. The result is never null.
extern "C" const char *LumoZepStrError(int status)
{
    // The parameter is a plain int, so a number outside the listed codes can arrive; it gets the
    // default text, as does a new code without a case here.
    switch (status) {
    case LumoZepOK: return "no error";
    case LumoZepFAIL: return "general failure";
    case LumoZepERROR_MALLOC_FAILED: return "malloc() failed";
    case LumoZepERROR_NULL_POINTER: return "NULL pointer";
    case LumoZepERROR_PROP_EXISTS: return "property already exists";
    case LumoZepERROR_NO_PROP: return "no such property";
    case LumoZepERROR_ARG_EXISTS: return "argument already exists";
    case LumoZepERROR_ELEMENT_EXISTS: return "element already exists";
    case LumoZepERROR_NO_ELEMENT: return "no such element";
    case LumoZepERROR_CONNECT_FAILED: return "connection to server failed";
    case LumoZepERROR_NO_RULES: return "no rules loaded";
    case LumoZepERROR_NOT_CONNECTED: return "not connected to server";
    case LumoZepERROR_IN_RULES: return "error in rules file";
    case LumoZepERROR_COMMAND_FAILED: return "failed to execute command on server";
    case LumoZepERROR_INIT_FAILED: return "failed to initialise API";
    case LumoZepERROR_NOT_INITED: return "API not initialised";
    case LumoZepERROR_NO_FIELD: return "no such field";
    case LumoZepERROR_OPENING_RULES: return "could not open rules file";
    case LumoZepERROR_OPENING_PROPS: return "could not open properties file";
    case LumoZepERROR_INTERNAL: return "internal error !";
    case LumoZepERROR_COLUMN_COUNT: return "incorrect column count";
    case LumoZepERROR_IN_RAWCAPTURE: return "error in raw capture";
    default: return "Unknown error !";
    }
}
