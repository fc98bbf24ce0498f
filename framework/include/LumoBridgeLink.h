/*
 * The bridge link of a monitor and its status ("watch") events.
 *
 * A monitor's results never go to the bridge from the tests themselves: they
 * are added to the monitor's store-and-forward queue (LumoSAF.h), and one
 * sender thread, monitorCommsThread, sends the queued items over TCP to the
 * bridge (LumoComms.h) and acknowledges each item in the queue only after the
 * bridge has acknowledged it. Results therefore survive bridge outages and,
 * with recovery, restarts and crashes of the monitor.
 *
 * Properties (made by bridgeLinkProperties):
 *   QSize          INT     1024000   queue file size in bytes (no option)
 *   QFile          STRING  {home}/var/vdx/lumo_{name}.saf   "-qfile"
 *   NoRecover      INT     0         "-norecover" (flag, sets 1)
 *   BridgePort     INT     9510      "-bridgeport"
 *   BridgeTimeout  INT     10        "-bridgetimeout" (seconds)
 * The bridge address is the core property BridgeIPAddress
 * (commsGetMyIPAddr).
 *
 * Lifecycle: not started -> started (queue open, reader registered, sender
 * running) -> stopping -> stopped (queue closed; its file removed when no
 * item is left unsent, kept for recovery otherwise).
 *
 * Threads: sendWatchEvent and sendInternalAlert may be called from any
 * thread. Start and stop run on the main thread.
 */
#ifndef LUMO_BRIDGE_LINK_H
#define LUMO_BRIDGE_LINK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Queue number and the sender's reader number: set when the link starts,
 * -1 when it did not start or has been stopped (so a stale number can never
 * name a queue that a later start was given). */
extern int qID;
extern int cID;

/* Defaults and limits. */
#define BRIDGE_LINK_DEFAULT_QSIZE 1024000
#define BRIDGE_LINK_MIN_QSIZE 1024000   /* the queue's own minimum (SAF_MIN_FILE_SIZE) */
#define BRIDGE_LINK_DEFAULT_PORT 9510
#define BRIDGE_LINK_DEFAULT_TIMEOUT 10
#define WATCH_SUMMARY_MAX 1023          /* characters of a status event summary */

/*
 * bridgeLinkSetTypeName - the monitor's type name ("https", "icmp", ...):
 * the queue file's name when the Name property is empty, and the `type` of
 * every event (LumoForward.h). The text is copied; null clears it.
 * bridgeLinkTypeName gives the name set here, else the start-up's
 * monitorTypeName() when that is linked in and not empty, else "monitor".
 * The text stays valid until the next set.
 */
void bridgeLinkSetTypeName(const char *type);
const char *bridgeLinkTypeName(void);

/*
 * bridgeLinkDefine - property-module define step. Reads Name (Debug "Using
 * name [%s] for this monitor"; Error "Couldn't get the value of the Name
 * property" when it cannot be read) and makes the properties with
 * bridgeLinkProperties(Name, or the type name when Name is empty).
 * Returns 0, or 1 when the properties could not be made.
 */
int bridgeLinkDefine(void);

/*
 * bridgeLinkProperties - creates QSize, QFile, NoRecover, BridgePort and
 * BridgeTimeout with their defaults and options. `name` goes into the
 * default queue file name. Returns 1, or 0 after the first failure (Error
 * "Failed to create property: %s", "Failed to set property: %s" or "Failed
 * to define argument: %s").
 */
int bridgeLinkProperties(const char *name);

/*
 * connectToBridge - commsInitSockets, Information "Connecting ...",
 * bridgeLinkStart. Returns 0 (and the link counts as started), or 14 when
 * the link could not start.
 */
int connectToBridge(void);

/*
 * disconnectFromBridge - bridgeLinkStop when the link was started, then
 * forgets it; else Debug "Queue system was not initiliased - no cleanup
 * needed". Returns 0.
 */
int disconnectFromBridge(void);

/*
 * bridgeLinkStart - opens the queue (QFile, QSize, recovery unless
 * NoRecover), registers the sender as its reader and starts the sender.
 *   QSize below the queue's own minimum of 1024000 bytes is raised to it
 *   (Error "Using %u for queue size. Value %u too small").
 *   BridgePort outside 1..65535 is refused (Error "Invalid BridgePort %d -
 *   must be between 1 and 65535") and the link does not start.
 * Returns 1 started; 0 not started (nothing is left open).
 */
int bridgeLinkStart(void);

/*
 * bridgeLinkStop - lets the sender deliver what it can (about one second for
 * an empty queue to be reached), asks it to end and waits until it has, then
 * closes the queue: the file is removed when no item is left unsent, kept
 * (for recovery at the next start) otherwise. Only the sender takes items
 * while it runs. Afterwards qID and cID are -1. Safe to call when the link
 * never started.
 */
void bridgeLinkStop(void);

/* Accessors: qID, cID, the sender's thread id (0 when none) and whether
 * connectToBridge succeeded and no disconnect followed. */
int getQueueID(void);
int getClientID(void);
pthread_t getCommsThreadID(void);
int bridgeLinkIsStarted(void);

/* The sender thread's body (started by bridgeLinkStart; the argument is
 * unused). */
void *monitorCommsThread(void *arg);

/*
 * queueEventBytes - adds one serialised event to `queue` (safAddItemToQ's
 * result) and wakes the sender. The ring overwrites its oldest items when
 * full: when that costs items the sender had not yet delivered, Error "Queue
 * %d full, event stored but the oldest unsent events were overwritten and
 * are lost! (%u such events since the last report)" is logged, at once for
 * the first and then at most every 10 seconds with the count of adds that
 * overwrote unsent events, so the loss is never silent and never floods.
 */
int queueEventBytes(int queue, const void *data, int len);

/*
 * sendWatchEvent - builds a status event, a tree "watch" with the properties
 * summary (the formatted text, at most 1023 characters), severity (number)
 * and service, serialises it and adds it to `queue`.
 * Severities: 0 running, 2 configuration file changed or removed,
 * 4 failures, 5 going down.
 * Returns 1 when the event is stored in the queue; 0 when it is not (no
 * such queue - e.g. the link never started or is stopped -, the tree could
 * not be made, or the queue refused it).
 */
int sendWatchEvent(const char *service, int queue, int severity, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/*
 * sendInternalAlert - a status event with service "VDX" into the monitor's
 * queue; `summary` is plain text, never a format ("%" is kept as is).
 * Returns 1 (as callers expect), also when nothing could be queued.
 */
int sendInternalAlert(const char *summary, int severity);

#ifdef __cplusplus
}
#endif
#endif
