// Token set on the intrusive hash table. Entries are table items; values are
// heap texts owned by the container once an entry is in it.
#include "name_value.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int kDefaultBuckets = 199;

// What the table holds for one entry: the entry the users see, then the
// buffer of its last value, kept for the next one, and the link of the
// container's list of recycled entries.
struct TokenItem {
    name_value_pair pair; // first: the item's address is the entry's
    char *spare_value;    // a value buffer of spare_size bytes, or null
    size_t spare_size;
    TokenItem *next_spare;
};

TokenItem *as_item(name_value_pair *e)
{
    return reinterpret_cast<TokenItem *>(e);
}

// Keeps the entry's value buffer (at least strlen + 1 bytes) for its next value.
void keep_value_buffer(TokenItem *item)
{
    char *value = item->pair.value;
    item->pair.value = nullptr;
    if (value == nullptr)
        return;
    const size_t size = std::strlen(value) + 1;
    if (item->spare_value != nullptr && item->spare_size >= size) {
        std::free(value);
        return;
    }
    std::free(item->spare_value);
    item->spare_value = value;
    item->spare_size = size;
}

// A copy of `value` in the item's kept buffer when it fits, else a new heap
// copy; sets `ok` false only when memory runs out.
char *copy_value_into(TokenItem *item, const char *value, bool &ok)
{
    ok = true;
    if (value == nullptr)
        return nullptr;
    const size_t size = std::strlen(value) + 1;
    if (item->spare_value != nullptr && item->spare_size >= size) {
        char *buffer = item->spare_value;
        item->spare_value = nullptr;
        std::memcpy(buffer, value, size);
        return buffer;
    }
    char *copy = static_cast<char *>(std::malloc(size));
    ok = copy != nullptr;
    if (ok)
        std::memcpy(copy, value, size);
    return copy;
}

bool has_table(const name_value_pair_container *c)
{
    return c != nullptr && c->name_value_hash != nullptr;
}

void copy_name(char *dest, const char *name)
{
    const size_t len = name != nullptr ? strnlen(name, NVP_NAME_SIZE - 1) : 0;
    if (len > 0)
        std::memcpy(dest, name, len);
    std::memset(dest + len, 0, NVP_NAME_SIZE - len);
}

// A heap copy of a text; sets `ok` false only when memory runs out.
char *copy_value(const char *value, bool &ok)
{
    ok = true;
    if (value == nullptr)
        return nullptr;
    char *copy = strdup(value);
    ok = copy != nullptr;
    return copy;
}

int nvp_walk_func(void *item, void *data)
{
    auto *pass = static_cast<nvp_user_data *>(data);
    pass->user_func_pass(static_cast<name_value_pair *>(item), pass->user_data_pass);
    return 0; // never stop the walk
}

// Blanks the entry: no name, no value (its buffer kept for the next one).
void blank_entry(name_value_pair *e)
{
    std::memset(e->name, 0, NVP_NAME_SIZE);
    keep_value_buffer(as_item(e));
}

void _clean_name_value_pair_func(name_value_pair *e, void *)
{
    blank_entry(e);
}

void free_item(TokenItem *item)
{
    std::free(item->pair.value);
    std::free(item->spare_value);
    std::memset(item->pair.name, 0, NVP_NAME_SIZE);
    item->pair.value = nullptr;
    HashFree(item);
}

void _name_value_free(void *item, void *)
{
    free_item(static_cast<TokenItem *>(item));
}

// Flush callback of recycle: the blanked entry goes on the container's list.
void _name_value_keep(void *item, void *container)
{
    auto *c = static_cast<name_value_pair_container *>(container);
    auto *kept = static_cast<TokenItem *>(item);
    blank_entry(&kept->pair);
    kept->next_spare = static_cast<TokenItem *>(c->spare_entries);
    c->spare_entries = kept;
}

void free_spare_entries(name_value_pair_container *c)
{
    auto *item = static_cast<TokenItem *>(c->spare_entries);
    c->spare_entries = nullptr;
    while (item != nullptr) {
        TokenItem *next = item->next_spare;
        free_item(item);
        item = next;
    }
}

// Puts every entry of the table on the container's list of recycled ones.
void recycle_all(name_value_pair_container *c)
{
    HashFlush(c->name_value_hash, _name_value_keep, c);
    c->holds_blanks = 0;
}

// A recycled entry, or a new one; null without memory. The blank entries a
// clean left in the table are recycled first, so they never pile up.
TokenItem *take_item(name_value_pair_container *c)
{
    if (c->holds_blanks != 0)
        recycle_all(c);
    if (auto *item = static_cast<TokenItem *>(c->spare_entries)) {
        c->spare_entries = item->next_spare;
        return item;
    }
    auto *item = static_cast<TokenItem *>(HashAlloc(sizeof(TokenItem)));
    if (item != nullptr) {
        item->pair.value = nullptr;
        item->spare_value = nullptr;
        item->spare_size = 0;
    }
    return item;
}

// Links `item`, named `name`, holding `value` (taken over).
void link_item(name_value_pair_container *c, TokenItem *item, const char *name, char *value)
{
    copy_name(item->pair.name, name);
    item->pair.value = value;
    item->next_spare = nullptr;
    HashInsert(c->name_value_hash, item);
}

} // namespace

