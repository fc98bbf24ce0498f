/*
 * libLumoModuleAlertBase: the bridge's output module to the operations event
 * server. Each result event becomes one alert (occurrence times, one element
 * per text property not beginning with "_", the library's rules) and each
 * status event a probe watch. A tree the event server does not take makes
 * sendEvent fail, so the bridge keeps it queued and offers it again.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "AlertBaseState.h"
#include "LumoModule.h"
#include "LumoZep.h"

using namespace alertbase;

namespace {

// Implements the module's life cycle: initModule connects a session and may spawn the flush
// thread, customiseEvent and sendEvent handle one tree between them, and shutdownModule undoes the
// start. They share one AQBconfig, kept in info->data. customiseEvent sends a watch at once but
// only builds an alert, which the following sendEvent submits; sendFailed, monitorwatch and
// ignore_event carry the outcome from one call to the other. With buffering on, the flush lock
// stays held from building an alert until sendEvent returns, so a periodic flush cannot fall in
// between.
void setError(char **errorStr, const char *text)
{
    // Only an empty slot is filled, so an earlier message survives. The text is a strdup copy and
    // has to be released with free.
    if (errorStr != nullptr && *errorStr == nullptr)
        *errorStr = strdup(text);
}

void passLogSettings()
{
    ZepMsgSetLevel(LumoZepMsgGetLevel());
    ZepMsgSetStream(LumoZepMsgGetStream());
}

/* Start failure: nothing of the instance stays behind. */
int abandonStart(AQBconfig *config)
{
    // config may be null, as after a failed allocation, because delete ignores a null pointer.
    // Only the record is freed, so a caller that has created a session destroys it first.
    _AQBfree(config);
    _AQBlock.store(0);
    return 0;
}

/* Hands a watch to the event server (or notes that it could not). */
void sendWatch(AQBconfig *config, QUILLHANDLE tree)
{
    const char *summary = static_cast<const char *>(Quill_getProperty(tree, "summary", STRING_TYPE));
    int severity = watchSeverity(tree);
    const char *service = static_cast<const char *>(Quill_getProperty(tree, "service", STRING_TYPE));
    // A watch without a summary is dropped: sendFailed stays 0, so sendEvent reports success and
    // the tree is not kept for another try.
    if (summary == nullptr)
        return;
    if (!ensureConnected(config)) {
        config->sendFailed = 1;
        return;
    }
    /* Summary and service are data: they go in as arguments of a fixed format. */
    int result = ZepProbeWatch(config->session, severity, " %s service - %s", service != nullptr ? service : "",
                               summary);
    // Any failure marks the watch as unsent, but only a not-connected result makes noteResult
    // clear the connected flag.
    if (result != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Failed to send MonitorWatch '%s' to AlertBase", summary);
        noteResult(config, result);
        config->sendFailed = 1;
    }
}

} // namespace

namespace alertbase {

void _AQBfree(AQBconfig *config)
{
    delete config;
}

} // namespace alertbase

