// Adding a serialised event to a monitor's queue, telling of the events a
// full ring overwrote before they were sent.
#include "LumoBridgeLink.h"

#include "LumoSAF.h"
#include "LumoZepMsg.h"

extern "C" int queueEventBytes(int queue, const void *data, int len)
{
    const int added = safAddItemToQ(queue, data, len);
    if (added == SAF_ADD_OVERRUN)
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Queue %d full, event stored but the oldest unsent events were overwritten and are lost!",
                      queue);
    return added;
}
