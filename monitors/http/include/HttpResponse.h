/*
 * Response reading and timing: one HTTP response for a page block, read
 * line by line through the socket's read slot (plain TCP or SSL).
 *
 * receiveResponse skips blank lines before the status line, reads the
 * status line and the header lines that matter (content type, length and
 * transfer coding, cookies, server, last modification, redirects, NTLM
 * challenges), then the body as lines: bounded by Content-Length when one is
 * given, decoded when the body is chunked, else up to the peer's close. Each
 * header and body line goes to the query's content expressions; body lines
 * are added to the poll's content checksum, scanned for HTML tags on pages
 * that are parsed, and copied to the saved page. The reading time is added
 * to the block's download time. A 301/302 with a Location queues the target
 * as a new page at the head of the poll's queue.
 *
 * Soundness rules kept here:
 *   - the status line and header values are split into bounded, terminated
 *     fields;
 *   - a peer that closes before the empty line that ends the header (no
 *     header line at all, or a header block cut anywhere) fails the page
 *     ("Connection closed unexpectedly"), and so does a body cut short of
 *     its Content-Length or of its last chunk;
 *   - Content-Length must be plain decimal digits within range, else it is
 *     ignored (the body is read up to the close);
 *   - Last-Modified is read in the three HTTP date forms without the
 *     locale; when it cannot be read "timeSinceModification" is left out;
 *   - only a measured reading time is added to the download time;
 *   - header lines that carry cookies or authentication are logged as a
 *     name and a length.
 */
#ifndef LUMO_HTTP_RESPONSE_H
#define LUMO_HTTP_RESPONSE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "HttpPage.h"
#include "LumoSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of one line read; a line comes in pieces of at most 4094 bytes. */
#define HTTP_LINE_SIZE 4096
/* Most bytes of a response's header block. */
#define HTTP_MAX_HEADER_BYTES (1024 * 1024)
/* Most characters of a redirect target. */
#define HTTP_MAX_LOCATION 4095

/*
 * receiveResponse - reads one response for `page` from `sock`.
 * Properties read: OutputResult and NoParseExtensions (required),
 * RelativeRedirects, ForceHTMLParse and RFCPOST (0 when unreadable).
 * Returns the status code as a number (0 when no status line came); the
 * status of an authentication challenge (401 or 407) that ends the reading
 * (the checkChallenge extension point, HttpPage.h); or -1 on
 * failure, with the block's status (-1, or -2 for a read time-out) and
 * message set (a redirect that cannot be resolved returns -1 without them).
 */
int receiveResponse(TCPsocket *sock, PageBlock *page);

/*
 * matchContentLine - feeds one line to the poll's regular-expression
 * collection unless every expression is decided already (the handle's
 * allDecided flag), then sets that flag once matched plus failed entries
 * equal the count. Serialised on the handle's contentLock when it has one.
 */
void matchContentLine(PageBlock *page, const char *line);

/*
 * parseHttpDate - reads an HTTP date in any of its three forms, in English
 * whatever the locale: "Sun, 06 Nov 1994 08:49:37 GMT",
 * "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years 70-99 are 19xx, 00-69
 * 20xx) and "Sun Nov  6 08:49:37 1994". The time is UTC.
 * Returns 0 with *seconds since 1970, or -1 when the text is not such a date.
 */
int parseHttpDate(const char *text, time_t *seconds);

/*
 * computeTimeSinceModification - writes "%d" of the seconds from the
 * Last-Modified time `lastModified` to now into out (size bytes).
 * Returns 0, or -1 (out untouched) when the date cannot be read.
 */
int computeTimeSinceModification(const char *lastModified, char *out, size_t size);

/* The fields of a status line "HTTP/<version> <code> <reason>". */
typedef struct HttpStatusLine {
    char version[4];  /* up to 3 characters, e.g. "1.1" */
    char code[4];     /* exactly 3 digits */
    char reason[64];  /* up to 63 characters, may be empty */
} HttpStatusLine;

/* parseStatusLine - 1 when `line` is a status line (its fields in *out,
 * always terminated), else 0. */
int parseStatusLine(const char *line, HttpStatusLine *out);

/* parseContentLength - 0 with *length when `value` (blanks around it
 * allowed) is decimal digits only; a number above INT64_MAX gives
 * INT64_MAX (no body is that long, so it reads as cut short). Else -1. */
int parseContentLength(const char *value, int64_t *length);

/* parseChunkSize - 0 with *size when `line` begins with hexadecimal digits
 * (at most 15 after leading zeros) optionally followed by blanks and a ";"
 * extension; else -1. */
int parseChunkSize(const char *line, int64_t *size);

/* freeForm - frees a discovered form with its name, ACTION and every field
 * name and value. Null is allowed. */
void freeForm(HtmlForm *form);

#ifdef __cplusplus
}
#endif
#endif
