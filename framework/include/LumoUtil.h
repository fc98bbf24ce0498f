/*
 * Framework utilities shared by the framework and the monitors: growable
 * strings, text helpers, time, the names of this host, directory listing,
 * reverse lookup, the IPv4 text check and thin stream wrappers.
 * Texts returned "new" are malloc'd; the caller frees them with free().
 */
#ifndef LUMO_UTIL_H
#define LUMO_UTIL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "List.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Growable string ----
 * A handle (struct growstring *) is null before the first append. A handle
 * equal to &gstr_failed stands for a failed allocation: appends to it do
 * nothing and freeing it does nothing, so a caller may append a series and
 * check once at the end.
 */
struct growstring {
    char *buffer;  /* heap bytes, always terminated */
    int length;    /* bytes used (without the terminator) */
    int capacity;  /* bytes allocated */
};

/* The shared marker record of a failed growable string. */
extern struct growstring gstr_failed;

/*
 * growstring - appends n bytes to *handle. The first append makes the record
 * with a 100-byte buffer; when length + n + 1 exceeds the capacity it becomes
 * capacity + n + 101. Any allocation failure (or a size that would overflow)
 * frees the record and sets *handle to &gstr_failed.
 * Returns 0, or -1 when *handle is (or became) &gstr_failed, or for a null
 * handle, a negative n or null bytes with n > 0.
 */
int growstring(struct growstring **handle, const char *bytes, int n);
/* Frees the record unless *handle is null or &gstr_failed; *handle becomes null. */
void growstring_free(struct growstring **handle);

/* ---- Text helpers ---- */

/* Adds the n bytes, each as a signed 8-bit value, to *sum, last byte first. */
void checksumBytes(uint32_t *sum, const void *bytes, int n);
/*
 * removeChar - removes the escape character c from text in place: each c is
 * dropped and the character after it kept unchanged ("^^" gives "^"); a c at
 * the very end is dropped. Returns 0, or -1 for a null text.
 */
int removeChar(char *text, char c);
/* 1 when the first character is "#", else 0 (also for null). */
int isCommentLine(const char *line);
/*
 * prependString - replaces text by prefix followed by the old text, in place,
 * in a buffer of `size` bytes: the result is cut to size - 2 characters and
 * the rest of the size bytes are zeroed.
 * Returns text; null (text unchanged) for a null text or prefix, a size of 0
 * (the size of the buffer is required) or when memory runs out.
 */
char *prependString(char *text, const char *prefix, size_t size);
/* The last position at or before `from`, and not before `start`, that holds
 * c; null when none. */
char *findCharBackwards(const char *start, const char *from, int c);
/* The position in text of the first case-blind occurrence of word, or null. */
char *stristr(const char *text, const char *word);
/*
 * checkDottedQuad - 0 when text is a dotted IPv4 address of four decimal
 * parts of one to three digits, each below 256 ("010.0.0.1" is 10.0.0.1);
 * else the reason code of the transport's address check
 * (commsValidateIPAddr, which this calls): 8 no text, 7 a character other
 * than a digit or ".", 5 a misplaced ".", 2 not four parts, 3 a part of more
 * than three digits, 1 a first part above 255, 4 another part above 255.
 * Convert an accepted text with commsParseDottedQuad (LumoCommsAddr.h).
 */
int checkDottedQuad(const char *text);

/* ---- Time and threads ---- */

/* Seconds since 1970 with the microseconds as fraction; -1.0 when the clock
 * cannot be read. */
long double currentTimeSeconds(void);
/* The calling thread's id. */
pthread_t currentThreadId(void);

/* ---- Names of this host ---- */

/*
 * getHostDomainNames - the names of this machine; each output may be null
 * when not wanted, and receives a new text or null:
 *   host  the system host name cut at its first "."
 *   dns   the DNS domain from /etc/resolv.conf (see resolvConfDomain)
 *   nis   the NIS domain name; null when it cannot be read, is empty or is
 *         "(none)" (the system's word for "not set")
 * Returns 0; -1 when memory runs out (Error "Unable to get hostname - Out of
 * memory" or "Unable to get domain name - Out of memory", the status event
 * "Out of memory." severity 4, every output already made freed and nulled).
 */
int getHostDomainNames(char **host, char **dns, char **nis);
/*
 * resolvConfDomain - the DNS domain of a resolver file: the first word after
 * the keyword of the first line beginning with "domain" and a blank or TAB,
 * else of the first such "search" line. New text, or null when the file
 * cannot be read, has no such line, or memory runs out.
 */
char *resolvConfDomain(const char *path);

/* ---- Files and lookups ---- */

/*
 * listDirectory - the names in directory `path`, in the order the system
 * gives them, without ".", ".." and "default". Each item of the returned
 * container list is the NUL-terminated name itself (ListAlloc'd); free the
 * whole with ListDestroy(list, ListFree, NULL). Null (logged at Error, and
 * "Out of memory." posted for memory failures) when the list cannot be made,
 * the directory cannot be opened or a name cannot be stored.
 */
List listDirectory(const char *path);
/*
 * reverseLookup - the host name of an address, as a new text; null when none
 * is found (Information "%s: Unable to locate host entry" with `host`, errno
 * EINVAL).
 *   host     the name to log (may be null)
 *   address  struct in_addr (family AF_INET, length >= 4) or struct in6_addr
 *            (AF_INET6, length >= 16), network order
 */
char *reverseLookup(const char *host, const void *address, size_t length, int family);

/* ---- Stream wrappers ---- */

/* fgets: one line of at most size - 1 characters; the line end stays. */
char *readLine(char *buffer, int size, FILE *stream);
/* fputs: the result of the call (non-negative, or EOF). */
int writeString(const char *text, FILE *stream);
/* fread of up to n bytes; the count read. */
size_t readBytes(void *buffer, size_t n, FILE *stream);

/* ---- Message log set-up ----
 * messageLevelFromText - the level of a MessageLevel word ("debug", "info",
 *   "warn", "error", "fatal", compared without case over its length minus
 *   one), or -1 for any other text.
 * openMessageLogFile - opens a message log file for appending, created 0640
 *   and never through a symbolic link; null with errno on failure. */
int messageLevelFromText(const char *text);
FILE *openMessageLogFile(const char *path);

#ifdef __cplusplus
}
#endif
#endif
