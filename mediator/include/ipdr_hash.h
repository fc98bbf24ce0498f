/*
 * IPDR pools: records collected under a key made of their Source, Analysis
 * and Topic and their SE and SC values; a record that arrives with a key
 * already held has its UE values aggregated into the held one.
 *
 * The caller fills name, the handlers, caching and size, then initialises.
 * The pool holds its own deep copies (header, SE/SC texts, keys): the
 * caller's record may be changed or freed as soon as an add returns.
 *
 * Flushing hands every non-empty record to the handler, then with caching
 * 0 keeps the records (values reset, marked empty, keys kept) and with
 * caching not 0 frees them all ("no caching").
 *
 * Pool files: one 100704-byte file record per held record, no header and
 * no count; each record carries its SE and SC texts, so a reloaded pool
 * keeps its records apart. A file is written beside its final name and
 * renamed over it, so a crash leaves the old file or the new one.
 *
 * A pool has no lock: one thread at a time; handlers run on that thread.
 */
#ifndef CONDUIT_IPDR_HASH_H
#define CONDUIT_IPDR_HASH_H

#include "HashTable.h"
#include "ipdr_record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPDR_HASH_NAME_SIZE 1024

typedef void (*ipdr_record_handler)(ipdr_record *record);
typedef void (*ipdr_record_user_handler)(ipdr_record *record, void *user_data);

typedef struct ipdr_hash {
    char name[IPDR_HASH_NAME_SIZE];       /* used in messages and the file name */
    ipdr_record_handler handler;          /* plain flush and process */
    ipdr_record_user_handler user_handler; /* the "_user" variants */
    int caching;      /* 0: keep records after a flush (reset); else free them */
    int size;         /* bucket count (at least 1 is used) */
    HashTable hash_table;
    int hash_size;    /* records held */
    int hash_entries; /* records added as new keys since the last flush */
} ipdr_hash;

typedef struct ipdr_hash_flush_info {
    ipdr_hash *poIpdrHash;
    void *pUserData;
    int nIsUseUserHandler;
} ipdr_hash_flush_info;

/* Keyed by Source, Analysis, Topic, SE values and SC values: 0, or 1 when
 * the table cannot be created (the pool must not be used). */
int ipdr_hash_initialise(ipdr_hash *pool);
/* The same with the caller's key functions (items and keys are records). */
int ipdr_hash_initialise_with_functions(ipdr_hash *pool, HashFunc hash, void *hash_data,
                                        HashCmpFunc cmp, void *cmp_data);

/* 3 aggregated into a held record; 2 a copy held as a new key; 1 no memory
 * for the copy (the record is lost for this pool; counters unchanged). The
 * caller keeps its record. */
int ipdr_hash_add(ipdr_hash *pool, const ipdr_record *record);

/* Hands out every non-empty record, then resets or frees by caching.
 * Returns hash_entries as it was; hash_entries becomes 0. */
int ipdr_hash_flush(ipdr_hash *pool);
/* With user_handler and user_data; sort non-zero visits the records in the
 * order of compare (the table's own compare when null). */
int ipdr_hash_flush_user(ipdr_hash *pool, void *user_data, int sort, HashCmpFunc compare);
/* Hands out every non-empty record without freeing (reset when caching is
 * 0); returns hash_entries, which is kept. */
int ipdr_hash_process_all(ipdr_hash *pool);
int ipdr_hash_process_all_user(ipdr_hash *pool, void *user_data, int sort, HashCmpFunc compare);

/* The held record with the record's key, or null. Owned by the pool. */
ipdr_record *ipdr_hash_find(ipdr_hash *pool, const ipdr_record *record);
/* Unlinks and frees a held record; hash_size shrinks by one. */
void ipdr_hash_remove(ipdr_hash *pool, ipdr_record *held);
/* Frees every held record; counters 0. */
void ipdr_hash_remove_all(ipdr_hash *pool);
/* Frees every record and the table; the pool can be initialised again. */
void ipdr_hash_finalise(ipdr_hash *pool);

/* Key functions with the audit fields (TimeZone, Period, TimeStamp) in
 * front of the record key; compareAuditFieldsOnly orders by the headers'
 * audit keys alone (a sort order for sorted flushes). */
unsigned int ipdr_hash_hashWithAuditFields(const void *record, void *ignored);
int ipdr_hash_compareWithAuditFields(const void *a, const void *b, void *ignored);
int ipdr_hash_compareAuditFieldsOnly(const void *a, const void *b, void *ignored);

/* Writes every held record (empty ones too) to path: 0, or 1 when the file
 * cannot be written (logged; the old file, if any, is kept) or when a record
 * cannot be laid out as a file record (logged; the others are written). */
int ipdr_hash_store_in_file(ipdr_hash *pool, const char *path);
/* Adds the records of a pool file, at most maximum (0 or less: no limit).
 * Returns the number of records added; a missing file adds none. Blocks
 * that are not sound records are reported and skipped; a trailing partial
 * block is ignored. */
int ipdr_hash_load_from_file(ipdr_hash *pool, const char *path, int maximum);
/* "<var directory><name>.ipdr" into buffer (IPDR_HASH_NAME_SIZE bytes, cut
 * to fit); returns buffer. */
char *ipdr_hash_generate_filename(const char *name, char *buffer);

void ipdr_hash_dump_pool(const ipdr_hash *pool);
void ipdr_hash_dump_pool_contents(int level, ipdr_hash *pool);

#ifdef __cplusplus
}
#endif
#endif
