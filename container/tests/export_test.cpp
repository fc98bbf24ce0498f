// Every program exports the container names, and a plug-in loaded at run time
// binds them to the program's copy.
#include "HashTable.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Checks with the dynamic loader that the container functions exist once, in the running program,
// and that a plug-in opened at run time uses them. The name list serves both directions: each name
// must be found in the program and must not be found through the plug-in's handle. Addresses are
// compared by the load base of the object that contains them. The fixture opens the plug-in before
// each of its tests and closes it afterwards.
const char *const kExported[] = {
    "HashAlloc",   "HashFree",        "HashCreate",     "HashDestroy", "HashInsert",
    "HashDelete",  "HashFind",        "HashWalk",       "HashString1", "HashCopy",
    "ListAlloc",   "ListFree",        "ListCreate",     "ListDestroy", "ListInsertAfter",
    "ListDeleteNext", "ListDelete",   "ListFirst",      "ListNext",    "ListHead",
    "ListTail",    "ListNumItems",
};
// Adding or dropping a name means changing this number too.
static_assert(sizeof(kExported) / sizeof(kExported[0]) == 22);

// Load base of the object that holds an address.
const void *object_of(const void *address)
{
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

const void *program_base()
{
    // A static of this test is part of the program's own image, so its address yields the
    // program's load base.
    static int anchor;
    return object_of(&anchor);
}

TEST(ContainerExport, ProgramExportsAllNames)
{
    for (const char *name : kExported) {
        void *address = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(address, nullptr) << name;
        EXPECT_EQ(object_of(address), program_base()) << name;
    }
}

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the plug-in's symbols here, so a name the program fails to export
        // shows up as a failed load. RTLD_LOCAL keeps the plug-in's own symbols out of the
        // RTLD_DEFAULT lookups.
        handle = dlopen(LUMO_EXPORT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when the handle is null.
        if (handle != nullptr)
            dlclose(handle);
    }
    template <typename F>
    F entry(const char *name)
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void *handle = nullptr;
};

TEST_F(PluginFixture, PluginBindsToTheProgramsCopy)
{
    auto address_fn = entry<void *(*)()>("export_plugin_hash_create_address");
    ASSERT_NE(address_fn, nullptr);
    void *seen_by_plugin = address_fn();
    EXPECT_EQ(seen_by_plugin, dlsym(RTLD_DEFAULT, "HashCreate"));
    EXPECT_EQ(seen_by_plugin, reinterpret_cast<void *>(&HashCreate));
    EXPECT_EQ(object_of(seen_by_plugin), program_base());

    // The plug-in carries no copy of its own.
    EXPECT_NE(object_of(reinterpret_cast<void *>(address_fn)), program_base());
    // A lookup by handle searches the plug-in and its dependencies, not the program, so null means
    // that none of them defines the name.
    for (const char *name : kExported)
        EXPECT_EQ(dlsym(handle, name), nullptr) << name;
}

TEST_F(PluginFixture, PluginWorksThroughTheProgramsCopy)
{
    auto exercise = entry<int (*)()>("export_plugin_exercise");
    ASSERT_NE(exercise, nullptr);
    EXPECT_EQ(exercise(), 1);
}

}  // namespace
