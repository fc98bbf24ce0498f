/*
 * Token lines: one event per line, blank-separated "name=value" tokens,
 *
 *     time=1765958400 customer=alice bytes=1200
 *
 * The time token (seconds since the epoch, decimal) is the event's data
 * time. A value runs to the next blank or tab and may be empty; a name is
 * not empty and has no "=". The line's newline (and a carriage return
 * before it) is not part of the last value.
 */
#ifndef VEXO_USAGE_TOKEN_LINE_H
#define VEXO_USAGE_TOKEN_LINE_H

#include <string>
#include <time.h>

#include "name_value.h"

/*
 * Adds every token of `line` to `tokens` and sets *data_time from the token
 * named `time_token`. 0 on success; 1 with *error set (and tokens possibly
 * partly filled: clean them) for a blank line, a token without "=" or with
 * an empty name, no time token or one that is not a whole decimal number,
 * or no memory.
 */
int token_line_parse(const char *line, const char *time_token, name_value_pair_container *tokens,
                     time_t *data_time, std::string *error);

#endif
