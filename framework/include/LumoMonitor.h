/*
 * Monitor start-up, run and shutdown.
 *
 * Every monitor program is one process whose life the framework runs:
 *
 *   int main(int argc, char **argv)
 *   {
 *       setMonitorDefinition(&myMonitor);       // type name, hooks, table
 *       return daemonMain(monitorMain, argc, argv);
 *   }
 *
 * monitorMain runs the fixed sequence: monitorInitialise (core library,
 * release information, property modules' define steps), the monitor hook
 * at stage 0, monitorProcessArguments (command line and properties file,
 * mutexes, message log, timezones, random seed, Transx, Pause, property
 * modules' init steps including the switch of user and group), the hook at
 * stage 1, socketSupportInit, monitorRun (signal handlers, bridge link,
 * status event "Running ...", the scheduler until a stop signal; or the
 * one-shot transaction test) and monitorCleanup (hook at stage 2,
 * monitorShutdown: "Going Down ...", bridge link stop, terminate steps,
 * mutexes, core library).
 *
 * Each step returns a small code (PropertyTable.h, FrameworkStepCode);
 * monitorMain turns them into the exit status: 0 for success, 1 for every
 * failure, 19 (no configuration could be set up) included, so a service
 * manager never takes a monitor that ran no tests for a clean stop.
 *
 * Stopping: SIGINT, SIGTERM and SIGQUIT set signal_flag; every long wait of
 * the framework polls it. The handler does nothing else (it only stores the
 * flag and wakes the stop watcher thread, which logs "Starting exit
 * procedure - Received signal %d"). The same signal a second time means stop
 * at once: the stop watcher flushes the log and ends the process with
 * _exit(0) without freeing what running tests still use; queued results
 * stay in the queue file for recovery. SIGPIPE is ignored. SIGHUP and
 * SIGUSR2 belong to the message log (core library).
 */
#ifndef LUMO_MONITOR_H
#define LUMO_MONITOR_H

#include "LumoDmr.h"
#include "PropertyTable.h"
#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Process entry ---- */

/*
 * The process-wide record that daemonMain zeroes and hands to the body.
 * `started` is 1; monitorInitialise stores the address of signal_flag in
 * `signalFlag`. The framework reads nothing else from it.
 */
typedef struct MonitorContext {
    int started;
    int reserved1;
    int reserved2;
    int reserved3;
    volatile int *signalFlag;
    int reserved5;
    int reserved6;
    int reserved7;
} MonitorContext;

typedef int (*MonitorBody)(MonitorContext *context, int argc, char **argv);

/* Opens the message catalogue, zeroes the context (started = 1), runs the
 * body, closes the catalogue and returns the body's result (the process's
 * exit status). */
int daemonMain(MonitorBody body, int argc, char **argv);

/*
 * The stop flag: 0 while running; the number of the exit signal after the
 * first one; -1 after the same signal a second time (stop at once; see
 * setStopAtOnceShutdown). The bridge may also set it to 1 itself. Read it with
 * monitorStopFlag() in threaded code.
 */
extern volatile int signal_flag;

static inline int monitorStopFlag(void)
{
    return __atomic_load_n(&signal_flag, __ATOMIC_SEQ_CST);
}

/* ---- The monitor's own parts ---- */

/*
 * What a monitor adds to the framework. Only typeName, layout and
 * testService are required for the scheduler to run tests.
 *   typeName       "https", "http", "rping", ...: the service of its status
 *                  events, its queue file name, the `type` of its events and
 *                  (through layout->type_name) its profile sections
 *   description    the banner text ("HTTPS (OPENSLL 0.9.7c)")
 *   properties     the monitor's own table, applied by monitorInitialise
 *                  after the framework's modules (null: none)
 *   datalogFormat  the default of DatalogFormat in this monitor (null: the
 *                  framework's)
 *   layout         token layout used by the profile reader
 *   parseQuery     fills the monitor's slots of a node read from a profile;
 *                  a negative result drops the test (null keeps every test)
 *   testService    runs one poll of a node on a connection thread; it ends
 *                  by forwarding its elements (LumoForward.h)
 *   runTransaction the one-shot test of transaction mode (null: the monitor
 *                  has no transaction mode, and -transx stops start-up)
 *   setTransxDefaults  sets the transaction-mode property values (may be
 *                  null)
 */
typedef struct MonitorDefinition {
    const char *typeName;
    const char *description;
    const PropertyTableRow *properties;
    const char *datalogFormat;
    const QueryLayout *layout;
    int (*parseQuery)(QueryNode *node);
    int (*testService)(QueryNode *node);
    int (*runTransaction)(void);
    void (*setTransxDefaults)(void);
} MonitorDefinition;

/* Registers the monitor's parts (kept by pointer; must outlive the run).
 * Null clears it. */
