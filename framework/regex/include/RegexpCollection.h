/*
 * The named regular expressions of one test and their state in the current
 * poll: every content line is matched against the expressions still
 * undecided; at the end of the poll each yields a status element
 * ("MATCHED", "FAILED" or "NONE") and, when it matched, the line it matched.
 *
 * A collection belongs to one test and is used by the thread running it; it
 * owns its entries and their match texts.
 */
#ifndef LUMO_REGEXP_COLLECTION_H
#define LUMO_REGEXP_COLLECTION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define REGEXP_COLLECTION_MAX 50      /* room of a profile test; largest capacity */
#define REGEXP_NAME_MAX 79            /* characters of a name */
#define REGEXP_EXPRESSION_MAX 511     /* characters of an expression */
#define REGEXP_ELEMENT_NAME_MAX 79    /* characters of an element name */

/* The flat form's payload, carried in a frame named "regexpcollection". */
#define REGEXP_BLOB_NAME "regexpcollection"
#define REGEXP_PAYLOAD_HEADER 20
#define REGEXP_PAYLOAD_ENTRY 608

typedef struct RegexpEntry {
    char name[REGEXP_NAME_MAX + 1];
    char expression[REGEXP_EXPRESSION_MAX + 1];
    int matched;  /* 0/1: matched in the current poll */
    int emitted;  /* 0/1: result elements produced in the current poll */
    int bad;      /* 0/1: empty or does not compile; never tried again */
    char *match;  /* heap copy of the first line it matched, or null */
    void *engine; /* internal: the compiled expression, kept between lines */
} RegexpEntry;

typedef struct RegexpCollection {
    int count;    /* entries in use */
    int matched;  /* entries matched in the current poll */
    int failed;   /* entries decided as not usable */
    int capacity; /* room for entries */
    RegexpEntry **entries;
} RegexpCollection;

/*
 * Adds or replaces one element of a result element list: the element list's
 * own add operation (replace is 1 here). Returns 0, or -1 when the element
 * could not be stored.
 */
typedef int (*RegexpElementAdd)(void *elements, const char *name, const char *value, int replace);

/* New empty collection with room for `capacity` (0..50) entries; null when the
 * capacity is out of range or memory runs out. */
RegexpCollection *regexpCollectionCreate(int capacity);

/* Frees the entries, their match texts and the collection, and clears
 * *collection. 1, or 0 when there is none. */
int regexpCollectionDestroy(RegexpCollection **collection);

/* Appends an entry. The name is cut to 79 characters, the expression to 511;
 * a null expression gives an empty one (reported as "NONE"). 1 added; 0 when
 * there is no collection, it is full or memory runs out. */
int regexpCollectionAdd(RegexpCollection *collection, const char *name, const char *expression);

/*
 * Matches one line against every undecided entry. An empty expression, or one
 * that does not compile (its error is written to standard error and logged at
 * debug level), makes the entry bad and adds 1 to failed. A match keeps a copy
 * of the whole line and adds 1 to matched. Returns the number of entries that
 * matched this line. Callers stop feeding lines once matched + failed equals
 * count.
 */
int regexpCollectionMatch(RegexpCollection *collection, const char *text);

/*
 * Adds the result elements of every entry not yet reported in this poll, in
 * order, through `add` on `elements`: "regexpStatus<name>" is "MATCHED" (and
 * "regexpMatch<name>" the matched line), "FAILED", or for an empty expression
 * "NONE" (and, with `emptyMatch` set, an empty "regexpMatch<name>"). Element
 * names are cut to 79 characters. Returns the number of entries reported as
 * matched, or -1 when an element could not be added.
 */
int regexpCollectionResults(RegexpCollection *collection, void *elements, int emptyMatch,
                            RegexpElementAdd add);

/* Adds "regexp<name>" = expression for every entry. Returns the number of
 * elements added, or -1. */
int regexpCollectionElements(RegexpCollection *collection, void *elements, RegexpElementAdd add);

/* Readies the collection for the next poll: clears matched and emitted and
 * frees the match texts; bad marks and the failed count stay. 1, or 0 when
 * there is none. */
int regexpCollectionReset(RegexpCollection *collection);

/*
 * The flat form's payload (all integers 32-bit little-endian): count, matched
 * (0), failed, capacity, an unused word (0), then per entry 608 bytes: name
 * (80, NUL-terminated), expression (512, NUL-terminated), matched (0),
 * emitted (0), bad, an unused word (0). The frame around it is the caller's.
 */

/* Payload length of the collection: 20 + 608 x count (0 for null). */
size_t regexpCollectionPayloadLength(const RegexpCollection *collection);

/* Writes the payload into out[0, outLength). Returns the bytes written, or -1
 * when there is no collection or the room is too small. */
long regexpCollectionWritePayload(const RegexpCollection *collection, unsigned char *out,
                                  size_t outLength);

/*
 * Builds a collection from a payload of `length` bytes that came from outside.
 * Refused (null): a payload shorter than its header or its entries, a negative
 * count, a capacity above 50, a count above the capacity. Names and
 * expressions are taken up to their NUL and cut to 79 and 511 characters
 * whether or not the NUL is there; matched, emitted and match are cleared;
 * failed is recounted from the entries' bad marks. Null also when memory runs
 * out (nothing is left allocated).
 */
RegexpCollection *regexpCollectionReadPayload(const unsigned char *payload, size_t length);

#ifdef __cplusplus
}
#endif
#endif
