/* Calls shared between the files of the core library (and its tests). */
#ifndef LUMOZEP_INTERNAL_H
#define LUMOZEP_INTERNAL_H

#include <sys/types.h>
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

/* Start-up (Init, Monitor). */
int _LumoZepAPIIsInited(void);
int _LumoZepProbeIsMonitor(void);
void _LumoZepPrintProbeVersion(void);
void _LumoZepSetReleaseID(const char *release_id);
void _LumoZepSetCompileDate(const char *compile_date);

/* Utils. */
LumoZepError _LumoZepGetPID(pid_t *pid);

#ifdef __cplusplus
}
#endif
#endif