void setMonitorDefinition(const MonitorDefinition *definition);
const MonitorDefinition *getMonitorDefinition(void);
/* The type name given to monitorInitialise ("" before). */
const char *monitorTypeName(void);

/*
 * The hook: stage 0 after monitorInitialise, stage 1 after
 * monitorProcessArguments (a non-zero result at either stops start-up),
 * stage 2 during cleanup (result ignored). Null clears it.
 */
typedef int (*MonitorHook)(int stage);
void setMonitorHook(MonitorHook hook);

/* When 1, uidGidInit gives the log file to the configured user but does
 * not switch the process's ids. */
void setSkipUserChange(int flag);

/* ---- The sequence ---- */

/* The generic body: runs the sequence above with the registered definition
 * (Error "No monitor definition registered" and 1 without one). */
int monitorMain(MonitorContext *context, int argc, char **argv);

/* Core library, release information, define steps of the property modules
 * (common table, datalog, discrete-value classification, user and group,
 * identifier checksum, previous fields, bridge link), AddRoute, the
 * monitor's own table. Returns 0, 1, 4 or 5. */
int monitorInitialise(MonitorContext *context, const char *type, const char *description);

/* Command line and properties file, mutexes, message log, timezones,
 * random seed, Transx, Pause, init steps of the property modules (datalog,
 * previous fields, discrete-value classification, identifier checksum, user
 * and group). A properties file that the operator named with -propsfile,
 * or that exists, must be readable: else Error "Failed to open Properties
 * file: %s - %s" and 11. Returns 0, 1, 5, 10, 11 or 17. */
int monitorProcessArguments(int argc, char **argv);

/* Signal handlers; outside transaction mode the bridge link, MinPoll,
 * "Running ...", the scheduler until it ends; in transaction mode the
 * one-shot test. Returns 0, 14 (bridge link failed) or 19 (no
 * configuration). */
int monitorRun(void);

/* "Going Down ..." (only when the bridge link was started), bridge link
 * stop, terminate steps, mutexes, core library. Returns 0. */
int monitorShutdown(void);

/* shutdownStub, socketSupportTerm, hook(2), monitorShutdown. Returns 0. */
int monitorCleanup(void);

/* A start that failed: writes "PROGRAM: Monitor start failed - " and the
 * last Error line to standard error, once, unless the message log is
 * standard error already. monitorProcessArguments and monitorRun call it;
 * a monitor body calls it for a failure of its own steps. */
void reportStartFailure(void);

/* The mutexes of the framework: the connection thread mutex, the list
 * processing mutex (ElementList.h) and random_number_lock (LumoSupport.h).
 * 0, or 17 (Error "Failed to create ... mutex"). */
int createMonitorMutexes(void);
int destroyMonitorMutexes(void);
/* The connection thread mutex (null before createMonitorMutexes). */
LumoMutex connectionThreadMutex(void);


/* SIGQUIT, SIGINT, SIGTERM to SignalHandler, SIGPIPE ignored, and the stop
 * watcher thread started (once). Returns 0. Programs that use signal_flag
 * (the bridge too) call this rather than installing SignalHandler alone. */
int installSignalHandlers(void);
/* What the same stop signal twice does: with 0 (the default, the bridge)
 * the stop watcher ends the process at once; with seconds > 0 (monitorRun)
 * the shutdown is shortened instead: the waits for running tests end,
 * "Going Down ..." is posted, the bridge link stops within a bounded time
 * and the process ends, at the latest `seconds` after the second signal. */
void setStopAtOnceShutdown(int seconds);
/* The handler of the exit signals: stores the flag (see signal_flag) and
 * wakes the stop watcher; async-signal-safe. Without the watcher a second
 * signal ends the process in the handler (_exit(0)). */
void SignalHandler(int sig);

/* ---- Values held by start-up ---- */

/* 1 in transaction mode (the Transx property). */
extern int transactionMode;
/* 1 after createMonitorMutexes succeeded. */
extern int mutexesCreated;
/* 1 when the bridge link could not be started. */
extern int bridgeConnectFailed;
/* The queue of the monitor's own status events (-1 before the link). */
extern int watchQueueId;
/* MinPoll as read by monitorRun (60 when negative) for the query parsers;
 * 60 before. */
int monitorMinPoll(void);
/* Pause in milliseconds between starts of tests (200 when negative). */
int monitorPause(void);

/* ---- Extension stubs ---- */

/* Returns -1 (success); 0 would stop start-up with code 4. */
int redirectStreams(int stage, const char *type);
/* Returns 0; non-zero stops start-up. */
int preArgumentsStub(void);
/* Return -1; results ignored. */
int preRunStub(void);
int shutdownStub(void);

#ifdef __cplusplus
}
#endif
#endif
