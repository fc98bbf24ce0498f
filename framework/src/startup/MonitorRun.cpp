// The run phase (bridge link, "Running ...", the scheduler) and shutdown.
#include "LumoMonitor.h"

#include <cstdio>

#include <unistd.h>

#include "LumoBridgeLink.h"
#include "LumoForward.h"
#include "LumoTimezone.h"
#include "LumoZepInit.h"
#include "LumoZepMsg.h"
#include "MonitorInternal.h"
#include "Scheduler.h"

extern "C" {
int bridgeConnectFailed = 0;
int watchQueueId = -1;
}

namespace {

constexpr int kDefaultMinPoll = 60;
// A stop at once still posts "Going Down ..." and stops the bridge link;
// this bounds how long that may take.
constexpr int kStopAtOnceSeconds = 8;
int g_minPoll = kDefaultMinPoll;

const char *ServiceName()
{
    const char *type = monitorTypeName();
    return type != nullptr ? type : "";
}

// "Going Down ..." into the monitor's queue (only one that exists: a link
// that never started has none), then the bridge link stops.
void GoingDown()
{
    if (bridgeLinkIsStarted()) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Going Down ...");
        sendWatchEvent(ServiceName(), watchQueueId, 5, "Going Down ...");
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Disconnecting...");
    disconnectFromBridge();
}

// Ends the process where it stands, with the log flushed.
[[noreturn]] void EndProcess()
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Exiting with %d connection threads still running", connectionThreadCount());
    if (FILE *log = LumoZepMsgGetStream())
        fflush(log);
    fflush(nullptr);
    _exit(0);
}

// After a stop at once, tests that still run hold their query nodes, the
// mutexes and the properties, and a sender that did not stop in time still
// holds the queue: nothing of that may be freed. The outputs still see the
// monitor go down, then the process ends here.
void EndAfterStopAtOnce()
{
    if (monitorStopFlag() != -1)
        return;
    GoingDown();
    EndProcess();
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

    // From here a stop at once still tells the outputs (see GoingDown).
    setStopAtOnceShutdown(kStopAtOnceSeconds);
    if (connectToBridge() != 0) {
        reportStartFailure();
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
        reportStartFailure(); // with its cause, logged by the reader
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to get events");
        sendWatchEvent(ServiceName(), watchQueueId, 4, "Unable to get events");
        result = STEP_CONFIGURATION;
    }
    EndAfterStopAtOnce();
    freeTimezones();
    return result;
}

extern "C" int monitorShutdown(void)
{
    if (transactionMode != 1) {
        GoingDown();
        // A stop at once during the shutdown itself: the sender may not have
        // stopped in time, so nothing it uses may be freed.
        if (monitorStopFlag() == -1)
            EndProcess();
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
