// Adding a serialised event to a monitor's queue, waking the sender, and
// telling of the events a full ring overwrote before they were sent.
#include "LumoBridgeLink.h"
#include "BridgeLinkState.h"

#include "LumoSAF.h"
#include "LumoZepMsg.h"
#include "QueueLossReport.h"

namespace {

lumo::QueueLossReport &Losses()
{
    static lumo::QueueLossReport losses(lumo::kQueueLossReportEvery);
    return losses;
}

void TellLosses(int queue, unsigned count)
{
    if (count > 0)
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Queue %d full, event stored but the oldest unsent events were overwritten and are lost! "
                      "(%u such events since the last report)",
                      queue, count);
}

} // namespace

extern "C" int queueEventBytes(int queue, const void *data, int len)
{
    const int added = safAddItemToQ(queue, data, len);
    if (added >= 0)
        lumo::bridgelink::State().queued.Notify();
    TellLosses(queue, Losses().Added(added == SAF_ADD_OVERRUN, lumo::Clock::now()));
    return added;
}

void tellHeldBackQueueLosses(int queue) { TellLosses(queue, Losses().TakeHeldBack()); }
