/*
 * pqa_m_bridge: the receiving end of every monitor.
 *
 * It listens on a TCP port, runs one receive thread per monitor connection,
 * stores every received serialised event tree in its own store-and-forward
 * queue and hands the queued trees to the output modules it loads at start,
 * one dispatch thread per module (LumoModule.h).
 *
 * Delivery promise: a frame is acknowledged to the monitor only once it is
 * in the bridge's queue; an item leaves the queue file only once every
 * module has acknowledged it. A full queue overwrites nothing a module that
 * is taking events still needs: the receive thread waits (at most 8 s, and
 * only while its monitor is still there) for such modules to make room
 * before it acknowledges, and the monitor keeps the event meanwhile. A module
 * that cannot deliver (its event failed, or it has taken nothing for 5 s)
 * holds nobody back: the oldest events only it still owes are overwritten
 * for it once the queue is full, and counted. An orderly stop deletes the queue file only
 * when nothing is left owed to any module; otherwise (and after any failed
 * start) the file stays and its items are delivered at the next start.
 *
 * These are the program's own steps, called in this order by bridgeMain;
 * they are not a library interface.
 */
#ifndef LUMO_BRIDGE_H
#define LUMO_BRIDGE_H

#include "LumoComms.h"
#include "LumoMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The body run by daemonMain: 0 after an orderly stop; -1 (exit status 255)
 * when the start failed at any step (a setting, the queue file, a module that
 * cannot be loaded or initialised, the listening port), after the line
 * "Bridge start failed - <why>" naming the file or setting, which also goes to
 * standard error when the message log is elsewhere. */
int bridgeMain(MonitorContext *context, int argc, char **argv);

/* Core library, release information, monitor properties: 1 or 0. */
int initialiseBridge(void);
/* Creates the settings, reads the command line and properties file, checks
 * them and fills the listener's settings: 1 or 0. */
int defineBridgeArguments(int argc, char **argv);
/* Switches to UserID / GroupID (when given): 1 or 0. */
int setRunAsUser(void);
/* MessageLog and MessageLevel. */
void setMessageLogAndLevel(void);
/* Queue, modules, listener: 1 when all started, else 0. */
int startBridgeQueue(void);
/* Starts the listener thread: 1, or 0 when it cannot listen. */
int startListener(void);
/* Once listening: READY=1 to the service manager named by NOTIFY_SOCKET, if any. */
void tellServiceManagerReady();
/* One monitor connection (run by the listener's connection thread). */
void *bridgeConnectionThread(void *socket);
/* Waits for the listener and the modules, then closes the queue. 1. */
int waitForShutdown(void);

/* Loads and starts every configured module: 1 once every one has
 * initialised, or 0 when one fails to load or to initialise. */
int loadModules(void);
/* Waits until every dispatch thread has ended (shutdownModule included). */
void joinModules(void);
/* 1 when every loaded module has acknowledged every item of the queue
 * (the queue must still be started and the dispatch threads ended). */
int modulesOweNothing(void);

/* The dynamic loader, behind names of our own. moduleLoadError returns a
 * heap copy of the loader's last error (free it), or null. */
void *openModuleLibrary(const char *path, int flags);
void *findModuleSymbol(void *handle, const char *name);
char *moduleLoadError(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

namespace lumo::bridge {

// The settings that the steps share, as read by defineBridgeArguments.
struct Settings {
    std::string qFile;
    unsigned int qSize = 0;
    int noRecover = 0;
    socketConfig socket{};
};

Settings &settings();

// The bridge queue's number (-1 until it is started).
int bridgeQueue();
void setBridgeQueue(int queue);

// The listener thread: whether it was started, and waiting for its end
// (it ends once the stop flag is set and every connection has closed).
bool listenerStarted();
void joinListener();

// Records why the start failed (the first reason given is kept); the bridge
// then ends with the failure status. It does not stop the bridge by itself.
void failStart(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool startFailed();
// Logs "Bridge start failed - <why>" (also on standard error when the message
// log goes elsewhere); the result bridgeMain returns.
int reportFailedStart();

// Stops the whole bridge (as an exit signal does).
void requestStop();
bool stopRequested();

// Set once no receive thread can add to the queue any more; the dispatch
// threads leave only after that, so they drain every received event.
void setReceiversDone();
bool receiversDone();

// Wakes the dispatch threads when a receive thread has added an item, so
// they need not wait out their idle pause. Costs no lock and no system call
// while no dispatch thread is waiting.
void notifyNewItem();
// The count of notifyNewItem calls so far. A dispatch thread reads it before
// it looks at the queue, and waits with it when the queue had nothing.
unsigned long itemGeneration();
// Waits at most ms milliseconds until notifyNewItem (or a stop) has been
// called since itemGeneration() gave `seen`; at once when it already has.
void waitForNewItem(unsigned long seen, int ms);

} // namespace lumo::bridge
#endif

#endif