extern "C" {

unsigned int HashNVP(const void *entry, void *)
{
    return HashString2(static_cast<const name_value_pair *>(entry)->name, nullptr);
}

int _fnvpcmp(const void *a, const void *b, void *)
{
    const auto *x = reinterpret_cast<const unsigned char *>(static_cast<const name_value_pair *>(a)->name);
    const auto *y = reinterpret_cast<const unsigned char *>(static_cast<const name_value_pair *>(b)->name);
    for (size_t i = 0; i < NVP_NAME_SIZE; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0)
            return 0;
    }
    return 0;
}

int initialise_name_value_pair_container(name_value_pair_container *c)
{
    return initialise_name_value_pair_container_size(c, kDefaultBuckets);
}

int initialise_name_value_pair_container_size(name_value_pair_container *c, unsigned int size)
{
    if (c == nullptr || size == 0)
        return 2;
    c->spare_entries = nullptr;
    c->holds_blanks = 0;
    c->name_value_hash = HashCreate(size, HashNVP, nullptr, _fnvpcmp, nullptr);
    return c->name_value_hash == nullptr ? 2 : 0;
}

int add_name_value(name_value_pair_container *c, const char *name, const char *value)
{
    if (!has_table(c))
        return 2;
    TokenItem *item = take_item(c);
    if (item == nullptr)
        return 1;
    bool ok;
    char *copy = copy_value_into(item, value, ok);
    if (!ok) {
        item->next_spare = static_cast<TokenItem *>(c->spare_entries); // back on the list, unused
        c->spare_entries = item;
        return 1;
    }
    link_item(c, item, name, copy);
    return 0;
}

int add_name_value_pair(name_value_pair_container *c, name_value_pair *entry)
{
    if (!has_table(c))
        return 2;
    if (entry == nullptr)
        return 2;
    // The container takes the caller's text only once the item is linked.
    TokenItem *item = take_item(c);
    if (item == nullptr)
        return 1;
    link_item(c, item, entry->name, entry->value);
    return 0;
}

int replace_name_value_pair(name_value_pair_container *c, name_value_pair *entry)
{
    if (entry == nullptr)
        return 2;
    name_value_pair *held = get_name_value_pair(c, entry->name);
    if (held == nullptr)
        return add_name_value_pair(c, entry);
    // The held entry ends with the caller's text and the caller with none:
    // the same as copying it and freeing the caller's, without the copy.
    std::free(held->value);
    held->value = entry->value;
    entry->value = nullptr;
    return 0;
}

name_value_pair *get_name_value_pair(name_value_pair_container *c, const char *name)
{
    if (!has_table(c) || name == nullptr)
        return nullptr;
    name_value_pair key;
    copy_name(key.name, name);
    key.value = nullptr;
    return static_cast<name_value_pair *>(HashFind(c->name_value_hash, &key));
}

char *get_value_null(name_value_pair_container *c, const char *name)
{
    name_value_pair *e = get_name_value_pair(c, name);
    return e == nullptr ? nullptr : e->value;
}

const char *get_value_default(name_value_pair_container *c, const char *name, const char *def)
{
    const char *v = get_value_null(c, name);
    return v == nullptr ? def : v;
}

const char *get_value(name_value_pair_container *c, const char *name)
{
    return get_value_default(c, name, name);
}

void process_all_nvp(name_value_pair_container *c, ProcessNVPFunc fn, void *user_data)
{
    if (!has_table(c) || fn == nullptr)
        return;
    nvp_user_data pass{fn, user_data};
    HashWalk(c->name_value_hash, nvp_walk_func, &pass, 0, nullptr);
}

void clean_name_value_pair(name_value_pair_container *c)
{
    process_all_nvp(c, _clean_name_value_pair_func, nullptr);
    if (has_table(c))
        c->holds_blanks = 1;
}

int flush_name_value_pair(name_value_pair_container *c)
{
    if (!has_table(c))
        return 2;
    HashFlush(c->name_value_hash, _name_value_free, nullptr);
    free_spare_entries(c);
    c->holds_blanks = 0;
    return 0;
}

int recycle_name_value_pair(name_value_pair_container *c)
{
    if (!has_table(c))
        return 2;
    recycle_all(c);
    return 0;
}

int finalise_name_value_pair_container(name_value_pair_container *c)
{
    if (!has_table(c))
        return 2;
    HashDestroy(c->name_value_hash, _name_value_free, nullptr);
    c->name_value_hash = nullptr;
    free_spare_entries(c);
    return 0;
}

name_value_pair *clone_name_value_pair(const name_value_pair *entry)
{
    if (entry == nullptr)
        return nullptr;
    auto *copy = static_cast<name_value_pair *>(std::calloc(1, sizeof(name_value_pair)));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy->name, entry->name, NVP_NAME_SIZE);
    copy->name[NVP_NAME_SIZE - 1] = '\0';
    bool ok;
    copy->value = copy_value(entry->value, ok);
    if (!ok) {
        std::free(copy);
        return nullptr;
    }
    return copy;
}

} // extern "C"