extern "C" int initModule(privateInfo *info, char **errorStr)
{
    const char *propFile = info != nullptr ? info->propFile : nullptr;
    // A null info also ends here, which is why info->data can be written at the end without
    // another check. Nothing has been claimed yet, so there is nothing to undo.
    if (propFile == nullptr || strcmp(propFile, "NONE") == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: Please provide a properties file for the alert base module");
        return 0;
    }
    unsigned short idle = 0;
    // Test and claim are one atomic step, so two starts cannot both succeed. The losing call
    // returns directly, since abandonStart would clear the flag that belongs to the running
    // instance.
    if (!_AQBlock.compare_exchange_strong(idle, 1)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Can only run one alert base module at a time - exiting");
        return 0;
    }

    std::string level = "info";
    char *levelText = nullptr;
    if (LumoZepPropGetValue("MessageLevel", &levelText) != LumoZepOK || levelText == nullptr)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Can't get messagelevel - default to info");
    else
        level = levelText;
    // The text has been copied into level by now, and free accepts the null left when the property
    // was not found.
    free(levelText);

    auto *config = new (std::nothrow) AQBconfig;
    if (config == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Out of memory");
        return abandonStart(nullptr);
    }

    const std::string home = LumoZepGetCORVAHOME();
    const std::string rulesPath = home + "/etc/vdx/rules/alertbase.rules";
    const std::string logPath = home + "/log/vdx/alertbase.log";
    const std::string propsPath = propFile;
    const std::string banner = buildBanner("FEEDRELAY");

    if (ZepInitialise("alertbase", banner.c_str()) != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Can't initialise Zep");
        return abandonStart(config);
    }
    if (ZepMonitorInitialise() != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Can't initialise monitor Zep");
        return abandonStart(config);
    }
    /* Each failure reads "Can't set <what> to <value>". */
    struct Setting {
        const char *name;
        // A reference, not a copy: the strings declared above must outlive the loop that reads
        // them.
        const std::string &value;
        const char *what;
    } settings[] = {
        {"MessageLog", logPath, "log file"},
        {"PropsFile", propsPath, "properties file"},
        {"RulesFile", rulesPath, "rules file"},
        {"MessageLevel", level, "MessageLevel"},
    };
    for (const Setting &setting : settings) {
        if (ZepPropSetValue(setting.name, setting.value.c_str()) != ZepOK) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Can't set %s to %s", setting.what, setting.value.c_str());
            return abandonStart(config);
        }
    }
    char programName[] = "alertbase";
    char *argv[] = {programName, nullptr};
    if (ZepArgumentProcess(1, argv) != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Failed to process properties");
        return abandonStart(config);
    }

    passLogSettings();
    ZepSession session = nullptr;
    if (ZepSessionCreate(&session) != ZepOK || session == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Alert Base session create failed - aborting");
        setError(errorStr, "Session create failed - aborting");
        return abandonStart(config);
    }
    config->session = session;
    config->sessionCreated = 1;
    config->monitorwatch = 0;
    LumoZepMsgLog(LumoZepMSG_INFO, "AQB MODULE: Starting alert base module");
    passLogSettings();

    // From here on a failure must also destroy the session, and once connected disconnect it
    // first, because abandonStart does neither.
    if (ZepSessionConnect(session, "Server") != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Failed to connect to Alert base - aborting");
        setError(errorStr, "Failed to connect to alert base - aborting");
        ZepSessionDestroy(session);
        return abandonStart(config);
    }
    config->connected.store(1);
    if (ZepSessionReadRulesFile(session, "RulesFile") != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Failed to read rules - aborting");
        setError(errorStr, "Failed to read rules - aborting");
        ZepSessionDisconnect(session);
        ZepSessionDestroy(session);
        return abandonStart(config);
    }

    int bufferingValue = 0;
    if (ZepPropGetValue("Buffering", &bufferingValue) != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Can't get value for Buffering property - Buffering is off");
        bufferingValue = 0;
    }
    buffering.store(bufferingValue);
    // Only the value 1 turns buffering on. Another value, such as 2, is stored but fails every
    // later comparison with 1.
    if (bufferingValue == 1) {
        /* Optional setting: seconds between periodic flushes (default 60). */
        int interval = 0;
        if (ZepPropGetValue("FlushInterval", &interval) == ZepOK && interval > 0)
            config->flushInterval = interval;
        // An earlier shutdown in this process can have left this at 1, which would end the new
        // thread's loop before its first wait.
        stopping.store(0);
        if (LumoMutexCreate(&flushLock) != 0) {
            flushLock = nullptr;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Could not create flush lock - buffering is off");
            // Without the lock a flush could not be kept apart from a hand-over, so the start goes
            // on unbuffered instead of failing.
            buffering.store(0);
            stopping.store(1);
        } else {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Spawning flush connection thread");
            /* Marked running before it starts, so a shutdown right after
             * start waits for it instead of freeing the record under it. */
            flushThreadRunning.store(1);
            if (LumoThreadSpawn(flushEventsThread, config, &config->flushThread) != 0) {
                // No thread will clear this flag now, and shutdownModule would otherwise wait on
                // it forever. buffering stays 1 with flushThreadStarted at 0, the combination that
                // makes sendEvent flush by itself.
                flushThreadRunning.store(0);
                LumoZepMsgLog(LumoZepMSG_ERROR,
                              "AQB MODULE: Could not start flush connection thread - flushing after every event");
            } else {
                config->flushThreadStarted = 1;
            }
        }
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Buffering for alert base connection is off");
    }

    LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: Connection to alert base established");
    // Set only after every step has succeeded, so a failed start does not leave a pointer to a
    // freed record here.
    info->data = config;
    return 1;
}

