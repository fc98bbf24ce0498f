// The process-wide table of typed properties.
//
// Built by the main thread at start and read afterwards without a lock; the
// library does not lock it (changes after start come from the main thread).
#include "ZepContainer.h"
#include "LumoZepInternal.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps named, typed values in a hash table and lets a callback inspect, replace or refuse a new
// value before it is stored. Setting a value finds the entry by name, reads the argument by the
// stored type, runs the callback and then swaps the value in. The table owns its names and text
// values, and readers receive copies of texts. Initialising must come first: it creates the
// standard entries, attaches their callbacks and sets the defaults, where setting Name in turn
// sets further properties through the same path. Creating, destroying, setting and shutting down
// raise a generation number that tells readers their kept values are stale.
constexpr unsigned int kPropChains = 127;

HashTable g_props = nullptr;

// Counts changes to the table, so that readers can keep values they read
// until something changes.
std::atomic<unsigned> g_generation{1};

// Call it after the table has been modified, not before: the release order pairs with the acquire
// load in _LumoZepPropGeneration, so a reader that sees the new number also sees the modification
// made before it.
void changed()
{
    g_generation.fetch_add(1, std::memory_order_release);
}

// Hashes the name alone, the same field propCompare looks at, so two items that compare equal land
// in the same chain.
unsigned int propHash(const void *item, void *)
{
    return HashString2(static_cast<const _LumoZepProp *>(item)->name, nullptr);
}

int propCompare(const void *key, const void *item, void *)
{
    // Byte order: strcmp compares as unsigned char.
    return std::strcmp(static_cast<const _LumoZepProp *>(key)->name,
                       static_cast<const _LumoZepProp *>(item)->name);
}

// Returns null for a null name and for a table that does not exist yet, so callers that test only
// the result report both as LumoZepERROR_NO_PROP.
LumoZepProp findProp(const char *name)
{
    if (!g_props || !name)
        return nullptr;
    // A temporary item on the stack serves as the key; only its name is filled in, because hashing
    // and comparing read nothing else. The const_cast is there for the field's type, and the name
    // is not written to.
    _LumoZepProp key{};
    key.name = const_cast<char *>(name);
    return static_cast<LumoZepProp>(HashFind(g_props, &key));
}

// Releases an entry that is no longer reachable through the table. It has the signature
// HashDestroy expects, and LumoZepPropDestroy also calls it directly. A generic value is left
// alone, since the table stores only the caller's pointer.
void freeProp(void *item, void *)
{
    auto *prop = static_cast<LumoZepProp>(item);
    if (prop->type == LumoZepTYPE_STRING)
        std::free(prop->value.string);
    std::free(prop->name);
    HashFree(prop);
}

// Bundles the caller's function and its data, as HashWalk passes just one data pointer to its step
// function. It lives on the stack of _LumoZepPropWalkSorted for the length of the walk.
struct SortedWalk {
    _LumoZepPropWalkFunc fn;
    void *data;
};

int sortedWalkStep(void *item, void *walk_data)
{
    auto *walk = static_cast<SortedWalk *>(walk_data);
    return walk->fn(static_cast<LumoZepProp>(item), walk->data);
}

} // namespace

