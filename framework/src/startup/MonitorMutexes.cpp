// The framework's process-wide mutexes. The socket library keeps its own
// route lock (socketSupportInit/socketSupportTerm).
#include "LumoMonitor.h"

#include "ElementList.h"
#include "LumoSupport.h"
#include "LumoZepMsg.h"

extern "C" {
// Becomes 1 only after all three creations have succeeded. destroyMonitorMutexes looks at it
// first, so a shutdown after a start that failed earlier, or a second call, touches no mutex.
int mutexesCreated = 0;
}

namespace {
// Null until createMonitorMutexes has run and again after destruction, so connectionThreadMutex
// can return null.
LumoMutex g_connectionThreadMutex = nullptr;
} // namespace

extern "C" LumoMutex connectionThreadMutex(void) { return g_connectionThreadMutex; }

extern "C" int createMonitorMutexes(void)
{
    g_connectionThreadMutex = nullptr;
    if (LumoMutexCreate(&g_connectionThreadMutex) != 0) {
        // Whatever the failed call left in the handle is discarded, so connectionThreadMutex
        // returns null.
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
