// The run phase (bridge link, "Running ...", the scheduler) and shutdown.
#include "LumoMonitor.h"

#include <cstdio>

#include "LumoBridgeLink.h"
#include "LumoForward.h"
#include "LumoTimezone.h"
#include "LumoZepInit.h"
#include "MonitorInternal.h"
#include "Scheduler.h"

extern "C" {
int bridgeConnectFailed = 0;
int watchQueueId = -1;
}

namespace {

constexpr int kDefaultMinPoll = 60;
int g_minPoll = kDefaultMinPoll;

const char *ServiceName()
{
    const char *type = monitorTypeName();
    return type != nullptr ? type : "";
}

} // namespace

extern "C" int monitorMinPoll(void) { return g_minPoll; }

extern "C" int monitorRun(void)
{
    installSignalHandlers();

    if (transactionMode == 1) {
        const MonitorDefinition *definition = getMonitorDefinition();
        if (definition != nullptr && definition->runTransaction != nullptr)
            definition->runTransaction();
        return STEP_OK;
    }

    if (connectToBridge() != 0) {
        bridgeConnectFailed = 1;
        return STEP_BRIDGE_LINK;
    }
    watchQueueId = getQueueID();

    int minPoll = kDefaultMinPoll;
    if (lumo::monitor::ReadIntProperty("MinPoll", minPoll) && minPoll < 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using a value of 60 for property MinPoll - Value given is invalid");
        minPoll = kDefaultMinPoll;
    }
    g_minPoll = minPoll;

    preRunStub();
    sendWatchEvent(ServiceName(), watchQueueId, 0, "Running ...");
    LumoZepMsgLog(LumoZepMSG_INFO, "Starting ...");

    int result = STEP_OK;
    if (getEvents() == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to get events");
        sendWatchEvent(ServiceName(), watchQueueId, 4, "Unable to get events");
        result = STEP_CONFIGURATION;
    }
    freeTimezones();
    return result;
}

extern "C" int monitorShutdown(void)
{
    if (transactionMode != 1) {
        // Only into a queue that exists: a link that never started has none.
        if (bridgeLinkIsStarted()) {
            LumoZepMsgLog(LumoZepMSG_INFO, "Going Down ...");
            sendWatchEvent(ServiceName(), watchQueueId, 5, "Going Down ...");
        }
        LumoZepMsgLog(LumoZepMSG_INFO, "Disconnecting...");
        disconnectFromBridge();
    }

    uidGidTerm();
    identChecksumTerm();
    dvcTerm();
    previousFieldsTerm();
    datalogTerm();
    destroyMonitorMutexes();

    if (LumoZepShutdown() != LumoZepOK)
        fputs("WARNING: Shutdown malfunction\n", stderr);
    return STEP_OK;
}
