// Intrusive chained hash table. The link header sits directly in front of the
// bytes the caller sees, so inserts and deletes never allocate.
//
// This file is also compiled into libLumoZep under renamed entry points (see
// core/src/ZepContainer.h): keep every helper file-local.
#include "HashTable.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// With 8-byte pointers this is 16 bytes, so the caller's bytes keep the 16-byte alignment of a
// malloc block.
constexpr unsigned int kHashHeader = sizeof(HashBucket_t);

// Works only for pointers that came from HashAlloc or HashSrvAlloc. A search key may be a plain
// stack object, because HashFind hashes and compares it but never steps back to a header.
HashBucket_p hash_header(const void *item)
{
    return reinterpret_cast<HashBucket_p>(const_cast<void *>(item)) - 1;
}

void *hash_item(HashBucket_p bucket)
{
    return bucket + 1;
}

// The table record and its chain heads are one block.
size_t hash_table_bytes(unsigned int maxsym)
{
    // The cast comes before the multiplication so that a large maxsym cannot wrap in 32 bits. With
    // 8-byte pointers, 4 chains need 48 + 4 * 8 = 80 bytes.
    return sizeof(struct _HashTable) + static_cast<size_t>(maxsym) * sizeof(HashBucket_p);
}

void hash_table_init(HashTable table, unsigned int maxsym, HashFunc hash, void *hash_data,
                     HashCmpFunc cmp, void *cmp_data)
{
    table->size = maxsym;
    table->numsyms = 0;
    table->hash = hash;
    table->hash_data = hash_data;
    table->cmp = cmp;
    table->cmp_data = cmp_data;
    // The heads start right behind the record, so one free releases both. The pointer leads into
    // its own block, so a bytewise copy of the record would still use the old heads.
    table->table = reinterpret_cast<HashBucket_p *>(table + 1);
    for (unsigned int i = 0; i < maxsym; ++i)
        table->table[i] = nullptr;
}

// Keys and items go through the same hash function, so both must give it the same fields to read.
// The size must not be 0 or the modulo divides by zero; both create functions refuse that.
unsigned int hash_chain(HashTable table, const void *item)
{
    return table->hash(item, table->hash_data) % table->size;
}

// Comparison context of one sorted walk; lives on that walk's stack so that
// concurrent walks never share it.
struct HashSortContext {
    HashCmpFunc cmp;
    void *cmp_data;
};

// The sort passes addresses of array slots, not items, hence the extra dereference before calling
// the comparison.
int hash_sort_compare(const void *a, const void *b, void *context)
{
    const auto *ctx = static_cast<const HashSortContext *>(context);
    return ctx->cmp(*static_cast<void *const *>(a), *static_cast<void *const *>(b), ctx->cmp_data);
}

// Shared body of HashWalk and HashSrvWalk; `alloc`/`release` make the sort array.
template <typename Alloc, typename Release>
int hash_walk(HashTable table, HashWalkFunc walk_func, void *walk_data, int sort,
              HashCmpFunc alt_cmp, Alloc alloc, Release release)
{
    // Leaving early also avoids a zero-byte allocation, whose possible null result would be
    // reported as a failure.
    if (table->numsyms == 0)
        return 1;

    if (!sort) {
        for (unsigned int i = 0; i < table->size; ++i) {
            // The next link is read after the callback returns, so an unsorted walk's callback
            // must not free or unlink its item. The sorted walk below has read every link before
            // its first callback.
            for (HashBucket_p b = table->table[i]; b != nullptr; b = b->next) {
                if (walk_func(hash_item(b), walk_data) != 0)
                    break;  // ends this chain only
            }
        }
        return 1;
    }

    const unsigned int capacity = table->numsyms;
    void **items = static_cast<void **>(alloc(static_cast<size_t>(capacity) * sizeof(void *)));
    if (items == nullptr)
        return 0;

    unsigned int n = 0;
    for (unsigned int i = 0; i < table->size; ++i) {
        for (HashBucket_p b = table->table[i]; b != nullptr; b = b->next) {
            if (n == capacity) {  // more items linked than counted: never overrun
                release(items);
                return 0;
            }
            items[n++] = hash_item(b);
        }
    }

    HashSortContext ctx{alt_cmp != nullptr ? alt_cmp : table->cmp, table->cmp_data};
    // This is the GNU argument order, with the context last. The sort promises no particular order
    // among items that compare equal.
    qsort_r(items, n, sizeof(void *), hash_sort_compare, &ctx);

    for (unsigned int i = 0; i < n; ++i) {
        if (walk_func(items[i], walk_data) != 0)
            break;
    }
    release(items);
    return 1;
}