extern "C" {

// Adds a property with a zero value, or an empty text for a string, and no callback. A duplicate
// name is an error except for PidFile, where the existing entry is kept as it is and the call
// succeeds.
LumoZepError LumoZepPropCreate(const char *name, LumoZepType type)
{
    if (!name)
        return LumoZepERROR_NULL_POINTER;
    if (!g_props)
        return LumoZepERROR_NOT_INITED;
    if (findProp(name))
        return std::strcmp(name, "PidFile") == 0 ? LumoZepOK : LumoZepERROR_PROP_EXISTS;
    if (type < LumoZepTYPE_INT || type > LumoZepTYPE_GENERIC)
        return LumoZepERROR_INTERNAL;

    auto *prop = static_cast<LumoZepProp>(HashAlloc(sizeof(_LumoZepProp)));
    if (!prop)
        return LumoZepERROR_MALLOC_FAILED;
    // Zeroing matters for the cleanup below: with a type other than string, value.string is then
    // null and can be passed to free.
    std::memset(prop, 0, sizeof(*prop));
    prop->type = type;
    prop->name = strdup(name);
    if (type == LumoZepTYPE_STRING)
        prop->value.string = strdup("");
    if (!prop->name || (type == LumoZepTYPE_STRING && !prop->value.string)) {
        std::free(prop->name);
        std::free(prop->value.string);
        HashFree(prop);
        return LumoZepERROR_MALLOC_FAILED;
    }
    HashInsert(g_props, prop);
    changed();
    return LumoZepOK;
}

LumoZepError LumoZepPropDestroy(const char *name)
{
    LumoZepProp prop = findProp(name);
    if (!prop)
        return LumoZepERROR_NO_PROP;
    // Unlink before freeing: the table finds the entry by the name that freeProp releases.
    HashDelete(g_props, prop);
    freeProp(prop, nullptr);
    changed();
    return LumoZepOK;
}

// The caller must pass a pointer that fits the stored type: int, double, void * or char *. For a
// string it receives its own copy and must free it; an unset text comes back as an empty one. On
// an error nothing is written to value.
LumoZepError LumoZepPropGetValue(const char *name, void *value)
{
    LumoZepProp prop = findProp(name);
    if (!prop)
        return LumoZepERROR_NO_PROP;
    if (!value)
        return LumoZepERROR_NULL_POINTER;
    switch (prop->type) {
    case LumoZepTYPE_INT:
        *static_cast<int *>(value) = prop->value.integer;
        break;
    case LumoZepTYPE_FLOAT:
        *static_cast<double *>(value) = prop->value.real;
        break;
    case LumoZepTYPE_GENERIC:
        *static_cast<void **>(value) = prop->value.generic;
        break;
    case LumoZepTYPE_STRING: {
        char *copy = strdup(prop->value.string ? prop->value.string : "");
        if (!copy)
            return LumoZepERROR_MALLOC_FAILED;
        *static_cast<char **>(value) = copy;
        break;
    }
    }
    return LumoZepOK;
}

// The argument after name must have exactly the type the property was created with, since va_arg
// reads it by that type: a float property needs 0.0, not 0.
LumoZepError LumoZepPropSetValue(const char *name, ...)
{
    LumoZepProp prop = findProp(name);
    if (!prop)
        return LumoZepERROR_NO_PROP;

    LumoZepValueUnion next{};
    va_list args;
    va_start(args, name);
    switch (prop->type) {
    case LumoZepTYPE_INT:
        next.integer = va_arg(args, int);
        break;
    case LumoZepTYPE_FLOAT:
        next.real = va_arg(args, double);
        break;
    case LumoZepTYPE_GENERIC:
        next.generic = va_arg(args, void *);
        break;
    case LumoZepTYPE_STRING:
        // LumoZepStrDup logs a missing text at Debug level.
        next.string = LumoZepStrDup(va_arg(args, const char *));
        break;
    }
    va_end(args);
    if (prop->type == LumoZepTYPE_STRING && !next.string)
        return LumoZepERROR_MALLOC_FAILED;

    // The callback runs while the old value is still stored, so it can look at both, and a refusal
    // leaves the property as it was.
    if (prop->callback) {
        LumoZepPropChangeCallbackStruct change{};
        change.name = prop->name;
        change.type = prop->type;
        change.status = LumoZepOK;
        change.old_value = prop->value;
        change.new_value = next;
        prop->callback(LumoZepCALLBACK_PROP_CHANGE, &change, prop->cbdata);
        // Take the value back before testing the status: the callback may have freed the text and
        // put another in its place, as the one for PidFile does, and the copy held here would then
        // dangle.
        next = change.new_value;
        if (change.status != LumoZepOK) {
            if (prop->type == LumoZepTYPE_STRING)
                std::free(next.string);
            return change.status;
        }
    }

    // Only an accepted change gets this far, so the old text can go now.
    if (prop->type == LumoZepTYPE_STRING)
        std::free(prop->value.string);
    prop->value = next;
    changed();
    return LumoZepOK;
}

// Replaces any earlier callback and does not run the new one for the value already stored. The
// generation stays the same because no value changes.
LumoZepError LumoZepPropSetCallback(const char *name, LumoZepCallback callback, void *cbdata)
{
    LumoZepProp prop = findProp(name);
    if (!prop)
        return LumoZepERROR_NO_PROP;
    prop->callback = callback;
    prop->cbdata = cbdata;
    return LumoZepOK;
}

int LumoZepPropExists(const char *name)
{
    return findProp(name) ? 1 : 0;
}

LumoZepError LumoZepPropGetType(const char *name, LumoZepType *type)
{
    LumoZepProp prop = findProp(name);
    if (!prop)
        return LumoZepERROR_NO_PROP;
    if (!type)
        return LumoZepERROR_NULL_POINTER;
    *type = prop->type;
    return LumoZepOK;
}

LumoZepError _LumoZepPropWalkSorted(_LumoZepPropWalkFunc fn, void *data)
{
    if (!g_props)
        return LumoZepERROR_NOT_INITED;
    if (!fn)
        return LumoZepERROR_NULL_POINTER;
    SortedWalk walk{fn, data};
    return HashWalk(g_props, sortedWalkStep, &walk, 1, nullptr) ? LumoZepOK
                                                                 : LumoZepERROR_MALLOC_FAILED;
}

// A reader keeps this number with the values it read and reads them again once the number differs.
unsigned _LumoZepPropGeneration(void)
{
    return g_generation.load(std::memory_order_acquire);
}

LumoZepError _LumoZepSetName(const char *name)
{
    return LumoZepPropSetValue("Name", name);
}

LumoZepError _LumoZepPropShutdown(void)
{
    if (!g_props)
        return LumoZepERROR_NOT_INITED;
    HashDestroy(g_props, freeProp, nullptr);
    g_props = nullptr;
    // Counted as a change too, so values kept from the old table are not taken for current ones.
    changed();
    // Explicit marks and the remembered PidFile value belong to the table just destroyed; left in
    // place, they would stop a new table from deriving its paths from Name.
    _LumoZepPropResetCallbackState();
    return LumoZepOK;
}

// A second call while the table exists returns LumoZepOK and ignores its name argument.
LumoZepError _LumoZepPropInitialise(const char *name)
{
    if (g_props)
        return LumoZepOK;
    g_props = HashCreate(kPropChains, propHash, nullptr, propCompare, nullptr);
    if (!g_props)
        return LumoZepERROR_MALLOC_FAILED;
    _LumoZepPropResetCallbackState();

    struct Standard {
        const char *name;
        LumoZepType type;
    };
    static const Standard standard[] = {
        {"Name", LumoZepTYPE_STRING},
        {"Manager", LumoZepTYPE_STRING},
        {"PropsFile", LumoZepTYPE_STRING},
        {"RulesFile", LumoZepTYPE_STRING},
        {"MessageLog", LumoZepTYPE_STRING},
        {"MessageLevel", LumoZepTYPE_STRING},
        {"Help", LumoZepTYPE_INT},
        {"Version", LumoZepTYPE_INT},
        {"MaxLogFileSize", LumoZepTYPE_INT},
        {"MsgDailyLog", LumoZepTYPE_INT},
        {"MsgTimeLog", LumoZepTYPE_STRING},
        {"PidFile", LumoZepTYPE_STRING},
        {"BridgeIPAddress", LumoZepTYPE_STRING},
        {"ZepDumpProps", LumoZepTYPE_INT},
    };

    LumoZepError status = LumoZepOK;
    for (const Standard &entry : standard) {
        status = LumoZepPropCreate(entry.name, entry.type);
        if (status != LumoZepOK)
            break;
    }
    // Both callbacks must be in place before Name is set. Its callback sets PidFile through
    // LumoZepPropSetValue, whose own callback then appends the process id: name "gw" and process
    // 4711 give a path ending in "/var/vdx/gw.4711".
    if (status == LumoZepOK)
        status = LumoZepPropSetCallback("Name", _LumoZepNameCallback, nullptr);
    if (status == LumoZepOK)
        status = LumoZepPropSetCallback("PidFile", _LumoZepPidFileCallback, nullptr);

    // The defaults, in this order; Name first so that its callback derives the paths.
    if (status == LumoZepOK)
        status = _LumoZepSetName(name);
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("Manager", "Corvaline");
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("MessageLevel", "warn");
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("Help", 0);
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("Version", 0);
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("MaxLogFileSize", 1048576);
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("BridgeIPAddress", "127.0.0.1");
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("ZepDumpProps", 0);
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("MsgDailyLog", 0);
    if (status == LumoZepOK)
        status = LumoZepPropSetValue("MsgTimeLog", "0000");

    // Drops a half-built table, so that a later call starts afresh instead of finding g_props set
    // and reporting success.
    if (status != LumoZepOK)
        _LumoZepPropShutdown();
    return status;
}

} // extern "C"
