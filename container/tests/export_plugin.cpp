// A plug-in built without the container library: every container name it
// uses must be bound, at load time, to the copy of the program that loads it.
#include "HashTable.h"
#include "List.h"

#include <cstring>

namespace {

// Drives the hash table and the list through one short script and reports 1 or 0. Table items are
// heap cells that each hold one pointer to a string literal, so the callbacks go through the cell
// to reach the text. The list part stores plain ints. One result flag runs through both parts, and
// a second entry point hands out the address to which HashCreate was bound.
unsigned int text_hash(const void *item, void *)
{
    return HashString1(*static_cast<const char *const *>(item), nullptr);
}

int text_cmp(const void *a, const void *b, void *)
{
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

void free_hash_item(void *item, void *)
{
    // Adapter: the destroy callback takes two arguments and HashFree takes one. ListFree already
    // has the two-argument shape and is passed directly.
    HashFree(item);
}

int count_item(void *, void *count)
{
    ++*static_cast<int *>(count);
    return 0;
}

void *copy_item(void *item, void *)
{
    // Only the cell is duplicated; both cells point to the same literal. Table and copy can
    // therefore each free their own cells.
    auto *dup = static_cast<const char **>(HashAlloc(sizeof(const char *)));
    if (dup != nullptr)
        *dup = *static_cast<const char **>(item);
    return dup;
}

}  // namespace

extern "C" {

// The address under which this plug-in reaches HashCreate.
void *export_plugin_hash_create_address(void)
{
    return reinterpret_cast<void *>(&HashCreate);
}

// Uses every exported container name; 1 when all behave as expected.
int export_plugin_exercise(void)
{
    int ok = 1;
    HashTable table = HashCreate(8, text_hash, nullptr, text_cmp, nullptr);
    if (table == nullptr)
        return 0;
    static const char *const kWords[] = {"alpha", "beta", "gamma"};
    for (const char *word : kWords) {
        auto *item = static_cast<const char **>(HashAlloc(sizeof(const char *)));
        *item = word;
        HashInsert(table, item);
    }
    const char *key = "beta";
    void *beta = HashFind(table, &key);
    // A failed check clears the flag for good, yet the script runs on to its clean-up.
    ok &= beta != nullptr;
    if (beta != nullptr) {
        HashDelete(table, beta);
        HashFree(beta);
    }
    ok &= HashFind(table, &key) == nullptr;

    HashTable copy = HashCopy(table, copy_item, nullptr);
    int count = 0;
    // Three words inserted less the deleted \"beta\" leaves 2 to count. The null test comes first
    // so that a failed copy is not walked.
    ok &= copy != nullptr && HashWalk(copy, count_item, &count, 1, nullptr) == 1 && count == 2;
    if (copy != nullptr)
        HashDestroy(copy, free_hash_item, nullptr);
    HashDestroy(table, free_hash_item, nullptr);

    List list = ListCreate();
    if (list == nullptr)
        return 0;
    for (int i = 1; i <= 3; ++i) {
        auto *item = static_cast<int *>(ListAlloc(sizeof(int)));
        *item = i;
        // Inserting after the tail keeps the order 1, 2, 3, which the checks below rely on.
        ListInsertAfter(list, item, ListTail(list));
    }
    void *first = ListDeleteNext(list, ListHead(list));
    ok &= *static_cast<int *>(first) == 1;
    ListFree(first, nullptr);
    void *second = ListFirst(list);
    ok &= *static_cast<int *>(second) == 2 && *static_cast<int *>(ListNext(second)) == 3;
    ListDelete(list, second);
    ListFree(second, nullptr);
    // 1 and 2 have been taken out, so only 3 is left for ListDestroy to free.
    ok &= ListNumItems(list) == 1;
    ListDestroy(list, ListFree, nullptr);
    return ok;
}

}  // extern "C"
