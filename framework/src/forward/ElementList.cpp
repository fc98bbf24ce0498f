// Element lists: ordered {name, value} pairs under the process-wide
// recursive list processing mutex.
#include "ElementList.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LumoStatus.h"
#include "LumoZepMsg.h"

namespace {

// The handle is made on first use or by start-up; creation and destruction
// are serialised by a plain mutex, reads of the handle are atomic.
std::mutex g_create_lock;
// Null until the first creation and again after a destroy. Readers load it without g_create_lock,
// so it must only ever hold null or a fully made mutex.
std::atomic<LumoMutex> g_list_mutex{nullptr};

// Holds the list mutex for one scope, so every early return in the functions below releases it.
// Taking the lock can fail when the mutex can't be made, so users check locked() before touching a
// list.
class ListGuard {
public:
    ListGuard() : locked_(list_pairs_lock() == 0) {}
    ~ListGuard()
    {
        if (locked_)
            list_pairs_unlock();
    }
    // A copy would unlock a second time for a single lock.
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
    bool locked() const { return locked_; }

private:
    bool locked_;
};

// Returns the first exact, case-sensitive match, or null. The callers hold the list mutex, since
// the walk follows live links.
list_pairs *FindByName(List list, const char *name)
{
    for (auto *item = static_cast<list_pairs *>(ListFirst(list)); item != nullptr;
         item = static_cast<list_pairs *>(ListNext(item))) {
        if (item->name != nullptr && strcmp(item->name, name) == 0)
            return item;
    }
    return nullptr;
}

// Releases both strings, then the node. The item must not be linked in a list any more. Null
// strings are fine, which the half-filled item in list_pairs_add relies on.
void FreePair(list_pairs *item)
{
    free(item->name);
    free(item->value);
    ListFree(item, nullptr);
}

void FreePairItem(void *item, void *) { FreePair(static_cast<list_pairs *>(item)); }

// Returns -1 so that a caller can report and fail in one statement. Except when the lock itself
// failed, it runs with the list mutex still held.
int OutOfMemory(const char *message)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", message);
    post_status_event("Out of memory.", 4, "VDX");
    return -1;
}

} // namespace

extern "C" int list_pairs_mutex_create(void)
{
    std::lock_guard<std::mutex> lock(g_create_lock);
    // Checked again under the lock: two threads may both have seen null, and the second must keep
    // the first one's mutex.
    if (g_list_mutex.load() != nullptr)
        return 0;
    LumoMutex mutex = nullptr;
    const int rc = LumoMutexCreate(&mutex);
    if (rc != 0)
        return rc;
    g_list_mutex.store(mutex);
    return 0;
}

extern "C" void list_pairs_mutex_destroy(void)
{
    std::lock_guard<std::mutex> lock(g_create_lock);
    // The handle is cleared before the mutex goes, and a later list_pairs_lock makes a new one.
    LumoMutex mutex = g_list_mutex.exchange(nullptr);
    if (mutex != nullptr)
        LumoMutexDestroy(mutex);
}

extern "C" LumoMutex list_pairs_mutex(void)
{
    LumoMutex mutex = g_list_mutex.load();
    if (mutex == nullptr && list_pairs_mutex_create() == 0)
        mutex = g_list_mutex.load();
    return mutex;
}

extern "C" int list_pairs_lock(void)
{
    LumoMutex mutex = list_pairs_mutex();
    if (mutex == nullptr)
        return -1;
    LumoMutexLock(mutex);
    return 0;
}

extern "C" void list_pairs_unlock(void)
{
    // Reads the handle directly, because going through list_pairs_mutex could create a mutex just
    // to unlock it.
    LumoMutex mutex = g_list_mutex.load();
    if (mutex != nullptr)
        LumoMutexUnlock(mutex);
}

