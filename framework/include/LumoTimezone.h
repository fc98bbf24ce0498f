/*
 * The timezones table: short timezone codes mapped to their offset from
 * universal time and a descriptive text, read from {home}/etc/vdx/timezones.
 *
 * File format, one entry a line, fields separated by TAB:
 *   code (at most 15 characters) TAB offset ("+HHMM"/"-HHMM") TAB text
 * Empty lines and lines starting with "#" are skipped; a line without a TAB
 * is reported and skipped; a line with one TAB has an empty text; the first
 * entry of a code wins. Longer fields are cut with a warning.
 *
 * The table is process-wide and guarded by its own lock: lookups may run on
 * any thread while another thread reloads or frees it.
 */
#ifndef LUMO_TIMEZONE_H
#define LUMO_TIMEZONE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the table (an item of a container hash table of 101 chains,
 * hashed and compared on `code`). */
typedef struct TimezoneEntry {
    char code[16];
    char offset[8];
    char text[256];
} TimezoneEntry;

/*
 * readTimezones - loads the table from `path` (null: {home}/etc/vdx/timezones),
 * replacing any table already loaded.
 * Returns 0 with the table kept; -1 (no table) when the file cannot be opened
 * or memory runs out.
 */
int readTimezones(const char *path);

/* Frees the table when one exists (Information "Removing old timezones data
 * in memory"). */
void freeTimezones(void);

/*
 * lookupTimezone - the offset and text of a timezone code.
 *   code       the code (compared byte by byte)
 *   seconds    receives the offset in seconds east of UTC (may be null)
 *   text       receives a copy of the entry's text, cut to text_size - 1
 *              characters and terminated (may be null)
 * Returns 0; -1 when the code is not in the table (Warning) or its offset is
 * not in the "+HHMM" form (Error); the outputs are then unchanged.
 */
int lookupTimezone(const char *code, int *seconds, char *text, size_t text_size);

/*
 * timezoneOffsetSeconds - converts an offset text of exactly 5 characters, a
 * "+" or "-" and four digits HHMM, into HH x 3600 + MM x 60 seconds (negated
 * for "-"). Returns 0, or -1 (output unchanged) for any other text.
 */
int timezoneOffsetSeconds(const char *offset, int *seconds);

#ifdef __cplusplus
}
#endif
#endif
