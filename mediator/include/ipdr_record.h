/*
 * IPDR record: a header, string identifiers (SE), string classifiers (SC)
 * and numeric usage values (UE), each UE with the rule that aggregates two
 * records of the same key.
 *
 * Ownership: a record owns everything it points to: its header, its four
 * arrays and the value texts of its SE and SC entries. freeIpdrRecord frees
 * them all; cloneIpdrRecord copies them all. Set an SE or SC value with
 * ipdr_record_setIdentifierValue, which stores a copy.
 *
 * Results: 0 success, 1 failure. FLT_MAX in a UE means "no value".
 */
#ifndef CONDUIT_IPDR_RECORD_H
#define CONDUIT_IPDR_RECORD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ipdr_header.h"
#include "name_value.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Aggregation ids ("sum", "average", "minimum", "maximum", "last", "default"). */
enum {
    IPDR_AGG_SUM = 1,
    IPDR_AGG_AVERAGE = 2,
    IPDR_AGG_MINIMUM = 3,
    IPDR_AGG_MAXIMUM = 4,
    IPDR_AGG_LAST = 5,
    IPDR_AGG_DEFAULT = 6
};

/* Identifier kinds of ipdr_record_getIdentifierArrayEltNumFromName. */
enum { IPDR_KIND_SE = 1, IPDR_KIND_SC = 2 };

typedef struct name_float_value_pair {
    char name[NVP_NAME_SIZE];
    double value;
} name_float_value_pair;

typedef struct ue_aggregation {
    int type;       /* aggregation id */
    int exporttype; /* server aggregation id */
    double state_a; /* values averaged so far (average); 1 once a value is held (min, max) */
} ue_aggregation;

typedef struct ipdr_record {
    ipdr_header *header;
    int numSEs;
    name_value_pair *SEs; /* null when the count is 0 */
    int numSCs;
    name_value_pair *SCs;
    int numUEs;
    name_float_value_pair *UEs;
    ue_aggregation *AGG_UEs; /* one per UE */
} ipdr_record;

typedef void *(*ipdrAllocFunc)(size_t size);
typedef void (*ipdrFreeFunc)(void *ptr);

#define IPDR_MAX_RESULTS 64
typedef struct result {
    int num_results;
    char results[IPDR_MAX_RESULTS][512];
} result;

/* ---- File record: 100704 bytes, 32-bit little-endian layout ---- */

#define IPDR_FILE_MAX_ENTRIES 64
#define IPDR_FILE_RECORD_SIZE 100704

/*
 * SE/SC slot. The value text travels inside the 512-byte name field, right
 * after the name's terminator; value_len says how: -1 no value (null), n >= 0
 * a text of n bytes there. A record whose name and value do not fit together
 * (name + 1 + value + 1 > 512 bytes) cannot be written.
 */
typedef struct ipdr_file_identifier {
    char name[NVP_NAME_SIZE];
    int32_t value_len;
} ipdr_file_identifier;

typedef struct ipdr_file_ue {
    char name[NVP_NAME_SIZE];
    double value;
} ipdr_file_ue;

typedef struct ipdr_file_aggregation {
    int32_t type;
    int32_t exporttype;
    double state_a;
} ipdr_file_aggregation;

typedef struct ipdr_file_record {
    char Binary[IPDR_TEXT_SIZE];
    char RunLocation[IPDR_TEXT_SIZE];
    char Source[IPDR_TEXT_SIZE];
    char Topic[IPDR_TEXT_SIZE];
    char Analysis[IPDR_TEXT_SIZE];
    int32_t Sequence;
    int32_t TimeStamp;
    int32_t Period;
    int32_t TimeZone;
    char aIsEmpty;
    char padding[3];
    int32_t F_numSEs;
    ipdr_file_identifier F_SEs[IPDR_FILE_MAX_ENTRIES];
    int32_t F_numSCs;
    ipdr_file_identifier F_SCs[IPDR_FILE_MAX_ENTRIES];
    int32_t F_numUEs;
    ipdr_file_ue F_UEs[IPDR_FILE_MAX_ENTRIES];
    ipdr_file_aggregation F_AGG_UEs[IPDR_FILE_MAX_ENTRIES];
} ipdr_file_record;

/* ---- Construction and release ---- */

/* Sets the counts and allocates zeroed arrays for non-zero counts; 0, or 1
 * (logged, nothing left allocated). Negative counts are refused. */
int allocateIpdrRecordInternals(int numSEs, int numSCs, int numUEs, ipdr_record *record);
ipdr_record *_getNewIpdrRecordBody(int numSEs, int numSCs, int numUEs, ipdrAllocFunc alloc);
/* A body without header (malloc'd block); null on failure. */
ipdr_record *getBlankIpdrRecordBody(int numSEs, int numSCs, int numUEs);
/* A body with a zeroed header (malloc'd block); null on failure. */
ipdr_record *getBlankIpdrRecord(int numSEs, int numSCs, int numUEs);
/*
 * A blank record holding the given header values; SE and SC entries carry
 * the given names and each an owned 512-byte buffer holding "", UE entries
 * the given names and 0. Name arrays may be null only for a count of 0.
 */
