// Start-up: monitorInitialise (core library, release information, define
// steps) and monitorProcessArguments (command line, mutexes, log, settings,
// init steps).
#include "LumoMonitor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LumoBridgeLink.h"
#include "LumoForward.h"
#include "LumoSupport.h"
#include "LumoTimezone.h"
#include "LumoZepInit.h"
#include "MonitorInternal.h"

extern "C" {
// Holds the Transx property once the arguments are processed. With 1, monitorRun calls the
// definition's runTransaction and not the scheduler, and monitorShutdown leaves out the bridge
// disconnect; other values give an ordinary run.
int transactionMode = 0;
}

namespace {

const char kReleaseText[] = "VDX_2.4r2_maint,LUMO_VDX_2.4_0037";

#if defined(__x86_64__)
#define LUMO_BUILD_MACHINE "x86_64"
#elif defined(__i386__)
#define LUMO_BUILD_MACHINE "i386"
#elif defined(__aarch64__)
#define LUMO_BUILD_MACHINE "aarch64"
#else
#define LUMO_BUILD_MACHINE "unknown machine"
#endif
#if defined(__linux__)
#define LUMO_BUILD_SYSTEM "Linux"
#else
#define LUMO_BUILD_SYSTEM "unknown system"
#endif
// Fixed when this file is compiled.
const char kBuildDescription[] =
    "Built " __DATE__ " " __TIME__ " for " LUMO_BUILD_SYSTEM " " LUMO_BUILD_MACHINE;

// Replaces a negative Pause property only; before the property is read, monitorPause returns the
// initial 50 of g_pause.
constexpr int kDefaultPause = 200;

MonitorContext *g_context = nullptr;
std::string g_typeName;
char *g_releaseCopy = nullptr; // kept by pointer by the core library
int g_pause = 50;

void LogPropertyFailure(const char *format, const char *name, LumoZepError status)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, format, name, LumoZepStrError(status));
}

// AddRoute and "-addroute": failures are only logged.
void DefineAddRoute()
{
    // A property that already exists is accepted and then set to 0 like a new one.
    LumoZepError status = LumoZepPropCreate("AddRoute", LumoZepTYPE_INT);
    if (status != LumoZepOK && status != LumoZepERROR_PROP_EXISTS) {
        LogPropertyFailure("Failed to create property %s - %s", "AddRoute", status);
        return;
    }
    if ((status = LumoZepPropSetValue("AddRoute", 0)) != LumoZepOK) {
        LogPropertyFailure("Failed to set default value for property %s - %s", "AddRoute", status);
        return;
    }
    status = LumoZepArgumentDefine("-addroute", "AddRoute", nullptr, LumoZepARG_FLAG, LumoZepTYPE_INT, 1);
    if (status != LumoZepOK)
        LogPropertyFailure("Failed to define argument %s - %s", "-addroute", status);
}

// Stops at the first step that fails and does not say which one it was; the result is STEP_FAILED
// for all of them.
int RunDefineSteps(const MonitorDefinition *definition)
{
    setDatalogFormatDefault(definition != nullptr ? definition->datalogFormat : nullptr);
    // A lambda without captures converts to a plain function pointer, so definePropertyTable,
    // which takes an argument, can share the table with the other steps.
    int (*const steps[])() = {
        [] { return definePropertyTable(frameworkPropertyTable); },
        datalogDefine,
        dvcDefine,
        uidGidDefine,
        identChecksumDefine,
        previousFieldsDefine,
        bridgeLinkDefine,
    };
    for (auto step : steps)
        if (step() != 0)
            return STEP_FAILED;
    return STEP_OK;
}

// datalogInit stands outside the table: its failure gives STEP_FAILED with no message here, while
// the steps in the table log their own text and give STEP_PROPERTY_READ.
int RunInitSteps()
{
    if (datalogInit() != 0)
        return STEP_FAILED;
    struct {
        int (*step)();
        const char *failure;
    } const steps[] = {
        {previousFieldsInit, "Failed to get Previous fields"},
        {dvcInit, "Failed to get DVC properties"},
        {identChecksumInit, "Failed to get Identifer Checksum fields"},
        {uidGidInit, "Failed to get User and Group IDs"},
    };
    for (const auto &s : steps) {
        if (s.step() != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s", s.failure);
            return STEP_PROPERTY_READ;
        }
    }
    return STEP_OK;
}

} // namespace

// The pointer belongs to g_typeName and holds until monitorInitialise assigns it again; before
// that call the text is empty, not null.
extern "C" const char *monitorTypeName(void) { return g_typeName.c_str(); }

extern "C" int monitorPause(void) { return g_pause; }

