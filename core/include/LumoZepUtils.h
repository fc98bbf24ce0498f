/* Install directory, host name, process id, the tokenizer and the URL reader. */
#ifndef LUMOZEP_UTILS_H
#define LUMOZEP_UTILS_H

#include <stdio.h>
#include <sys/types.h>
#include "LumoZepError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TARNHOME, or "/opt/tarnwell"; computed once. Fatal when not accessible. */
const char *LumoZepGetCORVAHOME(void);
/* The machine's node name, computed once; "" when it cannot be read. */
const char *LumoZepGetHostName(void);

/*
 * One token of `line` from *position on. Returns 1 when no text is left (nothing
 * changes), else 0 with the token in `token` (at most size-1 characters, always
 * terminated), *break_used the break character that ended it (or 0), *quoted 1
 * when it was quoted, and *position advanced. A size of 0 or less is refused (1).
 */
int LumoPl_parser(int case_flag, char *token, int size, const char *line,
                  const char *white, const char *breaks, const char *quotes,
                  char escape, char *break_used, int *position, int *quoted);

/* Opens a path, a file: URL or an http: URL as a stream; null after logging why. */
FILE *LumoNURLOpen(const char *url, const char *mode);

#ifdef __cplusplus
}
#endif
#endif
