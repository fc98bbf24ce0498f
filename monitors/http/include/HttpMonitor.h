/*
 * The HTTP monitor program around its test: the monitor's own body, its
 * clean-up and its registration with the framework.
 *
 *   int main(int argc, char **argv)
 *   {
 *       return httpProgramMain(&HTTP_BUILD_HTTPS, argc, argv);
 *   }
 *
 * httpMain runs, in order: monitorInitialise with the build's type name and
 * banner; the SSL properties; the output and transaction-mode
 * regular-expression modules' define steps; the HTTP property table; the
 * command line and properties file; cookie_lock and the features' start
 * (HttpExtensions.h); SSL support; socket support; the output module's init
 * and the regular-expression block's enable step; monitorRun; httpCleanup.
 *
 * Exit status: 0; 1 when a start-up step fails or the bridge link cannot be
 * started; 17 when cookie_lock or the socket support cannot be made.
 */
#ifndef LUMO_HTTP_MONITOR_H
#define LUMO_HTTP_MONITOR_H

#include "HttpBuild.h"
#include "LumoMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The monitor's parts for the framework (type name, banner, layout, query
 * parser, test and transaction mode) for the build in force. */
const MonitorDefinition *httpMonitorDefinition(void);

/* The monitor's own body (daemonMain calls it). */
int httpMain(MonitorContext *context, int argc, char **argv);

/* Shutdown stub, the modules' terminate steps, socket support, the
 * features' stop, cookie_lock, SSL clean-up, monitorShutdown. Returns 0. */
int httpCleanup(void);

/* The process entry of either program: selects `build`, registers the
 * definition and runs daemonMain with httpMain. */
int httpProgramMain(const HttpBuild *build, int argc, char **argv);

#ifdef __cplusplus
}
#endif
#endif