// Has to run before monitorProcessArguments, which works with the properties and arguments defined
// here. A failed step returns at once and undoes nothing; monitorMain then calls monitorCleanup.
extern "C" int monitorInitialise(MonitorContext *context, const char *type, const char *description)
{
    g_context = context;
    // Here 0 is the failing result, unlike in the calls around it; redirectStreams returns -1, so
    // start-up goes on.
    if (redirectStreams(0, type) == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to redirect streams");
        return STEP_REDIRECT_FAILED;
    }
    if (context != nullptr)
        context->signalFlag = &signal_flag;

    g_typeName = type != nullptr ? type : "";
    bridgeLinkSetTypeName(g_typeName.c_str());
    if (LumoZepInitialise(g_typeName.c_str(),
                          LumoPlBuildMonitorName(description != nullptr ? description : "")) !=
        LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise");
        return STEP_CORE_FAILED;
    }

    char *release = strdup(kReleaseText);
    if (release == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise - Out of memory");
        return STEP_CORE_FAILED;
    }
    LumoPlSetReleaseInfo(release, kBuildDescription);
    // The previous copy is freed only after the library has been given the new pointer, so it is
    // not left holding a freed one.
    std::free(g_releaseCopy);
    g_releaseCopy = release;

    if (LumoZepMonitorInitialise() != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Secondary initialisation failed");
        return STEP_CORE_FAILED;
    }

    const MonitorDefinition *definition = getMonitorDefinition();
    if (RunDefineSteps(definition) != STEP_OK)
        return STEP_FAILED;
    DefineAddRoute();
    // The monitor's own properties come last, after the framework's table and AddRoute.
    if (definition != nullptr && definePropertyTable(definition->properties) != 0)
        return STEP_FAILED;
    return STEP_OK;
}

namespace {

// The properties file must be readable when the operator named it
// ("-propsfile"), or when it is there at all: starting on the defaults
// instead would run a monitor with settings nobody chose. A missing default
// file is fine (the reader's Information line says so). Files only: an http
// URL is checked by its reader.
bool PropertiesFileReadable(int argc, char **argv)
{
    bool named = false;
    // Stops one short of the end, so a "-propsfile" with no value after it does not count as
    // named.
    for (int i = 1; i + 1 < argc && !named; ++i)
        named = std::strcmp(argv[i], "-propsfile") == 0;
    char *path = nullptr;
    if (LumoZepPropGetValue("PropsFile", &path) != LumoZepOK || path == nullptr)
        return true;
    const std::string file = path;
    std::free(path);
    if (file.find("://") != std::string::npos)
        return true;
    FILE *in = std::fopen(file.c_str(), "r");
    if (in != nullptr) {
        std::fclose(in);
        return true;
    }
    // Saved before another call can overwrite errno. A missing file passes only if it was not
    // named; one that exists but may not be read (EACCES) fails in both cases.
    const int error = errno;
    if (!named && error == ENOENT)
        return true;
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open Properties file: %s - %s", file.c_str(), std::strerror(error));
    return false;
}

// The order matters: the command line comes first, since the properties read below can be set by
// it, and the mutexes come before ranInit, because createMonitorMutexes makes the random number
// lock.
int ProcessArguments(int argc, char **argv)
{
    if (LumoZepArgumentProcess(argc, argv) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process arguments");
        return STEP_ARGUMENTS;
    }
    if (!PropertiesFileReadable(argc, argv))
        return STEP_ARGUMENTS;
    if (createMonitorMutexes() != 0)
        return STEP_MUTEX;
    if (setupMessageLog() != 0)
        return STEP_CORE_FAILED;

    // A missing timezones file only leaves the table empty.
    readTimezones(nullptr);

    LumoZepMsgLog(LumoZepMSG_INFO, "Seeding random number generator ...");
    ranInit();

    int transx = 0;
    // Read quietly, so a failure logs just the one message below.
    if (!lumo::monitor::ReadIntProperty("Transx", transx, true)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to get value for Transx argument");
        return STEP_PROPERTY_READ;
    }
    transactionMode = transx;
    if (transactionMode == 1) {
        const MonitorDefinition *definition = getMonitorDefinition();
        // Refused here, because monitorRun would skip a missing function and return STEP_OK
        // without having run anything.
        if (definition == nullptr || definition->runTransaction == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Transaction mode is not available in this monitor");
            return STEP_FAILED;
        }
        if (definition->setTransxDefaults != nullptr)
            definition->setTransxDefaults();
    }

    int pause = 0;
    if (!lumo::monitor::ReadIntProperty("Pause", pause, true)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Could not get pause option");
        return STEP_PROPERTY_READ;
    }
    // 0 is accepted; -5, for example, is logged and becomes 200.
    if (pause < 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Invalid Pause option (%d) setting to default (%d)", pause,
                      kDefaultPause);
        pause = kDefaultPause;
    }
    g_pause = pause;

    return RunInitSteps();
}

} // namespace

extern "C" int monitorProcessArguments(int argc, char **argv)
{
    // The many early returns of ProcessArguments share this one call to reportStartFailure.
    const int step = ProcessArguments(argc, argv);
    if (step != STEP_OK)
        reportStartFailure();
    return step;
}
