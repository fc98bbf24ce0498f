/*
 * The serialised form of a Quill tree: the unit that is queued, sent to the
 * bridge and rebuilt there.
 *
 * Bytes (no header; the length travels beside them):
 *   node record  "C" NUL, type NUL (empty for a node without type),
 *                per property in property order: "P" NUL, name NUL, value NUL
 *                (numbers as their decimal text), then the children's node
 *                records in order, then "L" NUL
 *   trailer      14 bytes "S", 11 decimal digits, "M", NUL: the CRC-32
 *                (QuillCrc.h) of every byte before the trailer, zero-padded
 * data_size counts every byte, the trailer and its NUL included.
 *
 * The reader takes bytes from the network: it checks the trailer first,
 * never reads outside [buffer, buffer + data_size), and refuses nesting
 * deeper than QUILL_MAX_DEPTH. Trees read back carry every property as text.
 */
#ifndef LUMO_QUILLSERIAL_H
#define LUMO_QUILLSERIAL_H

#include <stddef.h>
#include <stdint.h>

#include "Quill.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Deepest nesting written or read (the root is level 1). */
#define QUILL_MAX_DEPTH 64
/* Size of the trailer, its NUL included. */
#define QUILL_TRAILER_SIZE 14

/* A serialised tree. */
typedef struct {
    int data_size; /* total length; 0 when serialising failed */
    char *buffer;  /* the bytes (malloc), null when data_size is 0 */
} quillDATA;

/* ---- Whole trees --------------------------------------------------------- */

/*
 * Serialises the tree under root. Returns a new quillDATA (free it with
 * Quill_DATAFree): the records and the trailer, or, when anything fails
 * (memory, a tree deeper than QUILL_MAX_DEPTH, more than INT_MAX bytes, null
 * root), data_size 0 and no buffer: a partial tree is never handed out.
 * Null only when the record itself cannot be allocated.
 */
quillDATA *Quill_serialiseQuill(QUILLHANDLE root);

/*
 * Rebuilds a tree from data. Null when data is null, data_size is 13 or
 * less, the trailer does not match the CRC of the bytes before it, the first
 * item does not begin with "C", nesting is deeper than QUILL_MAX_DEPTH, a
 * "P" lacks its name or value, or memory fails. A record that ends without
 * its "L" is returned with what it holds; items other than "C", "P" and "L"
 * are skipped; bytes after the root's "L" are ignored. Properties come back
 * as STRING_TYPE texts. The caller destroys the tree.
 */
QUILLHANDLE Quill_quilliseDATA(const quillDATA *data);

/* Frees data's buffer and data itself; null is ignored. */
void Quill_DATAFree(quillDATA *data);

/* Debug output: every item as "SN Item: %s\n" on standard output. */
void quillDATA_print(const quillDATA *data);

/* ---- Growable byte buffer --------------------------------------------- */

typedef struct {
    char *buffer;
    size_t data_octets;   /* bytes in use */
    size_t buffer_octets; /* bytes allocated */
    size_t minimum_alloc; /* allocations are a multiple of this */
} LumoChunked;

/* New buffer with one unit allocated (unit 0 means 1024); null on memory failure. */
LumoChunked *LumoChunked_new(size_t unit);
/*
 * Reserves n more bytes at the end and returns their start. When the room
 * is short the allocation at least doubles (rounded up to the unit), so
 * appending is linear overall. Null on memory failure (nothing changes).
 */
char *LumoChunked_allocMore(LumoChunked *chunk, size_t n);
/* Gives back the last n bytes; QUILL_EFAIL when fewer are in use. */
int LumoChunked_decreaseAlloc(LumoChunked *chunk, size_t n);
void LumoChunked_makeEmpty(LumoChunked *chunk);
size_t LumoChunked_getSize(const LumoChunked *chunk);
/* Address of the byte at offset when offset is below the bytes in use, else null. */
char *LumoChunked_charPtr(const LumoChunked *chunk, size_t offset);
/* Free the bytes and the record (destroy) or the record only (destroyShell); clear *chunk; 0. */
int LumoChunked_destroy(LumoChunked **chunk);
int LumoChunked_destroyShell(LumoChunked **chunk);

/* ---- Serialisation state -------------------------------------------------- */

typedef struct {
    LumoChunked *buffer;
    uint32_t crc;   /* CRC-32 of the first crc_pos bytes (LumoCrc32 form) */
    size_t crc_pos; /* how many bytes of buffer are folded into crc */
} SerialisedQuill;

/* A state with an empty buffer of that growth unit; null on memory failure. */
SerialisedQuill *SerialisedQuill_new(size_t unit);

/*
 * A state whose buffer holds node's records (no trailer) and whose crc covers
 * them all. Null on any failure (memory, depth), never a partial state.
 */
SerialisedQuill *SerialisedQuill_createFromQuill(QUILLHANDLE node);

/* Free the state and its buffer, or the state only; clear *state; 0. */
int SerialisedQuill_destroy(SerialisedQuill **state);
int SerialisedQuill_destroyShell(SerialisedQuill **state);

/*
 * Walk method (Quill_walk, order before+after): visit 1 appends "C", the
 * type and the properties, visit 3 appends "L". QUILL_EFAIL on memory
 * failure, which ends the walk.
 */
int Quill_nodeSerialiser(QUILLHANDLE node, int visit, void *state);

/* Appends "P" NUL, name NUL, value NUL for one property; QUILL_EFAIL on memory failure. */
int Quill_propertySerialiser(const QuillNVP *property, SerialisedQuill *state);

/* Reserve n bytes at the end of the buffer (their address, or null), or give back the last n. */
char *Quill_serialisedAlloc(SerialisedQuill *state, size_t n);
int Quill_serialisedDecreaseAlloc(SerialisedQuill *state, size_t n);

/* Folds the bytes from crc_pos to the end into crc; crc_pos becomes the end. */
void Quill_serialisedUpdateIntegrity(SerialisedQuill *state);

/*
 * The item at *pos (null: the start) in the state's bytes, advancing *pos
 * past its NUL. Null at the end of the bytes, or when no NUL follows before
 * the end (*pos is then left unchanged).
 */
const char *Quill_serialisedPeekItem(const SerialisedQuill *state, const char **pos);

/*
 * Reads one node record at *pos (null: the start) and advances *pos past it.
 * Null on a broken record, nesting deeper than QUILL_MAX_DEPTH or memory
 * failure.
 */
QUILLHANDLE Quill_createFromSerialised(const SerialisedQuill *state, const char **pos);

/* Debug output: every item as "SN Item: %s\n" on standard output. */
void SerialisedQuill_print(const SerialisedQuill *state);

#ifdef __cplusplus
}
#endif
#endif
