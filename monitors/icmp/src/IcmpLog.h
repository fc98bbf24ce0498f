// Log lines of the ICMP monitor: the level is checked before anything is
// formatted, so busy paths (every datagram) cost nothing when quiet.
#ifndef LUMO_ICMP_LOG_H
#define LUMO_ICMP_LOG_H

#include "LumoZepMsg.h"

#define ICMP_LOG(level, ...)                                                                       \
    do {                                                                                           \
        if (LumoZepMsgEnabled(level))                                                              \
            LumoZepMsgLog(level, __VA_ARGS__);                                                     \
    } while (0)

#endif
