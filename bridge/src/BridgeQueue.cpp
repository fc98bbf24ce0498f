// The bridge queue's life: started with the modules and the listener, and
// at the end either removed (every module has every item) or kept for the
// next start.
#include "Bridge.h"

#include <atomic>

#include "LumoSAF.h"
#include "LumoZepMsg.h"

namespace {

// 1 once queue, modules and listener have all started.
std::atomic<bool> g_started{false};

} // namespace

using namespace lumo::bridge;

extern "C" int startBridgeQueue(void)
{
    const Settings &s = settings();
    const int queue = safStartQ(s.qFile.c_str(), s.qSize, s.noRecover == 1 ? 0 : 1);
    if (queue == -1) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Couldn't start the bridge queue");
        return 0;
    }
    setBridgeQueue(queue);
    if (!loadModules())
        return 0;
    if (!startListener())
        return 0;
    g_started.store(true);
    return 1;
}

extern "C" int waitForShutdown(void)
{
    if (listenerStarted()) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Waiting for server socket to end");
        joinListener();
    }
    setReceiversDone();
    LumoZepMsgLog(LumoZepMSG_INFO, "Waiting for modules to end");
    joinModules();

    const int queue = bridgeQueue();
    if (queue < 0)
        return 1; // never started: the file (if any) is not ours to touch
    const Settings &s = settings();
    if (g_started.load() && modulesOweNothing()) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Removing queue");
        safStopQ(queue);
        safRemoveQ(queue);
    } else {
        // Undelivered items come back at the next start.
        safStopQ(queue);
        LumoZepMsgLog(LumoZepMSG_INFO, "Keeping queue %s - %s", s.qFile.c_str(),
                      g_started.load() ? "not every event has reached every module" : "the bridge did not start");
    }
    setBridgeQueue(-1);
    return 1;
}
