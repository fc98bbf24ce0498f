/* Calls shared between the files of the core library (and its tests). */
#ifndef LUMOZEP_INTERNAL_H
#define LUMOZEP_INTERNAL_H

#include <sys/types.h>
#include <time.h>
#include "LumoZep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Property and option tables (Prop, Arg). */
LumoZepError _LumoZepPropInitialise(const char *name);
LumoZepError _LumoZepPropShutdown(void);
LumoZepError _LumoZepArgInitialise(void);
LumoZepError _LumoZepArgShutdown(void);
LumoZepError _LumoZepSetName(const char *name);
void _LumoZepArgHelp(const char *program);
/* Calls fn for every property in byte order of the names until it returns
 * non-zero. LumoZepERROR_NOT_INITED without a table, LumoZepERROR_MALLOC_FAILED
 * when the sort fails, else LumoZepOK. */
typedef int (*_LumoZepPropWalkFunc)(LumoZepProp prop, void *data);
LumoZepError _LumoZepPropWalkSorted(_LumoZepPropWalkFunc fn, void *data);
/* A number that changes whenever a property is created, set or destroyed (or
 * the table shut down): a value read while it stays the same is still
 * current. */
unsigned _LumoZepPropGeneration(void);

/* Standard property callbacks (PropCallbacks). Name derives PropsFile,
 * RulesFile, MessageLog and PidFile from the install directory, except those
 * that the properties file or the command line set explicitly; it refuses a
 * name that could leave the install directory. PidFile appends ".<pid>". */
void _LumoZepNameCallback(LumoZepCallbackType reason, void *call_data, void *cbdata);
void _LumoZepPidFileCallback(LumoZepCallbackType reason, void *call_data, void *cbdata);
/* Records that the properties file or the command line set `name`; only the
 * derived paths are remembered. */
void _LumoZepPropMarkExplicit(const char *name);
int _LumoZepPropIsExplicit(const char *name);
/* Forgets the explicit marks and the remembered PidFile value. */
void _LumoZepPropResetCallbackState(void);
/* The PidFile value as it was given (without the appended process id) when
 * `current` is what the callback made of it, else a copy of `current`. Heap
 * text the caller frees; null when memory runs out. */
char *_LumoZepPropPidFileGiven(const char *current);

/* Properties file and dump (PropFile). */
LumoZepError _LumoZepPropReadFile(void);
void _LumoZepProperror(const char *message);
void _LumoZepPropDump(void);
int _LumoZepPropCountEscapes(const char *text, int length);

/* Message log (Msg). */
const char *_LumoZepMsgGetLevelString(int level);
void _LumoZepMsgInit(void);
/* Installs the SIGHUP and SIGUSR2 handlers; the handlers only note the signal,
 * and the log's own thread does the work outside signal context. */
void _LumoZepMsgInstallSignalHandlers(void);
/* Test hook: the clock the log reads for its time text and its daily
 * rotation; null restores time(). A clock returning (time_t)-1 counts as an
 * unreadable clock. */
void _LumoZepMsgSetClock(time_t (*clock)(void));

/* Start-up (Init, Monitor). */
int _LumoZepAPIIsInited(void);
int _LumoZepProbeIsMonitor(void);

// 1 when property `name` holds a secret (the key password, and any property
// whose name contains "password", any case): never shown by the dump, the
// help text recommends the properties file for it, and its option's
// argument is wiped from the command line once read.
int _LumoZepPropIsSecret(const char *name);
void _LumoZepPrintProbeVersion(void);
void _LumoZepSetReleaseID(const char *release_id);
void _LumoZepSetCompileDate(const char *compile_date);
/* The first line of the version output; null keeps the current text. */
void _LumoZepSetProbeVersion(const char *version);
void _LumoZepSetProbeIsMonitor(int is_monitor);

/* Utils. */
LumoZepError _LumoZepGetPID(pid_t *pid);

#ifdef __cplusplus
}
#endif
#endif
