/*
 * Configuration files and the scheduler.
 *
 * A monitor's tests live in profile files. getEvents decides which files are
 * read (the ConfigFile paths; else the Profile names in
 * {home}/vdx/profiles/active; else, for Profile "*", every "*.xml" file
 * there), then runs one scheduler thread until a stop signal. About once a
 * second the scheduler
 *   - checks the files every ConfigurationCheckInterval seconds: a file whose
 *     modification time (to the nanosecond), size or inode changed is
 *     re-read once all running tests have ended (Information "Configuration
 *     file %s has changed" and a status event of severity 2); a removed file
 *     loses its tests ("... has been removed");
 *   - in all-profiles mode rescans the directory every
 *     NewProfileCheckMultiple cycles for new files;
 *   - starts every due test on a connection thread of its own (a kept
 *     thread, LumoThreadRunKept, reused from poll to poll), at most
 *     MaxCCA at a time, pausing Pause milliseconds between starts.
 *
 * A connection thread is counted in the connection-thread list (under the
 * connection thread mutex) by the scheduler as it is started, so a wait for
 * running tests can never miss one and no node is freed under a running
 * test. A start that fails clears the node's running mark, so the test runs
 * again later.
 *
 * Profile names become paths: a name holding "/" or starting with "." is
 * refused. Only names ending in ".xml" are profiles.
 *
 * The connection thread mutex is created by createMonitorMutexes
 * (LumoMonitor.h); the functions below need it. The monitor's layout,
 * parseQuery and testService come from the registered MonitorDefinition.
 */
#ifndef LUMO_SCHEDULER_H
#define LUMO_SCHEDULER_H

#include <stdint.h>

#include "List.h"
#include "LumoDmr.h"
#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_PROFILE_MAX 1023 /* characters of a profile name */
#define CONFIG_PATH_MAX 4095    /* characters of a path */

/* What identifies one version of a file; all zero: absent or not read. */
typedef struct FileStamp {
    int64_t mtimeSeconds;
    int64_t mtimeNanoseconds;
    int64_t size;
    uint64_t inode;
    uint64_t device;
} FileStamp;

/* One configuration file (a container-list item). */
typedef struct ConfigFileEntry {
    char profile[CONFIG_PROFILE_MAX + 1]; /* name without ".xml"; "" for ConfigFile paths */
    char path[CONFIG_PATH_MAX + 1];
    FileStamp stamp;  /* the version last read; zero: not read (or removed) */
    int openFailing;  /* 1 while the file could not be opened (reported once) */
    List queries;     /* the file's query nodes, or null */
} ConfigFileEntry;

typedef struct SchedulerArgs {
    List files;      /* ConfigFileEntry items */
    int allProfiles; /* 1 when Profile is "*" */
} SchedulerArgs;

/* ---- Files ---- */

/*
 * fileStampRead - the stamp of `path` (stat, retried while interrupted).
 * Returns 0, or -1 with a zero stamp when the file does not exist or cannot
 * be examined.
 */
int fileStampRead(const char *path, FileStamp *stamp);
/* 1 when both stamps name the same version. */
int fileStampEqual(const FileStamp *a, const FileStamp *b);
/* 1 for a zero stamp. */
int fileStampIsZero(const FileStamp *stamp);

/* The words of `text` (blank and CR separate; double and single quotes
 * group) as a list of NUL-terminated texts (ListAlloc'd items); free it with
 * ListDestroy(list, ListFree, NULL). Null for a null text or when memory
 * runs out. */
List splitWords(const char *text);

/* 1 when `name` may be used as a profile name: not empty, no "/", not
 * starting with ".". */
int profileNameIsSafe(const char *name);

/* The directory of the active profiles: {home}/vdx/profiles/active. */
const char *profileDirectory(void);

/* Paths {home}/vdx/profiles/active/{name}.xml, one per name of `names`
 * (list of texts); names refused by profileNameIsSafe are skipped with
 * Error "Ignoring profile %s - invalid profile name". Null when memory
 * runs out. */
List profilePaths(List names);

