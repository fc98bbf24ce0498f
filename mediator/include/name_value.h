/*
 * Token set: named values carried through the metering road (one event's
 * tokens, mapping options, lookup tables, the library's properties).
 *
 * A container wraps one hash table of entries. Several entries may share a
 * name; a lookup finds the newest. Nothing here locks: a container belongs
 * to one thread at a time.
 *
 * Results: 0 success, 1 no memory, 2 no container (null container or table).
 *
 * Value texts handed in by callers are heap texts (free() releases them);
 * a blanked entry keeps its value's buffer for its next value until the
 * entry is freed.
 */
#ifndef CONDUIT_NAME_VALUE_H
#define CONDUIT_NAME_VALUE_H

#include "HashTable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NVP_NAME_SIZE 512 /* at most 511 significant characters */

typedef struct name_value_pair {
    char name[NVP_NAME_SIZE];
    char *value; /* heap text or null; owned by the container once added */
} name_value_pair;

typedef struct name_value_pair_container {
    HashTable name_value_hash; /* null before initialisation and after finalisation */
    void *spare_entries;       /* entries kept by recycle_name_value_pair for the next adds */
    int holds_blanks;          /* set by clean_name_value_pair: the next add recycles the blank entries */
} name_value_pair_container;

typedef void (*ProcessNVPFunc)(name_value_pair *entry, void *user_data);

typedef struct nvp_user_data {
    ProcessNVPFunc user_func_pass;
    void *user_data_pass;
} nvp_user_data;

/* Creates the table (199 chains, or `size`); 0, or 2 when it cannot be made. */
int initialise_name_value_pair_container(name_value_pair_container *c);
int initialise_name_value_pair_container_size(name_value_pair_container *c, unsigned int size);

/*
 * Adds a new entry: the name's first 511 characters and a heap copy of
 * `value` (a null value is stored as null). No duplicate check.
 * 0; 1 when the entry or the copy cannot be allocated (nothing added); 2.
 */
int add_name_value(name_value_pair_container *c, const char *name, const char *value);

/*
 * Adds a copy of `entry`; on success (0) the container takes over
 * entry->value. On failure (1 or 2) nothing was added and the caller still
 * owns entry->value.
 */
int add_name_value_pair(name_value_pair_container *c, name_value_pair *entry);

/*
 * When the container holds entry->name: that entry's value is replaced by a
 * copy of entry->value, the caller's text is freed and entry->value set to
 * null; 0. When the name is absent: exactly add_name_value_pair (the
 * container takes the caller's text itself). 2 for a null entry. On 1 (no
 * memory) the caller still owns entry->value and the stored value is kept.
 */
int replace_name_value_pair(name_value_pair_container *c, name_value_pair *entry);

/* The newest entry of the name, or null. Names are compared by their first 511 characters. */
name_value_pair *get_name_value_pair(name_value_pair_container *c, const char *name);
/* That entry's value, or null when there is none. */
char *get_value_null(name_value_pair_container *c, const char *name);
/* The value, or `def` when the name is absent or its value is null. */
const char *get_value_default(name_value_pair_container *c, const char *name, const char *def);
/* get_value_default with the name itself as the default. */
const char *get_value(name_value_pair_container *c, const char *name);

/* Calls fn(entry, user_data) for every entry, chain by chain, newest first. */
void process_all_nvp(name_value_pair_container *c, ProcessNVPFunc fn, void *user_data);

/*
 * Blanks every entry (empty name, value freed and null); entries stay in the
 * table until the next add, which first recycles them as
 * recycle_name_value_pair does: a set cleaned after every event stays as
 * large as its largest event however many events it has carried.
 */
void clean_name_value_pair(name_value_pair_container *c);
/* Frees every entry and its value (and the recycled ones); the table stays usable. 0 or 2. */
int flush_name_value_pair(name_value_pair_container *c);
/*
 * Empties the container as flush does, but keeps the entries (and the
 * buffers of their values) for the next adds, so that a set filled and
 * emptied for every event stops allocating once it has seen its largest
 * event. Names and values read as before are gone. 0 or 2.
 */
int recycle_name_value_pair(name_value_pair_container *c);
/* As flush, then destroys the table and nulls the handle. 0 or 2. */
int finalise_name_value_pair_container(name_value_pair_container *c);

/*
 * A new heap entry (free with free()) holding the name and its own copy of
 * the value (free the copy with free() as well); null without memory.
 */
name_value_pair *clone_name_value_pair(const name_value_pair *entry);

/* Table callbacks, exposed for users that build tables of entries themselves. */
unsigned int HashNVP(const void *entry, void *unused);
int _fnvpcmp(const void *a, const void *b, void *unused);

#ifdef __cplusplus
}
#endif
#endif