extern "C" int customiseEvent(privateInfo *info, char **errorStr, QUILLHANDLE event)
{
    (void)errorStr;
    auto *config = info != nullptr ? static_cast<AQBconfig *>(info->data) : nullptr;
    ignore_event.store(0);
    if (config == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Module is not initialised - can't customise");
        return 0;
    }
    /* A tree whose customise succeeded is always followed by sendEvent; a
     * hold still here would come from a caller that skipped it. */
    releaseFlushLock(config);
    // Both flags describe a single tree, so they are cleared before any return that leads to
    // sendEvent for this one.
    config->sendFailed = 0;
    config->monitorwatch = 0;
    if (event == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Quill is null - can't customise");
        // With 1 returned and the mark set, sendEvent logs the missing tree, clears the mark and
        // reports success, so it is not offered again.
        ignore_event.store(1);
        return 1;
    }

    const char *type = Quill_getQuillType(event);
    eventType = type != nullptr ? type : "";
    // Taken before the session is touched. Every return below gives the lock back through the
    // destructor, except the last one, which calls keep().
    FlushHold hold(config);

    if (eventType == "watch") {
        sendWatch(config, event);
        // Set even when sendWatch failed: it tells sendEvent that there is no alert to submit and
        // that sendFailed alone decides the result.
        config->monitorwatch = 1;
        return 1;
    }
    if (eventType != "event") {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Unknown event type '%s' - can't customise", eventType.c_str());
        return 0;
    }
    if (!ensureConnected(config)) {
        /* Nothing is built: sendEvent reports the failure and the bridge
         * offers the event again. */
        config->sendFailed = 1;
        return 1;
    }
    // Times and elements have to be in place before ZepSessionProcess runs on the session. If that
    // fails, 0 is returned and the lock is released at once.
    setOccurrenceTimes(config, event);
    Quill_walk(event, _AQBQuill_walk, QUILL_ORDER_BEFORE, config);
    int result = ZepSessionProcess(config->session);
    if (result != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Failed to process event - %s", ZepStrError(result));
        return 0;
    }
    hold.keep(); /* released by sendEvent, after the alert has gone */
    return 1;
}

extern "C" int sendEvent(privateInfo *info, char **errorStr)
{
    (void)errorStr;
    auto *config = info != nullptr ? static_cast<AQBconfig *>(info->data) : nullptr;
    if (config == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Module is not initialised - can't send");
        return 0;
    }
    // Gives back the lock kept by customiseEvent on whichever return is taken. After a watch it is
    // already free, and the release does nothing.
    FlushHoldAdopted hold(config);
    if (config->monitorwatch == 1) {
        config->monitorwatch = 0;
        if (config->sendFailed) {
            config->sendFailed = 0;
            return 0;
        }
        return 1;
    }
    if (ignore_event.load() == 1) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Ignoring Event");
        ignore_event.store(0);
        return 1;
    }
    if (config->sendFailed) {
        config->sendFailed = 0;
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Event not sent - no connection to Alert base");
        return 0;
    }
    int result = ZepSessionSendAlert(config->session);
    if (result != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Failed to send event to Alert base - %s", ZepStrError(result));
        noteResult(config, result);
        return 0;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: Event sent to Alert base");
    if (buffering.load() == 1 && !config->flushThreadStarted) {
        /* No flush thread: deliver now rather than at shutdown. */
        int flushed = ZepSessionFlush(config->session);
        // A failed flush does not change the result: the alert was already accepted, and returning
        // 0 would make the bridge offer the same event again.
        if (flushed != ZepOK) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: SessionFlush failed");
            noteResult(config, flushed);
        }
    }
    return 1;
}

extern "C" int shutdownModule(privateInfo *info, char **errorStr)
{
    (void)errorStr;
    auto *config = info != nullptr ? static_cast<AQBconfig *>(info->data) : nullptr;
    if (config == nullptr) {
        _AQBlock.store(0);
        return 1;
    }
    // Has to come before the wait below: the flush thread may need this lock for its last flush
    // and could not finish while it is held here.
    releaseFlushLock(config);
    if (buffering.load() == 1) {
        stopping.store(1);
        while (flushThreadRunning.load() == 1) {
            LumoCPUProtectWait(999);
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Waiting for flush connection thread to stop");
        }
        /* Past its last use of the record; let it leave its body too. */
        if (config->flushThreadStarted) {
            while (LumoThreadAlive(config->flushThread))
                LumoCPUProtectWait(10);
        }
    }
    // The flush thread has ended by now, so the session is used from this thread alone. A failure
    // here or in the steps below is only logged, and the teardown carries on.
    if (ZepSessionFlush(config->session) != ZepOK)
        LumoZepMsgLog(LumoZepMSG_INFO, "AQB MODULE: SessionFlush failed");
    if (ZepSessionDisconnect(config->session) != ZepOK)
        LumoZepMsgLog(LumoZepMSG_WARNING, "AQB MODULE: Disconnect malfunction");
    if (config->sessionCreated) {
        LumoZepMsgLog(LumoZepMSG_INFO, "AQB MODULE: Stopping alert base module");
        if (config->session != nullptr && ZepSessionDestroy(config->session) != ZepOK)
            LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Session couldn't be destroyed\n");
    }
    // Destroyed only after the thread that locks it has gone. The null value also makes a later
    // FlushHold skip locking.
    if (flushLock != nullptr) {
        LumoMutexDestroy(flushLock);
        flushLock = nullptr;
    }
    buffering.store(0);
    _AQBfree(config);
    // Later calls then find no record and return early instead of using freed memory. The instance
    // flag is cleared last, so a new start cannot overlap with this teardown.
    info->data = nullptr;
    _AQBlock.store(0);
    return 1;
}