int hash_copy_one(void *item, void *walk_data)
{
    auto *copy = static_cast<CopyData *>(walk_data);
    void *dup = copy->copyfn(item, copy->client_data);
    if (dup != nullptr)
        HashInsert(copy->dest, dup);
    // A skipped null copy also returns 0, since any other value would drop the rest of the chain
    // from the copy.
    return 0;
}

}  // namespace

extern "C" {

// The bytes are uninitialised. Fill in whatever the hash function reads before calling HashInsert.
void *HashAlloc(unsigned int size)
{
    void *block = std::malloc(static_cast<size_t>(size) + kHashHeader);
    return block == nullptr ? nullptr : hash_item(static_cast<HashBucket_p>(block));
}

void *HashSrvAlloc(unsigned int size, HashAllocFunc alloc)
{
    // The allocator takes an unsigned int, so the sum must not wrap to a tiny block. With a
    // 16-byte header, sizes above 4294967279 are refused.
    if (size > UINT_MAX - kHashHeader)
        return nullptr;
    void *block = alloc(size + kHashHeader);
    return block == nullptr ? nullptr : hash_item(static_cast<HashBucket_p>(block));
}

// The item must be unlinked first, or its neighbours keep pointing at freed memory. Null is not
// accepted, because the header address is computed without a check.
void HashFree(void *item)
{
    std::free(hash_header(item));
}

void HashSrvFree(void *item, HashFreeFunc release)
{
    release(hash_header(item));
}

HashTable HashCreate(unsigned int maxsym, HashFunc hash, void *hash_data, HashCmpFunc cmp,
                     void *cmp_data)
{
    if (maxsym == 0)  // no chain to hash into
        return nullptr;
    auto table = static_cast<HashTable>(std::calloc(1, hash_table_bytes(maxsym)));
    if (table == nullptr)
        return nullptr;
    hash_table_init(table, maxsym, hash, hash_data, cmp, cmp_data);
    return table;
}

HashTable HashSrvCreate(unsigned int maxsym, HashFunc hash, void *hash_data, HashCmpFunc cmp,
                        void *cmp_data, HashAllocFunc alloc)
{
    const size_t bytes = hash_table_bytes(maxsym);
    // The byte count is narrowed to unsigned int for the allocator, so it has to fit before the
    // call.
    if (maxsym == 0 || bytes > UINT_MAX)
        return nullptr;
    auto table = static_cast<HashTable>(alloc(static_cast<unsigned int>(bytes)));
    if (table == nullptr)
        return nullptr;
    std::memset(table, 0, bytes);
    hash_table_init(table, maxsym, hash, hash_data, cmp, cmp_data);
    return table;
}

// While this runs, a chain head still points at items already handed over and the count is
// unchanged, so the callback must not search or change the table.
void HashFlush(HashTable table, HashDestroyFunc free_node, void *user_data)
{
    for (unsigned int i = 0; i < table->size; ++i) {
        HashBucket_p b = table->table[i];
        while (b != nullptr) {
            HashBucket_p next = b->next;  // the callback may free b
            free_node(hash_item(b), user_data);
            b = next;
        }
        table->table[i] = nullptr;
    }
    table->numsyms = 0;
}

void HashDestroy(HashTable table, HashDestroyFunc free_node, void *user_data)
{
    // The chain heads live inside the table's block, so the items must be handed out before it is
    // freed.
    HashFlush(table, free_node, user_data);
    std::free(table);
}

void HashSrvDestroy(HashTable table, HashDestroyFunc free_node, void *user_data,
                    HashFreeFunc release)
{
    HashFlush(table, free_node, user_data);
    release(table);
}

// The item must not be linked already, and the fields its hash reads must not change while it is
// linked, or HashFind will look in the wrong chain.
void HashInsert(HashTable table, void *item)
{
    HashBucket_p b = hash_header(item);
    HashBucket_p *slot = &table->table[hash_chain(table, item)];
    b->next = *slot;
    if (b->next != nullptr)
        b->next->prev = &b->next;
    // prev holds the address of the link itself, either a chain head or another item's next field.
    // That lets HashDelete unhook an item without searching or treating the first one specially.
    // Inserting 3 then 7 into 4 chains gives head 3 -> 7 -> 3, with the older item's prev at the
    // newer one's next.
    b->prev = slot;
    *slot = b;
    table->numsyms++;
}

void HashDelete(HashTable table, void *item)
{
    HashBucket_p b = hash_header(item);
    *b->prev = b->next;
    if (b->next != nullptr)
        b->next->prev = b->prev;
    // HashNext on an unlinked item finds nothing, so fetch the successor before deleting.
    b->next = nullptr;
    b->prev = nullptr;
    table->numsyms--;
}

// The key is always the comparison's first argument and the stored item the second, so the key may
// have another layout if both callbacks allow for it.
void *HashFind(HashTable table, const void *key)
{
    for (HashBucket_p b = table->table[hash_chain(table, key)]; b != nullptr; b = b->next) {
        if (table->cmp(key, hash_item(b), table->cmp_data) == 0)
            return hash_item(b);
    }
    return nullptr;
}

// Chains mix different keys, so unequal items in between are skipped. The chain is not hashed
// again.
void *HashNext(HashTable table, void *prev)
{
    for (HashBucket_p b = hash_header(prev)->next; b != nullptr; b = b->next) {
        if (table->cmp(prev, hash_item(b), table->cmp_data) == 0)
            return hash_item(b);
    }
    return nullptr;
}

int HashWalk(HashTable table, HashWalkFunc walk_func, void *walk_data, int sort,
             HashCmpFunc alt_cmp)
{
    return hash_walk(table, walk_func, walk_data, sort, alt_cmp,
                     [](size_t bytes) { return std::malloc(bytes); },
                     [](void *p) { std::free(p); });
}

int HashSrvWalk(HashTable table, HashWalkFunc walk_func, void *walk_data, int sort,
                HashCmpFunc alt_cmp, HashAllocFunc alloc, HashFreeFunc release)
{
    return hash_walk(
        table, walk_func, walk_data, sort, alt_cmp,
        [alloc](size_t bytes) -> void * {
            // An oversized array counts as a failed allocation, so the walk returns 0 without
            // visiting anything. With 8-byte pointers that starts at 536870912 items.
            return bytes > UINT_MAX ? nullptr : alloc(static_cast<unsigned int>(bytes));
        },
        release);
}

unsigned int HashNumItems(HashTable table)
{
    return table->numsyms;
}

// Byte order does not matter, so "abc" and "cba" share a value.
unsigned int HashString1(const void *text, void *)
{
    unsigned int sum = 0;
    for (auto p = static_cast<const unsigned char *>(text); *p != 0; ++p)
        sum += *p;
    return sum;
}

unsigned int HashString2(const void *text, void *)
{
    unsigned int h = 0;
    // For "abc" h goes 97, 97 * 16 + 98 = 1650, 1650 * 16 + 99 = 26499.
    for (auto p = static_cast<const unsigned char *>(text); *p != 0; ++p) {
        h = (h << 4) + *p;
        // The top four bits are folded into bits 4 to 7 and then cleared, so the result stays
        // below 2^28 and the next shift loses nothing.
        const unsigned int g = h & 0xF0000000u;
        if (g != 0)
            h = (h ^ (g >> 24)) & 0x0FFFFFFFu;
    }
    return h;
}

// The walk goes head first and inserts at the head, so equal items come out in reverse order,
// oldest first. The copies must carry the hidden header, and hash_data and cmp_data are shared
// with the source, not duplicated.
HashTable HashCopy(HashTable source, HashCopyFunc copyfn, void *client_data)
{
    HashTable dest = HashCreate(source->size, source->hash, source->hash_data, source->cmp,
                                source->cmp_data);
    if (dest == nullptr)
        return nullptr;
    CopyData copy{dest, copyfn, client_data};
    HashWalk(source, hash_copy_one, &copy, 0, nullptr);
    return dest;
}

}  // extern "C"
