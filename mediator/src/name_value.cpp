// Token set on the intrusive hash table. Entries are table items; values are
// heap texts owned by the container once an entry is in it.
#include "name_value.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int kDefaultBuckets = 199;

bool has_table(const name_value_pair_container *c)
{
    return c != nullptr && c->name_value_hash != nullptr;
}

void copy_name(char *dest, const char *name)
{
    std::memset(dest, 0, NVP_NAME_SIZE);
    if (name != nullptr)
        std::strncpy(dest, name, NVP_NAME_SIZE - 1);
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

void blank_entry(name_value_pair *e)
{
    std::memset(e->name, 0, NVP_NAME_SIZE);
    std::free(e->value);
    e->value = nullptr;
}

void _clean_name_value_pair_func(name_value_pair *e, void *)
{
    blank_entry(e);
}

void _name_value_free(void *item, void *)
{
    blank_entry(static_cast<name_value_pair *>(item));
    HashFree(item);
}

// Inserts a new item holding `name` and `value`; the value is taken over on success.
int insert_entry(name_value_pair_container *c, const char *name, char *value)
{
    auto *item = static_cast<name_value_pair *>(HashAlloc(sizeof(name_value_pair)));
    if (item == nullptr)
        return 1;
    copy_name(item->name, name);
    item->value = value;
    HashInsert(c->name_value_hash, item);
    return 0;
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
    c->name_value_hash = HashCreate(size, HashNVP, nullptr, _fnvpcmp, nullptr);
    return c->name_value_hash == nullptr ? 2 : 0;
}

int add_name_value(name_value_pair_container *c, const char *name, const char *value)
{
    if (!has_table(c))
        return 2;
    bool ok;
    char *copy = copy_value(value, ok);
    if (!ok)
        return 1;
    int rc = insert_entry(c, name, copy);
    if (rc != 0)
        std::free(copy);
    return rc;
}

int add_name_value_pair(name_value_pair_container *c, name_value_pair *entry)
{
    if (!has_table(c))
        return 2;
    if (entry == nullptr)
        return 2;
    // The container takes the caller's text only once the item is linked.
    return insert_entry(c, entry->name, entry->value);
}

int replace_name_value_pair(name_value_pair_container *c, name_value_pair *entry)
{
    if (entry == nullptr)
        return 2;
    name_value_pair *held = get_name_value_pair(c, entry->name);
    if (held == nullptr)
        return add_name_value_pair(c, entry);
    bool ok;
    char *copy = copy_value(entry->value, ok);
    if (!ok)
        return 1;
    std::free(held->value);
    held->value = copy;
    std::free(entry->value);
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
}

int flush_name_value_pair(name_value_pair_container *c)
{
    if (!has_table(c))
        return 2;
    HashFlush(c->name_value_hash, _name_value_free, nullptr);
    return 0;
}

int finalise_name_value_pair_container(name_value_pair_container *c)
{
    if (!has_table(c))
        return 2;
    HashDestroy(c->name_value_hash, _name_value_free, nullptr);
    c->name_value_hash = nullptr;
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
