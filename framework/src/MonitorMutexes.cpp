// The framework's process-wide mutexes, and the socket library's route lock.
#include "LumoMonitor.h"

#include "ElementList.h"
#include "LumoSupport.h"
#include "LumoZepMsg.h"

extern "C" {
// Becomes 1 once createMonitorMutexes has made all three mutexes, and is what
// destroyMonitorMutexes goes by.
int mutexesCreated = 0;
// Has external linkage so that the socket library can use it by name. It is null before
// socketSupportInit and after socketSupportTerm.
LumoMutex route_lock = nullptr;
}

namespace {
LumoMutex g_connectionThreadMutex = nullptr;
bool g_socketSupportReady = false;
} // namespace

// Gives null until the mutex is created and again after it is destroyed, so callers should not
// keep the handle beyond that.
extern "C" LumoMutex connectionThreadMutex(void) { return g_connectionThreadMutex; }

extern "C" int createMonitorMutexes(void)
{
    g_connectionThreadMutex = nullptr;
    if (LumoMutexCreate(&g_connectionThreadMutex) != 0) {
        g_connectionThreadMutex = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create connection thread mutex");
        return STEP_MUTEX;
    }
    if (list_pairs_mutex_create() != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create list processing mutex");
        return STEP_MUTEX;
    }
    if (ranCreateLock() != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create random number mutex");
        return STEP_MUTEX;
    }
    mutexesCreated = 1;
    return STEP_OK;
}

extern "C" int destroyMonitorMutexes(void)
{
    // Makes a second call, or one without a completed creation, do nothing and still report
    // success.
    if (mutexesCreated != 1)
        return STEP_OK;
    ranDestroyLock();
    if (g_connectionThreadMutex != nullptr) {
        LumoMutexDestroy(g_connectionThreadMutex);
        g_connectionThreadMutex = nullptr;
    }
    list_pairs_mutex_destroy();
    mutexesCreated = 0;
    return STEP_OK;
}

extern "C" int socketSupportInit(void)
{
    // Repeated calls keep the existing lock; a new one would replace a handle that may be held.
    if (g_socketSupportReady)
        return STEP_OK;
    if (LumoMutexCreate(&route_lock) != 0) {
        // Leaves a null that socketSupportTerm skips, so it does not destroy a lock that was not
        // made.
        route_lock = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise Socket support routines");
        return STEP_MUTEX;
    }
    g_socketSupportReady = true;
    return STEP_OK;
}

extern "C" int socketSupportTerm(void)
{
    if (route_lock != nullptr) {
        LumoMutexDestroy(route_lock);
        route_lock = nullptr;
    }
    // Cleared so that a later socketSupportInit creates a fresh lock.
    g_socketSupportReady = false;
    return STEP_OK;
}
