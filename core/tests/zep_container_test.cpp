// libLumoZep carries its own container copy under LumoZep names, so it works
// whatever program loads it and never competes with the program's copy.
#include "ZepContainer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

const char *const kPlainNames[] = {
    "HashAlloc",   "HashFree",        "HashCreate",     "HashDestroy", "HashInsert",
    "HashDelete",  "HashFind",        "HashWalk",       "HashString1", "HashCopy",
    "ListAlloc",   "ListFree",        "ListCreate",     "ListDestroy", "ListInsertAfter",
    "ListDeleteNext", "ListDelete",   "ListFirst",      "ListNext",    "ListHead",
    "ListTail",    "ListNumItems",
};

const void *object_of(const void *address)
{
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

TEST(ZepContainer, LibraryDefinesOnlyItsOwnNames)
{
    void *zep = dlopen(LUMO_ZEP_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(zep, nullptr) << dlerror();
    for (const char *name : kPlainNames) {
        // Searched in the library and its dependencies only: the program's
        // copy is not in that scope.
        EXPECT_EQ(dlsym(zep, name), nullptr) << name;
        const std::string own = std::string(name).insert(0, "LumoZep");
        void *address = dlsym(zep, own.c_str());
        EXPECT_NE(address, nullptr) << own;
        EXPECT_EQ(object_of(address), object_of(reinterpret_cast<void *>(&LumoZepHashCreate)))
            << own;
    }
    dlclose(zep);

    // The program's plain names stay the program's.
    static int anchor;
    EXPECT_EQ(object_of(dlsym(RTLD_DEFAULT, "HashCreate")), object_of(&anchor));
}

unsigned int text_hash(const void *item, void *)
{
    return HashString1(*static_cast<const char *const *>(item), nullptr);
}

int text_cmp(const void *a, const void *b, void *)
{
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

TEST(ZepContainer, PrivateCopyWorks)
{
    // The names below are renamed to the LumoZep copy by ZepContainer.h.
    HashTable table = HashCreate(5, text_hash, nullptr, text_cmp, nullptr);
    ASSERT_NE(table, nullptr);
    auto *item = static_cast<const char **>(HashAlloc(sizeof(const char *)));
    *item = "abc";
    HashInsert(table, item);
    const char *key = "abc";
    EXPECT_EQ(HashFind(table, &key), item);
    EXPECT_EQ(HashString1("abc", nullptr), 294u);
    HashDestroy(table, [](void *p, void *) { HashFree(p); }, nullptr);

    List list = ListCreate();
    ASSERT_NE(list, nullptr);
    void *entry = ListAlloc(4);
    ListInsertAfter(list, entry, ListTail(list));
    EXPECT_EQ(ListFirst(list), entry);
    EXPECT_EQ(ListNumItems(list), 1u);
    ListDestroy(list, ListFree, nullptr);
}

}  // namespace
