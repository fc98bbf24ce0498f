// Reading the lines of a lookup file (shared by the three table kinds).
#ifndef VEXO_LOOKUP_FILE_H
#define VEXO_LOOKUP_FILE_H

#include <cstdio>
#include <functional>
#include <string>

#include "LumoZepMsg.h"
#include "line_reader.h"

// Calls on_line(text) for every line of the open stream (the last one also
// without a newline); a line over 511 characters is logged with `who` and
// skipped whole rather than read as several lines. False after a read error.
inline bool lookup_each_line(FILE *file, const char *who, const std::function<void(char *)> &on_line)
{
    char buf[512];
    return mediator_each_line(
        file, buf, sizeof buf, true, [&](char *text, int) { on_line(text); },
        [&](char *start, int number) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s - line %d longer than 511 characters, skipped: %.40s...", who,
                          number, start);
        });
}

#endif
