// pqa_m_bridge: process entry and the start-up sequence.
#include "Bridge.h"
#include "ModuleRecord.h"

#include <cstring>

#include "LumoDmr.h"
#include "LumoZepInit.h"
#include "LumoZepMsg.h"

namespace {

const char kReleaseText[] = "VDX_2.4r2_maint,LUMO_VDX_2.4_0037";

#if defined(__x86_64__)
#define LUMO_BRIDGE_MACHINE "x86_64"
#elif defined(__i386__)
#define LUMO_BRIDGE_MACHINE "i386"
#elif defined(__aarch64__)
#define LUMO_BRIDGE_MACHINE "aarch64"
#else
#define LUMO_BRIDGE_MACHINE "unknown machine"
#endif
// Fixed when this file is compiled.
const char kBuildDescription[] = "Built " __DATE__ " " __TIME__ " for Linux " LUMO_BRIDGE_MACHINE;

// The core library keeps the release text by pointer for the life of the process.
char g_releaseCopy[sizeof kReleaseText];

// Also the pause between two watchModules calls, so a stop request may go unnoticed by the main
// loop for about a second.
constexpr int kMainPollMs = 999;

} // namespace

// Stops at the first step that fails and returns 0. It only logs; bridgeMain records the reason
// for the failed start.
extern "C" int initialiseBridge(void)
{
    if (redirectStreams(0, "bridge") == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to redirect streams");
        return 0;
    }
    if (LumoZepInitialise("bridge", LumoPlBuildMonitorName("BRIDGE")) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ZepInitialise failed");
        return 0;
    }
    // sizeof counts the terminating null, and the target was declared with the same size, so the
    // copy fits exactly.
    std::memcpy(g_releaseCopy, kReleaseText, sizeof kReleaseText);
    LumoPlSetReleaseInfo(g_releaseCopy, kBuildDescription);
    if (LumoZepMonitorInitialise() != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ZepMonitorInitialise failed");
        return 0;
    }
    return 1;
}

extern "C" int bridgeMain(MonitorContext *context, int argc, char **argv)
{
    commsInitSockets();
    if (context != nullptr)
        context->signalFlag = &signal_flag;

    if (!initialiseBridge()) {
        lumo::bridge::failStart("the core library could not be initialised");
        return lumo::bridge::reportFailedStart();
    }
    installSignalHandlers();
    // Records its own failure reason, so no failStart is needed here.
    if (!defineBridgeArguments(argc, argv))
        return lumo::bridge::reportFailedStart();
    // Runs after the arguments, which create and fill UserID and GroupID, and before the message
    // log is opened, so the file is opened as that user.
    if (!setRunAsUser()) {
        lumo::bridge::failStart("cannot run as the UserID / GroupID given");
        return lumo::bridge::reportFailedStart();
    }
    setMessageLogAndLevel();
    LumoZepMsgLog(LumoZepMSG_INFO, "Starting bridge");

    // Modules may already be running when this fails, so the stop flag is set instead of
    // returning: the loop is skipped and waitForShutdown still joins the threads.
    if (!startBridgeQueue()) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Bridge initialisation failed - bridge is stopping");
        lumo::bridge::requestStop();
    }
    // Until an exit signal, a failed start or a module that failed to start.
    while (!lumo::bridge::stopRequested()) {
        LumoCPUProtectWait(kMainPollMs);
        lumo::bridge::watchModules();
    }

    waitForShutdown();
    // Asked only after the threads are joined, because a module thread can record a failed start
    // too.
    return lumo::bridge::startFailed() ? lumo::bridge::reportFailedStart() : 0;
}
