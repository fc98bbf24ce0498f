/*
 * IPv4 address patterns in five notations, their text forms and integer
 * ranges.
 *
 *   NORMAL a.b.c.d          STAR   a.*.c.*  ("*" is kept as 256)
 *   CIDR   a.b.c.d/n        RANGE  a.b.c.d-e.f.g.h
 *   MASK   a.b.c.d|m.m.m.m
 *
 * The notation is chosen by the first of "/", "-", "|", "*" found anywhere
 * in the text, in that order, else NORMAL. Parts are read as "%d" reads
 * them (leading blanks, a "+" and leading zeros allowed; a STAR part is
 * digits or "*" with nothing before it) and text after the last part is not
 * read. Every part is 0..256, 256 standing for "*" (a written 256 too); the
 * integer forms take only 0..255, so a 256 never carries into the part
 * before it. Parts a notation does not use hold -1.
 *
 * Results: 0 success, 1 failure. Functions that write text take the buffer
 * size and never write past it.
 */
#ifndef CONDUIT_IP_FUNCTIONS_H
#define CONDUIT_IP_FUNCTIONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { IP_NORMAL = 1, IP_STAR = 2, IP_CIDR = 3, IP_RANGE = 4, IP_MASK = 5 };
#define IP_STAR_PART 256

typedef struct ip_func_address {
    int type;
    int address[4];          /* most significant first */
    int address_endrange[4]; /* RANGE only */
    int cidr_digits;         /* CIDR only, 0..32 */
    int netmask[4];          /* MASK only */
} ip_func_address;

/* Parses a pattern; 1 when a part is missing, out of range or the text malformed. */
int ip_functions_convert_from_string(const char *text, ip_func_address *out);
/* Plain a.b.c.d as NORMAL. */
int ip_functions_convert_from_string_quick(const char *text, ip_func_address *out);
/* "NORMAL 1.2.3.4", "STAR 10.*.*.*", "CIDR ...", "RANGE ...", "MASK ..." or "UNKNOWN"; 0, 1 when it does not fit. */
int ip_functions_convert_to_string(char *buffer, size_t size, const ip_func_address *addr);
/* First and last address; 1 for STAR, unknown types and parts outside 0..255. */
int ip_functions_get_integer_range(uint32_t *first, uint32_t *last, const ip_func_address *addr);
/* (a << 24) + (b << 16) + (c << 8) + d in unsigned 32 bits; parts must be 0..255. */
uint32_t ip_functions_convert_bytes_to_integer(int a, int b, int c, int d);
/* The address as a number; 1 when a part is outside 0..255 (STAR). */
int ip_functions_convert_to_integer(uint32_t *out, const ip_func_address *addr);
/* NORMAL pattern of a number; 0. */
int ip_functions_convert_from_integer(const uint32_t *in, ip_func_address *out);
/* The four bytes, most significant first; 0. */
int ip_functions_convert_bytes_from_integer(const uint32_t *in, int *a, int *b, int *c, int *d);
/* a.b.c.d as a number, missing parts 0; 0 as well when any part is outside 0..255. */
uint32_t ip_functions_quick_convert_string_to_integer(const char *text);
/* "a.b.c.d" of a number into buffer (16 bytes suffice); returns buffer. */
char *ip_functions_quick_convert_integer_to_string(const uint32_t *in, char *buffer, size_t size);
/* "*" gives 256, decimal digits their value; 1 (out -1) for anything else. */
int ip_functions_process_input_string_byte(int *out, const char *part);
/* 256 gives "*", anything else "%d"; 0, 1 when it does not fit. */
int ip_functions_process_output_string_byte(const int *in, char *buffer, size_t size);
/* 0 when 0..256 (256 is "*"), else 1. */
int ip_functions_validate_address_byte(int part);
/* "%u" of an address in network byte order, first byte most significant; returns buffer. */
char *ip_inet_ntoIpNumber(uint32_t network_order, char *buffer, size_t size);
/* The 32-bit mask with the n highest bits set (n 0..32; 0 for others). */
uint32_t ip_functions_prefix_mask(int n);

#ifdef __cplusplus
}
#endif
#endif
