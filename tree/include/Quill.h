/*
 * Quill: the typed result tree.
 *
 * A node has a type name, named properties (texts or numbers) and an ordered
 * list of children. Monitors build trees ("event" with a "data" child, or a
 * "watch" node), QuillSerial.h turns them into bytes and back, and the output
 * modules walk, search and print them.
 *
 * Property order: wherever the properties of a node are visited (text form,
 * serialised form, name arrays) they come chain by chain, chains 0 to 9, the
 * chain of a name being the sum of its bytes modulo 10, and inside a chain the
 * most recently inserted property first. This is not the insertion order, and
 * it fixes the serialised bytes.
 *
 * Results: 0 for success, a small negative code for failure. The library keeps
 * no global state and takes no locks: a tree belongs to one thread at a time.
 * Every text handed in is copied; every pointer handed out is borrowed unless
 * said otherwise.
 */
#ifndef LUMO_QUILL_H
#define LUMO_QUILL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _Quill Quill;
typedef struct _Quill *QUILLHANDLE;
/* One property of a node (opaque). */
typedef struct QuillNVP QuillNVP;

typedef enum {
    NUMBER_TYPE = 0,    /* value is a long */
    STRING_TYPE = 1,    /* value is a NUL-terminated text */
    BYTEARRAY_TYPE = 2, /* not storable */
    BOOLEAN_TYPE = 3,   /* not storable */
    MAX_TYPES = 4
} QuillDataType;

/* Result codes. */
#define QUILL_OK 0
#define QUILL_EARG (-1)       /* missing node/name, or a link that would break the tree */
#define QUILL_ENAME (-2)      /* the name (or value) could not be copied */
#define QUILL_EFAIL (-3)      /* memory failure, wrong type, or nothing to give back */
#define QUILL_WALK_ABORT (-4) /* walk method: stop the whole walk */
#define QUILL_WALK_SKIP (-5)  /* walk method: skip the rest of this node */
#define QUILL_ENOPROP (-100)  /* no such property */

/* Visits of a walk method, and the order bits that ask for them. */
#define QUILL_VISIT_BEFORE 1
#define QUILL_VISIT_BETWEEN 2
#define QUILL_VISIT_AFTER 3
#define QUILL_ORDER_BEFORE 1
#define QUILL_ORDER_BETWEEN 2
#define QUILL_ORDER_AFTER 4

/* ---- Nodes ------------------------------------------------------------ */

/* New node with a copy of type (null: a node without type). Null on memory failure. */
QUILLHANDLE Quill_create(const char *type);

/*
 * Frees the node, its properties, its type counts and all its children.
 * Null is ignored. It does not unlink the node from a parent: call
 * Quill_removeQuill first for a node that is still a child.
 */
void Quill_destroy(QUILLHANDLE node);

/*
 * Appends child after parent's last child, sets its parent and adds 1 to the
 * parent's count for the child's type ("NULL" for a child without type).
 * Returns 0; QUILL_EARG when either is null, the child already has a parent or
 * is the parent or one of its ancestors; QUILL_EFAIL on memory failure
 * (nothing linked).
 */
int Quill_addQuill(QUILLHANDLE parent, QUILLHANDLE child);

/* Unlinks child from parent (the type count stays). 0, or QUILL_EARG when it is not parent's child. */
int Quill_removeQuill(QUILLHANDLE parent, QUILLHANDLE child);

/* Number of children; -1 for a null node. */
int Quill_getQuillCount(QUILLHANDLE node);

/* How many children of that type were ever added (removals do not lower it); 0 when none. */
long Quill_getTypeCount(QUILLHANDLE node, const char *type);

/* The node's type (borrowed), null for a node without type. */
const char *Quill_getQuillType(QUILLHANDLE node);

/* The node's parent, or null. */
QUILLHANDLE Quill_getParent(QUILLHANDLE node);

/* ---- Properties -------------------------------------------------------- */

/*
 * Sets property name of node. STRING_TYPE: value is a text, copied.
 * NUMBER_TYPE: value points to a long, whose value is stored. An existing
 * property of that name releases its old value and takes the new type and
 * value. Returns 0; QUILL_EFAIL for another type (nothing changes);
 * QUILL_ENAME when the name or text cannot be copied (nothing changes);
 * QUILL_EARG for a null node, name or value.
 */
int Quill_setProperty(QUILLHANDLE node, const char *name, const void *value, QuillDataType type);

/*
 * The value of property name when it is stored with the asked type: the text
 * (STRING_TYPE) or a pointer to the long (NUMBER_TYPE); else null. Borrowed:
 * valid until the property is changed or removed.
 */
void *Quill_getProperty(QUILLHANDLE node, const char *name, QuillDataType type);

/*
 * Removes property name. The text of a STRING_TYPE value is freed only when
 * fullFree is non-zero (otherwise the caller, who holds it from
 * Quill_getProperty, now owns it). 0, or QUILL_ENOPROP when absent.
 */
