/* Install directory, host name, process id, the tokenizer and the URL reader. */
#ifndef LUMOZEP_UTILS_H
#define LUMOZEP_UTILS_H

#include <stdio.h>
#include <sys/types.h>
#include "LumoZepError.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The install directory: TARNHOME, or "/opt/tarnwell" when it is unset or
 * empty. Computed on the first call (thread-safe) and kept for the life of the
 * process; the text belongs to the library. When the directory is not
 * readable and searchable, the first call logs the Fatal Error
 * "Failed to access CORVAHOME directory: <dir>", which ends the process.
 */
const char *LumoZepGetCORVAHOME(void);

/* The machine's node name, read on the first call and kept; "" when it
 * cannot be read. The text belongs to the library. */
const char *LumoZepGetHostName(void);

/*
 * Tokenizer: one token of `line` from *position on; all state lives in the
 * call, so threads may tokenize at once.
 *   case_flag   bits 0-1: 1 upper-cases, 2 lower-cases the characters stored
 *               outside quotes
 *   token, size the area receiving the token: at most size-1 characters are
 *               stored (the rest are dropped, the position still moves past
 *               the whole token) and the token is always terminated
 *   white       characters skipped around a token; they end an unquoted one
 *   breaks      characters that end a token and are consumed; an empty token
 *               is given when a break comes first
 *   quotes      characters that open and close a quoted token; a quote after
 *               unquoted text ends that token and is left in place
 *   escape      stored together with the character after it, which loses its
 *               special meaning; '\0' for none
 *   break_used  receives the break or quote character that ended the token,
 *               or 0 (may be null)
 *   position    index into line: read, and advanced past what was consumed
 *   quoted      receives 1 when the token was quoted, else 0 (may be null)
 * Returns 1 when no text is left at *position (nothing else changes; also
 * for a null area, line or position, a size of 0 or less or a position
 * outside the line), else 0 with the token.
 */
int LumoPl_parser(int case_flag, char *token, int size, const char *line,
                  const char *white, const char *breaks, const char *quotes,
                  char escape, char *break_used, int *position, int *quoted);

/*
 * Opens `url` as a stream, or returns null after logging why (Error level).
 *   - "scheme://rest" names a URL; any other text is a path ("file:").
 *   - file: the path ("/" and the text after "://" for a URL) is opened with
 *     `mode` as by fopen.
 *   - http://host[:port]/path: sends "GET /path HTTP/1.0" to host (numeric or
 *     looked up) on port (80 by default). Only a status line of 200 counts as
 *     found. The body is read whole (at most 16 MiB; exactly Content-Length
 *     bytes when given, a shorter body is an error; else to the end of the
 *     connection) and returned as a read-only stream over memory, whatever
 *     `mode` says. Connecting and every wait are time-limited (10 s each,
 *     120 s for the whole exchange); the request and the response head must
 *     each fit in 16640 bytes.
 *   - Text holding a control byte (CR, LF, ...) is refused; so is any scheme
 *     other than file: and http:.
 * The caller closes the stream with fclose.
 */
FILE *LumoNURLOpen(const char *url, const char *mode);

#ifdef __cplusplus
}
#endif
#endif
