/*
 * Intrusive doubly linked list with head and tail sentinels.
 *
 * Items are allocated with ListAlloc (or ListSrvAlloc), which puts a hidden
 * two-pointer link header in front of the caller's bytes. Inserting links an
 * item, deleting unlinks it; neither frees it. Nothing here locks.
 *
 * Programs export these names; shared libraries bind to the program's copy.
 */
#ifndef LUMO_LIST_H
#define LUMO_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListBucket_s {
    struct ListBucket_s *next;
    struct ListBucket_s *prev;
} ListBucket_t, *ListBucket_p;

typedef void *(*ListAllocFunc)(unsigned int size);
typedef void (*ListFreeFunc)(void *ptr);
typedef void (*ListDestroyFunc)(void *item, void *user_data);
typedef int (*ListCmpFunc)(const void *a, const void *b, void *data);

typedef struct _List {
    unsigned int count;
    ListBucket_p head;        /* &headtail[0] */
    ListBucket_p z;           /* &headtail[1] */
    ListBucket_t headtail[2];
} *List;

void *ListAlloc(unsigned int size);
void *ListSrvAlloc(unsigned int size, ListAllocFunc alloc);
/* Frees an item; the second argument is ignored so it can serve as a destroy callback. */
void ListFree(void *item, void *unused);
void ListSrvFree(void *item, ListFreeFunc release);

List ListCreate(void);
List ListSrvCreate(ListAllocFunc alloc);
/* Hands every item, first to last, to free_node (required), then frees the list. */
void ListDestroy(List list, ListDestroyFunc free_node, void *user_data);
void ListSrvDestroy(List list, ListDestroyFunc free_node, void *user_data, ListFreeFunc release);

/* Links item behind `after` (an item, ListHead or ListTail). */
void ListInsertAfter(List list, void *item, void *after);
void ListInsertBefore(List list, void *item, void *before);
/* Unlinks and returns the item behind prev (ListHead for the first); one must follow. */
void *ListDeleteNext(List list, void *prev);
void ListDelete(List list, void *item);

void *ListFirst(List list);
void *ListLast(List list);
void *ListNext(void *item);
void *ListPrev(void *item);
/* The head sentinel: only an `after`/`prev` argument, never a record. */
void *ListHead(List list);
/* The last item, or the head sentinel when the list is empty. */
void *ListTail(List list);
unsigned int ListNumItems(List list);
/* Stable bottom-up merge sort over the list's own links. */
void ListMergeSort(List list, ListCmpFunc cmp, void *data);

#ifdef __cplusplus
}
#endif
#endif
