// Level-checked logging for the enrichment sources.
#ifndef VEXO_ENRICH_LOG_H
#define VEXO_ENRICH_LOG_H

#include "LumoZepMsg.h"

// The message arguments are evaluated only when the level is enabled, so they must have no side
// effects. The do/while makes the macro a single statement that fits an unbraced if with an else.
#define ENRICH_LOG(level, ...)                                                                                         \
    do {                                                                                                               \
        if (LumoZepMsgEnabled(level))                                                                                  \
            LumoZepMsgLog(level, __VA_ARGS__);                                                                         \
    } while (0)

#endif
