// Watches the modules from the main thread: tells when one stops holding
// back the queue (it fails, or has taken nothing for a while), how many
// events the full queue overwrote for it meanwhile, and when it delivers
// again. A module stuck inside a call cannot say this itself.
#include "Bridge.h"
#include "ModuleRecord.h"

#include "LumoSAF.h"
#include "LumoZepMsg.h"

namespace lumo::bridge {

void watchModules()
{
    const auto now = Clock::now();
    for (auto &m : modules()) {
        ModuleRecord &r = *m;
        if (r.initialised.load() != 1)
            continue;
        const bool yields = safReaderYields(r.queueId, r.clientId) == 1;
        const long long lost = safReaderLost(r.queueId, r.clientId);
        if (yields && !r.watchedYielding)
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Module %d on queue %d cannot take events - it no longer holds the queue back; once the "
                          "queue is full its oldest events are overwritten for it",
                          r.Number(), r.queueId);
        // The first loss at once, then at most one line per period with
        // the count since the last line.
        if (lost > r.lostReported && r.lossLines.Allow(now)) {
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Queue %d full - %lld events module %d had not taken were overwritten for it (%lld in all)",
                          r.queueId, lost - r.lostReported, r.Number(), lost);
            r.lostReported = lost;
        }
        if (!yields && r.watchedYielding)
            LumoZepMsgLog(LumoZepMSG_SYSTEM, "Module %d on queue %d delivers again (%lld events lost for it so far)",
                          r.Number(), r.queueId, lost);
        r.watchedYielding = yields;
    }
}

} // namespace lumo::bridge
