/*
 * Intrusive chained hash table.
 *
 * Items are allocated with HashAlloc (or HashSrvAlloc), which puts a hidden
 * two-pointer link header in front of the bytes the caller sees. The table
 * links items through that header and never copies or frees them except in
 * HashFlush/HashDestroy, which hand each item to the caller's free function.
 * Nothing here locks: the owner of a table guards it.
 *
 * Programs export these names; shared libraries bind to the program's copy.
 */
#ifndef LUMO_HASHTABLE_H
#define LUMO_HASHTABLE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HashBucket_s {
    struct HashBucket_s *next;  /* next header in the same chain, null at the end */
    struct HashBucket_s **prev; /* the link that points at this header */
} HashBucket_t, *HashBucket_p;

typedef unsigned int (*HashFunc)(const void *item, void *hash_data);
typedef int (*HashCmpFunc)(const void *key, const void *item, void *cmp_data);
typedef int (*HashWalkFunc)(void *item, void *walk_data);
typedef void (*HashDestroyFunc)(void *item, void *user_data);
typedef void *(*HashAllocFunc)(unsigned int size);
typedef void (*HashFreeFunc)(void *ptr);
typedef void *(*HashCopyFunc)(void *item, void *client_data);

typedef struct _HashTable {
    unsigned int size;    /* number of chains, fixed at creation */
    unsigned int numsyms; /* number of items */
    HashFunc hash;
    void *hash_data;
    HashCmpFunc cmp;
    void *cmp_data;
    HashBucket_p *table;  /* `size` chain heads */
} *HashTable;

typedef struct CopyData {
    HashTable dest;
    HashCopyFunc copyfn;
    void *client_data;
} CopyData;

/* Item allocation: size user bytes behind a hidden header; null on failure. */
void *HashAlloc(unsigned int size);
void *HashSrvAlloc(unsigned int size, HashAllocFunc alloc);
void HashFree(void *item);
void HashSrvFree(void *item, HashFreeFunc release);

/* New empty table of maxsym (>= 1) chains; null when memory runs out. */
HashTable HashCreate(unsigned int maxsym, HashFunc hash, void *hash_data,
                     HashCmpFunc cmp, void *cmp_data);
HashTable HashSrvCreate(unsigned int maxsym, HashFunc hash, void *hash_data,
                        HashCmpFunc cmp, void *cmp_data, HashAllocFunc alloc);
/* Hands every item to free_node (required), chain 0 first; leaves the table empty. */
void HashFlush(HashTable table, HashDestroyFunc free_node, void *user_data);
/* HashFlush, then frees the table. */
void HashDestroy(HashTable table, HashDestroyFunc free_node, void *user_data);
void HashSrvDestroy(HashTable table, HashDestroyFunc free_node, void *user_data,
                    HashFreeFunc release);

/* Links item at the head of its chain; equal items stack, newest first. */
void HashInsert(HashTable table, void *item);
/* Unlinks item (which must be in table) in constant time; does not free it. */
void HashDelete(HashTable table, void *item);
/* First item of the key's chain that compares equal to key, else null. */
void *HashFind(HashTable table, const void *key);
/* The next item after prev in the same chain that compares equal to prev. */
void *HashNext(HashTable table, void *prev);
/*
 * Calls walk_func for every item. Unsorted: a non-zero result ends the walk of
 * the current chain only. Sorted (sort != 0): items ordered by alt_cmp (or the
 * table's cmp) with the table's cmp_data; a non-zero result ends the walk.
 * Returns 1, or 0 when the sort array cannot be allocated.
 */
int HashWalk(HashTable table, HashWalkFunc walk_func, void *walk_data, int sort,
             HashCmpFunc alt_cmp);
int HashSrvWalk(HashTable table, HashWalkFunc walk_func, void *walk_data, int sort,
                HashCmpFunc alt_cmp, HashAllocFunc alloc, HashFreeFunc release);
unsigned int HashNumItems(HashTable table);

/* Sum of the bytes of a text (294 for "abc"); the second argument is ignored. */
unsigned int HashString1(const void *text, void *unused);
/* The PJW/ELF hash of a text; the second argument is ignored. */
unsigned int HashString2(const void *text, void *unused);

/* New table with the source's shape holding copyfn's non-null copies of its items. */
HashTable HashCopy(HashTable source, HashCopyFunc copyfn, void *client_data);

#ifdef __cplusplus
}
#endif
#endif
