/*
 * IPDR header: where a usage record was measured and what it is about.
 *
 * Keys: the hash strings are built from length-prefixed parts ("<n>:<text>"
 * per text, "<number>;" per number), so no two different headers give the
 * same key however their texts split ("ab"+"c" differs from "a"+"bc").
 * Functions that write a key take the buffer size and return the key's full
 * length (as snprintf does): a result >= size means the buffer was too
 * small and holds a cut, terminated text that must not be used as a key.
 */
#ifndef CONDUIT_IPDR_HEADER_H
#define CONDUIT_IPDR_HEADER_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

#define IPDR_TEXT_SIZE 64 /* header texts: at most 63 characters */

typedef struct ipdr_header {
    char Binary[IPDR_TEXT_SIZE];
    char RunLocation[IPDR_TEXT_SIZE];
    char Source[IPDR_TEXT_SIZE];
    char Topic[IPDR_TEXT_SIZE];
    char Analysis[IPDR_TEXT_SIZE];
    int Sequence;
    time_t TimeStamp; /* seconds */
    time_t Period;    /* seconds */
    int TimeZone;     /* zone id */
    char aIsEmpty;    /* 1 after a flush, 0 once a value was aggregated in */
} ipdr_header;

/* A new heap header with the texts and numbers copied, aIsEmpty 0; null without memory. */
ipdr_header *cloneIpdrHeader(const ipdr_header *h);
/* Frees a header made here (null is ignored). */
void freeIpdrHeader(ipdr_header *h);
/* Logs the header as tagged lines ("<Header>" ... "</Header>") at `level`. */
void printIpdrHeader(int level, const ipdr_header *h);

/* Key of Source, Analysis and Topic (in that order). */
size_t ipdr_header_getHashString(const ipdr_header *h, char *buffer, size_t size);
/* Key of TimeZone, Period and TimeStamp, then the plain key. */
size_t ipdr_header_getHashStringWithAuditFields(const ipdr_header *h, char *buffer, size_t size);

/* Byte-wise comparison of Source, then Topic, then Analysis: <0, 0, >0. */
int ipdr_header_cmp(const ipdr_header *a, const ipdr_header *b);
/* RunLocation, then TimeZone, Period, TimeStamp (-1/1), then ipdr_header_cmp. */
int ipdr_header_cmpWithAuditFields(const ipdr_header *a, const ipdr_header *b);

#ifdef __cplusplus
}

/* The same keys as growing strings (no size limit). */
std::string ipdr_header_hash_key(const ipdr_header &h);
std::string ipdr_header_audit_hash_key(const ipdr_header &h);
#endif
#endif
