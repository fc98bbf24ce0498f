// Intrusive doubly linked list with head and tail sentinels. The sentinels
// mark the ends by self-links (head.prev == head, z.next == z), which lets
// ListNext and ListPrev work without the list handle.
//
// This file is also compiled into libLumoZep under renamed entry points (see
// core/src/ZepContainer.h): keep every helper file-local.
#include "List.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr unsigned int kListHeader = sizeof(ListBucket_t);

ListBucket_p list_header(const void *item)
{
    return reinterpret_cast<ListBucket_p>(const_cast<void *>(item)) - 1;
}

void *list_item(ListBucket_p bucket)
{
    return bucket + 1;
}

void list_init(List list)
{
    list->count = 0;
    list->head = &list->headtail[0];
    list->z = &list->headtail[1];
    list->head->next = list->z;
    list->head->prev = list->head;
    list->z->next = list->z;
    list->z->prev = list->head;
}

void list_free_items(List list, ListDestroyFunc free_node, void *user_data)
{
    ListBucket_p b = list->head->next;
    while (b != list->z) {
        ListBucket_p next = b->next;  // the callback may free b
        free_node(list_item(b), user_data);
        b = next;
    }
}

// Cuts a run of at most n items off the chain starting at `start` (which is
// not z); ends the run with z and returns what followed it.
ListBucket_p list_cut_run(ListBucket_p start, unsigned int n, ListBucket_p z)
{
    ListBucket_p last = start;
    for (unsigned int i = 1; i < n && last->next != z; ++i)
        last = last->next;
    ListBucket_p rest = last->next;
    last->next = z;
    return rest;
}

// Merges two z-ended runs behind `out`; on ties a's item goes first, which
// keeps the sort stable. Returns the last merged header.
ListBucket_p list_merge(ListBucket_p a, ListBucket_p b, ListBucket_p out, ListBucket_p z,
                        ListCmpFunc cmp, void *data)
{
    while (a != z && b != z) {
        if (cmp(list_item(a), list_item(b), data) > 0) {
            out->next = b;
            out = b;
            b = b->next;
        } else {
            out->next = a;
            out = a;
            a = a->next;
        }
    }
    out->next = (a != z) ? a : b;
    while (out->next != z)
        out = out->next;
    return out;
}

}  // namespace

extern "C" {

void *ListAlloc(unsigned int size)
{
    void *block = std::malloc(static_cast<size_t>(size) + kListHeader);
    return block == nullptr ? nullptr : list_item(static_cast<ListBucket_p>(block));
}

void *ListSrvAlloc(unsigned int size, ListAllocFunc alloc)
{
    if (size > UINT_MAX - kListHeader)
        return nullptr;
    void *block = alloc(size + kListHeader);
    return block == nullptr ? nullptr : list_item(static_cast<ListBucket_p>(block));
}

void ListFree(void *item, void *)
{
    std::free(list_header(item));
}

void ListSrvFree(void *item, ListFreeFunc release)
{
    release(list_header(item));
}

List ListCreate(void)
{
    auto list = static_cast<List>(std::malloc(sizeof(struct _List)));
    if (list != nullptr)
        list_init(list);
    return list;
}

List ListSrvCreate(ListAllocFunc alloc)
{
    auto list = static_cast<List>(alloc(sizeof(struct _List)));
    if (list != nullptr)
        list_init(list);
    return list;
}

void ListDestroy(List list, ListDestroyFunc free_node, void *user_data)
{
    list_free_items(list, free_node, user_data);
    std::free(list);
}

void ListSrvDestroy(List list, ListDestroyFunc free_node, void *user_data, ListFreeFunc release)
{
    list_free_items(list, free_node, user_data);
    release(list);
}

void ListInsertAfter(List list, void *item, void *after)
{
    ListBucket_p b = list_header(item);
    ListBucket_p a = list_header(after);
    b->next = a->next;
    b->prev = a;
    a->next->prev = b;
    a->next = b;
    list->count++;
}

void ListInsertBefore(List list, void *item, void *before)
{
    ListBucket_p b = list_header(item);
    ListBucket_p n = list_header(before);
    b->next = n;
    b->prev = n->prev;
    n->prev->next = b;
    n->prev = b;
    list->count++;
}

void *ListDeleteNext(List list, void *prev)
{
    ListBucket_p p = list_header(prev);
    ListBucket_p victim = p->next;
    p->next = victim->next;
    victim->next->prev = p;
    list->count--;
    return list_item(victim);
}

void ListDelete(List list, void *item)
{
    ListBucket_p b = list_header(item);
    b->prev->next = b->next;
    b->next->prev = b->prev;
    list->count--;
}

void *ListFirst(List list)
{
    return list->head->next == list->z ? nullptr : list_item(list->head->next);
}

void *ListLast(List list)
{
    return list->z->prev == list->head ? nullptr : list_item(list->z->prev);
}

void *ListNext(void *item)
{
    ListBucket_p n = list_header(item)->next;
    return n->next == n ? nullptr : list_item(n);
}

void *ListPrev(void *item)
{
    ListBucket_p p = list_header(item)->prev;
    return p->prev == p ? nullptr : list_item(p);
}

void *ListHead(List list)
{
    return list_item(list->head);
}

void *ListTail(List list)
{
    // With an empty list z->prev is the head sentinel, so appending after
    // the result always works.
    return list_item(list->z->prev);
}

unsigned int ListNumItems(List list)
{
    return list->count;
}

void ListMergeSort(List list, ListCmpFunc cmp, void *data)
{
    ListBucket_p z = list->z;
    for (unsigned int n = 1;; n *= 2) {
        ListBucket_p rest = list->head->next;
        ListBucket_p out = list->head;
        unsigned int merges = 0;
        while (rest != z) {
            ListBucket_p a = rest;
            ListBucket_p b = list_cut_run(a, n, z);
            rest = (b != z) ? list_cut_run(b, n, z) : z;
            out = list_merge(a, b, out, z, cmp, data);
            merges++;
        }
        out->next = z;
        if (merges <= 1 || n > UINT_MAX / 2)
            break;
    }
    for (ListBucket_p p = list->head; p != z; p = p->next)
        p->next->prev = p;
}

}  // extern "C"