/* Full paths of the profile files in the profile directory: names ending
 * in ".xml" and not starting with "." ("default" is never listed). Null
 * when the directory cannot be read or memory runs out. */
List scanProfilesDirectory(void);

/*
 * configFileListCreate - the entry list for `paths` (list of texts); the
 * n-th entry's profile name is the n-th word of `names` (null: all empty),
 * cut to 1023 characters. Paths of 4096 characters or more are skipped
 * (Error "Ignoring configuration file %s - Pathname too long"). Null when
 * memory runs out.
 */
List configFileListCreate(List paths, List names);
/* Frees every entry, its query nodes and the list. Null is allowed. */
void configFileListFree(List files);

/* Adds an entry for each path of `paths` not yet in `files` (only existing
 * regular files; the profile name is taken from the path). 0, or -1 when
 * memory runs out. */
int mergeConfigFiles(List files, List paths);

/* Change detection and (re)reading of every entry; see the top of this
 * file. Stops early when signal_flag is set. */
void checkConfigFiles(List files, int allProfiles);

/* Runs the monitor's parseQuery on every node and removes and frees the
 * nodes it refuses (negative result). */
void parse_queries(List queries);

/* ---- Scheduler ---- */

/* Sets up the files from Profile / ConfigFile, runs the scheduler thread
 * until it ends. 1 when it ran, 0 when no configuration could be set up or
 * the thread could not be started (Error "Failed to spawn the scheduler
 * thread"). */
int getEvents(void);

/* The thread body (argument: SchedulerArgs*, which outlives it). */
void *schedulerThread(void *args);
/* 0 not started, 1 running, -1 finished. */
int schedulerState(void);
/* The scheduler's loop; on return no connection thread runs and every
 * entry's queries are freed (the list itself stays the caller's). */
void schedulerLoop(SchedulerArgs *args);

/* Seconds until the node is polled again: the failure retest interval
 * (slot 24) while failures are counted (slot 18 above 0) and retests
 * (slot 23) are configured, outside transaction mode; else the poll
 * interval (slot 22). */
int poll_interval(const QueryNode *node);

/* Starts every due node of `queries` (see schedule_query) while
 * signal_flag is 0. */
void schedule_queries(List queries, int maxcca);
/* Starts the node on a connection thread when it is due (not running, and
 * its last start plus poll_interval has passed), waiting for a free slot
 * first; then pauses monitorPause() milliseconds. */
void schedule_query(QueryNode *node, int maxcca);

/* The connection thread body: runs the monitor's testService on the node,
 * clears its running mark and leaves the connection-thread list. */
void *connectionThread(void *node);

/* Waits (about one second per try) until fewer than maxcca connection
 * threads run. 0 when a slot is free, -1 when signal_flag was set. */
int waitForConnectionSlot(int maxcca);
/* Waits until no connection thread runs. Only a stop at once (which ends
 * the process) cuts it short. */
void waitForConnectionThreads(void);
/* Waits one second, also across interrupting signals. */
void waitOneSecond(void);

/* ---- Connection-thread list (callers of add/del hold the connection
 *      thread mutex) ---- */

/* 1 when the id is in the list. */
int tc_find(LumoThread id);
/* Adds the id (nothing when present). 0, or -1 (Error "tc_add(): Out of
 * Memory"). */
int tc_add(LumoThread id);
/* Removes the id. 0, or -1 (Error "tc_del(): Thread not in the list."). */
int tc_del(LumoThread id);
/* Under the mutex, removes the entries of threads that are no longer alive
 * (Error "tc_check_tids(): Thread %lu died abnormally"). */
void tc_check_tids(void);
/* Number of connection threads counted now. */
int connectionThreadCount(void);

/* Replaces the function that starts connection threads (null: the core's
 * LumoThreadRunKept). For tests that need a start to fail. */
typedef int (*ConnectionThreadSpawner)(LumoThreadFunc body, void *arg, LumoThread *id);
void schedulerSetSpawner(ConnectionThreadSpawner spawner);

#ifdef __cplusplus
}
#endif
#endif
