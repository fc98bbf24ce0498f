/* Allocation helpers that note misuse and failures in the log (Debug). */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "LumoZepInternal.h"

// Thin wrappers over the C heap: each hands on the C library's result and adds a Debug line for a
// null argument or a failed allocation, so callers must still check for null.
extern "C" void *LumoZepMalloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Failed to allocate memory (Requested size was %zu bytes)", size);
    return p;
}

extern "C" void LumoZepFree(void *ptr)
{
    if (ptr == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Attempted to free NULL pointer");
        return;
    }
    free(ptr);
}

extern "C" void *LumoZepRealloc(void *ptr, size_t size)
{
    if (ptr == nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Attempted to realloc NULL pointer");
    void *p = realloc(ptr, size);
    // With size 0 a null result need not mean failure, so it is not logged. After a real failure
    // the old block is still allocated and still belongs to the caller, who must not overwrite the
    // only pointer to it.
    if (p == nullptr && size != 0)
        LumoZepMsgLog(LumoZepMSG_DEBUG,
                      "Failed to reallocate memory block at address 0x%08jx (Requested size was %zu bytes)",
                      static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(ptr)), size);
    return p;
}

extern "C" char *LumoZepStrDup(const char *text)
{
    if (text == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Attempted to duplicate NULL string");
        return nullptr;
    }
    char *copy = strdup(text);
    if (copy == nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Failed to duplicate string");
    return copy;
}
