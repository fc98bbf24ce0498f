// The process entry, the generic monitor body and its cleanup, and the
// monitor's registered parts.
#include "LumoMonitor.h"
#include "LumoSocket.h"

#include <cstring>

#include "LumoZepInit.h"
#include "LumoZepMsg.h"

namespace {

const MonitorDefinition *g_definition = nullptr;
MonitorHook g_hook = nullptr;
MonitorContext g_context;
constexpr int kKeptThreadsStopMs = 5000;

} // namespace

extern "C" void setMonitorDefinition(const MonitorDefinition *definition)
{
    g_definition = definition;
}

extern "C" const MonitorDefinition *getMonitorDefinition(void) { return g_definition; }

extern "C" void setMonitorHook(MonitorHook hook) { g_hook = hook; }

extern "C" int daemonMain(MonitorBody body, int argc, char **argv)
{
    CorvaCatInit();
    std::memset(&g_context, 0, sizeof g_context);
    g_context.started = 1;
    const int result = body != nullptr ? body(&g_context, argc, argv) : 1;
    CorvaCatClose();
    return result;
}

extern "C" int redirectStreams(int, const char *) { return -1; }
extern "C" int preArgumentsStub(void) { return 0; }
extern "C" int preRunStub(void) { return -1; }
extern "C" int shutdownStub(void) { return -1; }

extern "C" int monitorCleanup(void)
{
    shutdownStub();
    // The threads kept for polls and page fetches are idle by now; a body
    // that still runs is not waited for longer than this.
    LumoThreadKeptStop(kKeptThreadsStopMs);
    socketSupportTerm();
    if (g_hook != nullptr)
        g_hook(2);
    monitorShutdown();
    return 0;
}

extern "C" int monitorMain(MonitorContext *context, int argc, char **argv)
{
    const MonitorDefinition *definition = g_definition;
    if (definition == nullptr || definition->typeName == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "No monitor definition registered");
        return 1;
    }
    const char *description =
        definition->description != nullptr ? definition->description : definition->typeName;

    bool ok = monitorInitialise(context, definition->typeName, description) == 0;
    ok = ok && (g_hook == nullptr || g_hook(0) == 0);
    ok = ok && preArgumentsStub() == 0;
    ok = ok && monitorProcessArguments(argc, argv) == 0;
    ok = ok && (g_hook == nullptr || g_hook(1) == 0);
    ok = ok && socketSupportInit() == 0;
    if (!ok) {
        reportStartFailure();
        monitorCleanup();
        return 1;
    }
    const int result = monitorRun();
    monitorCleanup();
    // A bridge link that could not start, or no configuration to run: the
    // monitor ran no tests, which is no clean stop for a service manager.
    return result == STEP_BRIDGE_LINK || result == STEP_CONFIGURATION ? 1 : 0;
}
