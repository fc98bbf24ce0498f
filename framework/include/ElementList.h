/*
 * The element list: the result of one poll, an ordered list of {name, value}
 * text pairs (a container List of list_pairs items). Names are compared
 * exactly. Every operation except list_pairs_free takes the process-wide
 * recursive "list processing" mutex, so lists may be used from any thread;
 * code that walks a list across several calls holds the mutex itself
 * (list_pairs_lock / list_pairs_unlock).
 */
#ifndef LUMO_ELEMENT_LIST_H
#define LUMO_ELEMENT_LIST_H

#include "List.h"
#include "LumoDmr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One element; name and value are malloc'd copies owned by the element. */
typedef struct list_pairs {
    char *name;
    char *value;
} list_pairs;

/*
 * The list processing mutex. It is created on first use; start-up may create
 * it early with list_pairs_mutex_create (0, or the core library's error
 * number, 12 when memory runs out) and shutdown destroys it with
 * list_pairs_mutex_destroy once no other thread uses element lists.
 * list_pairs_mutex gives the handle (null when it cannot be created).
 */
int list_pairs_mutex_create(void);
void list_pairs_mutex_destroy(void);
LumoMutex list_pairs_mutex(void);
/* Take and release the mutex (recursive). Lock returns 0, or -1 when the
 * mutex cannot be created. */
int list_pairs_lock(void);
void list_pairs_unlock(void);

/*
 * list_pairs_add - sets an element of the list in *list.
 * A null name or value adds nothing and returns 0. With replace 1 and an
 * element of that name present, the first such element gets a copy of value
 * (its position stays). Otherwise a new element with copies of name and value
 * is appended.
 * Returns 0, or -1 for a null list or when memory runs out (Error "Failed to
 * create a list_pairs node - Out of memory" or "Failed to store string - Out
 * of memory" and the status event "Out of memory." severity 4; the list is
 * unchanged).
 */
int list_pairs_add(List *list, const char *name, const char *value, int replace);

/* list_pairs_add for callbacks that pass the list handle as void*
 * (RegexpElementAdd): `elements` is a List*. */
int list_pairs_add_element(void *elements, const char *name, const char *value, int replace);

/* Index (from 0) of the first element named `name`, or -1. */
int list_pairs_index(List list, const char *name);

/* Value of the first element named `name` (the stored text, not a copy;
 * valid until the element is replaced or removed), or null. */
const char *list_pairs_value(List list, const char *name);

/* Unlinks and frees the first element named `name`: 0, or -1 when there is
 * none (the list is unchanged). */
int list_pairs_remove(List *list, const char *name);

/*
 * Walking by name: list_pairs_first_name gives the first element's name (null
 * for an empty list); list_pairs_next_name gives the name of the element
 * after the element whose stored name is `name`. Pass the pointer that the
 * previous call returned: the element is found by that pointer, so a list
 * with repeated names is walked once to its end. A text that is not a stored
 * name is looked up by content (the first element of that name).
 * Null at the end.
 */
const char *list_pairs_first_name(List list);
const char *list_pairs_next_name(List list, const char *name);

/* Frees every element and the list; takes no mutex. Null is allowed. */
void list_pairs_free(List list);

#ifdef __cplusplus
}
#endif
#endif