ipdr_record *getBlankIpdrRecordWithContents(const char *Binary, const char *RunLocation,
                                            const char *Source, const char *Topic,
                                            const char *Analysis, int Sequence, time_t TimeStamp,
                                            time_t Period, int TimeZone, char aIsEmpty,
                                            int numSEs, const char *const *SEnames,
                                            int numSCs, const char *const *SCnames,
                                            int numUEs, const char *const *UEnames);
/* A deep copy (header, arrays, value texts) in a block from `alloc`; null on failure. */
ipdr_record *cloneIpdrRecord(const ipdr_record *record, ipdrAllocFunc alloc);
/*
 * Makes `dest` a deep copy of `record`, reusing the header, arrays and value
 * buffers `dest` already owns where they fit, so a record copied again and
 * again allocates only when it grows. `dest` is zero-filled or was filled
 * here before; it is released with freeIpdrRecord (null release function).
 * 0; 1 without memory (dest is then a partial copy, still safe to free).
 */
int copyIpdrRecordInto(ipdr_record *dest, const ipdr_record *record);
/* Frees everything the record owns, then the block with `release`; 0. */
int freeIpdrRecord(ipdr_record *record, ipdrFreeFunc release);
/* Marks the header empty and sets every UE value and state to 0. */
void flushIpdrRecord(ipdr_record *record);

/* Replaces the value of SE (kind 1) or SC (kind 2) `index` with a copy of
 * `text` (null clears it); 0, or 1 for a bad index or kind or no memory. */
int ipdr_record_setIdentifierValue(ipdr_record *record, int index, int kind, const char *text);

/* ---- Lookups: names compared without regard to case, first match wins; 1 when absent ---- */

int ipdr_record_getUeValueFromName(const ipdr_record *record, const char *name, double *out);
/* Copies the SE's value into out (size bytes, always terminated); 1 also when it does not fit. */
int ipdr_record_getSeValueFromName(const ipdr_record *record, const char *name, char *out, size_t size);
int _ipdr_record_getSeArrayEltNumFromName(const ipdr_record *record, const char *name, int *index);
int _ipdr_record_getScArrayEltNumFromName(const ipdr_record *record, const char *name, int *index);
int ipdr_record_getUeArrayEltNumFromName(const ipdr_record *record, const char *name, int *index);
/* SC first (kind 2), then SE (kind 1). */
int ipdr_record_getIdentifierArrayEltNumFromName(const ipdr_record *record, const char *name,
                                                 int *index, int *kind);
/* The value text of SC (kind 2) or SE (kind 1) `index`; null for another kind or a bad index. */
const char *ipdr_record_getIdentifierValue(const ipdr_record *record, int index, int kind);

/* ---- Keys (see ipdr_header.h for the form and the size rule) ---- */

/* Header key, then every SE value, then every SC value (a null value is "~"). */
size_t getIpdrHashString(const ipdr_record *record, char *buffer, size_t size);
/* Header audit key, then getIpdrHashString. */
size_t ipdr_record_getHashStringWithAuditFields(const ipdr_record *record, char *buffer, size_t size);

/* ---- Text and file forms ---- */

void printIpdrRecord(int level, const ipdr_record *record);
void printIpdrFileRecord(int level, const ipdr_file_record *record);
/*
 * Zeroes the file record and copies the record into it. 1 (file record left
 * zeroed) when it cannot be represented: more than 64 entries of a kind,
 * no header, a time outside 32 bits, or an SE/SC name and value that do not
 * fit together.
 */
int ipdr_record_toStruct(const ipdr_record *record, ipdr_file_record *file);
/*
 * A new record (malloc'd block) from a file record; null without memory or
 * when the file record is not sound (a count outside 0..64, a value length
 * outside its name field). Texts are read only within their fields.
 */
ipdr_record *ipdr_record_fromStruct(const ipdr_file_record *file);
/* Appends one file record to `path` (created 0640, symbolic links refused); 0 or 1. */
int ipdr_record_toFile(const ipdr_record *record, const char *path);
/* Writes one file record to an open stream; 0, 1 for a null stream or a failed write. */
int ipdr_record_toFileHandle(const ipdr_record *record, FILE *stream);
/* Reads the next file record from a stream: 0 with *out a new record; 1 at
 * the end of the stream, on a short read or an unsound file record. */
int ipdr_record_fromFileHandle(FILE *stream, ipdr_record **out);

/* ---- Aggregation ---- */

const char *getAggregationStringFromId(int id);
int getAggregationIdFromString(const char *text);
void ipdr_record_initialiseAggregationStateTracking(ipdr_record *record);
/* Aggregates `fresh` into `held` UE by UE; 1 (nothing changed) when the UE counts differ. */
int ipdrrec_aggregateIpdrRecordPair(ipdr_record *held, const ipdr_record *fresh);

/* ---- Other ---- */

/* "Vhub_<Source>_<Topic>_<Analysis>"; returns the full length as snprintf does. */
size_t table_name_getFromSourceTopicAnalysis(const char *Source, const char *Topic,
                                             const char *Analysis, char *buffer, size_t size);
void dump_results(const result *r);

#ifdef __cplusplus
}

std::string ipdr_record_hash_key(const ipdr_record &record);
std::string ipdr_record_audit_hash_key(const ipdr_record &record);
#endif
#endif
