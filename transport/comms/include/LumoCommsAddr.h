/*
 * IPv4 dotted-quad checking and parsing, shared by the transport library and
 * the monitor framework's socket code.
 *
 * Parts are always read as decimal: "010.0.0.1" is 10.0.0.1 (inet_aton would
 * read 010 as octal 8, which is why this does not use it).
 */
#ifndef LUMO_COMMS_ADDR_H
#define LUMO_COMMS_ADDR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * commsValidateIPAddr - is `text` a dotted quad of four decimal parts of one to
 * three digits, each below 256?
 * Returns 0 when it is, else the first reason found, checked in this order:
 *   8  no text (null or empty)
 *   7  a character other than a digit or "."
 *   5  a "." at the end, or two "." together
 *   2  not exactly three ".", or an empty first part
 *   3  a part of more than three digits
 *   1  the first part is 256 or more
 *   4  a later part is 256 or more
 * Pure; thread-safe.
 */
int commsValidateIPAddr(const char *text);

/*
 * commsParseDottedQuad - converts a dotted quad that commsValidateIPAddr
 * accepts into an address.
 *   text      the dotted quad
 *   address   receives the address in network byte order (untouched on failure)
 * Returns 1 on success, 0 when commsValidateIPAddr refuses the text.
 * "0.0.0.0" and "255.255.255.255" parse (to 0 and all ones); callers that need
 * a host address refuse those themselves.
 */
int commsParseDottedQuad(const char *text, uint32_t *address);

#ifdef __cplusplus
}
#endif
#endif