// Returns 0 when stored and -1 on failure. A null name or value also gives 0 with nothing added,
// even if the list is null, as that test comes first.
extern "C" int list_pairs_add(List *list, const char *name, const char *value, int replace)
{
    if (name == nullptr || value == nullptr)
        return 0;
    if (list == nullptr || *list == nullptr)
        return -1;
    ListGuard guard;
    if (!guard.locked())
        return OutOfMemory("Failed to create a list_pairs node - Out of memory");

    // Only exactly 1 replaces, and only the first match, which keeps its place. Any other value
    // appends, so names may repeat.
    if (replace == 1) {
        if (list_pairs *item = FindByName(*list, name)) {
            // Copied before the old value is freed: a failed copy leaves the pair intact, and
            // value may even point to the old string.
            char *copy = strdup(value);
            if (copy == nullptr)
                return OutOfMemory("Failed to store string - Out of memory");
            free(item->value);
            item->value = copy;
            return 0;
        }
    }

    auto *item = static_cast<list_pairs *>(ListAlloc(sizeof(list_pairs)));
    if (item == nullptr)
        return OutOfMemory("Failed to create a list_pairs node - Out of memory");
    item->name = strdup(name);
    item->value = strdup(value);
    // Both fields are assigned by now, so FreePair can clean up whichever copy succeeded.
    if (item->name == nullptr || item->value == nullptr) {
        FreePair(item);
        return OutOfMemory("Failed to store string - Out of memory");
    }
    ListInsertAfter(*list, item, ListTail(*list));
    return 0;
}

extern "C" int list_pairs_add_element(void *elements, const char *name, const char *value,
                                      int replace)
{
    return list_pairs_add(static_cast<List *>(elements), name, value, replace);
}

// Zero-based position of the first match: in a, b, b the name b gives 1. Returns -1 if absent.
extern "C" int list_pairs_index(List list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return -1;
    ListGuard guard;
    if (!guard.locked())
        return -1;
    int index = 0;
    for (auto *item = static_cast<list_pairs *>(ListFirst(list)); item != nullptr;
         item = static_cast<list_pairs *>(ListNext(item)), ++index) {
        if (item->name != nullptr && strcmp(item->name, name) == 0)
            return index;
    }
    return -1;
}

// The result is the list's own string, not a copy, and the guard ends on return. Replacing or
// removing the pair frees it, so a caller that shares the list should hold list_pairs_lock while
// using it.
extern "C" const char *list_pairs_value(List list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return nullptr;
    ListGuard guard;
    if (!guard.locked())
        return nullptr;
    const list_pairs *item = FindByName(list, name);
    return item != nullptr ? item->value : nullptr;
}

extern "C" int list_pairs_remove(List *list, const char *name)
{
    if (list == nullptr || *list == nullptr || name == nullptr)
        return -1;
    ListGuard guard;
    if (!guard.locked())
        return -1;
    list_pairs *item = FindByName(*list, name);
    if (item == nullptr)
        return -1;
    // Unlinked first, because FreePair releases the node itself.
    ListDelete(*list, item);
    FreePair(item);
    return 0;
}

extern "C" const char *list_pairs_first_name(List list)
{
    if (list == nullptr)
        return nullptr;
    ListGuard guard;
    if (!guard.locked())
        return nullptr;
    const auto *item = static_cast<const list_pairs *>(ListFirst(list));
    return item != nullptr ? item->name : nullptr;
}

extern "C" const char *list_pairs_next_name(List list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return nullptr;
    ListGuard guard;
    if (!guard.locked())
        return nullptr;
    // The element whose stored name is this very pointer: walking with the
    // returned names then moves past repeated names instead of going back to
    // the first of them.
    list_pairs *current = nullptr;
    for (auto *item = static_cast<list_pairs *>(ListFirst(list)); item != nullptr;
         item = static_cast<list_pairs *>(ListNext(item))) {
        if (item->name == name) {
            current = item;
            break;
        }
    }
    // Reached when the caller passes its own copy of a name. In a, b, b, c a copied b gives the
    // second b each time, while the second b's stored pointer gives c.
    if (current == nullptr)
        current = FindByName(list, name);
    if (current == nullptr)
        return nullptr;
    const auto *next = static_cast<const list_pairs *>(ListNext(current));
    return next != nullptr ? next->name : nullptr;
}

extern "C" void list_pairs_free(List list)
{
    if (list != nullptr)
        ListDestroy(list, FreePairItem, nullptr);
}
