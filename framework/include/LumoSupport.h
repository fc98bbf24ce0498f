/*
 * Framework support routines that every monitor carries: the process-wide
 * pseudo-random generator, the run-as user and group, the IFO frame that
 * carries a flat block over a stream, broken-down time to seconds, and small
 * text helpers. Base64 is in LumoBase64.h (included here).
 */
#ifndef LUMO_SUPPORT_H
#define LUMO_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "LumoBase64.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Random numbers ----
 * The minimal standard generator (seed' = seed x 16807 mod 2^31-1). One seed
 * for the process, guarded by the recursive core mutex random_number_lock.
 * The lock is made on first use (ranCreateLock, called by ranInit, rannums,
 * ranNext and ranSetSeed), so the generator works without any set-up; the
 * start-up sequence creates it explicitly with its other mutexes.
 */

/* Creates random_number_lock when it does not exist yet (thread-safe).
 * Returns 0, or the core library's error number (12: out of memory). */
int ranCreateLock(void);
/* Destroys random_number_lock when it exists. Only when no other thread can
 * use the generator (shutdown). The seed is kept. */
void ranDestroyLock(void);

/* Seeds the generator from the current time in seconds (creating the lock
 * first when it is missing). */
void ranInit(void);
/* Fills values[0..count-1] with numbers strictly inside (0, 1), under the
 * lock for the whole fill. A generator that was never seeded (no ranInit, no
 * ranSetSeed) is seeded from the time first. count <= 0 or a null array does
 * nothing. */
void rannums(float *values, int count);
/* The generator's step: the value that follows `seed` (1 .. 2^31-2 for a
 * seed in that range). Pure. */
uint32_t ranStep(uint32_t seed);
/* Advances the process seed and returns the new value. */
uint32_t ranNext(void);
/* Sets the seed to the value's low 31 bits; 0 and 2^31-1 (which the
 * generator would map to 0 for ever) become 1. */
void ranSetSeed(uint32_t value);

/* ---- Run-as user and group ----
 * Start-up only: these run before any other thread exists.
 */

/* The ids given to the files the monitor creates (valid once
 * file_permissions_initialised_ok is 0). */
extern uid_t permissions_user_id;
extern gid_t permissions_group_id;
/* -1 before InitFileUserGroupIDs has run, then its result. */
extern int file_permissions_initialised_ok;

/*
 * InitFileUserGroupIDs - records the ids that files created by the monitor
 * should get: the user's id and default group, replaced by the named group's
 * id when a group is given. Starts from the process's effective ids.
 *   user, group  names, or null
 * Returns (and stores in file_permissions_initialised_ok) 0 when the ids are
 * known, 2 when no user is given (a given group is still looked up), -1 when
 * a lookup fails.
 */
int InitFileUserGroupIDs(const char *user, const char *group);

/*
 * SetEffectiveUserGroupIDs - switches the whole process to the user and
 * group for good: the supplementary groups become the user's (initgroups;
 * only the group itself when no user is given), then real, effective and
 * saved group ids (setresgid), then real, effective and saved user ids
 * (setresuid). The group is always switched before the user. Afterwards the
 * ids are read back and, for a user other than root, root must not be
 * regainable (setuid(0) has to fail).
 *   user   name, or null (then only a given group is switched)
 *   group  name, or null for the user's default group
 * Returns 0, or -1 when a lookup, a switch or the final check fails (the
 * monitor must then not go on).
 */
int SetEffectiveUserGroupIDs(const char *user, const char *group);

/*
 * ChangeFileOwnership - gives the file at `path` to the recorded ids. The
 * file is opened without following a symbolic link and changed through its
 * descriptor (fchown), so a path swapped meanwhile cannot redirect it.
 * Returns 0 when done, when no user was configured (initialised 2) or when
 * the file does not exist; -1 for a null path, ids not initialised, a
 * symbolic link or a failed change.
 */
int ChangeFileOwnership(const char *path);
/* The same for a file the caller has open (for example the message log). */
int ChangeFileOwnershipFd(int fd);

/* ---- IFO frame ----
 * A 64-byte header followed by the payload; integers 32-bit little-endian:
 *   0  4  "IFO" and a NUL
 *   4  4  zero
 *   8  4  payload length (at least 1)
 *  12 50  payload name, NUL-terminated (at most 49 characters)
 *  62  2  zero
 *  64     payload
 * A frame is one malloc'd block (header and payload) that the caller frees.
 */
#define IFO_HEADER_SIZE 64
#define IFO_NAME_SIZE 50

/* Zeroed frame with the header filled (name cut to 49 characters; null name:
 * empty). Null for a length of 0 or when memory runs out. */
unsigned char *newIfoBlob(const char *name, uint32_t length);
/* Reads one frame: the header, then exactly its payload. Null (nothing kept)
 * for a short read, a header whose text is not exactly "IFO", a name without
 * its NUL, a length of 0 or above max_length, or when memory runs out. */
unsigned char *readIfoBlob(FILE *stream, uint32_t max_length);
/* Writes the whole frame (header and payload); 0, or -1 on a short write. */
int writeIfoBlob(const unsigned char *frame, FILE *stream);
/* Accessors of a frame made by newIfoBlob or readIfoBlob. */
uint32_t ifoBlobLength(const unsigned char *frame);
const char *ifoBlobName(const unsigned char *frame);
unsigned char *ifoBlobPayload(unsigned char *frame);

/* ---- Time ---- */

/*
 * tmToEpochSeconds - seconds from 1970-01-01 00:00:00 to the broken-down time
 * counted as UTC (no time-zone shift).
 * tm_year: 70..999 are years since 1900, 1970 and above the full year (up to
 * 9999); anything else is refused. tm_mon 0..11, tm_mday 1..the month's
 * length (Gregorian leap years), tm_hour 0..23, tm_min 0..59, tm_sec 0..60
 * are checked; tm_wday and tm_yday are ignored.
 * tm_isdst above 0 subtracts 3600 seconds; below 0 means "unknown" and is
 * written back as 0 (no shift).
 * Returns the seconds, or -1 for a null record, a field out of range, or a
 * negative result.
 */
time_t tmToEpochSeconds(struct tm *tm);

/* ---- Text helpers ---- */

/* -1 for a null text or one with a byte of 128 or more (Error "Non-ascii
 * characters found in string %s"), else 0. */
int checkAscii(const char *text);
/* fwrite of n bytes; the number of items (bytes) written. */
size_t writeBytes(const void *buffer, size_t n, FILE *stream);
/* New text without leading and trailing blanks (space, TAB), each inner run
 * of blanks reduced to one space. Null for a null text or out of memory. */
char *collapseBlanks(const char *text);
/* New text in which every byte that is not printable becomes a backslash
 * and two lower-case hexadecimal digits. Null for null or out of memory. */
char *escapeNonPrintable(const char *text);
/* Next field of *cursor: skips the delimiter characters before it, ends it
 * with a NUL (in place) and moves *cursor past it. Null when no field is
 * left. */
char *nextField(char **cursor, const char *delimiters);
/* Copies field `n` (1 for the first) of `text`, split at every single
 * delimiter character, into out (at most size-1 characters, line feeds left
 * out, always terminated). 0, or -1 when nothing was copied. */
int copyField(const char *text, const char *delimiters, int n, char *out, size_t size);
/* As copyField, but leading delimiters are skipped, a run of delimiters
 * counts once, delimiters inside double quotes do not split, and quotes and
 * line feeds are not copied. */
int copyQuotedField(const char *text, const char *delimiters, int n, char *out, size_t size);
/* Replaces text (in place) by its first word: blanks and TABs before it are
 * skipped, it ends at the next blank or TAB. */
void firstWord(char *text);
/* Replaces text (in place) by the part after its leading quotes (single or
 * double) up to the next quote. */
void stripQuotes(char *text);
/* Does nothing. */
void emptyStep(void);

/*
 * checkOidGroupsFile - keeps {home}/var/vdx/.oidgroups.wrk a copy of
 * {home}/vdx/profiles/default/oidgroups.xml: when the file's modification
 * time (or size, or inode) differs from the recorded one, waits until no test
 * runs and the size is stable over two one-second pauses, copies it and
 * records it; a removed file is forgotten. The work copy is written 0640
 * without following a symbolic link. Returns 0, or -1 when the copy failed.
 */
int checkOidGroupsFile(void);

#ifdef __cplusplus
}
#endif
#endif
