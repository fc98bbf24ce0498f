// The HTTP monitor's own body: start-up in its fixed order, the run and the
// clean-up; and its registration with the framework.
#include "HttpMonitor.h"

#include "HttpExtensions.h"
#include "HttpQuery.h"
#include "HttpSsl.h"
#include "HttpTest.h"
#include "LumoSocket.h"
#include "LumoZepMsg.h"
#include "PropertyTable.h"
#include "Transaction.h"

namespace {

MonitorDefinition g_definition{};

// What start-up has made, so clean-up undoes only that.
bool g_featuresStarted = false;

int CreateCookieLock()
{
    if (cookie_lock != nullptr)
        return 0;
    if (LumoMutexCreate(&cookie_lock) != 0) {
        cookie_lock = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create cookie mutex");
        return STEP_MUTEX;
    }
    return 0;
}

int StartFeatures()
{
    httpInstallExtensions();
    if (httpMonitorExtensions.start != nullptr && httpMonitorExtensions.start() != 0)
        return STEP_FAILED;
    g_featuresStarted = true;
    return 0;
}

} // namespace

extern "C" const MonitorDefinition *httpMonitorDefinition(void)
{
    const HttpBuild *build = httpBuild();
    g_definition = MonitorDefinition{
        build->typeName,    // typeName
        build->description, // description
        nullptr,            // properties: defined by httpMain in its own order
        nullptr,            // datalogFormat: the framework's
        build->layout,      // layout
        parseQuery,         // parseQuery
        testService,        // testService
        runTransaction,     // runTransaction
        setTransxDefaults,  // setTransxDefaults
    };
    return &g_definition;
}

extern "C" int httpCleanup(void)
{
    shutdownStub();
    transxRegexpsTerm();
    outputTerm();
    socketSupportTerm();
    if (g_featuresStarted && httpMonitorExtensions.stop != nullptr)
        httpMonitorExtensions.stop();
    g_featuresStarted = false;
    if (cookie_lock != nullptr) {
        LumoMutexDestroy(cookie_lock);
        cookie_lock = nullptr;
    }
    cleanupSslSupport();
    monitorShutdown();
    return 0;
}

extern "C" int httpMain(MonitorContext *context, int argc, char **argv)
{
    const HttpBuild *build = httpBuild();
    int status = STEP_OK;
    bool ok = monitorInitialise(context, build->typeName, build->description) == 0;
    ok = ok && defineSslProperties() == 0;
    ok = ok && outputDefine() == 0 && transxRegexpsDefine() == 0;
    ok = ok && definePropertyTable(httpPropertyTable()) == 0;
    ok = ok && monitorProcessArguments(argc, argv) == 0;
    if (ok && (status = CreateCookieLock()) != 0) {
        reportStartFailure();
        httpCleanup();
        return status;
    }
    ok = ok && StartFeatures() == 0;
    ok = ok && initialiseSslSupport() == 0;
    if (ok && socketSupportInit() != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise libLumosocket");
        reportStartFailure();
        httpCleanup();
        return STEP_MUTEX;
    }
    ok = ok && outputInit() == 0 && transxRegexpsEnable() == 0;
    if (!ok) {
        reportStartFailure();
        httpCleanup();
        return 1;
    }
    status = monitorRun();
    httpCleanup();
    // A monitor whose bridge link could not start, or that found no
    // configuration to run, did not run its tests.
    return status == STEP_BRIDGE_LINK || status == STEP_CONFIGURATION ? 1 : 0;
}

extern "C" int httpProgramMain(const HttpBuild *build, int argc, char **argv)
{
    httpSelectBuild(build);
    setMonitorDefinition(httpMonitorDefinition());
    return daemonMain(httpMain, argc, argv);
}