int Quill_removeProperty(QUILLHANDLE node, const char *name, int fullFree);

/*
 * Appends count bytes to the text of STRING_TYPE property name, or creates
 * the property with exactly those bytes when it is absent. Returns 0;
 * QUILL_EFAIL on memory failure or when the property holds a number (a
 * number is never treated as text); QUILL_EARG for null arguments.
 */
int Quill_appendStringToProperty(QUILLHANDLE node, const char *name, const char *bytes, size_t count);

/*
 * Stores in *names a new array of the node's property names in property
 * order and returns how many there are. The names are borrowed; the caller
 * frees the array only (free). With no properties *names is null and 0 is
 * returned; QUILL_EFAIL (and *names null) on memory failure.
 */
int Quill_createPropertyNamesArray(QUILLHANDLE node, char ***names);

/* ---- Paths -------------------------------------------------------------- */

/*
 * Finds a node below node by path. The path is cut at "/", empty parts are
 * skipped (an empty path gives node itself). Each part is a type, or
 * "type[i]" for the i-th child (from 0) of that type; plain "type" means
 * "type[0]". A node without type never matches. Null when not found or
 * when path is null.
 */
QUILLHANDLE Quill_getQuillByPath(QUILLHANDLE node, const char *path);

/*
 * Reads a property by path: "nodepath@name" reads name of the node that
 * nodepath finds, "@name" and "name" read it from node itself. Null for an
 * empty name, a node not found, or a property not stored with type.
 */
void *Quill_getPropertyByPath(QUILLHANDLE node, const char *path, QuillDataType type);

/* ---- Walks, text form, copies ------------------------------------------ */

/*
 * A walk method: called with the node, the visit (QUILL_VISIT_*) and the
 * caller's output. Result 0 goes on, QUILL_WALK_SKIP skips the rest of this
 * node (children and later visits), any other negative result ends the whole
 * walk and is returned by Quill_walk. Positive results go on.
 */
typedef int (*QuillWalkMethod)(QUILLHANDLE node, int visit, void *output);

/*
 * Depth-first walk. order is a sum of QUILL_ORDER_* bits: BEFORE calls visit 1
 * before the children, BETWEEN calls visit 2 between each two children (or
 * once after the children when there are fewer than two), AFTER calls visit 3
 * after them. Returns 0, or the negative result that ended the walk
 * (QUILL_WALK_ABORT, or a method's own failure code).
 */
int Quill_walk(QUILLHANDLE node, QuillWalkMethod method, int order, void *output);

/*
 * Writes the text form of the subtree into text, at most size bytes with the
 * terminating NUL (cut there when longer; nothing written when size is 0).
 * Returns the length of the whole text without the NUL, as snprintf does: a
 * result >= size means the text was cut. Form, for a node at depth d:
 *   type(name="value",name="value"){          values unescaped, numbers %ld
 *   <children, each indented by (d+1)*4 blanks>
 *   <d*4 blanks>}
 * A node without type is written with an empty type.
 */
size_t Quill_toString(QUILLHANDLE node, char *text, size_t size);

/* The whole text form in a new NUL-terminated text (free it); null on memory failure. */
char *Quill_toStringAlloc(QUILLHANDLE node);

/* A deep copy of the subtree (no parent); null on memory failure. */
QUILLHANDLE Quill_copy(QUILLHANDLE node);

/* 0 when key and *text are equal, else 1. */
int _getQuillComparisonFunction(const char *key, const char **text);

/* The library version, "1.0". */
const char *LumoQuill_getversion(void);

/* ---- Iterators ---------------------------------------------------------- */

#define QUILL_CHILDREN_ITERATOR 1
#define QUILL_DEPTH_ITERATOR 2 /* accepted, but every call on it gives null */

typedef struct {
    QUILLHANDLE current_quill;
} QuillChildrenIterator;

typedef struct {
    int depth;
} QuillDepthIterator;

typedef struct {
    int type;
    QUILLHANDLE initial_quill;
    union {
        QuillChildrenIterator children;
        QuillDepthIterator depth;
    } state;
} QuillIterator;

/* New iterator over node's children; null for another type or on memory failure. */
QuillIterator *QuillIterator_create(int type, QUILLHANDLE node);
/* The first child (it becomes current); null when there is none. */
QUILLHANDLE QuillIterator_getFirst(QuillIterator *it);
/* The child after the current one (it becomes current); null at the end
 * (current stays on the last child) or before QuillIterator_getFirst. */
QUILLHANDLE QuillIterator_getNext(QuillIterator *it);
/* The current child, or null. */
QUILLHANDLE QuillIterator_getCurrent(QuillIterator *it);
/* Frees *it and sets it to null; 0. */
int QuillIterator_destroy(QuillIterator **it);

#ifdef __cplusplus
}
#endif
#endif
