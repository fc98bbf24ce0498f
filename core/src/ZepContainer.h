/*
 * The core library's private copy of the container library.
 *
 * libLumoZep must not depend on the program that loads it, so it carries the
 * hash table and list under its own names (LumoZepHash..., LumoZepList...).
 * Core code includes this header instead of HashTable.h/List.h and writes the
 * usual names; the renaming below makes every call reach the private copy.
 * The record and function-pointer types keep their names: they are the same
 * layout in both copies.
 */
#ifndef LUMOZEP_CONTAINER_H
#define LUMOZEP_CONTAINER_H

#if defined(LUMO_HASHTABLE_H) || defined(LUMO_LIST_H)
#error "include ZepContainer.h before (and instead of) HashTable.h and List.h"
#endif

#define HashAlloc        LumoZepHashAlloc
#define HashSrvAlloc     LumoZepHashSrvAlloc
#define HashFree         LumoZepHashFree
#define HashSrvFree      LumoZepHashSrvFree
#define HashCreate       LumoZepHashCreate
#define HashSrvCreate    LumoZepHashSrvCreate
#define HashFlush        LumoZepHashFlush
#define HashDestroy      LumoZepHashDestroy
#define HashSrvDestroy   LumoZepHashSrvDestroy
#define HashInsert       LumoZepHashInsert
#define HashDelete       LumoZepHashDelete
#define HashFind         LumoZepHashFind
#define HashNext         LumoZepHashNext
#define HashWalk         LumoZepHashWalk
#define HashSrvWalk      LumoZepHashSrvWalk
#define HashNumItems     LumoZepHashNumItems
#define HashString1      LumoZepHashString1
#define HashString2      LumoZepHashString2
#define HashCopy         LumoZepHashCopy

#define ListAlloc        LumoZepListAlloc
#define ListSrvAlloc     LumoZepListSrvAlloc
#define ListFree         LumoZepListFree
#define ListSrvFree      LumoZepListSrvFree
#define ListCreate       LumoZepListCreate
#define ListSrvCreate    LumoZepListSrvCreate
#define ListDestroy      LumoZepListDestroy
#define ListSrvDestroy   LumoZepListSrvDestroy
#define ListInsertAfter  LumoZepListInsertAfter
#define ListInsertBefore LumoZepListInsertBefore
#define ListDeleteNext   LumoZepListDeleteNext
#define ListDelete       LumoZepListDelete
#define ListFirst        LumoZepListFirst
#define ListLast         LumoZepListLast
#define ListNext         LumoZepListNext
#define ListPrev         LumoZepListPrev
#define ListHead         LumoZepListHead
#define ListTail         LumoZepListTail
#define ListNumItems     LumoZepListNumItems
#define ListMergeSort    LumoZepListMergeSort

#include "HashTable.h"
#include "List.h"

#endif
