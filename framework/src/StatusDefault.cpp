// Fallback for post_status_event while no bridge link is linked in: the
// event cannot be queued, so it is only logged. The bridge link's strong
// definition replaces this one at link time.
#include "LumoStatus.h"

#include "LumoZepMsg.h"

extern "C" __attribute__((weak)) int post_status_event(const char *summary, int severity,
                                                       const char *service)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Status event not queued (no bridge link): %s [%d, %s]",
                  summary != nullptr ? summary : "", severity,
                  service != nullptr ? service : "");
    return 0;
}
